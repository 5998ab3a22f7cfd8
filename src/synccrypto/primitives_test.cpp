#include "synccrypto/primitives.hpp"

#include <gtest/gtest.h>

#include "synccrypto/testutil.hpp"

namespace velmorane::synccrypto {
namespace {

using testing::Hex;
using testing::ToHex;

// RFC 7748: section 5.2 (one scalar multiplication) and section 6.1 (the
// Diffie-Hellman example).
TEST(Primitives, X25519Rfc7748) {
  const Blob alice = Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Blob bob = Hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const std::string alicePublic = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
  const std::string bobPublic = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

  EXPECT_EQ(ToHex(*x25519Public(alice)), alicePublic);
  EXPECT_EQ(ToHex(*x25519Public(bob)), bobPublic);
  EXPECT_EQ(ToHex(x25519(alice, Hex(bobPublic))->view()), shared);
  EXPECT_EQ(ToHex(x25519(bob, Hex(alicePublic))->view()), shared);

  auto single = x25519(Hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                       Hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
  ASSERT_TRUE(single);
  EXPECT_EQ(ToHex(single->view()), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
}

// Points of small order give the all-zero secret whatever the scalar.
TEST(Primitives, X25519RefusesLowOrderPoints) {
  const Blob scalar(32, 0x42);
  for (const Blob& point :
       {Blob(32, 0), Hex("0100000000000000000000000000000000000000000000000000000000000000")}) {
    auto shared = x25519(scalar, point);
    ASSERT_FALSE(shared) << ToHex(point);
    EXPECT_EQ(shared.error().message(), "key agreement: low-order public key");
  }
}

// RFC 5869, appendix A: test cases 1 (salt and info) and 3 (neither).
TEST(Primitives, HkdfSha256Rfc5869) {
  const Blob ikm(22, 0x0b);
  struct Case {
    std::string salt, info, okm;
  } cases[] = {
      {"000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"", "", "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    auto okm = hkdfSha256(ikm, Hex(c.salt), Hex(c.info), 42);
    ASSERT_TRUE(okm) << okm.error().message();
    EXPECT_EQ(ToHex(okm->view()), c.okm) << c.salt;
  }
}

// AES-256 vectors from NIST's GCM validation material: test case 16 of
// McGrew and Viega's GCM specification (60-byte text, 20 bytes of additional
// data) and the first empty-text case of gcmEncryptExtIV256.rsp.
TEST(Primitives, AesGcmNistVectors) {
  struct Case {
    std::string key, nonce, plaintext, ad, ciphertext, tag;
  } cases[] = {
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
       "b16aedf5aa0de657ba637b39",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838"
       "c5f61e6393ba7a0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
      {"b52c505a37d78eda5dd34f20c22540ea1b58963cf8e5bf8ffa85f9f2492505b4", "516c33929df5a3284ff463d7", "",
       "", "", "bdc1ac884d332457a1d2664f168c76f0"},
  };
  for (const auto& c : cases) {
    auto aead = AesGcm::New(Hex(c.key));
    ASSERT_TRUE(aead);
    auto sealed = aead->Seal(Hex(c.nonce), Hex(c.plaintext), Hex(c.ad));
    ASSERT_TRUE(sealed) << sealed.error().message();
    EXPECT_EQ(ToHex(*sealed), c.ciphertext + c.tag);

    auto opened = aead->Open(Hex(c.nonce), *sealed, Hex(c.ad));
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(ToHex(opened->view()), c.plaintext);

    // Every byte of the nonce, the text and the tag is covered, and so is
    // the additional data.
    Blob nonce = Hex(c.nonce);
    nonce[0] ^= 1;
    EXPECT_FALSE(aead->Open(nonce, *sealed, Hex(c.ad)));
    for (std::size_t i = 0; i < sealed->size(); ++i) {
      Blob changed = *sealed;
      changed[i] ^= 0x80;
      EXPECT_FALSE(aead->Open(Hex(c.nonce), changed, Hex(c.ad))) << "byte " << i;
    }
    Blob ad = Hex(c.ad);
    ad.push_back(0);
    EXPECT_FALSE(aead->Open(Hex(c.nonce), *sealed, ad));
  }
  EXPECT_FALSE(AesGcm::New(Blob(31)));
}

}  // namespace
}  // namespace velmorane::synccrypto
