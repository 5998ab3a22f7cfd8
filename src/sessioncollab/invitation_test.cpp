// Invitation codes as users paste them, and as they must be refused.

#include "sessioncollab/invitation.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"

namespace velmorane::sessioncollab {
namespace {

const std::string kID = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
// Bytes of 0xfb encode to "-_v7...", which brings in both characters where base64url differs from
// standard base64.
const std::string kToken = base::EncodeBase64URL(std::vector<std::uint8_t>(32, 0xfb));
const std::string kSecret = base::EncodeBase64URL(std::vector<std::uint8_t>(32, 0x5a));

std::string code(const std::string& id, const std::string& token, const std::string& secret) {
  return "vl1." + id + "." + token + "." + secret;
}

TEST(Invitation, NewOnesRoundTrip) {
  auto a = NewInvitation();
  auto b = NewInvitation();
  ASSERT_TRUE(a && b);
  std::string text = a->Code();
  // Three for the prefix, three dots, 36 for the UUID and 43 for each 32-byte key: 128 characters.
  EXPECT_EQ(text.size(), 128u);
  EXPECT_NE(text, b->Code());
  auto back = ParseInvitation(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->ShareID, a->ShareID);
  // A new share's id is canonical already, so the relay's form equals it.
  EXPECT_EQ(back->RelayShareID(), a->ShareID);
  EXPECT_TRUE(back->RelayToken.Equal(a->RelayToken.view()));
  EXPECT_TRUE(back->Secret.Equal(a->Secret.view()));
}

TEST(Invitation, ShareIDStaysAsWrittenAndReachesTheRelayCanonical) {
  // Braces and capitals are a valid way to write the UUID in kID, and differ from its canonical
  // form.
  const std::string written = "{3F2504E0-4F89-41D3-9A0C-0305E82C3301}";
  auto inv = ParseInvitation("  \t" + code(written, kToken, kSecret) + "\r\n");
  ASSERT_TRUE(inv) << inv.error().message();
  EXPECT_EQ(inv->ShareID, written);
  // The white space around the code is gone, but the id keeps its braces and capitals.
  EXPECT_EQ(inv->Code(), code(written, kToken, kSecret));
  EXPECT_EQ(inv->RelayShareID(), kID);
}

TEST(Invitation, RefusedCodes) {
  // The "=" is the correct padding for 43 characters, yet keys are taken only without it.
  std::string padded = kToken + "=";
  std::string standard = kToken;
  // Replaces the leading "-" with "+", the standard alphabet's character for the same value.
  standard[0] = '+';
  std::string slash = kSecret;
  slash[5] = '/';
  // Each code has one bad part and good ones before it, so the error must name that part. Keys of
  // 31 and 33 bytes sit on either side of the right length, and the upper-case prefix shows that
  // its case counts.
  struct Case {
    std::string code, error;
  } cases[] = {
      {"", "shared session: invalid invitation code"},
      {code(kID, kToken, kSecret) + ".x", "shared session: invalid invitation code"},
      {"vl2." + kID + "." + kToken + "." + kSecret, "shared session: invalid invitation code"},
      {"VL1." + kID + "." + kToken + "." + kSecret, "shared session: invalid invitation code"},
      {code("not-a-uuid", kToken, kSecret), "shared session: invalid share id"},
      {code(kID, padded, kSecret), "shared session: invalid relay token"},
      {code(kID, standard, kSecret), "shared session: invalid relay token"},
      {code(kID, base::EncodeBase64URL(std::vector<std::uint8_t>(31, 1)), kSecret), "shared session: invalid relay token"},
      {code(kID, base::EncodeBase64URL(std::vector<std::uint8_t>(33, 1)), kSecret), "shared session: invalid relay token"},
      {code(kID, kToken, slash), "shared session: invalid encryption secret"},
      {code(kID, kToken, ""), "shared session: invalid encryption secret"},
      // A blank inside the code is not trimmed away.
      {code(kID, kToken, kSecret + " x"), "shared session: invalid encryption secret"},
  };
  for (const auto& c : cases) {
    auto got = ParseInvitation(c.code);
    ASSERT_FALSE(got) << c.code;
    EXPECT_EQ(got.error().message(), c.error) << c.code;
  }
}

}  // namespace
}  // namespace velmorane::sessioncollab
