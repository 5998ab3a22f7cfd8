// A vault's sync profile, its data key as sync needs it, vaults made around
// a received key, and the objects that never leave or enter this device.

#include "vault/store_impl.hpp"
#include "vault/sync_impl.hpp"
#include "vault/sync_json.hpp"

namespace velmorane::vault {

const Error ErrSyncKeyUnavailable("vault: sync key unavailable");
const Error ErrPrivateSyncObject("vault: sync object is private to this device");

// Clears the private key, both tokens and each sync key before their memory is released. A copy of
// a profile has buffers of its own, so the secrets stay in memory until the last copy is
// destroyed.
SyncProfile::~SyncProfile() {
  wipe(DevicePrivate);
  wipe(AccessToken);
  wipe(RefreshToken);
  for (auto& [version, key] : SyncKeys) wipe(key);
}

// Checks the type first, then the id. The profile type is refused on either path, the catalog type
// unless catalogPath is true, and a null type skips both tests and leaves the id lookup. If the
// lookup fails, its error is returned, so an object is not let through because the table could not
// be read.
Status checkNotPrivateSyncObject(sql::Conn& conn, const std::string& uuid, const std::string* type,
                                 bool catalogPath) {
  if (type != nullptr) {
    if (*type == kSyncProfileType) return Fail(ErrPrivateSyncObject);
    if (*type == kDownloadCatalogType && !catalogPath) return Fail(ErrPrivateSyncObject);
  }
  // Any vault's: a private id is this device's own, whichever vault a
  // change claims it for.
  auto st = conn.prepare("SELECT 1 FROM sync_private_objects WHERE object_id = ? LIMIT 1");
  if (!st) return Fail(st.error());
  st->bindAll(uuid);
  auto row = st->step();
  if (!row) return Fail(row.error());
  if (*row) return Fail(ErrPrivateSyncObject);
  return base::Ok();
}

namespace {

constexpr std::size_t kProfileKeySize = 32;

// The vault's profile record, found by the ids this device keeps private
// and never by type alone: a record that merely claims the profile's type
// is not this device's profile. Of several, the oldest write wins.
Result<std::optional<Record>> findSyncProfile(sql::ReadPool& readers, const DEK& key,
                                              const std::string& vaultID) {
  auto lease = readers.acquire();
  if (!lease) return Fail(lease.error());
  // The uuid breaks ties between equal times, so repeated calls settle on the same record.
  auto st = lease->conn().prepare(
      "SELECT r.uuid, r.vault_id, r.version, r.updated_at, r.device_id, r.sealed FROM records r "
      "JOIN sync_private_objects p ON p.vault_id = r.vault_id AND p.object_id = r.uuid "
      "WHERE r.vault_id = ? ORDER BY r.updated_at, r.uuid");
  if (!st) return Fail(st.error());
  st->bindAll(vaultID);
  // The type is known only once a row has been opened, and other private records may come first,
  // so rows are opened one at a time up to the first profile. An empty optional means there is
  // none; a row that does not open ends the search with its error instead of being skipped.
  for (;;) {
    auto row = st->step();
    if (!row) return Fail(row.error());
    if (!*row) return std::optional<Record>();
    auto rec = scanRecord(*st, key);
    if (!rec) return Fail(rec.error());
    if (rec->Type == kSyncProfileType) return std::optional<Record>(std::move(*rec));
    // This record was decrypted only to learn its type, so its contents are cleared before the
    // next row.
    wipe(rec->Data);
  }
}

// Stricter than reading, which does not ask for the user id, refresh token or public key. A stored
// profile that lacks one of these can be read but not saved again unchanged.
bool completeForSave(const SyncProfile& p) {
  return !p.ServerURL.empty() && !p.UserID.empty() && !p.DeviceID.empty() && !p.RemoteVaultID.empty() &&
         !p.RefreshToken.empty() && p.DevicePrivate.size() == kProfileKeySize &&
         p.DevicePublic.size() == kProfileKeySize;
}

}  // namespace

Result<SyncProfile> Store::SyncProfile(const std::string& vaultID) {
  // A locked vault fails here, before the database is read. With the key at hand, a vault without
  // a profile gives ErrNotFound.
  auto key = impl_->dek(vaultID);
  if (!key) return Fail(key.error());
  auto rec = findSyncProfile(*impl_->readers, **key, vaultID);
  if (!rec) return Fail(rec.error());
  if (!*rec) return Fail(ErrNotFound);
  // The vault:: prefix is needed because inside Store the plain name SyncProfile means this
  // method.
  vault::SyncProfile out;
  // The JSON library reports bad syntax and wrong member types by throwing; the exception becomes
  // an error result here. The decrypted text is wiped on this path as well as on the normal one.
  try {
    auto j = nlohmann::json::parse((*rec)->Data.begin(), (*rec)->Data.end());
    from_json(j, out);
  } catch (const std::exception& e) {
    wipe((*rec)->Data);
    return Fail(base::Wrap("vault: decode sync profile: ", Error(e.what())));
  }
  wipe((*rec)->Data);
  if (out.ServerURL.empty() || out.DeviceID.empty() || out.RemoteVaultID.empty() ||
      out.DevicePrivate.size() != kProfileKeySize) {
    return Fail(Error("vault: incomplete sync profile"));
  }
  return out;
}

// Completeness is checked before the key, so an incomplete profile gets the same error whether the
// vault is locked or not.
Status Store::SaveSyncProfile(const std::string& vaultID, const vault::SyncProfile& profile) {
  if (!completeForSave(profile)) return Fail(Error("vault: incomplete sync profile"));
  auto key = impl_->dek(vaultID);
  if (!key) return Fail(key.error());
  auto existing = findSyncProfile(*impl_->readers, **key, vaultID);
  if (!existing) return Fail(existing.error());
  Record rec;
  // Reusing the UUID makes put write the next version of the same record, while an empty one leads
  // to a new record. Without this each save would add a profile, and findSyncProfile would go on
  // returning the oldest.
  if (*existing) {
    rec.UUID = (*existing)->UUID;
    wipe((*existing)->Data);
  }
  rec.Type = std::string(kSyncProfileType);
  std::string text;
  try {
    // ordered_json keeps members in the order they were added, where the plain json type would
    // sort them by name.
    nlohmann::ordered_json j = profile;
    text = j.dump();
  } catch (const std::exception& e) {
    return Fail(base::Wrap("vault: encode sync profile: ", Error(e.what())));
  }
  rec.Data.assign(text.begin(), text.end());
  wipe(text);
  // The record and its private mark are written together: a profile that
  // exists without the mark could be pushed, or found by nobody.
  Impl::WriteHook markPrivate = [&vaultID](sql::Conn& conn, const std::string& uuid) -> Status {
    // Later saves run this hook for an id that is already marked, and IGNORE leaves the one row in
    // place.
    auto r = conn.run("INSERT OR IGNORE INTO sync_private_objects (vault_id, object_id) VALUES (?, ?)",
                      vaultID, uuid);
    if (!r) return Fail(r.error());
    return base::Ok();
  };
  auto put = impl_->put(vaultID, nullptr, rec, &markPrivate);
  // Wiped before the result is checked, so a failed put clears it too. The returned record holds
  // another copy of the data and is wiped separately.
  wipe(rec.Data);
  if (!put) return Fail(put.error());
  wipe(put->Data);
  return base::Ok();
}

// Having no profile counts as success. The private mark is not removed, so the tombstone left by
// Delete keeps a private id.
Status Store::DeleteSyncProfile(const std::string& vaultID) {
  auto key = impl_->dek(vaultID);
  if (!key) return Fail(key.error());
  auto existing = findSyncProfile(*impl_->readers, **key, vaultID);
  if (!existing) return Fail(existing.error());
  if (!*existing) return base::Ok();
  wipe((*existing)->Data);
  return Delete(vaultID, (*existing)->UUID);
}

// Lists one vault's ids, whereas checkNotPrivateSyncObject looks across all vaults.
Result<std::set<std::string>> privateObjects(sql::Conn& conn, const std::string& vaultID) {
  auto st = conn.prepare("SELECT object_id FROM sync_private_objects WHERE vault_id = ?");
  if (!st) return Fail(st.error());
  st->bindAll(vaultID);
  std::set<std::string> out;
  for (;;) {
    auto row = st->step();
    if (!row) return Fail(row.error());
    if (!*row) return out;
    out.insert(st->text(0));
  }
}

// Needs no data key, so it also answers for a locked vault.
Result<std::set<std::string>> Store::SyncPrivateObjects(const std::string& vaultID) {
  auto lease = impl_->readers->acquire();
  if (!lease) return Fail(lease.error());
  return privateObjects(lease->conn(), vaultID);
}

Result<bool> Store::CanBootstrapSync(const std::string& vaultID) {
  // The query reads no sealed data; the key is asked for only so that a locked vault is refused.
  auto key = impl_->dek(vaultID);
  if (!key) return Fail(key.error());
  auto lease = impl_->readers->acquire();
  if (!lease) return Fail(lease.error());
  // True while the vault has no records except private ones, no tombstones, no queued changes and
  // no cursor above 0. Tombstones get no exemption for private ids, so a deleted profile makes the
  // answer false. The numbered ?1 lets one bound value serve each clause.
  auto st = lease->conn().prepare(
      "SELECT NOT EXISTS (SELECT 1 FROM records WHERE vault_id = ?1 AND uuid NOT IN "
      "(SELECT object_id FROM sync_private_objects WHERE vault_id = ?1)) "
      "AND NOT EXISTS (SELECT 1 FROM tombstones WHERE vault_id = ?1) "
      "AND NOT EXISTS (SELECT 1 FROM sync_outbox WHERE vault_id = ?1) "
      "AND NOT EXISTS (SELECT 1 FROM sync_cursors WHERE vault_id = ?1 AND server_revision > 0)");
  if (!st) return Fail(st.error());
  st->bindAll(vaultID);
  auto row = st->step();
  if (!row) return Fail(row.error());
  return *row && st->int64(0) != 0;
}

// Hands out the raw key bytes, so from here on the caller holds key material and has to clear it.
Result<Blob> Store::ExportVaultKey(const std::string& vaultID) {
  auto key = impl_->dek(vaultID);
  if (!key) return Fail(key.error());
  return (*key)->Bytes();
}

// Checks run in the order name, master key, key size, and the first failure decides the error. The
// received key becomes the vault's data key, while the KDF parameters are made anew.
Result<VaultInfo> Store::CreateVaultFromKey(const std::string& name, ByteView key) {
  if (auto st = Impl::checkNewVaultName(name); !st) return Fail(st.error());
  {
    // The mutex covers only this look at the master key and is released at the end of the block,
    // before the insert.
    std::lock_guard lock(impl_->mu);
    if (!impl_->master) return Fail(ErrMasterLocked);
  }
  auto dek = DEKFromBytes(key);
  if (!dek) return Fail(dek.error());
  auto inserted = impl_->insertVault(name, NewKDFParams(impl_->random), std::move(*dek), "vault: import synced vault: ");
  if (!inserted) return Fail(inserted.error());
  return std::move(**inserted);
}

}  // namespace velmorane::vault
