/*
 * Gathers one vault's shareable records and deletions into a payload, and merges such a payload
 * into another vault object by object. Both directions first ask the store which objects are
 * private: the export leaves them out, and the import refuses a package that deletes one. Whether
 * an incoming object wins is decided by the store; the code here counts its answers. For recovery,
 * account and server are checked first, then role and key version against the account's vault
 * list. The file name helpers work on strings alone, and no state is kept between calls.
 */
#include "cloudsync/offline.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/rfc3339.hpp"
#include "base/strings.hpp"
#include "vault/sync_types.hpp"

namespace velmorane::cloudsync {

namespace {

using synccrypto::syncpkg::kMaxPackageObjects;

// Strips all slashes at the end, so "a//" and "a" compare equal. The result points into the
// caller's string and must not outlive it.
std::string_view withoutTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

base::Result<synccrypto::syncpkg::Payload> BuildSyncPackage(vault::Store& store, const std::string& vaultID,
                                                          base::WallTime now) {
  if (!store.IsUnlocked(vaultID)) return base::Fail("sync: vault must be unlocked");
  auto vaults = store.Vaults();
  if (!vaults) return base::Fail(vaults.error());
  synccrypto::syncpkg::Payload payload;
  payload.SourceDevice = store.DeviceID();
  // Stands when the list has no vault with this id.
  payload.VaultName = "Vault";
  for (const auto& v : *vaults) {
    if (v.ID == vaultID) payload.VaultName = v.Name;
  }
  payload.ExportedAt = now;

  // Tombstones are filtered by these ids alone, while records are also filtered by type, so a
  // deleted private object would travel along without this set.
  auto hidden = store.SyncPrivateObjects(vaultID);
  if (!hidden) return base::Fail(hidden.error());
  auto records = store.List(vaultID);
  if (!records) return base::Fail(records.error());
  auto tombstones = store.Tombstones(vaultID);
  if (!tombstones) return base::Fail(tombstones.error());
  // Records are moved out, so `records` must not be read after this loop.
  for (auto& r : *records) {
    // The download catalog describes the synced vault at the service and
    // belongs to that vault alone; no other vault may take it in.
    if (r.Type.empty() || r.Type == vault::kSyncProfileType || r.Type == vault::kDownloadCatalogType ||
        hidden->contains(r.UUID)) {
      continue;
    }
    payload.Records.push_back(std::move(r));
  }
  for (auto& t : *tombstones) {
    if (!hidden->contains(t.UUID)) payload.Tombstones.push_back(std::move(t));
  }
  // Oldest deletion first, with the UUID deciding between equal times, so the order does not
  // depend on how the store returned them.
  std::stable_sort(payload.Tombstones.begin(), payload.Tombstones.end(),
                   [](const vault::Tombstone& a, const vault::Tombstone& b) {
                     return a.DeletedAt != b.DeletedAt ? a.DeletedAt < b.DeletedAt : a.UUID < b.UUID;
                   });
  // Counted after filtering, so private objects use up none of the limit. Records and tombstones
  // are measured separately: 10000 of either pass, 10001 fail.
  if (payload.Records.size() > kMaxPackageObjects) {
    return base::Fail(base::Errorf("sync package: the Vault holds {} records, more than the {} a package can carry",
                                   payload.Records.size(), kMaxPackageObjects));
  }
  if (payload.Tombstones.size() > kMaxPackageObjects) {
    return base::Fail(base::Errorf(
        "sync package: the Vault holds {} deletions, more than the {} a package can carry; export after they "
        "have been pruned",
        payload.Tombstones.size(), kMaxPackageObjects));
  }
  return payload;
}

// Every early return hands back `out` as it stands, so the counts so far survive beside the error.
// After a full run, applied plus skipped equals records plus tombstones: one record and one
// deletion give 2 applied at first, and 2 skipped when the same package comes again.
PackageImport MergeSyncPackage(vault::Store& store, const std::string& vaultID,
                               const synccrypto::syncpkg::Payload& payload) {
  PackageImport out;
  SyncResult& result = out.Result;
  result.records = static_cast<int>(payload.Records.size());
  result.tombstones = static_cast<int>(payload.Tombstones.size());
  result.sourceDevice = payload.SourceDevice;
  result.exportedAt = base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(payload.ExportedAt));

  // The store refuses such a merge too, but only when it reaches it: by then
  // the package's records are in.
  auto hidden = store.SyncPrivateObjects(vaultID);
  if (!hidden) {
    out.Status = base::Fail(hidden.error());
    return out;
  }
  for (const auto& t : payload.Tombstones) {
    if (hidden->contains(t.UUID)) {
      out.Status = base::Fail("sync package: the package deletes an object this device keeps private");
      return out;
    }
  }

  // Takes the store's answer: true means the object was written, false that it was passed over. It
  // returns false itself only on an error, which makes the loops below stop.
  auto count = [&](const base::Result<bool>& merged) {
    if (!merged) {
      out.Status = base::Fail(merged.error());
      return false;
    }
    // The conditional yields the counter itself, not a copy, so the increment lands in `result`.
    ++(*merged ? result.applied : result.skipped);
    return true;
  };
  for (const auto& r : payload.Records) {
    // Sorted out by type before MergeRecord, so another device's profile does not reach the store.
    if (r.Type == vault::kSyncProfileType) {
      ++result.skipped;
      continue;
    }
    // Packages of earlier builds carry the catalog of the vault they came
    // from; the merge refuses it, and nothing else depends on it.
    if (r.Type == vault::kDownloadCatalogType) {
      base::Logf("sync package: download catalog record {} not imported: it describes the synced vault the "
                 "package came from",
                 r.UUID);
      ++result.skipped;
      continue;
    }
    if (!count(store.MergeRecord(vaultID, r))) return out;
  }
  for (const auto& t : payload.Tombstones) {
    if (!count(store.MergeTombstone(vaultID, t))) return out;
  }
  return out;
}

// Beyond the slashes at the end the addresses are compared byte for byte, so a difference in
// letter case counts as another server.
base::Status CheckKitAccount(const synccrypto::RecoveryKit& kit, const std::string& userID,
                             const std::string& serverURL) {
  if (kit.UserID != userID || withoutTrailingSlashes(kit.ServerURL) != withoutTrailingSlashes(serverURL)) {
    return base::Fail("recovery: Kit gehört zu einem anderen Account oder Server");
  }
  return base::Ok();
}

base::Result<Vault> KitRemoteVault(const synccrypto::RecoveryKit& kit, const std::vector<Vault>& listed) {
  auto row = std::find_if(listed.begin(), listed.end(), [&](const Vault& v) { return v.ID == kit.RemoteVaultID; });
  // A vault that is not listed and one with a lesser role give the same error.
  if (row == listed.end() || (row->Role != "owner" && row->Role != "admin")) {
    return base::Fail("recovery: Account besitzt keine Recovery-Berechtigung für diesen Vault");
  }
  // The versions must be equal: a kit at 1 is refused once the vault is at 2.
  if (row->KeyVersion != kit.Keyring.Current) {
    return base::Fail("recovery: Kit ist veraltet; verwende das neueste Kit nach der letzten Schlüsselrotation");
  }
  return *row;
}

// Replaces byte for byte, so the length stays and an empty name stays empty. UTF-8 text passes
// unharmed, as the bytes of its multibyte characters never equal these ASCII ones.
std::string safeFilename(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos) c = '-';
  }
  return out;
}

// The fallback applies to empty or blank names. A name made of forbidden characters becomes dashes
// instead.
std::string safeRecoveryFilename(std::string_view name) {
  std::string out = safeFilename(base::TrimSpace(name));
  return out.empty() ? "Vault" : out;
}

std::string withDefaultExtension(std::string path, std::string_view extension) {
  // Both separators count, so a dot in a folder, as in "/home/u.d/kit", is not taken for an
  // extension.
  std::size_t last = path.find_last_of("/\\");
  std::size_t start = last == std::string::npos ? 0 : last + 1;
  if (path.find('.', start) == std::string::npos) path += extension;
  return path;
}

}  // namespace velmorane::cloudsync
