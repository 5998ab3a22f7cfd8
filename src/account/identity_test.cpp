// The account's device name, avatar address and out-of-date servers.

#include "account/identity.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmorane::account {
namespace {

TEST(Identity, LegacyServerURLs) {
  const std::string former = "https://old.example.test";
  struct Case {
    std::string url;
    bool legacy;
  };
  const Case cases[] = {
      {"http://127.0.0.1:18080", true},
      {"  http://127.0.0.1:18080///  ", true},
      {"https://old.example.test/", true},
      {"https://old.example.test/v1", false},
      {"http://127.0.0.1:18081", false},
      {"https://new.example.test", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLegacyServerURL(c.url, former), c.legacy) << c.url;
  // Without a former address only the loopback one is out of date.
  EXPECT_FALSE(IsLegacyServerURL("", ""));
  EXPECT_TRUE(IsLegacyServerURL("http://127.0.0.1:18080", ""));
}

TEST(Identity, GravatarURL) {
  // MD5("abc") from the RFC 1321 test suite.
  EXPECT_EQ(GravatarURL(" ABC \n", "https://avatars.example.test"),
            "https://avatars.example.test/avatar/900150983cd24fb0d6963f7d28e17f72?d=identicon&s=96");
  EXPECT_EQ(GravatarURL("   ", "https://avatars.example.test"), "");
}

TEST(Identity, DefaultDeviceName) {
  struct Case {
    std::string host;
    bool qa;
    std::string want;
  };
  const Case cases[] = {
      {" build-box \n", false, "build-box"},
      {"", false, "Velmorane windows"},
      {"build-box", true, "build-box \u00b7 QA"},
      {"QA-runner", true, "QA-runner"},
      {"", true, "Velmorane windows \u00b7 QA"},
  };
  for (const auto& c : cases) EXPECT_EQ(DefaultDeviceName(c.host, c.qa), c.want) << c.host;

  // The cut counts code points, never splitting one: 119 letters and the
  // two-byte middle dot of the suffix make 120.
  std::string longName(119, 'x');
  std::string cut = DefaultDeviceName(longName, true);
  EXPECT_EQ(cut, longName + " ");
  std::string umlauts;
  for (int i = 0; i < 130; ++i) umlauts += "\u00e4";
  std::string cutUmlauts = DefaultDeviceName(umlauts, false);
  EXPECT_EQ(cutUmlauts.size(), 240u);
}

}  // namespace
}  // namespace velmorane::account
