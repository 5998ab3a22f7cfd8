#pragma once
// A synced vault's keyring: every 32-byte key version a device knows for the
// vault, and the version new changes are sealed with. Older versions stay so
// that older changes remain readable after a rotation.
//
// It travels only inside key envelopes and recovery kits, as the plaintext
// {"format":"velmorane-sync-keyring-v1","ring":{"current":N,"keys":{"1":
// base64,...}}}. The legacy plaintext is a single bare 32-byte key; no JSON
// keyring is that short, so the length tells the two apart.

#include <cstdint>
#include <map>
#include <string>

#include "base/error.hpp"
#include "synccrypto/secret.hpp"

namespace velmorane::synccrypto {

inline constexpr std::size_t kVaultKeySize = 32;

// A value: copies are deep, and every accessor hands out copies.
struct Keyring {
  std::int64_t Current = 0;
  // Version written in canonical decimal ("1", "2", ...) -> 32-byte key.
  std::map<std::string, SecretBytes> Keys;

  // Current at least 1; at least one key; every name a canonical decimal
  // from 1 to Current; every key 32 bytes; the current key present.
  [[nodiscard]] base::Status Validate() const;
  // Validates, then writes the JSON plaintext ("format" first, then "ring").
  [[nodiscard]] base::Result<SecretBytes> Encode() const;
  // A copy of the current key; empty when it is missing.
  [[nodiscard]] SecretBytes CurrentKey() const;
  // A copy of the key of `version` (0 or below means 1); empty when missing.
  [[nodiscard]] SecretBytes Key(std::int64_t version) const;
  [[nodiscard]] Keyring Clone() const { return *this; }
};

// The JSON "format" of a keyring plaintext.
inline constexpr std::string_view kKeyringFormat = "velmorane-sync-keyring-v1";

// Reads either plaintext. `reportedVersion` is the key version the service
// reports for the envelope: it names the legacy key (1 when not positive)
// and, when positive, must equal a JSON ring's current version.
[[nodiscard]] base::Result<Keyring> DecodeKeyring(ByteView plaintext, std::int64_t reportedVersion);

}  // namespace velmorane::synccrypto
