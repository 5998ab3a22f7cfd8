#pragma once
// Times as RFC 3339 text, the form of every stored and exchanged JSON time.

#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace velmorane::base {

// The zero time of the JSON forms that other devices and the account
// service share: a time nobody set.
inline constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// UTC with the fraction's trailing zeros dropped ("2026-01-02T12:00:00.123Z").
[[nodiscard]] std::string FormatRFC3339(WallTime t);
// Like FormatRFC3339, but WallTime{} (a time nobody set) as kZeroTimeText;
// the Unix epoch itself is therefore written as the zero time.
[[nodiscard]] std::string FormatTimeJSON(WallTime t);
// Any offset and up to nine fraction digits. A time outside the years 1678
// to 2261, which a WallTime cannot hold, is refused.
[[nodiscard]] Result<WallTime> ParseRFC3339(std::string_view text);
// Like ParseRFC3339, but kZeroTimeText reads as WallTime{}.
[[nodiscard]] Result<WallTime> ParseTimeJSON(std::string_view text);

}  // namespace velmorane::base
