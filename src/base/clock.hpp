#pragma once
// Wall-clock time behind an interface, so tests can set the time that
// auto-lock, token expiry and record stamps see.

#include <atomic>
#include <chrono>
#include <string>

namespace velmorane::base {

using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual WallTime Now() const = 0;
};

// The real time.
const Clock& SystemClock();

// A clock that moves only when told to.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime{}) : now_(start.time_since_epoch().count()) {}
  WallTime Now() const override { return WallTime(WallTime::duration(now_.load())); }
  void Set(WallTime t) { now_.store(t.time_since_epoch().count()); }
  void Advance(WallTime::duration d) { now_.fetch_add(d.count()); }

 private:
  std::atomic<WallTime::rep> now_;
};

// Whole seconds since the epoch, the unit of stored times.
[[nodiscard]] inline std::int64_t UnixSeconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A duration with unit letters, seconds always present and leading zero
// units left out: 60 s as "1m0s", 30 s as "30s", 250 ms as "250ms".
[[nodiscard]] std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace velmorane::base
