#pragma once
// The values of a vault's online-sync state: its private sync profile, and
// the conflicts and summary that sync reports back to the front end.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "vault/crypto.hpp"

namespace velmorane::vault {

// The record type of a vault's sync profile: private to this device, never
// pushed, never accepted from elsewhere.
inline constexpr std::string_view kSyncProfileType = "velmorane.sync-profile.v1";
// The record type of a synced vault's download catalog, which travels only
// through the catalog's own path.
inline constexpr std::string_view kDownloadCatalogType = "velmorane.download-catalog.v1";

// A change was sealed with a key version the given keyring does not hold;
// the sync run fetches the keyring again when it sees this.
extern const base::Error ErrSyncKeyUnavailable;  // "vault: sync key unavailable"
// A merge named a record that must never arrive from elsewhere: the sync
// profile's type or id, or a download catalog outside the catalog's path.
extern const base::Error ErrPrivateSyncObject;  // "vault: sync object is private to this device"

// A vault's identity at the account service and the secrets of its own
// service session. Stored sealed as a private record of the vault; the
// secrets are wiped when the value is dropped.
struct SyncProfile {
  std::string ServerURL;
  std::string UserID;
  std::string DeviceID;  // the sync device id, not the store's
  std::string DeviceName;
  Blob DevicePrivate;  // X25519, 32 bytes
  Blob DevicePublic;   // 32 bytes
  std::string RemoteVaultID;
  std::string TeamID;  // empty for a personal vault
  std::string AccessToken;
  std::string RefreshToken;
  std::int64_t AccessExpires = 0;  // Unix seconds
  std::int64_t KeyVersion = 0;     // current version of SyncKeys; 0 when none cached
  // Key version in decimal ("1", "2", ...) -> 32-byte key.
  std::map<std::string, Blob> SyncKeys;
  // Device id -> the public key this device first saw listed for it when
  // sharing the vault's keys. A different key under a known id is wrapped
  // for only with the user's word: the service alone cannot swap it.
  std::map<std::string, Blob> KnownDeviceKeys;
  // A key replacement is owed: access to the vault narrowed and the
  // devices that left may still hold the current key. Kept until a new
  // key is out.
  bool KeyRotationPending = false;

  SyncProfile() = default;
  SyncProfile(const SyncProfile&) = default;
  SyncProfile(SyncProfile&&) noexcept = default;
  SyncProfile& operator=(const SyncProfile&) = default;
  SyncProfile& operator=(SyncProfile&&) noexcept = default;
  ~SyncProfile();
};

// One open conflict as sync reports it.
struct SyncConflict {
  std::string ChangeID;  // the pulled change that raised it; its key
  std::string ObjectID;
  std::string ObjectType;  // "deleted" for a deletion
  std::int64_t ServerRevision = 0;
  base::WallTime SeenAt{};
};

// What a vault's sync has left to do.
struct SyncLocalState {
  std::int64_t Pending = 0;  // outbox rows
  std::int64_t Cursor = 0;   // pull cursor
  std::vector<SyncConflict> Conflicts;  // newest first; JSON null when empty
};

// One side of a conflict, shown without any secret of the record.
struct SyncConflictVersion {
  bool Available = false;
  bool Deleted = false;
  std::string ObjectType;
  std::uint64_t Version = 0;
  std::string DeviceID;
  base::WallTime ChangedAt{};
  std::string Summary;
};

// The conflict's own fields, then both sides.
struct SyncConflictDetail : SyncConflict {
  SyncConflictVersion Local;
  SyncConflictVersion Remote;
  bool Legacy = false;  // recorded before both sides were kept
};

}  // namespace velmorane::vault
