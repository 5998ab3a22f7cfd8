#pragma once
// Carrying a vault off the service: what goes into an offline sync package
// and how one merges into a vault, the checks a recovery kit passes before
// it rebuilds a vault, and the file names both propose.

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "cloudsync/records.hpp"
#include "synccrypto/sealedfile.hpp"
#include "vault/store.hpp"

namespace velmorane::cloudsync {

// What an import of a package did; all zero and empty when it was cancelled.
struct SyncResult {
  int applied = 0;  // records and tombstones the merge wrote
  int skipped = 0;  // not newer than the vault's own, or a sync profile
  int records = 0;  // in the package
  int tombstones = 0;
  std::string sourceDevice;
  std::string exportedAt;  // RFC 3339, UTC, whole seconds
};

// A merge's counts together with its outcome: merges done before a failure
// stay, and are counted.
struct PackageImport {
  SyncResult Result;
  base::Status Status;
};

// The content of one unlocked vault: every record and tombstone but the
// objects this device keeps private and the download catalog of a synced
// vault. A vault with more records or
// tombstones than a package may hold is refused here, rather than written
// as a file that every import refuses.
[[nodiscard]] base::Result<synccrypto::syncpkg::Payload> BuildSyncPackage(vault::Store& store,
                                                                        const std::string& vaultID,
                                                                        base::WallTime now);

// Merges a package's records, then its tombstones, in package order; a
// sync profile or a download catalog in it counts as skipped. A package
// that deletes one of the vault's private objects is refused before
// anything is merged.
[[nodiscard]] PackageImport MergeSyncPackage(vault::Store& store, const std::string& vaultID,
                                             const synccrypto::syncpkg::Payload& payload);

// The recovery kit's account and server are the signed-in ones (trailing
// "/" aside).
[[nodiscard]] base::Status CheckKitAccount(const synccrypto::RecoveryKit& kit, const std::string& userID,
                                           const std::string& serverURL);
// The kit's vault among the account's remote vaults, if the account may
// recover it and the kit holds its current key version.
[[nodiscard]] base::Result<Vault> KitRemoteVault(const synccrypto::RecoveryKit& kit,
                                                 const std::vector<Vault>& listed);

// The vault name with each character a file name may not hold replaced by
// "-".
[[nodiscard]] std::string safeFilename(std::string_view name);
// The same, trimmed, and "Vault" when nothing is left.
[[nodiscard]] std::string safeRecoveryFilename(std::string_view name);
// `path` with `extension` (".velmsync") appended when its last element has
// no dot.
[[nodiscard]] std::string withDefaultExtension(std::string path, std::string_view extension);

}  // namespace velmorane::cloudsync
