#pragma once
// Device key pairs and key envelopes. Every device that syncs has an X25519
// key pair; the account service keeps the public half and hands out, per
// device, key envelopes: a payload (a vault's keyring) sealed to that
// device's public key with a fresh ephemeral key agreement, so that only the
// device can open what the service stores for it.
//
// Envelope: ephemeral public key (32) || AES-GCM nonce (12) ||
// AES-256-GCM ciphertext of the payload || tag (16). The key is HKDF-SHA256
// over the shared secret, without salt, with the device-key wrapping label
// as info. Additional data is the caller's and is not stored.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "synccrypto/secret.hpp"
#include "vault/crypto.hpp"

namespace velmorane::synccrypto {

using vault::RandomSource;

inline constexpr std::size_t kDeviceKeySize = 32;
// Payloads are keyrings; the bound keeps an envelope a small request.
inline constexpr std::size_t kMaxEnvelopePayload = 65536;
// Ephemeral public key, nonce and tag.
inline constexpr std::size_t kEnvelopeOverhead = 60;

struct DeviceKeyPair {
  SecretBytes Private;  // 32 bytes, an X25519 scalar
  Blob Public;          // 32 bytes, its point
};

// A new X25519 key pair from `random`.
[[nodiscard]] base::Result<DeviceKeyPair> Generate(const RandomSource& random = vault::SystemRandom());

// Seals 1 to 65536 payload bytes to a device's public key: an envelope of
// payload + 60 bytes. Two envelopes of one payload differ (new ephemeral key
// and nonce each time).
[[nodiscard]] base::Result<Blob> Wrap(ByteView recipientPublic, ByteView payload, ByteView ad,
                                      const RandomSource& random = vault::SystemRandom());

// Opens an envelope made for this device's private key with the same
// additional data. An envelope for another device, another vault, or with
// any byte changed fails with "wrapped CEK authentication failed".
[[nodiscard]] base::Result<SecretBytes> Unwrap(ByteView ownPrivate, ByteView envelope, ByteView ad);

// "SHA256:" and the unpadded base64url of the key's SHA-256, the form the
// account service lists beside each device: what a person compares.
[[nodiscard]] std::string DeviceKeyFingerprint(ByteView publicKey);

// The additional data of every vault-key envelope: the vault-key label
// followed by the remote vault id.
[[nodiscard]] Blob VaultKeyAD(std::string_view remoteVaultID);

}  // namespace velmorane::synccrypto
