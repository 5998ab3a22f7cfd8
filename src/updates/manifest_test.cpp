/*
 * Pins down the release manifest from its signed bytes to its refusals: payload format, signing
 * and verification, the order of validation, and JSON decoding. The tests work mostly on a valid
 * manifest, changing a fresh copy for each case and comparing the exact error text. Signatures
 * come from OpenSSL and the public key from libsodium, both fed by one seed, so Sign and Verify
 * cannot merely agree with each other. The signed text still comes from SignedPayload, which is
 * why its bytes are also compared with a literal.
 */
#include "updates/manifest.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <memory>
#include <string>
#include <vector>

#include "base/base64.hpp"

namespace velmorane::updates {
namespace {

// Parentheses matter here: 32 bytes of value 7, the length of an Ed25519 seed, where braces would
// make a list of two.
const std::vector<std::uint8_t> kSeed(32, 7);

// Must pass Validate unchanged, since the cases below rely on their own change being the reason
// for a refusal. The signature stays empty; Validate does not ask for one.
Manifest sample() {
  Manifest m;
  m.version = "v0.3.0";
  m.channel = "stable";
  m.platform = "linux-amd64";
  m.url = "/downloads/updates/velmorane-0.3.0.tar.gz";
  m.sha256 = std::string(64, 'a');
  m.size = 1234;
  // Offset and trailing zeros are there to be normalized: 14:30:00.500+02:00 has to appear in the
  // payload as 12:30:00.5Z.
  m.publishedAt = "2026-03-01T14:30:00.500+02:00";
  // Holds characters of each escaping kind, one valid two-byte character that stays as it is, and
  // a lone 0xFF that is not UTF-8. The blanks after \xA8 and \xA9 end those hex escapes; without
  // them the letters of "caf" and "bad" would be read as more hex digits.
  m.notes = "Fixes <b> & \"quotes\"\n\ttab\x01\xE2\x80\xA8 caf\xC3\xA9 bad\xFF";
  return m;
}

// libsodium derives both halves from the seed and writes both, so the secret half needs its
// 64-byte buffer even though it is dropped here.
std::vector<std::uint8_t> publicKey() {
  std::vector<std::uint8_t> pk(32), sk(64);
  crypto_sign_seed_keypair(pk.data(), sk.data(), kSeed.data());
  return pk;
}

// Signs with OpenSSL, not with the code under test.
std::string opensslSign(const std::string& payload) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kSeed.data(), kSeed.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::vector<std::uint8_t> sig(64);
  // Goes in as the room in sig and comes back as the length written.
  size_t len = sig.size();
  // The digest argument stays null because Ed25519 does its own hashing; for the same reason the
  // payload is signed in one call, without update steps.
  EXPECT_EQ(EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()), 1);
  EXPECT_EQ(EVP_DigestSign(md.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(payload.data()),
                           payload.size()),
            1);
  return base::EncodeBase64(sig);
}

TEST(Manifest, CanonicalPayloadVector) {
  const std::string want =
      R"({"version":"v0.3.0","channel":"stable","platform":"linux-amd64",)"
      R"("url":"/downloads/updates/velmorane-0.3.0.tar.gz","sha256":")" +
      std::string(64, 'a') +
      R"(","size":1234,"publishedAt":"2026-03-01T12:30:00.5Z",)"
      R"("notes":"Fixes \u003cb\u003e \u0026 \"quotes\"\n\ttab\u0001\u2028 café bad\ufffd"})";
  EXPECT_EQ(sample().SignedPayload().value(), want);

  // Two omissions in one tail: empty notes drop the whole member, and a fraction of .000 vanishes
  // together with its point. The substring runs to the end, so it also shows that publishedAt is
  // then the last member.
  Manifest plain = sample();
  plain.notes.clear();
  plain.publishedAt = "2026-03-01T12:30:00.000Z";
  EXPECT_EQ(plain.SignedPayload().value().substr(plain.SignedPayload().value().find("\"publishedAt\"")),
            R"("publishedAt":"2026-03-01T12:30:00Z"})");
}

TEST(Manifest, VerifiesAnIndependentSignatureAndRefusesTampering) {
  Manifest m = sample();
  m.signature = opensslSign(m.SignedPayload().value());
  EXPECT_TRUE(m.Verify(publicKey()));

  // Ed25519 signatures are deterministic: the same seed and payload must give the same 64 bytes,
  // so the two texts can be compared directly.
  Manifest signedHere = sample();
  ASSERT_TRUE(signedHere.Sign(kSeed));
  EXPECT_EQ(signedHere.signature, m.signature);

  // A null error means the change must still verify. That holds for the other offset, because the
  // payload carries UTC: 14:30:00.500+02:00 and 12:30:00.5Z produce the same signed bytes.
  struct Case {
    const char* name;
    void (*change)(Manifest&);
    const char* error;
  } cases[] = {
      {"size", [](Manifest& x) { x.size = 1235; }, "update: manifest signature verification failed"},
      // Signed over the escaped form: the raw "<" is a different payload
      // only if escaping were skipped; a changed note is always caught.
      {"notes", [](Manifest& x) { x.notes += "!"; }, "update: manifest signature verification failed"},
      {"same instant, other offset", [](Manifest& x) { x.publishedAt = "2026-03-01T12:30:00.5Z"; }, nullptr},
      {"short signature", [](Manifest& x) { x.signature = base::EncodeBase64(std::vector<std::uint8_t>(63)); },
       "update: invalid manifest signature"},
      {"not base64", [](Manifest& x) { x.signature = "###"; }, "update: invalid manifest signature"},
  };
  for (const auto& c : cases) {
    Manifest t = m;
    c.change(t);
    auto st = t.Verify(publicKey());
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
  }
  // An untouched manifest under a different 32-byte key gives the same message as a changed one.
  EXPECT_EQ(m.Verify(std::vector<std::uint8_t>(32, 1)).error().message(),
            "update: manifest signature verification failed");
}

TEST(Manifest, SignatureOverUnescapedNotesIsRefused) {
  Manifest m = sample();
  m.notes = "a<b";
  std::string raw = m.SignedPayload().value();
  // The escape is six characters long, so this leaves the note as a<b inside otherwise identical
  // JSON. Verify rebuilds the escaped form and must not match it.
  raw.replace(raw.find("\\u003c"), 6, "<");
  m.signature = opensslSign(raw);
  EXPECT_EQ(m.Verify(publicKey()).error().message(), "update: manifest signature verification failed");
}

TEST(Manifest, ValidationOrderAndRules) {
  // Limits are tried on both sides: 536870912 is 512 * 1024 * 1024 and passes, one more fails;
  // notes pass at 32768 bytes and fail at 32769. The last case breaks identity and size together,
  // and only the identity error may come back.
  struct Case {
    const char* name;
    void (*change)(Manifest&);
    const char* error;
  } cases[] = {
      {"ok", [](Manifest&) {}, nullptr},
      {"beta channel", [](Manifest& x) { x.channel = "beta"; }, "update: invalid release identity"},
      {"bad version", [](Manifest& x) { x.version = "1.2"; }, "update: invalid release identity"},
      {"unknown platform", [](Manifest& x) { x.platform = "linux-arm64"; }, "update: invalid release identity"},
      {"dot dot", [](Manifest& x) { x.url = "/downloads/updates/../x"; }, "update: invalid download path"},
      {"query", [](Manifest& x) { x.url = "/downloads/updates/x?y"; }, "update: invalid download path"},
      {"fragment", [](Manifest& x) { x.url = "/downloads/updates/x#y"; }, "update: invalid download path"},
      {"backslash", [](Manifest& x) { x.url = "/downloads/updates/a\\b"; }, "update: invalid download path"},
      {"other folder", [](Manifest& x) { x.url = "/downloads/other/x"; }, "update: invalid download path"},
      // The folder itself is no file name.
      {"no file name", [](Manifest& x) { x.url = "/downloads/updates/"; }, "update: invalid download path"},
      {"trailing slash", [](Manifest& x) { x.url = "/downloads/updates/a/"; }, "update: invalid download path"},
      {"size 0", [](Manifest& x) { x.size = 0; }, "update: invalid artifact metadata"},
      {"size max", [](Manifest& x) { x.size = 536870912; }, nullptr},
      {"size max + 1", [](Manifest& x) { x.size = 536870913; }, "update: invalid artifact metadata"},
      {"short hash", [](Manifest& x) { x.sha256.pop_back(); }, "update: invalid artifact metadata"},
      {"hex hash", [](Manifest& x) { x.sha256[0] = 'g'; }, "update: invalid artifact metadata"},
      {"zero time", [](Manifest& x) { x.publishedAt = "0001-01-01T00:00:00Z"; }, "update: invalid artifact metadata"},
      {"no time", [](Manifest& x) { x.publishedAt.clear(); }, "update: invalid artifact metadata"},
      {"notes at limit", [](Manifest& x) { x.notes.assign(32768, 'n'); }, nullptr},
      {"notes over limit", [](Manifest& x) { x.notes.assign(32769, 'n'); }, "update: release notes are too large"},
      {"identity first", [](Manifest& x) { x.channel = "beta"; x.size = 0; }, "update: invalid release identity"},
  };
  for (const auto& c : cases) {
    Manifest m = sample();
    c.change(m);
    auto st = m.Validate();
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
  }
}

TEST(Manifest, DecodeIgnoresUnknownMembersAndRefusesWrongTypes) {
  // The two-digit sha256 and the signature "s" show that decoding does not apply the rules of
  // Validate or Verify; a caller has to run those itself.
  auto m = DecodeManifest(
      R"({"version":"v1.0.0","channel":"stable","platform":"linux-amd64","url":"/downloads/updates/a",)"
      R"("sha256":"00","size":5,"publishedAt":"2026-01-01T00:00:00+01:00","extra":{"x":[1,2]},"signature":"s"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size, 5);
  EXPECT_EQ(m->signature, "s");
  EXPECT_EQ(m->SignedPayload().value().find("extra"), std::string::npos);
  EXPECT_EQ(PublishedAtWithoutFraction("2026-01-01T00:00:00.25+01:00"), "2026-01-01T00:00:00+01:00");

  // Each text is refused while decoding. 18446744073709551615 is 2^64 - 1, too large for the
  // signed 64-bit size, and must not wrap round to -1.
  for (const char* bad : {R"({"size":"5"})", R"({"size":1.5})", R"({"version":3})", R"([1])",
                          R"({"publishedAt":"yesterday"})", R"({"size":18446744073709551615})", "{"}) {
    EXPECT_FALSE(DecodeManifest(bad)) << bad;
  }
}

}  // namespace
}  // namespace velmorane::updates
