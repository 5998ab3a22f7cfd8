// Taking a catalog change in: a fresh device lists the vault's projects
// from it before their records arrive through the ordinary pull.

#include <fmt/core.h>

#include "base/base64.hpp"
#include "vault/downloadcatalog.hpp"
#include "vault/sync_impl.hpp"

namespace velmorane::vault {

// The catalog's tombstones, then its project definitions, merged in one
// write transaction (a catalog holds thousands of tombstones); a merge that
// fails is undone alone and ends the call, and the merges before it stay.
Status Store::mergeCatalogContent(const std::string& vaultID, const DownloadCatalog& catalog) {
  // Fetched before the transaction begins, so a missing key ends the call with nothing written.
  // The definitions are sealed with this key, not with the sync key the change came under.
  auto own = impl_->dek(vaultID);
  if (!own) return Fail(own.error());
  auto tx = sql::beginWrite(impl_->writer);
  if (!tx) return Fail(base::Wrap("vault: begin tombstone merge: ", tx.error()));
  sql::Conn& conn = tx->conn();
  // Ends the merge early but keeps what came before: if the third tombstone fails, the first two
  // are committed and no definition is tried. A failing commit is reported in place of the merge
  // error.
  auto stop = [&](const Error& err) -> Status {
    if (auto st = tx->commit(); !st) return st;
    return Fail(err);
  };
  MergeCount count;
  for (const auto& t : catalog.Tombstones) {
    // The savepoint confines a failure to this one tombstone, which is what lets stop() commit the
    // rest.
    auto merged = mergeInSavepoint(conn, [&] { return mergeTombstoneOn(conn, vaultID, t, &count); });
    if (!merged) return stop(merged.error());
  }
  for (const auto& p : catalog.Projects) {
    const Record& definition = p.Definition;
    auto merged = mergeInSavepoint(conn, [&] {
      return mergeRecordOn(
          *impl_, conn, **own, vaultID, definition,
          [&] { return sealMergedRecord(*impl_, **own, vaultID, definition); }, false, &count);
    });
    if (!merged) return stop(merged.error());
  }
  return tx->commit();
}

// Opens and checks the change completely before the first write, then merges the catalog's
// content, and last applies the change itself.
Status Store::ImportDownloadCatalog(const std::string& vaultID, const std::string& remoteVaultID,
                                    const syncwire::Change& change,
                                    const std::map<std::int64_t, Blob>& keys) {
  if (auto st = change.Validate(); !st) return st;
  const std::string catalogID = DownloadCatalogID(remoteVaultID);
  // The base revision is the head the catalog describes, and its change must be the very next one:
  // a catalog of head 40 is accepted only as revision 41. A deletion carries no catalog.
  if (change.ObjectType != "download-catalog" || change.ObjectID != catalogID || change.Deleted ||
      change.Revision != change.BaseRevision + 1) {
    return Fail(Error("vault: invalid catalog change"));
  }
  const std::int64_t version = change.EffectiveKeyVersion();
  auto key = keys.find(version);
  if (key == keys.end()) return Fail(base::Wrapf(ErrSyncKeyUnavailable, "{}: version {}", ErrSyncKeyUnavailable.message(), version));
  auto syncKey = DEKFromBytes(key->second);
  // Key bytes that make no usable key give the same error as an absent key.
  if (!syncKey) return Fail(base::Wrapf(ErrSyncKeyUnavailable, "{}: version {}", ErrSyncKeyUnavailable.message(), version));

  auto nonce = base::DecodeBase64(change.Nonce);
  if (!nonce) return Fail(nonce.error());
  auto ciphertext = base::DecodeBase64(change.Ciphertext);
  if (!ciphertext) return Fail(ciphertext.error());
  // The nonce goes in front, the layout the builder split when it made the change.
  Blob sealed = std::move(*nonce);
  sealed.insert(sealed.end(), ciphertext->begin(), ciphertext->end());
  auto plain = syncKey->Open(sealed, syncChangeAD(remoteVaultID, change.ObjectID, change.Schema));
  if (!plain) return Fail(plain.error());
  // Clears the decrypted payload on every return from here on. Declared after plain, it is
  // destroyed first, while the bytes it refers to still exist.
  struct Wipe {
    Blob& bytes;
    ~Wipe() { wipe(bytes); }
  } wipePlain{*plain};

  auto payload = decodeSyncPayload(*plain);
  if (!payload) return Fail(payload.error());
  if (!payload->record) return Fail(Error("vault: invalid catalog payload"));
  auto catalog = DecodeDownloadCatalog(remoteVaultID, *payload->record);
  if (!catalog) return Fail(catalog.error());
  // The base revision is not part of the associated data, so it is held against the head from
  // inside the sealed payload.
  if (catalog->Head != change.BaseRevision) return Fail(Error("vault: catalog revision mismatch"));

  // Committed before the change is applied. If this fails the change is not applied; if applying
  // fails, the merged tombstones and definitions stay.
  if (auto st = mergeCatalogContent(vaultID, *catalog); !st) return st;
  SyncApplyMemory memory;
  auto applied = applySyncChanges(vaultID, remoteVaultID, "", keys, {change}, true, memory);
  if (applied.error) return Fail(*applied.error);
  return base::Ok();
}

}  // namespace velmorane::vault
