/*
 * Gives out the real clock and turns a nanosecond count into text such as "1h30m0s".
 * FormatDuration works on the magnitude, uses one small unit below a second and seconds, minutes
 * and hours from there up, and puts the sign back last.
 */
#include "base/clock.hpp"

#include <cstdint>
#include <string>

namespace velmorane::base {
namespace {
class RealClock final : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // The magnitude as unsigned, safe for the most negative value.
  std::uint64_t u = neg ? ~static_cast<std::uint64_t>(ns) + 1 : static_cast<std::uint64_t>(ns);
  // Takes digits from the right and returns what is left: 1500000 with prec 6 passes five zeros,
  // then keeps the 5, so the fraction is ".5" and 1 is returned.
  auto frac = [](std::uint64_t v, int prec, std::string& unitPrefix) {
    // v's last `prec` digits are the fraction; trailing zeros dropped.
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(v % 10);
      print = print || digit != 0;
      if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) unitPrefix = "." + digits;
    return v;
  };
  std::string out;
  if (u < 1000000000ULL) {
    int prec = 0;
    std::string unit;
    if (u < 1000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string fraction;
    std::uint64_t whole = frac(u, prec, fraction);
    out = std::to_string(whole) + fraction + unit;
  } else {
    std::string fraction;
    std::uint64_t whole = frac(u, 9, fraction);
    // Built from the right: 5400 s gives "0s", then "30m0s", then "1h30m0s". Hours are the largest
    // unit, so 100 hours stay "100h0m0s".
    out = std::to_string(whole % 60) + fraction + "s";
    whole /= 60;
    if (whole > 0) {
      out = std::to_string(whole % 60) + "m" + out;
      whole /= 60;
      if (whole > 0) out = std::to_string(whole) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace velmorane::base
