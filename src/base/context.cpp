/*
 * Spreads cancellation down a tree of shared states. A state leaves kRunning once, in cancel,
 * which a CancelFunc, the DeadlineTimer thread or a stop callback on the parent can call. Its stop
 * request runs the children's callbacks, which copy the parent's reason, and its condition
 * variable wakes sleepers in Wait and WaitFor. Children hold their parent strongly, while
 * callbacks, timer entries and CancelFuncs hold weak pointers and so do not keep a dropped context
 * alive.
 */
#include "base/context.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace velmorane::base {

const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

namespace {
enum Reason : int { kRunning = 0, kCanceled = 1, kDeadline = 2 };
}  // namespace

struct Context::State {
  std::stop_source source;
  std::atomic<int> reason{kRunning};
  std::optional<SteadyTime> deadline;
  std::shared_ptr<State> parent;  // keeps the chain alive for Err()
  std::optional<std::stop_callback<std::function<void()>>> parentLink;

  std::mutex mu;
  std::condition_variable_any cv;

  explicit State(std::stop_source s) : source(std::move(s)) {}

  // The first caller wins and later reasons are dropped. The reason must be stored before
  // request_stop, because that call runs the children's callbacks on this thread and they read it.
  void cancel(int why) {
    int expected = kRunning;
    if (!reason.compare_exchange_strong(expected, why)) return;
    source.request_stop();
    // Taking mu closes the gap between a waiter's check of Done and its sleep; without it the
    // notify could fall into that gap and be lost.
    std::lock_guard lock(mu);
    cv.notify_all();
  }
};

namespace {

// One thread serves every deadline in the process, so a WithTimeout costs a
// map entry instead of a thread.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    // Leaked on purpose: contexts may outlive static destruction.
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  void add(SteadyTime when, const std::shared_ptr<Context::State>& state) {
    std::lock_guard lock(mu_);
    pending_.emplace(when, state);
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  // Sleeps until the earliest deadline and looks at the map afresh after each wake, so a spurious
  // wake or a newly added earlier entry needs no special handling.
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (pending_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = pending_.begin();
      if (std::chrono::steady_clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto state = first->second.lock();
      pending_.erase(first);
      if (state) {
        // cancel runs stop callbacks, and one that creates a context with a deadline would come
        // back to add and need mu_.
        lock.unlock();
        state->cancel(kDeadline);
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<SteadyTime, std::weak_ptr<Context::State>> pending_;
  bool started_ = false;
};

}  // namespace

Context Context::Background() {
  // Without a stop state stop_possible is false, so WithCancel links no callback to the root.
  static const auto root = std::make_shared<State>(std::stop_source(std::nostopstate));
  return Context(root);
}

bool Context::Done() const noexcept { return state_->reason.load() != kRunning; }

Status Context::Err() const {
  switch (state_->reason.load()) {
    case kCanceled: return Fail(ErrCanceled);
    case kDeadline: return Fail(ErrDeadlineExceeded);
    default: return Ok();
  }
}

std::optional<SteadyTime> Context::Deadline() const noexcept { return state_->deadline; }

std::stop_token Context::StopToken() const noexcept { return state_->source.get_token(); }

bool Context::WaitFor(std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return Done(); });
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return Done(); });
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = std::make_shared<Context::State>(std::stop_source());
  state->parent = parent.state_;
  state->deadline = parent.state_->deadline;
  int parentReason = parent.state_->reason.load();
  if (parentReason != kRunning) {
    state->cancel(parentReason);
  } else if (parent.state_->source.stop_possible()) {
    std::weak_ptr<Context::State> weak = state;
    std::weak_ptr<Context::State> weakParent = parent.state_;
    // If the parent stops after the reason was read above, the stop_callback constructor runs this
    // function at once, so the cancellation is not missed.
    state->parentLink.emplace(parent.StopToken(), std::function<void()>([weak, weakParent] {
      auto child = weak.lock();
      auto up = weakParent.lock();
      if (child) child->cancel(up ? up->reason.load() : kCanceled);
    }));
  }
  std::weak_ptr<Context::State> weak = state;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->cancel(kCanceled);
  };
  return {Context(std::move(state)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& state = ctx.state_;
  // With a parent due in 20 ms, a child asking for 1 h keeps the 20 ms. The parent's end reaches
  // it through the link, so it needs no timer entry of its own.
  if (state->deadline && *state->deadline <= deadline) return {ctx, cancel};
  state->deadline = deadline;
  if (std::chrono::steady_clock::now() >= deadline) {
    state->cancel(kDeadline);
  } else {
    DeadlineTimer::instance().add(deadline, state);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           std::chrono::steady_clock::duration timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

}  // namespace velmorane::base
