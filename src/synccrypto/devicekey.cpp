#include "synccrypto/devicekey.hpp"

#include <array>

#include <openssl/sha.h>

#include "base/base64.hpp"
#include "synccrypto/primitives.hpp"
#include "vault/labels.hpp"

namespace velmorane::synccrypto {

using base::Error;
using base::Fail;
using base::Result;

namespace {

static_assert(kDeviceKeySize == kX25519Size);
static_assert(kEnvelopeOverhead == kX25519Size + kGcmNonceSize + kGcmTagSize);

Error keySizeError(std::size_t got) {
  return base::Errorf("key is {} bytes, want {}", got, kDeviceKeySize);
}

// The AES-256-GCM cipher of one envelope, keyed from the shared secret.
Result<AesGcm> wrappingAEAD(const SecretBytes& shared) {
  auto key = hkdfSha256(shared.view(), {}, vault::AsBytes(vault::kDeviceKeyWrapLabel), kGcmKeySize);
  if (!key) return Fail(key.error());
  return AesGcm::New(key->view());
}

}  // namespace

Result<DeviceKeyPair> Generate(const RandomSource& random) {
  SecretBytes priv{Blob(kDeviceKeySize)};
  if (auto st = random(std::span(priv.data(), priv.size())); !st) return Fail(st.error());
  auto pub = x25519Public(priv.view());
  if (!pub) return Fail(pub.error());
  return DeviceKeyPair{std::move(priv), std::move(*pub)};
}

Result<Blob> Wrap(ByteView recipientPublic, ByteView payload, ByteView ad, const RandomSource& random) {
  if (payload.empty() || payload.size() > kMaxEnvelopePayload) {
    return Fail(Error("key envelope payload must contain between 1 and 65536 bytes"));
  }
  if (recipientPublic.size() != kDeviceKeySize) {
    return Fail(base::Wrap("parse device public key: ", keySizeError(recipientPublic.size())));
  }
  auto ephemeral = Generate(random);
  if (!ephemeral) return Fail(ephemeral.error());
  auto shared = x25519(ephemeral->Private.view(), recipientPublic);
  if (!shared) return Fail(shared.error());
  auto aead = wrappingAEAD(*shared);
  if (!aead) return Fail(aead.error());

  Blob envelope(kX25519Size + kGcmNonceSize);
  std::copy(ephemeral->Public.begin(), ephemeral->Public.end(), envelope.begin());
  std::span nonce(envelope.data() + kX25519Size, kGcmNonceSize);
  if (auto st = random(nonce); !st) return Fail(st.error());
  auto sealed = aead->Seal(nonce, payload, ad);
  if (!sealed) return Fail(sealed.error());
  envelope.insert(envelope.end(), sealed->begin(), sealed->end());
  return envelope;
}

Result<SecretBytes> Unwrap(ByteView ownPrivate, ByteView envelope, ByteView ad) {
  if (ownPrivate.size() != kDeviceKeySize) {
    return Fail(base::Wrap("parse device private key: ", keySizeError(ownPrivate.size())));
  }
  if (envelope.size() < kEnvelopeOverhead) return Fail(Error("wrapped CEK is truncated"));
  auto shared = x25519(ownPrivate, envelope.first(kX25519Size));
  if (!shared) return Fail(shared.error());
  auto aead = wrappingAEAD(*shared);
  if (!aead) return Fail(aead.error());
  auto payload = aead->Open(envelope.subspan(kX25519Size, kGcmNonceSize),
                            envelope.subspan(kX25519Size + kGcmNonceSize), ad);
  if (!payload) return Fail(Error("wrapped CEK authentication failed"));
  if (payload->empty() || payload->size() > kMaxEnvelopePayload) {
    return Fail(Error("wrapped key envelope has invalid length"));
  }
  return std::move(*payload);
}

Blob VaultKeyAD(std::string_view remoteVaultID) {
  std::string ad(vault::kVaultKeyLabel);
  ad.append(remoteVaultID);
  return Blob(ad.begin(), ad.end());
}

std::string DeviceKeyFingerprint(ByteView publicKey) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(publicKey.data(), publicKey.size(), digest.data());
  return "SHA256:" + base::EncodeBase64URL(digest);
}

}  // namespace velmorane::synccrypto
