#include "base/strings.hpp"

#include <gtest/gtest.h>

namespace velmorane::base {
namespace {

TEST(Strings, ValidHostName) {
  for (std::string_view ok : {"db1", "web-1.example.com", "example.com.", "_srv.internal", "10.0.0.1", "::1", "[::1]",
                              "2001:db8::1", "[fe80::1%eth0]", "fe80::1%2", "a"}) {
    EXPECT_TRUE(ValidHostName(ok)) << ok;
  }
  std::string longLabel(64, 'a'), longName = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                             std::string(63, 'c') + "." + std::string(63, 'd');
  for (std::string_view bad : std::initializer_list<std::string_view>{"", "x'$(touch /tmp/x)'", "-oProxyCommand=x", "a b", "a;b", "a\nb", "host\n",
                               "-web", "web-", "a..b", ".a", "[::1", "::1]", "[db1]", "[10.0.0.1]", "fe80::1%",
                               "fe80::1%e th", "db1%eth0", "bücher.example", "a@b", "a:22", "*.example",
                               std::string_view(longLabel), std::string_view(longName)}) {
    EXPECT_FALSE(ValidHostName(bad)) << bad;
  }
}

TEST(Strings, ValidUTF8) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x94\x91", true},  // two-, three- and four-byte forms
      {"\xF4\x8F\xBF\xBF", true},                                      // U+10FFFF
      {"\xC3", false},                                                 // cut short
      {"\xE2\x82", false},
      {"\x80", false},              // a continuation byte alone
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong, three bytes
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xFF", false},
      {"ok\xC3(", false},           // a lead byte followed by ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.text), c.valid) << Quote(c.text);
}

TEST(Strings, CutUTF8NeverSplitsACharacter) {
  const std::string euro = "\xE2\x82\xAC";
  const std::string text = "ab" + euro + "c";  // 6 bytes
  struct Case {
    std::size_t max;
    std::string want;
  };
  const Case cases[] = {
      {0, ""}, {2, "ab"}, {3, "ab"}, {4, "ab"}, {5, "ab" + euro}, {6, text}, {100, text},
  };
  for (const auto& c : cases) EXPECT_EQ(CutUTF8(text, c.max), c.want) << c.max;
}

}  // namespace
}  // namespace velmorane::base
