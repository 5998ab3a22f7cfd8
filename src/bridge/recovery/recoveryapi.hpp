#pragma once
// Files that carry a vault off the service, sealed under a passphrase the
// user types: recovery kits (a synced vault's keyring, to rebuild it on a
// new device) and offline sync packages (a vault's records, to move them
// between devices without the service). The user picks each file in the
// window's own save and open dialogs; files are written atomically and
// readable by their owner only.

#include <string>

#include "base/error.hpp"
#include "cloudsync/offline.hpp"

namespace velmorane::bridge {

class AccountSessions;
class AppContext;
class Desktop;
class VaultAccess;
struct LaunchMode;
struct VaultStatus;

class RecoveryAPI {
 public:
  RecoveryAPI(const AppContext& app, const Desktop& desktop, VaultAccess& vaults, AccountSessions& sessions,
              const LaunchMode& mode);

  // Seals the synced vault's keyring and saves it where the user says; an
  // empty path when the dialog was cancelled.
  [[nodiscard]] base::Result<std::string> ExportRecoveryKit(std::string vaultID, std::string passphrase);
  // Rebuilds a vault of the signed-in account from a kit the user opens; an
  // empty status when the dialog was cancelled.
  [[nodiscard]] base::Result<VaultStatus> ImportRecoveryKit(std::string passphrase);
  // Seals the vault's records and deletions into a package file.
  [[nodiscard]] base::Result<std::string> ExportSyncPackage(std::string vaultID, std::string passphrase);
  // Merges a package file into the vault; a zero result when cancelled.
  [[nodiscard]] base::Result<cloudsync::SyncResult> ImportSyncPackage(std::string vaultID, std::string passphrase);

 private:
  const AppContext& app_;
  const Desktop& desktop_;
  VaultAccess& vaults_;
  AccountSessions& sessions_;
  const LaunchMode& mode_;
};

}  // namespace velmorane::bridge
