/*
 * Runs a table of links through CheckExternalURL, covering upper-case schemes, foreign schemes,
 * links with nothing after the scheme, and an embedded line break.
 */
#include "platform/desktop_open.hpp"

#include <gtest/gtest.h>

namespace velmorane::platform {
namespace {

TEST(DesktopOpen, OnlyWebAndMailLinksLeaveTheApp) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://example.org/path?q=1", true},
      {"HTTP://example.org", true},
      {"mailto:someone@example.org", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"app://main/index.html", false},
      {"ssh://host", false},
      {"https:", false},
      {"https://", false},
      {"mailto:", false},
      {"https://example.org/\nX-Injected: 1", false},
      {"example.org", false},
      {"", false},
  };
  // The link is printed on a mismatch, since all the rows share this one line.
  for (const auto& c : cases) EXPECT_EQ(CheckExternalURL(c.url).has_value(), c.ok) << c.url;
}

}  // namespace
}  // namespace velmorane::platform
