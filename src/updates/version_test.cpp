/*
 * Tables of version texts for the parser and the ranking. The first checks only whether a text is
 * accepted, the second whether the candidate is newer than the current version. Pairs tried in
 * both directions guard against an answer that is true both ways.
 */
#include "updates/version.hpp"

#include <gtest/gtest.h>

namespace velmorane::updates {
namespace {

TEST(Version, Validity) {
  // The number limit is tried on both sides: 4294967295 is 2^32 - 1 and fits, 4294967296 does not.
  // "vv1.2.3" fails because only one "v" is dropped.
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"v1.2.3", true},          {"1.2.3", true},          {" v0.2.85 ", true},     {"1.2.3-rc.1", true},
      {"4294967295.0.0", true},  {"01.2.3", false},        {"1.2", false},          {"1.2.3.4", false},
      {"1.2.3-", false},         {"1.2.3-rc 1", false},    {"1.2.3-a/b", false},    {"1.2.3-a?b", false},
      {"1.2.3-a#b", false},      {"1.2.3-a\\b", false},    {"4294967296.0.0", false}, {"vv1.2.3", false},
      {"", false},               {"1..3", false},          {"1.2.x", false},        {"+1.2.3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseVersion(c.text).has_value(), c.valid) << c.text;
}

TEST(Version, Precedence) {
  // False covers three outcomes: lower, equal and invalid. The rows with "01.2.3", "1.2" and
  // "1.2.3-rc 2" would be newer if their candidates were accepted, so they show that invalid text
  // is refused before any ranking.
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  } cases[] = {
      {"v1.2.3", "1.2.3", false},
      {"1.2.4", "1.2.3", true},
      {"1.10.0", "1.9.9", true},
      {"2.0.0", "1.99.99", true},
      {"1.2.2", "1.2.3", false},
      {"1.2.3", "1.2.3-rc.1", true},
      {"1.2.3-rc.1", "1.2.3", false},
      // Numeric identifiers compare as numbers: rc.9 users are offered rc.10.
      {"1.2.3-rc.10", "1.2.3-rc.9", true},
      {"1.2.3-rc.9", "1.2.3-rc.10", false},
      {"1.2.3-rc.2", "1.2.3-rc.10", false},
      {"1.2.3-rc.1", "1.2.3-rc", true},
      {"1.2.3-beta", "1.2.3-alpha", true},
      {"1.2.3-rc", "1.2.3-1", true},
      {"1.2.3-alpha.beta", "1.2.3-alpha.1", true},
      {"1.2.3-rc.1", "1.2.3-rc.1", false},
      {"01.2.3", "0.0.1", false},
      {"1.2", "0.0.1", false},
      {"9.9.9", "not-a-version", false},
      {"1.2.3-rc 2", "1.2.2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsNewer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

}  // namespace
}  // namespace velmorane::updates
