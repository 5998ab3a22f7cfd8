/*
 * Holds one application context and one sink per channel, without a lock: setEventSink must finish
 * before other threads emit, and start orders its two plain fields before the atomic flag that
 * readers check.
 */
#include "bridge/common/appcontext.hpp"

namespace velmorane::bridge {

void AppContext::setEventSink(const Emitter& emit) { sinks_.fill(emit); }

void AppContext::start(const base::Context& shellCtx) {
  auto [ctx, cancel] = base::WithCancel(shellCtx);
  ctx_ = ctx;
  cancel_ = cancel;
  // Stored last: whoever reads true also sees ctx_ and cancel_ complete.
  started_.store(true, std::memory_order_release);
}

void AppContext::cancel() {
  if (started_.load(std::memory_order_acquire) && cancel_) cancel_();
}

base::Context AppContext::context() const {
  return started_.load(std::memory_order_acquire) ? ctx_ : base::Context::Background();
}

bool AppContext::started() const { return started_.load(std::memory_order_acquire); }

bool AppContext::hasSink(Channel channel) const { return static_cast<bool>(sinks_[static_cast<std::size_t>(channel)]); }

void AppContext::emit(Channel channel, std::string_view event, std::string payload) const {
  const Emitter& sink = sinks_[static_cast<std::size_t>(channel)];
  if (sink) sink(context(), event, std::move(payload));
}

}  // namespace velmorane::bridge
