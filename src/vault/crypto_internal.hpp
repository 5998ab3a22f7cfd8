#pragma once
// Pieces of the sealing layer shared inside the vault package only.

#include <array>
#include <string>
#include <string_view>

#include "vault/crypto.hpp"

namespace velmorane::vault {

struct KeyAccess {
  static ByteView bytes(const DEK& k) { return k.key_; }
  static ByteView bytes(const MasterKey& k) { return k.key_; }
  static DEK makeDEK(ByteView key);
  static MasterKey makeMaster(ByteView key);
};

// nonce || XChaCha20-Poly1305(key, plaintext, ad).
[[nodiscard]] base::Result<Blob> seal(ByteView key, ByteView plaintext, ByteView ad,
                                      const RandomSource& random);
[[nodiscard]] base::Result<Blob> open(ByteView key, ByteView blob, ByteView ad);

// A byte buffer that wipes itself when it goes away, for plaintexts that
// held secrets.
class SecretBuffer {
 public:
  explicit SecretBuffer(Blob bytes) : bytes_(std::move(bytes)) {}
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer() { wipe(bytes_); }
  Blob& get() { return bytes_; }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }

 private:
  Blob bytes_;
};

using Digest = std::array<std::uint8_t, 32>;
[[nodiscard]] Digest sha256(ByteView bytes);

}  // namespace velmorane::vault
