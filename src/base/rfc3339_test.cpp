#include "base/rfc3339.hpp"

#include <gtest/gtest.h>

namespace velmorane::base {
namespace {

using namespace std::chrono;

TEST(RFC3339Test, ParsesAndFormats) {
  struct Case {
    std::string_view text;
    std::string_view formatted;  // empty: refused
  };
  const Case cases[] = {
      {"2026-01-02T12:00:00Z", "2026-01-02T12:00:00Z"},
      {"2026-01-02T12:00:00.120Z", "2026-01-02T12:00:00.12Z"},
      {"2026-01-02T14:00:00.000000001+02:00", "2026-01-02T12:00:00.000000001Z"},
      // The epoch itself is WallTime{}, which stands for the zero time.
      {"1970-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},  // the zero time
      {"0001-01-01T00:00:01Z", ""},
      {"9999-12-31T23:59:59Z", ""},
      {"2026-01-02 12:00:00Z", ""},
      {"2026-01-02T12:00:00", ""},
      {"2026-13-02T12:00:00Z", ""},
  };
  for (const auto& c : cases) {
    auto t = ParseTimeJSON(c.text);
    if (c.formatted.empty()) {
      EXPECT_FALSE(t) << c.text;
      continue;
    }
    ASSERT_TRUE(t) << c.text << ": " << t.error().message();
    EXPECT_EQ(FormatTimeJSON(*t), c.formatted) << c.text;
  }
  EXPECT_EQ(ParseTimeJSON(kZeroTimeText).value(), WallTime{});
  // Outside the JSON forms the zero time is a time like any other, and out
  // of range.
  EXPECT_FALSE(ParseRFC3339(kZeroTimeText));
  EXPECT_EQ(FormatRFC3339(WallTime{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatTimeJSON(WallTime{} + seconds(1)), "1970-01-01T00:00:01Z");
}

}  // namespace
}  // namespace velmorane::base
