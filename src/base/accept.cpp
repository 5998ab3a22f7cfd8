#include "base/accept.hpp"

#include <algorithm>

#include "base/log.hpp"

namespace velmorane::base {

namespace {

constexpr std::chrono::milliseconds kFirstPause{5};
// Long enough that a starved loop costs nothing, short enough that the
// page is served again within a second of descriptors coming free.
constexpr std::chrono::milliseconds kLongestPause{1000};
constexpr std::chrono::seconds kLogQuiet{10};
constexpr std::chrono::seconds kRefusalLogInterval{1};

}  // namespace

std::chrono::milliseconds AcceptBackoff::Failed(std::string_view error, SteadyTime now) {
  if (delay_.count() == 0 && (!lastLogged_ || now - *lastLogged_ >= kLogQuiet)) {
    Logf("{}: {} (pausing accepts)", what_, error);
    lastLogged_ = now;
  }
  delay_ = delay_.count() == 0 ? kFirstPause : std::min(delay_ * 2, kLongestPause);
  return delay_;
}

std::optional<SteadyTime> RefusalLog::Refused(std::string_view why, SteadyTime now) {
  bool quiet = !lastLogged_ || now - *lastLogged_ >= kRefusalLogInterval;
  if (quiet && counted_ == 0) {
    Logf("{} refused a connection: {}", what_, why);
    lastLogged_ = now;
    return std::nullopt;
  }
  ++counted_;
  lastWhy_ = std::string(why);
  if (quiet) {
    // The flush is late (its loop was busy): this line does its work.
    Flush(now);
    return std::nullopt;
  }
  if (flushDue_) return std::nullopt;
  flushDue_ = true;
  return *lastLogged_ + kRefusalLogInterval;
}

void RefusalLog::Flush(SteadyTime now) {
  flushDue_ = false;
  if (counted_ == 0) return;
  Logf("{} refused {} more connection{} (last: {})", what_, counted_, counted_ == 1 ? "" : "s", lastWhy_);
  counted_ = 0;
  lastLogged_ = now;
}

}  // namespace velmorane::base
