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

}  // namespace

std::chrono::milliseconds AcceptBackoff::Failed(std::string_view error, SteadyTime now) {
  if (delay_.count() == 0 && (!lastLogged_ || now - *lastLogged_ >= kLogQuiet)) {
    Logf("{}: {} (pausing accepts)", what_, error);
    lastLogged_ = now;
  }
  delay_ = delay_.count() == 0 ? kFirstPause : std::min(delay_ * 2, kLongestPause);
  return delay_;
}

}  // namespace velmorane::base
