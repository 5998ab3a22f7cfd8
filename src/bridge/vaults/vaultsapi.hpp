#pragma once
// Vaults as a whole: the vault list, creating, renaming, deleting and
// locking them, the lock screen's state and the idle-lock policy. Every
// call fails with "bridge: vault storage is unavailable" while the vault
// store is not open.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace velmorane::bridge {

class AppContext;
class VaultAccess;
struct LaunchMode;
struct Services;
struct VaultStatus;

// The lock screen's view of the master key and the account.
struct MasterState {
  bool configured = false;
  bool unlocked = false;
  bool accountConfigured = false;
  bool interfaceLock = false;
  bool deviceUnlockEnabled = false;
  bool deviceUnlockAvailable = false;
  std::string deviceUnlockProvider;  // left out of the JSON when empty
  std::string deviceUnlockReason;    // left out of the JSON when empty
  bool migrationRequired = false;
};

class VaultsAPI {
 public:
  VaultsAPI(const Services& services, const LaunchMode& mode, const AppContext& app, VaultAccess& vaults);

  // Local vaults (minus synced ones of another account), then the account's
  // vaults that have no local copy yet.
  [[nodiscard]] base::Result<std::vector<VaultStatus>> Vaults();
  // Also unlocks the master from the account's stored secret when it may.
  [[nodiscard]] base::Result<MasterState> Master();
  [[nodiscard]] base::Result<VaultStatus> CreateVault(std::string name);
  // The vault a first start makes: created only while the store holds no
  // vault, so that every caller that asks at once gets one vault between
  // them. True when this call made it.
  [[nodiscard]] base::Result<bool> CreateFirstVault(std::string name);
  // A synced vault is renamed or deleted on the account service first.
  [[nodiscard]] base::Status RenameVault(std::string vaultID, std::string name);
  [[nodiscard]] base::Status DeleteVault(std::string vaultID);
  [[nodiscard]] base::Status LockVault(std::string vaultID);
  // Locks everything unless an account without interface lock keeps the
  // vaults open.
  [[nodiscard]] base::Status LockAllVaults();
  [[nodiscard]] base::Result<std::int64_t> LockAfterSeconds();
  // Also reaches the running auto-locker.
  [[nodiscard]] base::Status SetLockAfterSeconds(std::int64_t seconds);

 private:
  const Services& services_;
  const LaunchMode& mode_;
  const AppContext& app_;
  VaultAccess& vaults_;
};

}  // namespace velmorane::bridge
