#pragma once
// The application context that bound calls and the work they leave running
// live under, and the named events that go to the page.

#include <array>
#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.hpp"

namespace velmorane::bridge {

// Sends one named event with a JSON payload ("" for none) to the page.
using Emitter = std::function<void(const base::Context&, std::string_view event, std::string payloadJson)>;

// The page's event channels; each has its own sink.
enum class Channel { HostKey, VaultsChanged, LocalAgent, SFTPTransfer, SharedSession, ConnectionProgress, Launch, Account };

class AppContext {
 public:
  // Every channel goes to `emit`. Call before start-up.
  void setEventSink(const Emitter& emit);
  // Publishes the application context, a child of `shellCtx`; before
  // anything the page can call runs.
  void start(const base::Context& shellCtx);
  // Ends the application context: the first step of shut-down.
  void cancel();

  // The application context, or the background before start-up.
  [[nodiscard]] base::Context context() const;
  // True once start-up has published the context.
  [[nodiscard]] bool started() const;

  [[nodiscard]] bool hasSink(Channel channel) const;
  // Sends an event under the application context; without a sink it is
  // dropped.
  void emit(Channel channel, std::string_view event, std::string payload) const;

 private:
  std::array<Emitter, 8> sinks_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::atomic<bool> started_{false};
};

}  // namespace velmorane::bridge
