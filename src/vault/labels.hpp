#pragma once
// The fixed labels of every sealed format: associated data and key-derivation
// info. They are part of the stored and exchanged formats: a changed byte
// makes every existing vault, recovery kit, sync package and key envelope
// unreadable, so they never change. Each differs from all the others, so
// that no sealed value can be passed off as one of another kind.

#include <string_view>

namespace velmorane::vault {

// Associated data of a data key wrapped under the master key, and of the
// data key wrapped under a passphrase in recovery kits and sync packages.
inline constexpr std::string_view kDataKeyLabel = "velmorane-dek";
// Associated data of the master check value.
inline constexpr std::string_view kMasterCheckLabel = "velmorane-master-check";
// First bytes of every record's associated data.
inline constexpr std::string_view kRecordLabel = "velmorane-record";
// Marks the associated data of a record-type index entry.
inline constexpr std::string_view kTypeHintLabel = "velmorane-rectype";
// Associated data of the content of a recovery kit and of a sync package.
inline constexpr std::string_view kRecoveryKitLabel = "velmorane-recovery-kit-v1";
inline constexpr std::string_view kSyncPackageLabel = "velmorane-sync-package-v1";
// HKDF info of the key that seals a key envelope to a device's X25519 key.
inline constexpr std::string_view kDeviceKeyWrapLabel = "velmorane-device-key-wrap-v1";
// First bytes of a vault-key envelope's associated data, followed by the
// remote vault id, so that an envelope made for one vault opens for no other.
inline constexpr std::string_view kVaultKeyLabel = "velmorane-vault-key:";

// First bytes of a sync change's associated data, followed by the remote
// vault id, the object id and the schema version.
inline constexpr std::string_view kSyncChangeLabel = "velmorane-sync-change";
// First bytes of a conflict snapshot's associated data, followed by the
// local vault id, the change id and the side.
inline constexpr std::string_view kSyncConflictLabel = "velmorane-sync-conflict-v1";

static_assert(kDataKeyLabel.size() == 13);
static_assert(kMasterCheckLabel.size() == 22);
static_assert(kRecordLabel.size() == 16);
static_assert(kTypeHintLabel.size() == 17);
static_assert(kRecoveryKitLabel.size() == 25);
static_assert(kSyncPackageLabel.size() == 25);
static_assert(kDeviceKeyWrapLabel.size() == 28);
static_assert(kVaultKeyLabel.size() == 20);
static_assert(kSyncChangeLabel.size() == 21);
static_assert(kSyncConflictLabel.size() == 26);

}  // namespace velmorane::vault
