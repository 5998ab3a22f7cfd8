#pragma once
// What every loopback server does about the cost of strangers: accept
// errors pause the loop instead of spinning, and connections that have not
// yet proved who they are stay few.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"

namespace velmorane::base {

// The pauses of an accept loop. An accept that fails (most often for want
// of descriptors) fails again at once while the cause lasts: retrying
// without a pause spins a core and writes the same error thousands of
// times a second. Used from the loop's one thread.
class AcceptBackoff {
 public:
  // `what` begins the log line: "bridge: page transport accept".
  explicit AcceptBackoff(std::string what) : what_(std::move(what)) {}

  // After a failed accept: how long to wait before the next one. Pauses
  // double from 5 ms up to 1 s. The first failure of a burst is logged,
  // and no more than one line per 10 s, however often bursts begin.
  [[nodiscard]] std::chrono::milliseconds Failed(std::string_view error,
                                                 SteadyTime now = std::chrono::steady_clock::now());
  // After an accept that worked: the burst is over.
  void Succeeded() { delay_ = std::chrono::milliseconds(0); }

 private:
  std::string what_;
  std::chrono::milliseconds delay_{0};
  std::optional<SteadyTime> lastLogged_;
};

// The log lines of a server's refused connections. A local program can be
// refused thousands of times a second, and a line for each would bury
// everything else: the first refusal is logged at once, later ones are
// counted and logged as one line at most once a second. Used from the
// server's one thread.
class RefusalLog {
 public:
  // `what` begins every line: "bridge: page transport".
  explicit RefusalLog(std::string what) : what_(std::move(what)) {}

  // A connection was refused for `why`. Returns the moment at which the
  // caller must call Flush, so that the refusals counted now are logged
  // even when no other comes; nothing when no flush is needed or one is
  // already due.
  [[nodiscard]] std::optional<SteadyTime> Refused(std::string_view why,
                                                  SteadyTime now = std::chrono::steady_clock::now());
  // Logs the refusals counted since the last line, if any.
  void Flush(SteadyTime now = std::chrono::steady_clock::now());

 private:
  std::string what_;
  std::optional<SteadyTime> lastLogged_;
  std::size_t counted_ = 0;
  std::string lastWhy_;
  bool flushDue_ = false;
};

// Connections that have not yet proved who they are (no token, no hello),
// oldest first. Each costs a descriptor and some memory until it does, so
// a server keeps only the newest few: a page connecting now is served even
// while a stranger opens sockets as fast as it can. Used from the server's
// one thread.
template <typename Conn>
class Unproven {
 public:
  explicit Unproven(std::size_t limit) : limit_(limit) {}

  // Counts `c`; returns the oldest connection to let go when that makes
  // one too many (null otherwise, or when the oldest is already gone).
  [[nodiscard]] std::shared_ptr<Conn> Add(const std::shared_ptr<Conn>& c) {
    conns_.emplace_back(c.get(), c);
    if (conns_.size() <= limit_) return nullptr;
    auto oldest = conns_.front().second.lock();
    conns_.erase(conns_.begin());
    return oldest;
  }
  // `c` proved itself or ended; unknown connections are ignored.
  void Remove(const Conn* c) {
    std::erase_if(conns_, [c](const auto& e) { return e.first == c; });
  }
  [[nodiscard]] std::size_t Size() const { return conns_.size(); }

 private:
  std::size_t limit_;
  std::vector<std::pair<const Conn*, std::weak_ptr<Conn>>> conns_;
};

}  // namespace velmorane::base
