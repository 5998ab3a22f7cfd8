// The outbox: this device's own writes of a vault, sealed as sync changes
// and kept until the account service accepts them.

#include <set>

#include <nlohmann/json.hpp>

#include "base/rfc3339.hpp"
#include "vault/labels.hpp"
#include "vault/sync_impl.hpp"
#include "vault/sync_json.hpp"

namespace velmorane::vault {

// ---- the sync payload ----

SyncPayload::~SyncPayload() {
  // Clears the decrypted record data whenever a payload goes away, on error paths too. A
  // moved-from optional still counts as filled, so this runs then as well, on whatever the move
  // left in Data.
  if (record) wipe(record->Data);
}

// If both members are set, the record wins and the tombstone is not written. With neither set the
// result is "{}".
Result<std::string> encodeSyncPayload(const SyncPayload& payload) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (payload.record) {
    j["record"] = RecordJSON(*payload.record);
  } else if (payload.tombstone) {
    j["tombstone"] = TombstoneJSON(*payload.tombstone);
  }
  try {
    // dump() throws when a text such as an id is not valid UTF-8. That becomes an ordinary error
    // here, so no exception leaves the function.
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return Fail(base::Wrap("vault: encode sync payload: ", Error(e.what())));
  }
}

namespace {

// A missing or null member keeps the default of out. A value of the wrong type throws, which
// decodeSyncPayload catches.
template <typename T>
void payloadField(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

// A missing time is accepted as the default WallTime, but a time that is present and does not
// parse is an error.
WallTime payloadTime(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return WallTime{};
  auto t = base::ParseTimeJSON(it->get<std::string>());
  if (!t) throw std::invalid_argument(t.error().message());
  return *t;
}

}  // namespace

// Members it does not know are ignored, and both record and tombstone are filled if the text has
// both. Every parse, type, base64 or time error is thrown inside and leaves as one wrapped error.
Result<SyncPayload> decodeSyncPayload(ByteView text) {
  SyncPayload out;
  try {
    auto j = nlohmann::json::parse(text.begin(), text.end());
    // Texts such as [] or 5 are valid JSON but no payload. The lookups below expect an object.
    if (!j.is_object()) throw std::invalid_argument("sync payload is not an object");
    // The members a record and a tombstone share.
    auto common = [](const nlohmann::json& o, auto& item, const char* timeKey, WallTime& when) {
      if (!o.is_object()) throw std::invalid_argument("sync payload member is not an object");
      payloadField(o, "UUID", item.UUID);
      payloadField(o, "VaultID", item.VaultID);
      payloadField(o, "Version", item.Version);
      // The time is passed in separately because its key and its member differ: UpdatedAt for a
      // record, DeletedAt for a tombstone.
      when = payloadTime(o, timeKey);
      payloadField(o, "DeviceID", item.DeviceID);
    };
    if (auto it = j.find("record"); it != j.end() && !it->is_null()) {
      Record r;
      common(*it, r, "UpdatedAt", r.UpdatedAt);
      payloadField(*it, "Type", r.Type);
      if (auto d = it->find("Data"); d != it->end() && !d->is_null()) {
        auto bytes = decodeBase64(d->get<std::string>());
        if (!bytes) throw std::invalid_argument(bytes.error().message());
        r.Data = std::move(*bytes);
      }
      out.record = std::move(r);
    }
    if (auto it = j.find("tombstone"); it != j.end() && !it->is_null()) {
      Tombstone t;
      common(*it, t, "DeletedAt", t.DeletedAt);
      out.tombstone = std::move(t);
    }
  } catch (const std::exception& e) {
    return Fail(base::Wrap("vault: decode sync payload: ", Error(e.what())));
  }
  return out;
}

// The zero byte keeps the borders between parts: {"ab", "c"} and {"a", "bc"} give different
// results. This holds as long as no part contains a zero byte itself.
std::string joinWithNul(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (auto part : parts) {
    // A flag rather than a test for an empty out, because the first part may be empty: {"", "a"}
    // must give a zero byte and then "a", not just "a".
    if (!first) out.push_back('\0');
    first = false;
    out.append(part);
  }
  return out;
}

Blob syncChangeAD(const std::string& remoteVaultID, const std::string& objectID, std::int64_t schema) {
  // Whoever opens the change has to rebuild exactly these bytes, so a ciphertext moved to another
  // object, remote vault or schema does not open. Changing the parts or their order makes changes
  // already sealed unreadable.
  std::string ad = joinWithNul({kSyncChangeLabel, remoteVaultID, objectID, std::to_string(schema)});
  return Blob(ad.begin(), ad.end());
}

std::string syncChangeID(const std::string& vaultID, const std::string& objectID, std::uint64_t version,
                         const std::string& deviceID) {
  // Derived from its inputs alone, with no random part, so queuing the same version again yields
  // the same change_id and the insert in queueSyncPayload can ignore it.
  return syncwire::NameUUID(syncwire::kURLNamespace,
                            joinWithNul({vaultID, objectID, std::to_string(version), deviceID}));
}

Status raiseObjectRevision(sql::Conn& conn, const std::string& vaultID, const std::string& objectID,
                           std::int64_t revision) {
  // The revision never goes down: with 7 kept, a late 5 leaves 7, and a 9 replaces it. An object
  // without a row gets the given revision.
  auto r = conn.run(
      "INSERT INTO sync_objects (vault_id, object_id, server_revision) VALUES (?, ?, ?) "
      "ON CONFLICT(vault_id, object_id) DO UPDATE SET server_revision = "
      "max(server_revision, excluded.server_revision)",
      vaultID, objectID, revision);
  if (!r) return Fail(r.error());
  return base::Ok();
}

// ---- building ----

namespace {

constexpr int kMaxOutboxBatch = 100;
// Queued rows are written in transactions of this many, so that a large
// build syncs to disk a few times instead of once a row, and a local write
// waits behind one short transaction at most.
constexpr std::size_t kQueueTransaction = 256;

// Whether this (object, version, writer) was queued or sent already.
Result<bool> alreadyQueued(sql::Conn& conn, const std::string& vaultID, const std::string& objectID,
                           std::uint64_t version, const std::string& deviceID) {
  // The writer is part of the match, because two devices can each write version 2 of one object
  // and those are different changes. The numbered parameters let four bound values serve both
  // subqueries.
  auto st = conn.prepare(
      "SELECT EXISTS (SELECT 1 FROM sync_sent WHERE vault_id = ?1 AND object_id = ?2 AND object_version = ?3 "
      "AND device_id = ?4) OR EXISTS (SELECT 1 FROM sync_outbox WHERE vault_id = ?1 AND object_id = ?2 AND "
      "object_version = ?3 AND device_id = ?4)");
  if (!st) return Fail(st.error());
  st->bindAll(vaultID, objectID, version, deviceID);
  auto row = st->step();
  if (!row) return Fail(row.error());
  return *row && st->int64(0) != 0;
}

}  // namespace

Result<std::int64_t> knownObjectRevision(sql::Conn& conn, const std::string& vaultID, const std::string& objectID) {
  auto st = conn.prepare("SELECT server_revision FROM sync_objects WHERE vault_id = ? AND object_id = ?");
  if (!st) return Fail(st.error());
  st->bindAll(vaultID, objectID);
  auto row = st->step();
  if (!row) return Fail(row.error());
  // No row means that no server revision is known for the object, and 0 then goes out as the base
  // revision.
  return *row ? st->int64(0) : 0;
}

Status queueSyncPayload(sql::Conn& conn, const DEK& key, std::int64_t keyVersion, const std::string& vaultID,
                        const std::string& remoteVaultID, const SyncPayload& payload) {
  // The payload must hold a record or a tombstone. An absent side, valid in a conflict, is not
  // allowed here, as the lines below read the tombstone whenever there is no record.
  const bool deleted = !payload.record;
  const std::string& objectID = deleted ? payload.tombstone->UUID : payload.record->UUID;
  const std::uint64_t version = deleted ? payload.tombstone->Version : payload.record->Version;
  const std::string& deviceID = deleted ? payload.tombstone->DeviceID : payload.record->DeviceID;
  const WallTime clientTime = deleted ? payload.tombstone->DeletedAt : payload.record->UpdatedAt;
  // Checked before anything is encoded or sealed, so calling this again for a known version costs
  // one query and succeeds without writing.
  auto queued = alreadyQueued(conn, vaultID, objectID, version, deviceID);
  if (!queued) return Fail(queued.error());
  if (*queued) return base::Ok();
  // Read within the same transaction as the insert and stored in the row. A revision learned later
  // does not change a change that is already queued.
  auto base = knownObjectRevision(conn, vaultID, objectID);
  if (!base) return Fail(base.error());
  auto plain = encodeSyncPayload(payload);
  if (!plain) return Fail(plain.error());
  auto sealed = key.Seal(AsBytes(*plain), syncChangeAD(remoteVaultID, objectID, kSyncSchema));
  // Before the check of sealed, so that the plaintext is cleared when sealing fails as well.
  wipe(*plain);
  if (!sealed) return Fail(sealed.error());
  // Seal returns the nonce followed by the ciphertext. The two are stored in separate columns
  // because a change carries them as separate fields.
  ByteView all(*sealed);
  auto r = conn.run(
      "INSERT OR IGNORE INTO sync_outbox (change_id, vault_id, remote_vault_id, object_id, object_version, "
      "base_revision, device_id, object_type, key_version, nonce, ciphertext, deleted, client_time) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      syncChangeID(vaultID, objectID, version, deviceID), vaultID, remoteVaultID, objectID, version, *base,
      deviceID, deleted ? "tombstone" : "record", keyVersion, all.first(kNonceSize), all.subspan(kNonceSize),
      deleted ? 1 : 0, base::UnixSeconds(clientTime));
  if (!r) return Fail(r.error());
  return base::Ok();
}

namespace {

// Queues the payloads in order, a transaction per batch; what was queued
// before a failure stays queued.
Status queueAll(sql::Writer& writer, const DEK& key, std::int64_t keyVersion, const std::string& vaultID,
                const std::string& remoteVaultID, const std::vector<SyncPayload>& items) {
  // For example, 600 items are written in transactions of 256, 256 and 88. An empty list opens
  // none.
  for (std::size_t start = 0; start < items.size(); start += kQueueTransaction) {
    auto tx = sql::beginWrite(writer);
    if (!tx) return Fail(tx.error());
    const std::size_t end = std::min(items.size(), start + kQueueTransaction);
    for (std::size_t i = start; i < end; ++i) {
      if (auto st = queueSyncPayload(tx->conn(), key, keyVersion, vaultID, remoteVaultID, items[i]); !st) {
        // Commits the rows of this batch that did succeed before reporting the failure. The next
        // build finds them queued and goes on with the rest. If the commit fails too, its error is
        // the one returned.
        if (auto done = tx->commit(); !done) return done;
        return st;
      }
    }
    if (auto st = tx->commit(); !st) return st;
  }
  return base::Ok();
}

}  // namespace

Status Store::buildSyncOutbox(const std::string& vaultID, const std::string& remoteVaultID, std::int64_t keyVersion,
                              const DEK& syncKey) {
  // Two keys are in play: the vault's own key opens the stored records, syncKey seals the outgoing
  // changes. BuildSyncOutbox passes the same key for both.
  auto own = impl_->dek(vaultID);
  if (!own) return Fail(own.error());
  const std::string& self = impl_->deviceID;
  std::vector<SyncPayload> items;
  std::set<std::string> hidden;
  {
    // The inner block gives the reader back before queueAll starts writing. The hidden set is
    // declared outside it because the tombstones need it too.
    auto lease = impl_->readers->acquire();
    if (!lease) return Fail(lease.error());
    auto priv = privateObjects(lease->conn(), vaultID);
    if (!priv) return Fail(priv.error());
    hidden = std::move(*priv);
    // Sent and queued versions are excluded here, so a build with nothing
    // new decrypts nothing.
    auto st = lease->conn().prepare(
        "SELECT uuid, vault_id, version, updated_at, device_id, sealed FROM records r "
        "WHERE vault_id = ?1 AND device_id = ?2 "
        "AND NOT EXISTS (SELECT 1 FROM sync_sent s WHERE s.vault_id = r.vault_id AND s.object_id = r.uuid "
        "AND s.object_version = r.version AND s.device_id = r.device_id) "
        "AND NOT EXISTS (SELECT 1 FROM sync_outbox o WHERE o.vault_id = r.vault_id AND o.object_id = r.uuid "
        "AND o.object_version = r.version AND o.device_id = r.device_id) "
        "ORDER BY updated_at, uuid");
    if (!st) return Fail(st.error());
    // Limiting the query to this device's writes keeps records received from other devices from
    // being sent out again under this one.
    st->bindAll(vaultID, self);
    for (;;) {
      auto row = st->step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      auto rec = scanRecord(*st, **own);
      if (!rec) return Fail(rec.error());
      // The type is known only after decryption, so these records cannot be left out by the query.
      // The sync profile holds this device's keys and tokens and must never be queued.
      if (rec->Type == kSyncProfileType || rec->Type == kDownloadCatalogType || hidden.contains(rec->UUID)) {
        // A bare Record does not clear itself; only SyncPayload does that, so skipped data is
        // wiped by hand.
        wipe(rec->Data);
        continue;
      }
      items.emplace_back().record = std::move(*rec);
    }
  }
  if (auto st = queueAll(impl_->writer, syncKey, keyVersion, vaultID, remoteVaultID, items); !st) return st;
  // Destroys the payloads and so wipes their plaintext, and empties the list for reuse by the
  // tombstones.
  items.clear();
  auto tombs = Tombstones(vaultID);
  if (!tombs) return Fail(tombs.error());
  for (auto& t : *tombs) {
    // Tombstones sent or queued before are not filtered here. queueSyncPayload recognises them and
    // skips them.
    if (t.DeviceID != self || hidden.contains(t.UUID)) continue;
    items.emplace_back().tombstone = std::move(t);
  }
  return queueAll(impl_->writer, syncKey, keyVersion, vaultID, remoteVaultID, items);
}

Status Store::BuildSyncOutboxWithKey(const std::string& vaultID, const std::string& remoteVaultID,
                                     std::int64_t keyVersion, ByteView key) {
  // Key versions count from 1. The profile's JSON uses 0 for having none, so 0 must not end up on
  // a change.
  if (keyVersion < 1) return Fail(Error("vault: invalid sync key version"));
  auto syncKey = DEKFromBytes(key);
  if (!syncKey) return Fail(syncKey.error());
  return buildSyncOutbox(vaultID, remoteVaultID, keyVersion, *syncKey);
}

Status Store::BuildSyncOutbox(const std::string& vaultID, const std::string& remoteVaultID) {
  auto own = impl_->dek(vaultID);
  if (!own) return Fail(own.error());
  // Without a separate sync key the vault's own key seals the changes, and it goes by key version
  // 1.
  return buildSyncOutbox(vaultID, remoteVaultID, 1, **own);
}

// Reading takes nothing out of the queue. The rows stay until MarkSyncPushed, so a push that fails
// can be repeated with the same changes.
Result<std::vector<syncwire::Change>> Store::SyncOutbox(const std::string& vaultID, int limit) {
  // A limit outside 1 to 100 becomes 100, so 0, -1 and 500 all ask for a full batch.
  if (limit < 1 || limit > kMaxOutboxBatch) limit = kMaxOutboxBatch;
  auto guard = impl_->writer.acquire();
  if (!guard) return Fail(guard.error());
  // client_time has whole seconds only, so two versions of an object written within one second are
  // put in order by version. The change id settles what is still equal and keeps the order the
  // same from call to call.
  auto st = guard->conn().prepare(
      "SELECT change_id, remote_vault_id, device_id, object_id, object_type, base_revision, key_version, nonce, "
      "ciphertext, deleted, client_time FROM sync_outbox WHERE vault_id = ? "
      "ORDER BY client_time, object_version, change_id "
      "LIMIT ?");
  if (!st) return Fail(st.error());
  st->bindAll(vaultID, limit);
  std::vector<syncwire::Change> out;
  for (;;) {
    auto row = st->step();
    if (!row) return Fail(row.error());
    if (!*row) return out;
    syncwire::Change c;
    c.ChangeID = st->text(0);
    // The change carries the remote vault's id, although the rows are selected by the local one.
    c.VaultID = st->text(1);
    c.DeviceID = st->text(2);
    c.ObjectID = st->text(3);
    c.ObjectType = st->text(4);
    c.BaseRevision = st->int64(5);
    c.KeyVersion = st->int64(6);
    c.Nonce = encodeBase64(st->blobView(7));
    c.Ciphertext = encodeBase64(st->blobView(8));
    c.Deleted = st->int64(9) != 0;
    c.ClientTime = fromUnixSeconds(st->int64(10));
    c.Schema = kSyncSchema;
    out.push_back(std::move(c));
  }
}

// All accepted changes are recorded in one transaction, and an error returns before the commit. Of
// each change only ChangeID and Revision are used; object, version and writer come from the queued
// row.
Status Store::MarkSyncPushed(const std::string& vaultID, const std::vector<syncwire::Change>& accepted) {
  if (accepted.empty()) return base::Ok();
  auto tx = sql::beginWrite(impl_->writer);
  if (!tx) return Fail(tx.error());
  sql::Conn& conn = tx->conn();
  for (const auto& change : accepted) {
    auto st = conn.prepare(
        "SELECT object_id, object_version, device_id FROM sync_outbox WHERE change_id = ? AND vault_id = ?");
    if (!st) return Fail(st.error());
    st->bindAll(change.ChangeID, vaultID);
    auto row = st->step();
    if (!row) return Fail(row.error());
    // An id that is not in this vault's outbox is passed over, so reporting the same changes a
    // second time does no harm.
    if (!*row) continue;
    std::string objectID = st->text(0);
    std::int64_t version = st->int64(1);
    std::string deviceID = st->text(2);
    // The sent row takes over from the outbox row in the same transaction. If the delete could
    // take effect without it, the next build would find the version in neither table and queue it
    // again.
    auto sent = conn.run(
        "INSERT OR REPLACE INTO sync_sent (vault_id, object_id, object_version, device_id, server_revision) "
        "VALUES (?, ?, ?, ?, ?)",
        vaultID, objectID, version, deviceID, change.Revision);
    if (!sent) return Fail(sent.error());
    // Makes the accepted revision the base for the next change of this object, unless a higher one
    // is already kept.
    if (auto up = raiseObjectRevision(conn, vaultID, objectID, change.Revision); !up) return up;
    auto del = conn.run("DELETE FROM sync_outbox WHERE change_id = ?", change.ChangeID);
    if (!del) return Fail(del.error());
  }
  return tx->commit();
}

}  // namespace velmorane::vault
