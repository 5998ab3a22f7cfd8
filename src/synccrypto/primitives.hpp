#pragma once
// The primitives of key envelopes and of the frames of shared terminals:
// X25519 from libsodium, HKDF-SHA256 and AES-256-GCM from OpenSSL.

#include <cstddef>

#include "base/error.hpp"
#include "synccrypto/secret.hpp"

namespace velmorane::synccrypto {

inline constexpr std::size_t kX25519Size = 32;
inline constexpr std::size_t kGcmKeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

// The public point of a 32-byte private scalar.
[[nodiscard]] base::Result<Blob> x25519Public(ByteView privateKey);
// The shared secret of a private scalar and a peer's point. An all-zero
// result means a low-order point that would give every party the same
// secret; it is refused.
[[nodiscard]] base::Result<SecretBytes> x25519(ByteView privateKey, ByteView peerPublic);

// RFC 5869 with SHA-256; an empty salt means the RFC's string of zeros.
[[nodiscard]] base::Result<SecretBytes> hkdfSha256(ByteView secret, ByteView salt, ByteView info,
                                                   std::size_t length);

// AES-256-GCM with 12-byte nonces and 16-byte tags.
class AesGcm {
 public:
  [[nodiscard]] static base::Result<AesGcm> New(ByteView key);
  // Ciphertext followed by the tag.
  [[nodiscard]] base::Result<Blob> Seal(ByteView nonce, ByteView plaintext, ByteView ad) const;
  // Fails on any change to the nonce, the ciphertext, the tag or `ad`.
  [[nodiscard]] base::Result<SecretBytes> Open(ByteView nonce, ByteView sealed, ByteView ad) const;

 private:
  explicit AesGcm(ByteView key) : key_(key) {}
  SecretBytes key_;
};

}  // namespace velmorane::synccrypto
