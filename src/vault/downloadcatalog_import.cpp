// Taking a catalog change in: a fresh device lists the vault's projects
// from it before their records arrive through the ordinary pull.

#include <fmt/core.h>

#include "base/base64.hpp"
#include "vault/downloadcatalog.hpp"
#include "vault/sync_impl.hpp"

namespace velmorane::vault {

Status Store::ImportDownloadCatalog(const std::string& vaultID, const std::string& remoteVaultID,
                                    const syncwire::Change& change,
                                    const std::map<std::int64_t, Blob>& keys) {
  if (auto st = change.Validate(); !st) return st;
  const std::string catalogID = DownloadCatalogID(remoteVaultID);
  if (change.ObjectType != "download-catalog" || change.ObjectID != catalogID || change.Deleted ||
      change.Revision != change.BaseRevision + 1) {
    return Fail(Error("vault: invalid catalog change"));
  }
  const std::int64_t version = change.EffectiveKeyVersion();
  auto key = keys.find(version);
  if (key == keys.end()) return Fail(base::Wrapf(ErrSyncKeyUnavailable, "{}: version {}", ErrSyncKeyUnavailable.message(), version));
  auto syncKey = DEKFromBytes(key->second);
  if (!syncKey) return Fail(base::Wrapf(ErrSyncKeyUnavailable, "{}: version {}", ErrSyncKeyUnavailable.message(), version));

  auto nonce = base::DecodeBase64(change.Nonce);
  if (!nonce) return Fail(nonce.error());
  auto ciphertext = base::DecodeBase64(change.Ciphertext);
  if (!ciphertext) return Fail(ciphertext.error());
  Blob sealed = std::move(*nonce);
  sealed.insert(sealed.end(), ciphertext->begin(), ciphertext->end());
  auto plain = syncKey->Open(sealed, syncChangeAD(remoteVaultID, change.ObjectID, change.Schema));
  if (!plain) return Fail(plain.error());
  struct Wipe {
    Blob& bytes;
    ~Wipe() { wipe(bytes); }
  } wipePlain{*plain};

  auto payload = decodeSyncPayload(*plain);
  if (!payload) return Fail(payload.error());
  if (!payload->record) return Fail(Error("vault: invalid catalog payload"));
  auto catalog = DecodeDownloadCatalog(remoteVaultID, *payload->record);
  if (!catalog) return Fail(catalog.error());
  if (catalog->Head != change.BaseRevision) return Fail(Error("vault: catalog revision mismatch"));

  for (const auto& t : catalog->Tombstones) {
    if (auto merged = MergeTombstone(vaultID, t); !merged) return Fail(merged.error());
  }
  for (const auto& p : catalog->Projects) {
    if (auto merged = MergeRecord(vaultID, p.Definition); !merged) return Fail(merged.error());
  }
  SyncApplyMemory memory;
  auto applied = applySyncChanges(vaultID, remoteVaultID, "", keys, {change}, true, memory);
  if (applied.error) return Fail(*applied.error);
  return base::Ok();
}

}  // namespace velmorane::vault
