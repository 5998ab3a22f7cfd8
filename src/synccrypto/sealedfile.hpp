#pragma once
// Files sealed under a passphrase the user types: recovery kits
// (".velmrecovery": a synced vault's identity on the account service and its
// whole keyring) and offline sync packages (".velmsync": every record and
// tombstone of a vault). Both share one envelope, a JSON object
// {"schema":1,"kdf":{...},"wrappedDek":...,"sealed":...}: the passphrase,
// stretched with Argon2id, wraps a random data key exactly as the vault's
// master key wraps a vault's, and the data key seals the content JSON under
// a label of its kind, so that neither kind opens as the other.
//
// Opening bounds every cost before paying it: the file's size first, then
// the shape of its JSON, then the key-derivation parameters it asks for (at
// most 10 passes, 256 MiB and 16 lanes), and only then the derivation.
// Sealed bytes are written with base::WriteFileAtomic and mode 0600: the
// temporary file is owner-only from its creation, and a reader never sees
// half a file.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "synccrypto/keyring.hpp"
#include "vault/types.hpp"

namespace velmorane::synccrypto {

// Shorter passphrases are refused when sealing; counted in UTF-8 bytes.
inline constexpr std::size_t kMinPassphraseBytes = 12;
inline constexpr std::size_t kMaxRecoveryKitFile = 1 << 20;

struct RecoveryKit {
  std::int64_t Schema = 1;
  std::string ServerURL;      // the account service the vault syncs with
  std::string UserID;         // the account that owns the vault
  std::string RemoteVaultID;  // the vault's id on the service
  std::string VaultName;
  vault::WallTime CreatedAt{};  // zero: the time of sealing
  synccrypto::Keyring Keyring;  // every key version of the vault
};

[[nodiscard]] base::Result<Blob> SealRecoveryKit(ByteView passphrase, const RecoveryKit& kit);
// A wrong passphrase or a damaged file gives vault::ErrDecryptionFailed.
[[nodiscard]] base::Result<RecoveryKit> OpenRecoveryKit(ByteView file, ByteView passphrase);

namespace syncpkg {

inline constexpr std::size_t kMaxPackageFile = 64 << 20;
inline constexpr std::size_t kMaxPackageObjects = 10000;

struct Payload {
  std::int64_t Schema = 1;
  std::string SourceDevice;  // device id of the exporting store
  std::string VaultName;
  vault::WallTime ExportedAt{};  // zero: the time of sealing
  std::vector<vault::Record> Records;
  std::vector<vault::Tombstone> Tombstones;
};

[[nodiscard]] base::Result<Blob> Seal(ByteView passphrase, const Payload& payload);
// A wrong passphrase or a damaged file gives vault::ErrDecryptionFailed.
[[nodiscard]] base::Result<Payload> Open(ByteView file, ByteView passphrase);

}  // namespace syncpkg
}  // namespace velmorane::synccrypto
