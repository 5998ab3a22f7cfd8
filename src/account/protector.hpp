#pragma once
// What seals the profile file for the current user. The key lives in the
// user's Secret Service; where none is reachable, in a key file only the
// user can read. A copy of the sealed file without its key opens nowhere.

#include <memory>
#include <string>

#include "base/error.hpp"
#include "synccrypto/secret.hpp"

namespace velmorane::account {

using synccrypto::Blob;
using synccrypto::ByteView;
using synccrypto::SecretBytes;

class Protector {
 public:
  virtual ~Protector() = default;
  // `mayCreateKey`: no sealed data exists yet, so a missing key may be made
  // anew. Otherwise a missing key is a failure: a new key would make the
  // existing file unreadable for good.
  [[nodiscard]] virtual base::Result<Blob> Protect(ByteView plaintext, bool mayCreateKey) = 0;
  [[nodiscard]] virtual base::Result<SecretBytes> Unprotect(ByteView sealed) = 0;
};

// Where the sealing key is kept.
class KeySource {
 public:
  virtual ~KeySource() = default;
  // The 32-byte key; made and kept when missing and `create` is set.
  [[nodiscard]] virtual base::Result<SecretBytes> Key(bool create) = 0;
};

// Seals with XChaCha20-Poly1305 under the key of `keys`: nonce (24) ||
// ciphertext || tag (16).
[[nodiscard]] std::shared_ptr<Protector> SealWith(std::shared_ptr<KeySource> keys);

// The key in the Secret Service, cached in locked memory after the first
// look-up. Without a reachable Secret Service it lives in `keyFile` (mode
// 0600), and a warning is logged once.
[[nodiscard]] std::shared_ptr<KeySource> SecretServiceKey(std::string keyFile);

// The key file of the user's configuration folder
// ($XDG_CONFIG_HOME or ~/.config, then "velmorane/account.key").
[[nodiscard]] std::string DefaultKeyFile();

// SealWith(SecretServiceKey(DefaultKeyFile())), one per process.
[[nodiscard]] std::shared_ptr<Protector> DefaultProtector();

}  // namespace velmorane::account
