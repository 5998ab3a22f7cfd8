#pragma once
// The one handle on the vault database, vaults.db: vaults, sealed records,
// tombstones, the master key, the lock state and the device-local tables all
// pass through it. All writes of the process go through a single database
// connection; reads use up to four query-only connections.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "syncwire/change.hpp"
#include "vault/crypto.hpp"
#include "vault/downloadcatalog.hpp"
#include "vault/errors.hpp"
#include "vault/sync_types.hpp"
#include "vault/types.hpp"

namespace velmorane::vault {

using Duration = std::chrono::nanoseconds;

// A value that stays usable when an error comes with it: the error says why
// a default stands in, and callers log it and go on.
template <typename T>
struct Fallback {
  T value;
  std::optional<base::Error> error;
};

// What tests inject; the defaults are the system clock and randomness.
struct StoreOptions {
  const base::Clock* clock = nullptr;
  RandomSource random;
};

class Store;
struct SyncPayload;
struct DownloadCatalog;

// What the apply calls of one sync run remember between the pages of its
// pull: per object, the latest payload another device wrote.
class SyncApplyMemory {
 public:
  SyncApplyMemory();
  ~SyncApplyMemory();
  SyncApplyMemory(const SyncApplyMemory&) = delete;
  SyncApplyMemory& operator=(const SyncApplyMemory&) = delete;

 private:
  friend class Store;
  struct Payloads;
  std::unique_ptr<Payloads> payloads_;
};

// Opens or creates the database at `path` (its folder is made 0700 when
// missing; the files are 0600), brings the schema up to date and starts the
// type-index writer. Every vault starts locked.
[[nodiscard]] base::Result<std::shared_ptr<Store>> OpenStore(const std::filesystem::path& path,
                                                             StoreOptions options = {});

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Locks everything, stops the writer task and closes the database. Safe to
  // call more than once; later calls return success.
  base::Status Close();
  [[nodiscard]] std::string DeviceID() const;

  // ---- master key ----
  [[nodiscard]] base::Result<bool> HasMaster();
  // Creates the master once; ErrMasterExists afterwards, also when two
  // callers race.
  [[nodiscard]] base::Status SetMaster(ByteView secret);
  // Proves the secret and unlocks every vault whose data key it unwraps.
  [[nodiscard]] base::Status UnlockMaster(ByteView secret);
  [[nodiscard]] base::Status ChangeMasterPassword(ByteView oldSecret, ByteView newSecret);
  [[nodiscard]] base::Status ChangeUnlockedMasterSecret(ByteView newSecret);

  // ---- lock state ----
  [[nodiscard]] bool IsUnlocked(const std::string& vaultID);
  // Grows with every write to the database, once it is committed or given
  // up. An answer read from the store after this gave n holds for as long
  // as it still gives n (and the vaults it read stay unlocked).
  [[nodiscard]] std::uint64_t WriteCount() const;
  [[nodiscard]] bool MasterUnlocked();
  void Lock(const std::string& vaultID);
  // Forgets every data key, the type caches and the master key; true when
  // anything was held.
  bool LockAll();
  bool LockMaster() { return LockAll(); }
  // The stored idle time before auto-lock: 300 s when unset, 0 for never.
  [[nodiscard]] Fallback<Duration> LockAfter();
  [[nodiscard]] base::Status SetLockAfter(Duration after);

  // ---- vaults ----
  // A new vault, unlocked, its data key wrapped under the master key once
  // that key is proven to be the stored one. The name (not trimmed) is valid
  // UTF-8 of 1 to 120 bytes.
  [[nodiscard]] base::Result<VaultInfo> CreateVault(const std::string& name);
  // CreateVault, but only while the store holds no vault at all, decided
  // in the write that inserts it: of any number of callers, in this
  // process or another, one makes the vault and the others get nothing.
  [[nodiscard]] base::Result<std::optional<VaultInfo>> CreateFirstVault(const std::string& name);
  [[nodiscard]] base::Result<std::vector<VaultInfo>> Vaults();
  [[nodiscard]] base::Status RenameVault(const std::string& vaultID, const std::string& name);
  [[nodiscard]] base::Status DeleteVault(const std::string& vaultID);

  // ---- records ----
  // Writes a record: with an empty UUID a new one (version 1), else the next
  // version of an existing one. Only UUID, Type and Data are read; data
  // above the type's limit is refused with ErrRecordTooLarge.
  [[nodiscard]] base::Result<Record> Put(const std::string& vaultID, const Record& record);
  // As Put, and sets (non-empty) or clears (empty) the host's device-local
  // WireGuard profile path in the same transaction.
  [[nodiscard]] base::Result<Record> PutWithHostWireGuardPath(const std::string& vaultID,
                                                              const Record& record,
                                                              const std::string& path);
  [[nodiscard]] base::Result<Record> Get(const std::string& vaultID, const std::string& uuid);
  // Every record, oldest write first, ties by uuid. A record that does not
  // open is left out and added to `damaged`, or logged when that is null.
  [[nodiscard]] base::Result<std::vector<Record>> List(const std::string& vaultID,
                                                       std::vector<DamagedRecord>* damaged = nullptr);
  // The records of the given types through the type index; all records when
  // no type is given. A record whose type cannot be read is damaged in
  // every typed listing.
  [[nodiscard]] base::Result<std::vector<Record>> ListTypes(const std::string& vaultID,
                                                            const std::vector<std::string>& types,
                                                            std::vector<DamagedRecord>* damaged = nullptr);
  // As ListTypes, leaving out records whose sealed form exceeds maxBytes
  // (1 to 1048576).
  [[nodiscard]] base::Result<std::vector<Record>> ListSmallTypes(const std::string& vaultID, std::int64_t maxBytes,
                                                                 const std::vector<std::string>& types,
                                                                 std::vector<DamagedRecord>* damaged = nullptr);
  [[nodiscard]] base::Result<std::set<std::string>> RecordIDs(const std::string& vaultID);
  // Replaces the record by a tombstone one version higher; works on locked
  // vaults.
  [[nodiscard]] base::Status Delete(const std::string& vaultID, const std::string& uuid);
  [[nodiscard]] base::Result<std::vector<Tombstone>> Tombstones(const std::string& vaultID);
  [[nodiscard]] base::Result<std::int64_t> PruneTombstones(Duration age);

  // ---- merge (last writer wins by version, time, device id) ----
  [[nodiscard]] base::Result<bool> MergeRecord(const std::string& vaultID, const Record& incoming);
  [[nodiscard]] base::Result<bool> MergeTombstone(const std::string& vaultID,
                                                  const Tombstone& incoming);

  // ---- a synced vault's link and download catalog (syncstate.cpp, downloadcatalog.cpp) ----
  // Forgets what the vault's sync knew of a remote copy: its outbox, sent
  // versions, object revisions, cursor and conflicts. The private objects
  // stay private.
  [[nodiscard]] base::Status ResetSyncState(const std::string& vaultID);
  // For every record of the vault, its uuid, version, writer and the server
  // revision kept for it (0 when none).
  [[nodiscard]] base::Result<std::map<std::string, CatalogRecord>> CatalogRecordStates(
      const std::string& vaultID);
  // The catalog change to publish at `head`, sealed with the given sync
  // key; none when the vault is not exactly in step with that head, holds
  // anything unsent, already has a catalog at it, or does not fit one.
  [[nodiscard]] base::Result<std::optional<syncwire::Change>> BuildDownloadCatalog(
      const base::Context& ctx, const std::string& vaultID, const std::string& remoteVaultID,
      std::int64_t head, std::int64_t keyVersion, ByteView syncKey);
  // Opens and checks a catalog change, merges its tombstones and project
  // definitions, then applies the change itself like a pulled one.
  [[nodiscard]] base::Status ImportDownloadCatalog(const std::string& vaultID,
                                                   const std::string& remoteVaultID,
                                                   const syncwire::Change& change,
                                                   const std::map<std::int64_t, Blob>& keys);

  // ---- device-local tables ----
  [[nodiscard]] base::Result<std::vector<HistoryEntry>> History();
  [[nodiscard]] base::Status RecordHistory(const HistoryEntry& entry);
  [[nodiscard]] base::Status DeleteHistory(const std::string& host, const std::string& user,
                                           int port);
  [[nodiscard]] base::Result<std::map<std::string, WallTime>> HostLastUsed();
  [[nodiscard]] base::Status TouchHostUsed(const std::string& hostUUID, WallTime when);
  [[nodiscard]] base::Result<std::map<std::string, std::string>> HostLocalKeyPaths();
  [[nodiscard]] base::Status SetHostLocalKeyPath(const std::string& hostUUID,
                                                 const std::string& path);
  [[nodiscard]] base::Result<std::string> HostWireGuardPath(const std::string& hostUUID);
  [[nodiscard]] Fallback<bool> ProbeRemote();
  [[nodiscard]] base::Status SetProbeRemote(bool allowed);
  [[nodiscard]] base::Result<WireGuardProfiles> GlobalWireGuardProfiles();
  [[nodiscard]] base::Status SetGlobalWireGuardProfiles(const WireGuardProfiles& profiles);
  [[nodiscard]] base::Result<vault::WireGuardRules> WireGuardRules(const std::string& vaultID);
  [[nodiscard]] base::Status SetWireGuardRules(const std::string& vaultID,
                                               const vault::WireGuardRules& rules);

  // ---- session log ----
  // `networkPort` false for terminals that reach their target without one
  // (local programs, the administrator shell, serial lines): they log port 0.
  [[nodiscard]] base::Status BeginSessionLog(const SessionLog& entry, bool networkPort = true);
  [[nodiscard]] base::Status EndSessionLog(const std::string& sessionID, const std::string& result,
                                           WallTime when);
  // Newest first, at most 1000.
  [[nodiscard]] base::Result<std::vector<SessionLog>> SessionLogs();
  [[nodiscard]] base::Status ClearSessionLogs();

  // ---- online sync: profile and key (sync_profile.cpp) ----
  // Runs `fn` under the lock online sync holds around read-modify-write
  // sequences on a sync profile; the profile calls below do not take it.
  [[nodiscard]] base::Status WithSyncProfileLock(const std::function<base::Status()>& fn);
  // The vault's sync profile; ErrNotFound itself when it has none.
  [[nodiscard]] base::Result<vault::SyncProfile> SyncProfile(const std::string& vaultID);
  // Writes the profile (the next version of the existing one, or a new
  // private record) and marks it private, in one transaction.
  [[nodiscard]] base::Status SaveSyncProfile(const std::string& vaultID,
                                             const vault::SyncProfile& profile);
  // Deletes the profile record; its tombstone stays private. No profile is
  // no error.
  [[nodiscard]] base::Status DeleteSyncProfile(const std::string& vaultID);
  // The ids of the vault's objects that never leave this device (its sync
  // profile, alive or deleted).
  [[nodiscard]] base::Result<std::set<std::string>> SyncPrivateObjects(const std::string& vaultID);
  // Whether the vault has never synced and holds nothing of its own: no
  // record but private ones, no tombstone, no outbox row, no cursor above 0.
  [[nodiscard]] base::Result<bool> CanBootstrapSync(const std::string& vaultID);
  // A copy of the vault's data key (version 1 of a newly connected vault's
  // keyring).
  [[nodiscard]] base::Result<Blob> ExportVaultKey(const std::string& vaultID);
  // A new local vault, unlocked, around a data key received from the
  // account service.
  [[nodiscard]] base::Result<VaultInfo> CreateVaultFromKey(const std::string& name, ByteView key);

  // ---- online sync: outbox (sync_outbox.cpp) ----
  // Queues every version this device wrote and has not queued or sent yet,
  // sealed with the given sync key; private records never.
  [[nodiscard]] base::Status BuildSyncOutboxWithKey(const std::string& vaultID, const std::string& remoteVaultID,
                                                    std::int64_t keyVersion, ByteView key);
  // The same with the vault's own data key as key version 1.
  [[nodiscard]] base::Status BuildSyncOutbox(const std::string& vaultID, const std::string& remoteVaultID);
  // Up to `limit` (1 to 100; anything else is 100) queued changes, oldest
  // first (within a second, lower versions first, so that the service sees
  // the versions of an object in the order they were written); they stay
  // queued until MarkSyncPushed.
  [[nodiscard]] base::Result<std::vector<syncwire::Change>> SyncOutbox(const std::string& vaultID, int limit);
  // Records what the service accepted, all or nothing.
  [[nodiscard]] base::Status MarkSyncPushed(const std::string& vaultID,
                                            const std::vector<syncwire::Change>& accepted);

  // ---- online sync: applying pulled changes (sync_apply.cpp) ----
  // Opens each change with the keyring's key of its version, merges it by
  // the merge rule, keeps per-object revisions and records real conflicts.
  // `syncDeviceID` is the vault profile's device id, or empty. The value is
  // the number of changes that changed the vault, also next to an error:
  // those stay applied.
  [[nodiscard]] Fallback<int> ApplySyncChangesWithKeys(const std::string& vaultID, const std::string& remoteVaultID,
                                                       const std::string& syncDeviceID,
                                                       const std::map<std::int64_t, Blob>& keyring,
                                                       const std::vector<syncwire::Change>& changes);
  // The same for one page of a pull that comes in pages: `memory` carries
  // what earlier pages of the same run remembered, so that this device's
  // flagged change on a later page is still compared with the other
  // device's version on an earlier one.
  [[nodiscard]] Fallback<int> ApplySyncChangesWithKeys(const std::string& vaultID, const std::string& remoteVaultID,
                                                       const std::string& syncDeviceID,
                                                       const std::map<std::int64_t, Blob>& keyring,
                                                       const std::vector<syncwire::Change>& changes,
                                                       SyncApplyMemory& memory);
  // The same with the vault's own data key as key version 1.
  [[nodiscard]] Fallback<int> ApplySyncChanges(const std::string& vaultID, const std::string& remoteVaultID,
                                               const std::vector<syncwire::Change>& changes);
  // The pull cursor; 0 for a vault that never pulled.
  [[nodiscard]] base::Result<std::int64_t> SyncCursor(const std::string& vaultID);
  // Raises the cursor (never lowers it) and stamps the time of the call.
  [[nodiscard]] base::Status SetSyncCursor(const std::string& vaultID, std::int64_t revision);
  // Drops the cursor, so that the next pull starts from the beginning.
  [[nodiscard]] base::Status ResetSyncCursor(const std::string& vaultID);

  // ---- online sync: conflicts (sync_conflicts.cpp) ----
  // Resolves conflicts that no longer matter (superseded by a newer one of
  // the object, or both sides equivalent), then reports the outbox size,
  // the cursor and the open conflicts this device takes part in.
  [[nodiscard]] base::Result<vault::SyncLocalState> SyncLocalState(const std::string& vaultID);
  // Both sides of one open conflict, summarised without secrets.
  [[nodiscard]] base::Result<vault::SyncConflictDetail> SyncConflictDetail(const std::string& vaultID,
                                                                            const std::string& changeID);
  // The user's choice: "local" or "remote" writes that side as a new
  // version by this device; "current" keeps what the vault holds.
  [[nodiscard]] base::Status ResolveSyncConflict(const std::string& vaultID, const std::string& changeID,
                                                 const std::string& choice);

  struct Impl;

 private:
  // MergeRecord, also taking the download catalog's record when it comes
  // through the catalog's own path.
  [[nodiscard]] base::Result<bool> mergeRecord(const std::string& vaultID, const Record& incoming,
                                               bool catalogPath);
  [[nodiscard]] base::Status mergeCatalogContent(const std::string& vaultID, const DownloadCatalog& catalog);
  [[nodiscard]] base::Status buildSyncOutbox(const std::string& vaultID, const std::string& remoteVaultID,
                                             std::int64_t keyVersion, const DEK& key);
  // The apply step; `catalogPath` only for the download catalog's own
  // change, which no other path may bring in.
  [[nodiscard]] Fallback<int> applySyncChanges(const std::string& vaultID, const std::string& remoteVaultID,
                                               const std::string& syncDeviceID,
                                               const std::map<std::int64_t, Blob>& keyring,
                                               const std::vector<syncwire::Change>& changes, bool catalogPath,
                                               SyncApplyMemory& memory);
  [[nodiscard]] base::Status resolveSupersededSyncConflicts(const std::string& vaultID);
  [[nodiscard]] base::Status applyConflictChoice(const std::string& vaultID, const std::string& objectID,
                                                 const SyncPayload& side);
  friend base::Result<std::shared_ptr<Store>> OpenStore(const std::filesystem::path&, StoreOptions);
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Locks every vault after a period without user activity. Touch runs for
// every keystroke, so it takes no lock.
class AutoLocker {
 public:
  // `after` of zero or less never locks.
  AutoLocker(std::shared_ptr<Store> store, Duration after, WallTime lastUsed);

  void Touch(WallTime now) noexcept;
  void SetAfter(Duration after) noexcept;
  // The idle time has run out: the next check locks everything.
  [[nodiscard]] bool Due(WallTime now) const noexcept;
  // Locks everything when the idle time has run out; true only when that
  // locked something.
  bool Check(WallTime now);

 private:
  std::shared_ptr<Store> store_;
  std::atomic<std::int64_t> lastUsed_;  // nanoseconds since the epoch
  std::atomic<std::int64_t> after_;     // nanoseconds
  static_assert(std::atomic<std::int64_t>::is_always_lock_free);
};

// The name RenameVault stores: trimmed, 1 to 120 bytes of UTF-8.
[[nodiscard]] base::Result<std::string> CheckVaultRename(std::string_view name);


// The lock policy errors print durations as base does.
using base::FormatDuration;

}  // namespace velmorane::vault
