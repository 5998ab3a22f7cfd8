/*
 * Checks the naming and URL rules with fixed inputs and exact results, without git or a file
 * system. The expected tag is a published hash vector, so a change of hash, length or letter case
 * shows up here; such a change would also stop files already published from being recognised.
 */
#include <gtest/gtest.h>

#include "gitpub/gitpub.hpp"

namespace velmorane::gitpub {
namespace {

TEST(GitPubNames, ReadableName) {
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"Prod / EU", "Prod-EU"},
      {"deploy key (CI)", "deploy-key-CI"},
      {"  --Ärger_über Schlüssel!! ", "Ärger_über-Schlüssel"},
      {"%%% ///", "Unbenannt"},
      {"", "Unbenannt"},
      {"a\xff" "b", "a-b"},
      {"__-x-__", "x"},
      {"漢字 テスト", "漢字-テスト"},
  };
  // The raw byte 0xff is no valid UTF-8 and separates like a space: "a", 0xff, "b" gives "a-b".
  for (const auto& c : cases) EXPECT_EQ(readableName(c.in), c.want) << c.in;
  // The cut comes once 64 bytes are reached, a multi-byte letter can pass it.
  EXPECT_EQ(readableName(std::string(100, 'a')), std::string(64, 'a'));
  // At 63 bytes the loop takes one more letter, and "ä" has two bytes: the result has 65, and the
  // second "ä" is left out.
  EXPECT_EQ(readableName(std::string(63, 'a') + "ää"), std::string(63, 'a') + "ä");
}

TEST(GitPubNames, TagsAndParts) {
  // The FIPS 180-2 vector: SHA-256("abc") begins ba7816bf8f01cfea.
  EXPECT_EQ(idTag("abc"), "ba7816bf8f01cfea");
  EXPECT_EQ(namedPart("Prod / EU", "abc"), "Prod-EU--ba7816bf8f01cfea");
  // The readable part plays no role in the match; one differing hex digit in the tag, as below, is
  // enough to fail it.
  EXPECT_TRUE(belongsTo("Old-Name--ba7816bf8f01cfea", "abc"));
  EXPECT_FALSE(belongsTo("Old-Name--ba7816bf8f01cfeb", "abc"));
}

// The message tells which check refused. White space is looked for first, so "ext::sh -c ..." is
// invalid, while plain "ext::sh" gets as far as the scheme.
TEST(GitPubNames, RepositoryURLs) {
  const std::string invalid = "Git-Repository: ungueltige URL";
  const std::string notAllowed = "Git-Repository: nur HTTPS- oder SSH-URLs erlaubt";
  const std::string credentials = "Git-Repository: Zugangsdaten nicht in der URL speichern";
  struct Case {
    // A std::string, since one case holds a NUL byte; its explicit length 23 keeps the "x" behind
    // it.
    std::string url;
    std::string want;  // "" = valid
  } cases[] = {
      {"", ""},
      {"git@example.org:team/keys.git", ""},
      {"ssh://git@example.org/team/keys.git", ""},
      {"ssh://example.org:2222/keys", ""},
      {"https://example.org/team/keys.git", ""},
      {"https://user@example.org/keys.git", credentials},
      {"https://user:pw@example.org/keys.git", credentials},
      {"ssh://git:pw@example.org/keys.git", credentials},
      {"ssh://git@example.org/keys.git?x=1", notAllowed},
      {"https://example.org/keys.git#main", notAllowed},
      {"http://example.org/keys.git", notAllowed},
      {"ext::sh -c touch% /tmp/pwned", invalid},
      {"ext::sh", notAllowed},
      {"file:///srv/keys.git", notAllowed},
      {"/srv/keys.git", notAllowed},
      {"https://example.org", notAllowed},
      {"ssh://-oProxyCommand=x/keys", notAllowed},
      {"ssh://-oProxyCommand@host/keys", notAllowed},
      {"-oProxyCommand=x@host:keys", notAllowed},
      {"git@-oProxyCommand=x:keys", notAllowed},
      // git hands the port to ssh as "-p <port>"; a word there is an option.
      {"ssh://host:-oProxyCommand=x/keys", notAllowed},
      {"ssh://git@host:22x/keys", notAllowed},
      {"ssh://host:0/keys", notAllowed},
      {"ssh://host:65536/keys", notAllowed},
      {"ssh://host:65535/keys", ""},
      {"https://example.org:443/keys.git", ""},
      {"https://exa mple.org/k", invalid},
      {std::string("https://example.org/k\nx"), invalid},
      {std::string("https://example.org/k\0x", 23), invalid},
  };
  for (const auto& c : cases) {
    auto st = validateGitRepo(c.url);
    EXPECT_EQ(st ? "" : st.error().message(), c.want) << c.url;
  }
}

}  // namespace
}  // namespace velmorane::gitpub
