#pragma once
// The sealing primitives of the vault: Argon2id stretches a master secret into
// the master key, the master key wraps each vault's random data key, and the
// data key seals records. Every sealed value is a 24-byte random nonce
// followed by XChaCha20-Poly1305 ciphertext and its 16-byte tag; the
// associated data is never stored but rebuilt by the reader. Online sync,
// recovery kits and sync packages use the same primitives with associated
// data of their own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velmorane::vault {

using Blob = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Fills its argument with random bytes. Injected by tests that need
// reproducible nonces, salts and ids; SystemRandom() everywhere else.
using RandomSource = std::function<base::Status(std::span<std::uint8_t>)>;
const RandomSource& SystemRandom();

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kMinSealedSize = kNonceSize + kTagSize;
inline constexpr std::size_t kMinSaltSize = 16;

// Argon2id parameters, stored as JSON {"time","memoryKiB","threads","salt"}
// in that order, the salt in standard base64.
struct KDFParams {
  std::uint32_t Time = 0;       // passes
  std::uint32_t MemoryKiB = 0;  // memory in KiB
  std::uint8_t Threads = 0;     // lanes
  Blob Salt;

  // Refuses a salt under 16 bytes and zero fields; no upper bounds.
  [[nodiscard]] base::Status validate() const;
  // Whether parameters that came from outside (a file, the database) stay
  // within what one derivation may cost: time 1 to 10, memory 1 to 262144
  // KiB, threads 1 to 16, salt 16 to 64 bytes. Without this a tampered
  // value could make an unlock exhaust memory or run for hours.
  [[nodiscard]] bool withinLimits() const;

  [[nodiscard]] std::string toJSON() const;
  [[nodiscard]] static base::Result<KDFParams> fromJSON(std::string_view json);
};

// Time 3, 65536 KiB, 4 lanes, 16 random salt bytes. A failing random source
// stops the program: nothing sound can be sealed without one.
[[nodiscard]] KDFParams NewKDFParams(const RandomSource& random = SystemRandom());

// A vault's 32-byte data key. Copies are independent and each wipes its bytes
// when it is destroyed.
class DEK {
 public:
  DEK(const DEK& other) = default;
  DEK& operator=(const DEK& other);
  ~DEK();

  // A fresh copy of the key bytes.
  [[nodiscard]] Blob Bytes() const;
  // Constant-time comparison.
  [[nodiscard]] bool Equal(const DEK& other) const;
  [[nodiscard]] base::Result<Blob> Seal(ByteView plaintext, ByteView ad,
                                                const RandomSource& random = SystemRandom()) const;
  [[nodiscard]] base::Result<Blob> Open(ByteView blob, ByteView ad) const;

 private:
  friend struct KeyAccess;
  DEK() = default;
  std::array<std::uint8_t, kKeySize> key_{};
};

// The Argon2id output that wraps data keys; wiped when destroyed.
class MasterKey {
 public:
  MasterKey(const MasterKey& other) = default;
  MasterKey& operator=(const MasterKey& other);
  ~MasterKey();

  [[nodiscard]] bool Equal(const MasterKey& other) const;
  // Seals the 32 key bytes with the data-key label: a 72-byte blob.
  [[nodiscard]] base::Result<Blob> WrapDEK(const DEK& dek,
                                                   const RandomSource& random = SystemRandom()) const;
  [[nodiscard]] base::Result<DEK> UnwrapDEK(ByteView blob) const;
  // The same with associated data of the caller's choosing, for wrapped
  // keys that must also name what they belong to.
  [[nodiscard]] base::Result<Blob> WrapDEK(const DEK& dek, ByteView ad,
                                           const RandomSource& random = SystemRandom()) const;
  [[nodiscard]] base::Result<DEK> UnwrapDEK(ByteView blob, ByteView ad) const;

 private:
  friend struct KeyAccess;
  MasterKey() = default;
  std::array<std::uint8_t, kKeySize> key_{};
};

[[nodiscard]] base::Result<MasterKey> DeriveMasterKey(ByteView secret, const KDFParams& params);
[[nodiscard]] base::Result<DEK> NewDEK(const RandomSource& random = SystemRandom());
[[nodiscard]] base::Result<DEK> DEKFromBytes(ByteView key);

// Overwrites with zeros in a way the compiler keeps.
void wipe(std::span<std::uint8_t> bytes);
void wipe(std::string& text);
// Overwrites the text's whole buffer, including bytes a move out of it left
// behind past its end, and empties it: for secrets that arrived as text.
void wipeText(std::string& text);

// Standard base64 with padding, the form of byte strings in every stored
// and exchanged JSON.
[[nodiscard]] std::string encodeBase64(ByteView bytes);
[[nodiscard]] base::Result<Blob> decodeBase64(std::string_view text);

// The bytes of a text, for the associated-data and secret parameters above.
[[nodiscard]] inline ByteView AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace velmorane::vault
