#pragma once
// The engine that keeps one local vault in step with its remote copy at the
// account service. A Syncer is built for one use around the open vault store
// and keeps nothing between calls: what a connected vault needs to remember
// (server, device identity, the vault's own service session, the cached
// keyring) lives in the vault's sync profile.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "cloudsync/client.hpp"
#include "cloudsync/records.hpp"
#include "synccrypto/keyring.hpp"
#include "syncwire/change.hpp"
#include "vault/store.hpp"

namespace velmorane::cloudsync {

// The result of one sync run.
struct SyncReport {
  int Pushed = 0;   // accepted by the service (plus one for a published catalog)
  int Pulled = 0;   // received on pull pages
  int Applied = 0;  // of those, applied by the store
  std::int64_t HeadRevision = 0;
  int Pending = 0;  // outbox entries still unsent
  std::vector<vault::SyncConflict> Conflicts;
  WallTime Synchronized{};  // zero when the run failed
};

// A run's report together with its outcome: a failed run still reports what
// it reached before the failure.
struct SyncOutcome {
  SyncReport Report;
  base::Status Status;
};

// A client for the vault's server and the profile whose access token is
// valid.
struct VaultSession {
  cloudsync::Client Client;
  vault::SyncProfile Profile;
};

// "sync: server accepted no pending changes"
extern const base::Error ErrNothingAccepted;
// "sync: device key changed": a device id known to this vault lists another
// public key; the error's text names the device and the new fingerprint.
extern const base::Error ErrDeviceKeyChanged;

class Syncer {
 public:
  using SessionRecovery = std::function<base::Result<cloudsync::Session>(const base::Context&)>;
  using PullProgress = std::function<void()>;
  using TransferProgress =
      std::function<void(std::int64_t cursor, std::int64_t head, std::int64_t count)>;
  using Now = std::function<WallTime()>;

  // NewSyncer: the store and the system clock.
  explicit Syncer(vault::Store& store);

  // Chainable options; each sets one field.
  Syncer& WithSessionRecovery(SessionRecovery hook);
  Syncer& WithDownloadOnly(bool downloadOnly);
  Syncer& WithPullProgress(PullProgress hook);
  Syncer& WithTransferProgress(TransferProgress hook);
  // Tests and benchmarks move time.
  Syncer& WithClock(Now now);

  // The one way to reach the service on behalf of a vault: a client and a
  // profile whose access token is valid for more than two minutes,
  // refreshing or replacing the vault's service session when needed.
  // `vault::ErrNotFound` when the vault is not connected.
  [[nodiscard]] base::Result<VaultSession> Session(const base::Context& ctx,
                                                   const std::string& vaultID) const;

  // One complete synchronisation of a connected vault.
  [[nodiscard]] SyncOutcome Sync(const base::Context& ctx, const std::string& vaultID) const;

  // Linking a local vault to a remote one, and dropping the link.
  [[nodiscard]] base::Result<vault::SyncProfile> RegisterVault(
      const base::Context& ctx, const std::string& vaultID, const std::string& serverURL,
      const std::string& email, const std::string& password, const std::string& deviceName) const;
  [[nodiscard]] base::Result<vault::SyncProfile> ConnectVault(
      const base::Context& ctx, const std::string& vaultID, const std::string& serverURL,
      const std::string& deviceName, ByteView devicePrivate, ByteView devicePublic,
      const cloudsync::Session& session) const;
  struct Imported {
    vault::VaultInfo Vault;
    vault::SyncProfile Profile;
  };
  // On a failed profile save the new local vault is still returned in the
  // error's company: `created` is filled whenever a local vault was made.
  [[nodiscard]] base::Result<Imported> ImportVault(
      const base::Context& ctx, const std::string& serverURL, const std::string& deviceName,
      const Vault& remote, ByteView devicePrivate, ByteView devicePublic,
      const cloudsync::Session& session, vault::VaultInfo* created = nullptr) const;
  [[nodiscard]] base::Status Disconnect(const base::Context& ctx, const std::string& vaultID) const;

  // The keyring of a connected vault: from the profile's cache when it is
  // valid, else from the service. The profile returned is the one to use
  // from then on.
  struct KeyringState {
    synccrypto::Keyring Ring;
    vault::SyncProfile Profile;
  };
  [[nodiscard]] base::Result<KeyringState> refreshKeyring(const base::Context& ctx,
                                                          const std::string& vaultID,
                                                          const Client& client,
                                                          const vault::SyncProfile& profile) const;
  [[nodiscard]] base::Result<KeyringState> refreshKeyringFromServer(
      const base::Context& ctx, const std::string& vaultID, const Client& client,
      const vault::SyncProfile& profile) const;

  // ---- the vault's keyring on other devices (keys.cpp) ----
  // Device id -> that device's X25519 public key (32 bytes).
  using DeviceTable = std::map<std::string, std::vector<std::uint8_t>>;
  // What the user said about the devices of a table: their names for the
  // log, and the ids whose changed public key they accepted.
  struct DeviceTrust {
    std::map<std::string, std::string> Names;
    std::set<std::string> ConfirmedChanges;
  };
  // A device key first listed is logged and recorded in the vault's sync
  // profile before anything is wrapped for it; a key that differs from the
  // recorded one fails with ErrDeviceKeyChanged unless the user confirmed it.
  // Adds key version n + 1 and gives every listed device the new keyring in
  // one request; the new version.
  [[nodiscard]] base::Result<std::int64_t> RotateVaultKey(const base::Context& ctx, const std::string& vaultID,
                                                          const DeviceTable& devices,
                                                          const DeviceTrust& trust = {}) const;
  // Gives each listed device the current keyring, one request each.
  [[nodiscard]] base::Status ProvisionVaultKeys(const base::Context& ctx, const std::string& vaultID,
                                                const DeviceTable& devices, const DeviceTrust& trust = {}) const;
  // The current keyring and the profile, for a recovery kit.
  [[nodiscard]] base::Result<KeyringState> RecoveryMaterial(const base::Context& ctx,
                                                            const std::string& vaultID) const;
  // A new local vault around a recovery kit's keyring: this device's own
  // envelope is stored on the service, the vault linked and synced once. A
  // failure after the vault was made removes it again.
  [[nodiscard]] base::Result<vault::VaultInfo> RecoverVault(
      const base::Context& ctx, const std::string& serverURL, const std::string& deviceName,
      const synccrypto::Keyring& ring, const Vault& remote, ByteView devicePrivate, ByteView devicePublic,
      const cloudsync::Session& session) const;

 private:
  [[nodiscard]] base::Status trustDeviceKeys(const std::string& vaultID, const std::string& remoteVaultID,
                                             const DeviceTable& devices, const DeviceTrust& trust) const;
  // What of this device's keys for the vault `ring` does not keep: a
  // version cached in the profile that it lacks or holds with other bytes,
  // or, with nothing cached, the vault's own data key; none when it keeps
  // them all. A keyring from the service is taken only when it keeps them.
  [[nodiscard]] base::Result<std::optional<std::string>> firstKeyNotKept(const std::string& vaultID,
                                                                         const vault::SyncProfile& profile,
                                                                         const synccrypto::Keyring& ring) const;
  [[nodiscard]] base::Status verifyRecoveredDevice(const base::Context& ctx,
                                                   const std::string& vaultID, const Client& client,
                                                   const vault::SyncProfile& profile,
                                                   const cloudsync::Session& replacement) const;
  [[nodiscard]] base::Result<vault::SyncProfile> connectVault(
      const base::Context& ctx, const std::string& vaultID, const std::string& serverURL,
      const std::string& deviceName, ByteView devicePrivate, ByteView devicePublic,
      const Client& client, const cloudsync::Session& session) const;
  // Re-reads the vault's profile under the sync-profile lock, lets `change`
  // set only the fields it owns, and saves it: a token that another task
  // refreshed meanwhile is kept.
  [[nodiscard]] base::Result<vault::SyncProfile> updateProfile(
      const std::string& vaultID, const std::function<void(vault::SyncProfile&)>& change) const;
  [[nodiscard]] base::Status bootstrapSmallRecords(const base::Context& ctx,
                                                   const std::string& vaultID, const Client& client,
                                                   const synccrypto::Keyring& ring,
                                                   const vault::SyncProfile& profile) const;
  void prefetchDownloadCatalog(const base::Context& ctx, const std::string& vaultID,
                               const Client& client, const synccrypto::Keyring& ring,
                               const vault::SyncProfile& profile) const;
  void publishDownloadCatalog(const base::Context& ctx, const std::string& vaultID,
                              const Client& client, const synccrypto::Keyring& ring,
                              SyncReport& report, const vault::SyncProfile& profile) const;
  [[nodiscard]] std::int64_t nowSeconds() const { return base::UnixSeconds(now_()); }

  vault::Store* store_;
  Now now_;
  SessionRecovery sessionRecovery_;
  PullProgress pullProgress_;
  TransferProgress transferProgress_;
  bool downloadOnly_ = false;
};

// True when `err` is (or wraps) a 401 problem of type "invalid_refresh", as
// a bare word or the last segment of a longer type.
[[nodiscard]] bool isInvalidRefresh(const base::Error& err);

// The longest leading part of `changes` whose push body {"changes": [...]}
// fits in `limit` bytes; a single change is always sent.
[[nodiscard]] std::vector<syncwire::Change> boundedPushBatch(std::vector<syncwire::Change> changes,
                                                             std::int64_t limit);

}  // namespace velmorane::cloudsync
