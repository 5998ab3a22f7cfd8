/*
 * Checks the JSON form of a profile, its sign-in test and sign-out. Most tests start from full(),
 * a profile with every field set, and compare results through expectSame, which names each field
 * so that a failure shows which one differs.
 */
#include "account/profile.hpp"

#include <gtest/gtest.h>

namespace velmorane::account {
namespace {

// No field may be left empty here: the encoder drops empty values, so a field lost in the round
// trip would go unnoticed. A new field belongs both here and in expectSame.
Profile full() {
  Profile p;
  p.ServerURL = "https://sync.example";
  p.ProviderName = "OpenID Connect";
  p.UserID = "u1";
  p.Email = "a@example.org";
  p.Name = "Ada";
  p.DeviceID = "d1";
  p.DeviceName = "laptop";
  p.DevicePrivate = SecretBytes(Blob(32, 0xA1));
  p.DevicePublic = Blob(32, 0xB2);
  p.AccessToken = "at";
  p.RefreshToken = "rt";
  p.AccessExpires = 1'900'000'000;
  p.MasterSecret = SecretBytes(Blob(32, 0xC3));
  p.MasterReady = true;
  p.Lock.Enabled = true;
  p.Lock.Salt = Blob(16, 1);
  p.Lock.Hash = Blob(32, 2);
  p.Lock.DeviceAuth = "polkit";
  p.Lock.Failures = 3;
  p.Lock.FailedAt = 1'800'000'000;
  return p;
}

void expectSame(const Profile& a, const Profile& b) {
  EXPECT_EQ(a.ServerURL, b.ServerURL);
  EXPECT_EQ(a.ProviderName, b.ProviderName);
  EXPECT_EQ(a.UserID, b.UserID);
  EXPECT_EQ(a.Email, b.Email);
  EXPECT_EQ(a.Name, b.Name);
  EXPECT_EQ(a.DeviceID, b.DeviceID);
  EXPECT_EQ(a.DeviceName, b.DeviceName);
  EXPECT_EQ(a.DevicePrivate.copy(), b.DevicePrivate.copy());
  EXPECT_EQ(a.DevicePublic, b.DevicePublic);
  EXPECT_EQ(a.AccessToken, b.AccessToken);
  EXPECT_EQ(a.RefreshToken, b.RefreshToken);
  EXPECT_EQ(a.AccessExpires, b.AccessExpires);
  EXPECT_EQ(a.MasterSecret.copy(), b.MasterSecret.copy());
  EXPECT_EQ(a.MasterReady, b.MasterReady);
  EXPECT_EQ(a.Lock.Enabled, b.Lock.Enabled);
  EXPECT_EQ(a.Lock.Salt, b.Lock.Salt);
  EXPECT_EQ(a.Lock.Hash, b.Lock.Hash);
  EXPECT_EQ(a.Lock.DeviceAuth, b.Lock.DeviceAuth);
  EXPECT_EQ(a.Lock.Failures, b.Lock.Failures);
  EXPECT_EQ(a.Lock.FailedAt, b.Lock.FailedAt);
}

// The lock and its flag are written even when nothing is set, while the other members vanish.
TEST(Profile, EmptyProfileIsOnlyADisabledLock) {
  EXPECT_EQ(EncodeProfile(Profile{}), R"({"lock":{"enabled":false}})");
}

TEST(Profile, MembersInOrderAndBytesAsPaddedBase64) {
  std::string json = EncodeProfile(full());
  std::vector<std::string> order = {"serverUrl", "providerName", "userId", "email", "name",
                                    "deviceId", "deviceName", "devicePrivate", "devicePublic",
                                    "accessToken", "refreshToken", "accessExpires", "masterSecret",
                                    "masterReady", "lock", "enabled", "salt", "hash", "deviceAuth"};
  std::size_t at = 0;
  for (const auto& key : order) {
    // Each search starts where the last key was found, so a key written too early is missed and
    // fails the test. The quotes keep "name" from matching inside "deviceName".
    auto found = json.find("\"" + key + "\"", at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  // 32 bytes of 0xB2 in standard base64 with its padding.
  EXPECT_NE(json.find(R"("devicePublic":"srKysrKysrKysrKysrKysrKysrKysrKysrKysrKysrI=")"), std::string::npos);
}

TEST(Profile, RoundTripKeepsEveryField) {
  auto decoded = DecodeProfile(EncodeProfile(full()));
  ASSERT_TRUE(decoded) << decoded.error().message();
  expectSame(*decoded, full());
}

TEST(Profile, ReadsForeignAndPartialJSON) {
  // The members "future" and "later" are unknown at both levels and must not make decoding fail.
  auto p = DecodeProfile(R"({"userId":"u","future":{"x":1},"lock":{"enabled":true,"later":2}})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->UserID, "u");
  EXPECT_TRUE(p->Lock.Enabled);
  EXPECT_TRUE(p->ServerURL.empty());
  EXPECT_FALSE(DecodeProfile("[]"));
  EXPECT_FALSE(DecodeProfile(R"({"masterSecret":"not base64!"})"));
  // A wrong kind takes the exception path, unlike the bad base64 above, which comes back as a
  // status.
  EXPECT_FALSE(DecodeProfile(R"({"accessExpires":"soon"})"));
}

TEST(Profile, ConnectedNeedsServerUserDeviceAndRefreshToken) {
  Profile p = full();
  EXPECT_TRUE(p.Connected());
  // The unary plus turns each lambda into a plain function pointer. Without it the four have
  // different types and the list can't be deduced.
  for (auto clear : {+[](Profile& q) { q.ServerURL.clear(); }, +[](Profile& q) { q.UserID.clear(); },
                     +[](Profile& q) { q.DeviceID.clear(); }, +[](Profile& q) { q.RefreshToken.clear(); }}) {
    // A fresh copy each round leaves exactly one of the four values missing.
    Profile q = full();
    clear(q);
    EXPECT_FALSE(q.Connected());
  }
}

TEST(Profile, SignOutKeepsDeviceSecretAndLock) {
  Profile p = full();
  SignOut(p);
  EXPECT_FALSE(p.Connected());
  // Built by hand and not with SignOut, so a field cleared by mistake shows up as a difference.
  Profile want = full();
  want.UserID.clear();
  want.Email.clear();
  want.Name.clear();
  want.AccessToken.clear();
  want.RefreshToken.clear();
  want.AccessExpires = 0;
  expectSame(p, want);
}

}  // namespace
}  // namespace velmorane::account
