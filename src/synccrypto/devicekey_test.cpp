#include "synccrypto/devicekey.hpp"

#include <gtest/gtest.h>

#include "synccrypto/primitives.hpp"
#include "synccrypto/testutil.hpp"
#include "vault/labels.hpp"

namespace velmorane::synccrypto {
namespace {

using testing::Hex;
using testing::ScriptedRandom;
using testing::ToHex;

const Blob kBobPrivate = Hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
const Blob kBobPublic = Hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");

Blob Pattern(std::size_t n) {
  Blob b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return b;
}

// An envelope to RFC 7748's Bob whose ephemeral key is RFC 7748's Alice,
// made by testdata/make_fixtures.py on an independent implementation of
// X25519, HKDF-SHA256 and AES-256-GCM.
TEST(DeviceKey, EnvelopeMatchesIndependentImplementation) {
  const std::string expected =
      "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a000102030405060708090a0be58d623"
      "0bbb53194b96c843ae730634c393c525c0ce5cab4376832cec8010d27f30b3c29a61421fb8624a0a9b8ceb659";
  Blob payload(32);
  for (std::size_t i = 0; i < 32; ++i) payload[i] = static_cast<std::uint8_t>(i);
  const Blob ad = VaultKeyAD("rv-0b52");
  EXPECT_EQ(testing::Text(ad), "velmorane-vault-key:rv-0b52");

  ScriptedRandom random{Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"),
                        Hex("000102030405060708090a0b")};
  auto envelope = Wrap(kBobPublic, payload, ad, random.source());
  ASSERT_TRUE(envelope) << envelope.error().message();
  EXPECT_TRUE(random.used());
  EXPECT_EQ(ToHex(*envelope), expected);

  auto opened = Unwrap(kBobPrivate, Hex(expected), ad);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(ToHex(opened->view()), ToHex(payload));
}

TEST(DeviceKey, GeneratedPairsAgree) {
  auto a = Generate();
  auto b = Generate();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Private.size(), 32u);
  EXPECT_EQ(a->Public.size(), 32u);
  EXPECT_FALSE(a->Private.Equal(b->Private.view()));
  EXPECT_EQ(ToHex(*x25519Public(a->Private.view())), ToHex(a->Public));
  EXPECT_EQ(ToHex(x25519(a->Private.view(), b->Public)->view()),
            ToHex(x25519(b->Private.view(), a->Public)->view()));

  auto failing = Generate([](std::span<std::uint8_t>) { return base::Status(base::Fail("no entropy")); });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "no entropy");
}

TEST(DeviceKey, WrapSizesAndFreshness) {
  auto device = Generate();
  ASSERT_TRUE(device);
  const Blob ad = VaultKeyAD("remote-1");

  struct Case {
    std::size_t payload;
    std::size_t envelope;  // 0: refused
  } cases[] = {{0, 0}, {1, 61}, {32, 92}, {65536, 65596}, {65537, 0}};
  for (const auto& c : cases) {
    auto envelope = Wrap(device->Public, Pattern(c.payload), ad);
    if (c.envelope == 0) {
      ASSERT_FALSE(envelope) << c.payload;
      EXPECT_EQ(envelope.error().message(), "key envelope payload must contain between 1 and 65536 bytes");
      continue;
    }
    ASSERT_TRUE(envelope) << c.payload;
    EXPECT_EQ(envelope->size(), c.envelope);
    auto opened = Unwrap(device->Private.view(), *envelope, ad);
    ASSERT_TRUE(opened) << c.payload << ": " << opened.error().message();
    EXPECT_EQ(opened->copy(), Pattern(c.payload));
  }

  // A new ephemeral key and nonce each time; both open.
  auto first = Wrap(device->Public, Pattern(40), ad);
  auto second = Wrap(device->Public, Pattern(40), ad);
  ASSERT_TRUE(first && second);
  EXPECT_NE(ToHex(Blob(first->begin(), first->begin() + 44)), ToHex(Blob(second->begin(), second->begin() + 44)));
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(Unwrap(device->Private.view(), *first, ad));
  EXPECT_TRUE(Unwrap(device->Private.view(), *second, ad));
}

TEST(DeviceKey, UnwrapRefusals) {
  auto device = Generate();
  auto other = Generate();
  ASSERT_TRUE(device && other);
  const Blob ad = VaultKeyAD("remote-1");
  auto envelope = Wrap(device->Public, Pattern(100), ad);
  ASSERT_TRUE(envelope);

  // A 60-byte envelope that authenticates: an empty payload sealed by hand
  // with the envelope's key schedule.
  Blob empty = *x25519Public(Pattern(32));
  {
    auto shared = x25519(Pattern(32), device->Public);
    auto key = hkdfSha256(shared->view(), {}, vault::AsBytes(vault::kDeviceKeyWrapLabel), 32);
    auto tag = AesGcm::New(key->view())->Seal(Blob(12, 9), {}, ad);
    ASSERT_TRUE(tag);
    empty.insert(empty.end(), 12, 9);
    empty.insert(empty.end(), tag->begin(), tag->end());
    ASSERT_EQ(empty.size(), 60u);
  }

  Blob extended = *envelope;
  extended.push_back(0);
  Blob truncatedTag(envelope->begin(), envelope->end() - 1);
  Blob swappedKey = *envelope;
  std::copy(other->Public.begin(), other->Public.end(), swappedKey.begin());

  struct Case {
    std::string name;
    ByteView privateKey;
    Blob envelope;
    Blob ad;
    std::string error;
  } cases[] = {
      {"other vault", device->Private.view(), *envelope, VaultKeyAD("remote-2"),
       "wrapped CEK authentication failed"},
      {"no additional data", device->Private.view(), *envelope, {}, "wrapped CEK authentication failed"},
      {"other device", other->Private.view(), *envelope, ad, "wrapped CEK authentication failed"},
      {"one byte longer", device->Private.view(), extended, ad, "wrapped CEK authentication failed"},
      {"one byte shorter", device->Private.view(), truncatedTag, ad, "wrapped CEK authentication failed"},
      {"ephemeral key replaced", device->Private.view(), swappedKey, ad, "wrapped CEK authentication failed"},
      {"59 bytes", device->Private.view(), Blob(envelope->begin(), envelope->begin() + 59), ad,
       "wrapped CEK is truncated"},
      {"empty", device->Private.view(), {}, ad, "wrapped CEK is truncated"},
      {"empty payload", device->Private.view(), empty, ad, "wrapped key envelope has invalid length"},
      {"low-order ephemeral key", device->Private.view(), Blob(60, 0), ad, "key agreement: low-order public key"},
  };
  for (const auto& c : cases) {
    auto r = Unwrap(c.privateKey, c.envelope, c.ad);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }

  // Any single changed byte.
  for (std::size_t i = 0; i < envelope->size(); i += 7) {
    Blob changed = *envelope;
    changed[i] ^= 0x01;
    EXPECT_FALSE(Unwrap(device->Private.view(), changed, ad)) << "byte " << i;
  }
}

TEST(DeviceKey, KeyLengths) {
  auto device = Generate();
  ASSERT_TRUE(device);
  for (std::size_t n : {0u, 31u, 33u}) {
    auto wrapped = Wrap(Pattern(n), Pattern(8), {});
    ASSERT_FALSE(wrapped) << n;
    EXPECT_EQ(wrapped.error().message(), fmt::format("parse device public key: key is {} bytes, want 32", n));

    auto opened = Unwrap(Pattern(n), Blob(100), {});
    ASSERT_FALSE(opened) << n;
    EXPECT_EQ(opened.error().message(), fmt::format("parse device private key: key is {} bytes, want 32", n));
  }
  // A low-order recipient key cannot receive an envelope.
  auto lowOrder = Wrap(Blob(32, 0), Pattern(8), {});
  ASSERT_FALSE(lowOrder);
  EXPECT_EQ(lowOrder.error().message(), "key agreement: low-order public key");
}

// From `openssl dgst -sha256 -binary | basenc --base64url` over 32 bytes of 7.
TEST(DeviceKey, FingerprintIsTheServicesForm) {
  EXPECT_EQ(DeviceKeyFingerprint(Blob(32, 7)), "SHA256:S7Bvjk46dxXSAdVz0KpCN2LlXavWGiwCJ4-lbMbSlOA");
}

}  // namespace
}  // namespace velmorane::synccrypto
