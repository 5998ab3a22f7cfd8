#pragma once
// Cancellation for blocking work: a Context is done when it, or any parent,
// is cancelled or reaches its deadline. Copies share one state.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/error.hpp"

namespace velmorane::base {

// "context canceled" and "context deadline exceeded": what Err() reports.
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

using SteadyTime = std::chrono::steady_clock::time_point;
using CancelFunc = std::function<void()>;

class Context {
 public:
  // The root: never cancelled, no deadline.
  static Context Background();

  [[nodiscard]] bool Done() const noexcept;
  // Ok while running; ErrCanceled or ErrDeadlineExceeded once done.
  [[nodiscard]] Status Err() const;
  [[nodiscard]] std::optional<SteadyTime> Deadline() const noexcept;
  // Requests stop when the context is done; for std::stop_callback and
  // interruptible waits.
  [[nodiscard]] std::stop_token StopToken() const noexcept;
  // Sleeps until the context is done or `timeout` has passed; true when done.
  bool WaitFor(std::chrono::steady_clock::duration timeout) const;
  // Sleeps until the context is done.
  void Wait() const;

  struct State;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// A child that is done when `cancel` is called or the parent is done.
// Calling cancel more than once is harmless.
[[nodiscard]] std::pair<Context, CancelFunc> WithCancel(const Context& parent);
[[nodiscard]] std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                          SteadyTime deadline);
[[nodiscard]] std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                                         std::chrono::steady_clock::duration timeout);

}  // namespace velmorane::base
