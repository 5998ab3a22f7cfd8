#pragma once
// A vault's synchronisation as the vaults panel steers it: run it now, show
// its state and conflicts, resolve a conflict, link or unlink it, and fetch
// the vaults the account shares with this device. Every call fails with
// "bridge: vault storage is unavailable" while the vault store is not open.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "bridge/common/accountvaults.hpp"
#include "bridge/common/deviceaccess.hpp"
#include "cloudsync/syncer.hpp"
#include "vault/sync_types.hpp"

namespace velmorane::bridge {

class AccountSessions;
class AppContext;
class DeviceAccess;
class SyncSlots;
class VaultAccess;
class VaultSync;
struct LaunchMode;
struct Services;

// The platform this device reports with its presence, which the device
// list shows.
inline constexpr std::string_view kPresencePlatform = "linux";

// "sync: this vault is already synchronizing"
extern const base::Error ErrAlreadySynchronizing;

struct ServerSyncStatus {
  bool Connected = false;
  std::string ServerURL;
  std::string DeviceName;
  std::string DeviceID;
  std::string RemoteVaultID;
  std::int64_t Pending = 0;
  std::int64_t Cursor = 0;
  std::vector<vault::SyncConflict> Conflicts;
  // Not connected, and no background run connects it: it stays on this
  // device until the user connects it.
  bool KeptLocal = false;
  // Not linked because the account stopped listing its remote vault; it is
  // linked again when the account lists that again.
  bool KeptAside = false;
};

// The link of a vault to the service, by account or by registration. The
// password is wiped once the call is done with it.
struct ServerSyncRequest {
  std::string VaultID;
  std::string ServerURL;
  std::string Email;
  std::string Password;
  std::string DeviceName;
};

class SyncAPI {
 public:
  SyncAPI(const Services& services, const AppContext& app, VaultAccess& vaults, AccountSessions& sessions,
          SyncSlots& slots, VaultSync& sync, AccountVaults& accountVaults, DeviceAccess& access,
          const LaunchMode& mode);

  // One run now, with the device's presence reported around it.
  [[nodiscard]] base::Result<cloudsync::SyncReport> RunServerSync(std::string vaultID);
  // Connected false, and nothing else, for a vault without sync profile.
  [[nodiscard]] base::Result<ServerSyncStatus> ServerSyncState(std::string vaultID);
  [[nodiscard]] base::Result<vault::SyncConflictDetail> ServerSyncConflict(std::string vaultID,
                                                                          std::string changeID);
  // `choice` is "local", "remote" or "current".
  [[nodiscard]] base::Status ResolveServerSyncConflict(std::string vaultID, std::string changeID,
                                                       std::string choice);
  [[nodiscard]] base::Result<cloudsync::SyncReport> ConfigureServerSync(ServerSyncRequest request);
  [[nodiscard]] base::Status DisconnectServerSync(std::string vaultID);
  [[nodiscard]] base::Result<AccountVaultImportResult> ImportAccountVaults();
  // Devices whose public key changed under their known id; the vaults'
  // keys are held back from them until the user confirms.
  [[nodiscard]] base::Result<std::vector<DeviceKeyChange>> DeviceKeyChanges();
  // The user accepts the changed key with `fingerprint` (as shown): the
  // vaults that waited for it hand their keys out on their next run, which
  // starts now.
  [[nodiscard]] base::Status ConfirmDeviceKey(std::string deviceID, std::string fingerprint);

 private:
  // The device's sync state at the service, through the vault's own
  // session; every failure is ignored.
  void reportPresence(vault::Store& store, const std::string& vaultID, const std::string& state,
                      bool syncSucceeded);
  [[nodiscard]] cloudsync::Syncer engine(vault::Store& store);

  const Services& services_;
  const AppContext& app_;
  VaultAccess& vaults_;
  AccountSessions& sessions_;
  SyncSlots& slots_;
  VaultSync& sync_;
  AccountVaults& accountVaults_;
  DeviceAccess& access_;
  const LaunchMode& mode_;
};

}  // namespace velmorane::bridge
