// Applying changes pulled from the account service: open, check, merge by
// the merge rule, keep revisions, and record the conflicts this device's
// own copy really disputes.

#include <map>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "vault/downloadcatalog.hpp"
#include "vault/labels.hpp"
#include "vault/sync_impl.hpp"

namespace velmorane::vault {

namespace {

// Merges a list of pulled changes into a vault's store within one write transaction. Each change
// has its nonce and ciphertext joined, is opened with the key version it names and decoded, then
// compared with the local copy if the service flagged it, merged in a savepoint, and followed by
// its revision and any conflict. The public entry points differ in where the keys, the device id
// and the memory come from, and all lead to the same private method. That memory carries other
// devices' payloads from one change to the next, and across calls when the caller supplies it. The
// cursor methods stand apart: the apply loop calls none of them.
constexpr std::string_view kCatalogObjectType = "download-catalog";

// Deeper values than any record of this program holds are compared as
// bytes: the walk below must not exhaust the stack on crafted data.
constexpr int kMaxCompareDepth = 256;

// Numbers compare as 64-bit floating-point values, whatever form they were
// written in; false when the value nests too deeply.
bool numbersAsDoubles(const nlohmann::json& j, nlohmann::json& out, int depth = 0) {
  // The outermost value has depth 0, so a value at depth 256 still passes and one at 257 ends the
  // walk. The limit also bounds the comparison of the finished copies.
  if (depth > kMaxCompareDepth) return false;
  if (j.is_number()) {
    out = j.get<double>();
  } else if (j.is_array()) {
    out = nlohmann::json::array();
    for (const auto& e : j) {
      nlohmann::json v;
      // A false result leaves out partly built, so a caller may use it only after the whole walk
      // has returned true.
      if (!numbersAsDoubles(e, v, depth + 1)) return false;
      out.push_back(std::move(v));
    }
  } else if (j.is_object()) {
    out = nlohmann::json::object();
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!numbersAsDoubles(it.value(), out[it.key()], depth + 1)) return false;
    }
  } else {
    out = j;
  }
  return true;
}

// Ignores how JSON was written: {"host":"same","port":22} equals {"port":22.0,"host":"same"},
// since object keys compare without regard to order and both ports become 22.0. Data that is not
// JSON, or nests too deeply, is equivalent only when its bytes are identical.
bool recordDataEquivalent(const Blob& a, const Blob& b) {
  if (a == b) return true;
  // The last argument turns exceptions off; bad input comes back as a discarded value, tested
  // below.
  auto ja = nlohmann::json::parse(a.begin(), a.end(), nullptr, false);
  auto jb = nlohmann::json::parse(b.begin(), b.end(), nullptr, false);
  if (ja.is_discarded() || jb.is_discarded()) return false;
  nlohmann::json na;
  nlohmann::json nb;
  return numbersAsDoubles(ja, na) && numbersAsDoubles(jb, nb) && na == nb;
}

Error metadataMismatch() { return Error("vault: sync payload metadata mismatch"); }

// Joins base64 nonce and ciphertext into one sealed value.
Result<Blob> sealedOf(const syncwire::Change& c) {
  auto nonce = decodeBase64(c.Nonce);
  if (!nonce) return Fail(nonce.error());
  auto body = decodeBase64(c.Ciphertext);
  if (!body) return Fail(body.error());
  // The nonce goes in front of the ciphertext because the key's Open takes both as one value in
  // that order.
  nonce->insert(nonce->end(), body->begin(), body->end());
  return std::move(*nonce);
}

// No matching row is not an error but an empty optional, which lets the caller tell an absent
// object from a failed read. Columns are read by position, so the SELECT list must keep the order
// of the fields filled below.
Result<std::optional<Tombstone>> readTombstone(sql::Conn& conn, const std::string& vaultID,
                                               const std::string& uuid) {
  auto st = conn.prepare(
      "SELECT uuid, vault_id, version, deleted_at, device_id FROM tombstones WHERE uuid = ? AND vault_id = ?");
  if (!st) return Fail(st.error());
  st->bindAll(uuid, vaultID);
  auto row = st->step();
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<Tombstone>();
  return std::optional<Tombstone>(Tombstone{st->text(0), st->text(1), static_cast<std::uint64_t>(st->int64(2)),
                                            fromUnixSeconds(st->int64(3)), st->text(4)});
}

// Runs one merge inside a savepoint of the page's transaction, so that a
// merge failing halfway leaves nothing of itself behind.
template <typename Merge>
Result<bool> mergeInSavepoint(sql::Conn& conn, Merge merge) {
  if (auto st = conn.exec("SAVEPOINT sync_merge"); !st) return Fail(st.error());
  auto merged = merge();
  // ROLLBACK TO undoes the writes but leaves the savepoint open, so the RELEASE below has to run
  // after a failed merge too.
  if (!merged) (void)conn.exec("ROLLBACK TO sync_merge");
  // When the merge itself failed, its error is the one returned, not a later one from RELEASE.
  if (auto st = conn.exec("RELEASE sync_merge"); !st && merged) return Fail(st.error());
  return merged;
}

// "deleted" for a deletion, the record's type, or empty for an absent side.
std::string sideType(const SyncPayload& p) {
  if (p.record) return p.record->Type;
  if (p.tombstone) return "deleted";
  return {};
}
// An absent side counts as version 0, and that is what the conflict row then stores.
std::uint64_t sideVersion(const SyncPayload& p) {
  if (p.record) return p.record->Version;
  if (p.tombstone) return p.tombstone->Version;
  return 0;
}
std::string sideDevice(const SyncPayload& p) {
  if (p.record) return p.record->DeviceID;
  if (p.tombstone) return p.tombstone->DeviceID;
  return {};
}

// The side name is part of the associated data, so a value sealed as "local" does not open as
// "remote". An absent side is sealed as well, as an empty JSON object, so both columns of a
// conflict row are filled.
Result<Blob> sealSide(const DEK& key, const std::string& vaultID, const std::string& changeID,
                      std::string_view side, const SyncPayload& payload) {
  auto plain = encodeSyncPayload(payload);
  if (!plain) return Fail(plain.error());
  auto sealed = key.Seal(AsBytes(*plain), syncConflictAD(vaultID, changeID, side));
  // Wiped before the result is looked at, so the plaintext is also cleared when sealing failed.
  wipe(*plain);
  return sealed;
}

}  // namespace

// Compares content only: version, time and device do not count, so two devices that wrote the same
// data have no dispute. Two deletions of one object are equivalent, as are two absent sides; a
// record never equals a deletion.
bool syncPayloadEquivalent(const SyncPayload& a, const SyncPayload& b) {
  if (a.record && b.record) {
    return a.record->UUID == b.record->UUID && a.record->Type == b.record->Type &&
           recordDataEquivalent(a.record->Data, b.record->Data);
  }
  if (a.record || b.record) return false;
  if (a.tombstone && b.tombstone) return a.tombstone->UUID == b.tombstone->UUID;
  return !a.tombstone && !b.tombstone;
}

// Stored conflicts open only with exactly these four parts in this order, so changing the label or
// the order makes existing rows unreadable.
Blob syncConflictAD(const std::string& vaultID, const std::string& changeID, std::string_view side) {
  std::string ad = joinWithNul({kSyncConflictLabel, vaultID, changeID, side});
  return Blob(ad.begin(), ad.end());
}

// Holds the latest merged payload for each object that did not come from this device. The key is
// the object id alone, without a vault.
struct SyncApplyMemory::Payloads {
  std::map<std::string, SyncPayload> byObject;
};

SyncApplyMemory::SyncApplyMemory() : payloads_(std::make_unique<Payloads>()) {}
// Defined here because the unique_ptr can destroy Payloads only where that type is complete.
SyncApplyMemory::~SyncApplyMemory() = default;

// The memory lives for this call only, so a dispute whose two versions arrive in separate calls is
// not noticed here.
Fallback<int> Store::ApplySyncChangesWithKeys(const std::string& vaultID, const std::string& remoteVaultID,
                                              const std::string& syncDeviceID,
                                              const std::map<std::int64_t, Blob>& keyring,
                                              const std::vector<syncwire::Change>& changes) {
  SyncApplyMemory memory;
  return applySyncChanges(vaultID, remoteVaultID, syncDeviceID, keyring, changes, false, memory);
}

// Pass the same memory for each page of one run: another device's version on the first page can
// then be set against this device's flagged echo on the second.
Fallback<int> Store::ApplySyncChangesWithKeys(const std::string& vaultID, const std::string& remoteVaultID,
                                              const std::string& syncDeviceID,
                                              const std::map<std::int64_t, Blob>& keyring,
                                              const std::vector<syncwire::Change>& changes,
                                              SyncApplyMemory& memory) {
  return applySyncChanges(vaultID, remoteVaultID, syncDeviceID, keyring, changes, false, memory);
}

// Knows only the vault's own key, as version 1, so a change sealed under version 2 stops the list.
// With an empty device id no change is recognised as this device's own echo.
Fallback<int> Store::ApplySyncChanges(const std::string& vaultID, const std::string& remoteVaultID,
                                      const std::vector<syncwire::Change>& changes) {
  auto own = impl_->dek(vaultID);
  if (!own) return {0, own.error()};
  std::map<std::int64_t, Blob> keyring{{1, (*own)->Bytes()}};
  SyncApplyMemory memory;
  auto out = applySyncChanges(vaultID, remoteVaultID, "", keyring, changes, false, memory);
  wipe(keyring[1]);
  return out;
}

// Returns the number of merges that changed something, together with the error that ended the
// list, if there was one. A caller must read both, as a failure at the third change can still come
// with a count of 2.
Fallback<int> Store::applySyncChanges(const std::string& vaultID, const std::string& remoteVaultID,
                                      const std::string& syncDeviceID,
                                      const std::map<std::int64_t, Blob>& keyring,
                                      const std::vector<syncwire::Change>& changes, bool catalogPath,
                                      SyncApplyMemory& memory) {
  std::map<std::int64_t, DEK> keys;
  for (const auto& [version, bytes] : keyring) {
    auto key = DEKFromBytes(bytes);
    // The whole keyring is checked before any change is touched: a version 0 or a key of 31 bytes
    // refuses the call even if no change needs that key.
    if (version < 1 || !key) return {0, Error("vault: invalid sync keyring")};
    keys.emplace(version, std::move(*key));
  }
  auto own = impl_->dek(vaultID);
  if (!own) return {0, own.error()};
  // Read once, so each change in the list is judged against the same catalog head.
  const CatalogIndex catalog = readCatalogIndex(*this, vaultID, remoteVaultID);
  const std::string& self = impl_->deviceID;

  // One write transaction for the whole list instead of one per change,
  // each with its own sync to disk. What a failure leaves is unchanged:
  // the changes before it stay applied (the transaction is committed on
  // the way out), and a merge that fails is undone alone through its
  // savepoint, as its own transaction was before.
  auto tx = sql::beginWrite(impl_->writer);
  if (!tx) return {0, tx.error()};
  sql::Conn& conn = tx->conn();
  int applied = 0;
  // Ends the list early but commits the changes before the failing one. If that commit fails
  // nothing was kept, so the count is 0.
  auto stop = [&](const Error& err) -> Fallback<int> {
    if (auto st = tx->commit(); !st) return {0, st.error()};
    return {applied, err};
  };
  std::map<std::string, SyncPayload>& remembered = memory.payloads_->byObject;
  for (const auto& change : changes) {
    if (!change.VaultID.empty() && change.VaultID != remoteVaultID) {
      return stop(Error("vault: remote change belongs to another vault"));
    }
    // The catalog is published through its own call, and only what that
    // call brings may replace or remove it. The service also hands the
    // catalog change out in ordinary pulls, so it is passed over here, not
    // refused: refusing would stop every later pull at the same page.
    if (!catalogPath && (change.ObjectType == kCatalogObjectType ||
                         (!catalog.catalogID.empty() && change.ObjectID == catalog.catalogID))) {
      base::Logf("vault: download catalog change {} passed over outside the catalog's own path",
                 quoteID(change.ChangeID));
      continue;
    }
    auto sealed = sealedOf(change);
    if (!sealed) return stop(sealed.error());
    const std::int64_t version = change.EffectiveKeyVersion();
    auto key = keys.find(version);
    if (key == keys.end()) {
      return stop(base::Wrapf(ErrSyncKeyUnavailable, "{}: version {}", ErrSyncKeyUnavailable.message(), version));
    }
    // The associated data binds the remote vault, object id and schema, so a ciphertext moved to
    // another object fails to open.
    auto plain = key->second.Open(*sealed, syncChangeAD(remoteVaultID, change.ObjectID, change.Schema));
    if (!plain) {
      return stop(base::Wrapf(plain.error(), "vault: open sync change {}: {}", change.ChangeID,
                                   plain.error().message()));
    }
    auto payload = decodeSyncPayload(*plain);
    // Wiped before the decode result is checked, so a malformed payload leaves no plaintext here
    // either.
    wipe(*plain);
    if (!payload) return stop(payload.error());

    // The object id on the envelope must match the one inside the sealed record; otherwise the
    // change is refused further down.
    const bool recordFits = payload->record && payload->record->UUID == change.ObjectID;
    // Skips project records the catalog has dropped. With the head at 5, an unlisted record at
    // revision 4 is passed over without even a revision noted, while a listed one at 5 or an
    // unlisted one at 6 is merged. Deletions are not skipped.
    if (!change.Deleted && recordFits && catalog.head >= change.Revision &&
        !catalog.records.contains(change.ObjectID) && IsProjectRecordType(payload->record->Type)) {
      continue;
    }
    // The earlier check saw only the envelope; the record's real type is known only once the
    // payload is open.
    if (!catalogPath && recordFits && payload->record->Type == kDownloadCatalogType) {
      base::Logf("vault: download catalog record in change {} passed over outside the catalog's own path",
                 quoteID(change.ChangeID));
      continue;
    }

    std::optional<SyncPayload> conflictRemote;
    SyncPayload local;
    if (change.Conflict) {
      // The local copy has to be read before the merge, which may replace it.
      auto rec = getRecordOn(conn, **own, vaultID, change.ObjectID);
      if (rec) {
        local.record = std::move(*rec);
      } else if (base::Is(rec.error(), ErrNotFound)) {
        auto tomb = readTombstone(conn, vaultID, change.ObjectID);
        if (!tomb) return stop(tomb.error());
        local.tombstone = std::move(*tomb);
      } else {
        return stop(rec.error());
      }
      const bool localExists = local.record || local.tombstone;
      // A flag matters here only if this device wrote the local copy or sent the change. The two
      // tests use different ids: the store's own device id and the one known to the account
      // service.
      const bool concerns = (localExists && sideDevice(local) == self) ||
                            (!syncDeviceID.empty() && syncDeviceID == change.DeviceID);
      if (concerns) {
        if (!syncPayloadEquivalent(local, *payload)) {
          conflictRemote = *payload;
        } else if (auto it = remembered.find(change.ObjectID);
                   it != remembered.end() && !syncPayloadEquivalent(it->second, local)) {
          // The change equals the local copy, so it may be this device's echo, and the dispute is
          // with what came earlier. If the local copy is version 3 "mine" and another device's
          // version 2 "theirs" was remembered, "theirs" becomes the remote side.
          conflictRemote = it->second;
        }
      }
    }
    Blob localSealed;
    Blob remoteSealed;
    if (conflictRemote) {
      // Both sides are sealed under the vault's own key, not a keyring one, and before the merge,
      // so a sealing failure stops with nothing of this change written.
      auto l = sealSide(**own, vaultID, change.ChangeID, "local", local);
      if (!l) return stop(l.error());
      auto r = sealSide(**own, vaultID, change.ChangeID, "remote", *conflictRemote);
      if (!r) return stop(r.error());
      localSealed = std::move(*l);
      remoteSealed = std::move(*r);
    }

    Result<bool> merged = false;
    // The envelope's deletion flag and the sealed payload must agree, so a record cannot be passed
    // off as a deletion.
    if (change.Deleted && payload->tombstone && payload->tombstone->UUID == change.ObjectID) {
      merged = mergeInSavepoint(conn, [&] { return mergeTombstoneOn(conn, vaultID, *payload->tombstone); });
    } else if (!change.Deleted && recordFits && payload->record->Type != kSyncProfileType) {
      auto sealedRecord = sealMergedRecord(*impl_, **own, vaultID, *payload->record);
      if (!sealedRecord) return stop(sealedRecord.error());
      merged = mergeInSavepoint(conn, [&] {
        return mergeRecordOn(*impl_, conn, **own, vaultID, *payload->record, *sealedRecord, catalogPath);
      });
    } else {
      // Reached by a payload that contradicts the flag or the object id, and by a sync profile
      // record, which is not accepted from a change.
      return stop(metadataMismatch());
    }
    if (!merged) return stop(merged.error());
    // A merge that left the local copy as it was is no error but is not counted, so own changes
    // coming back add 0.
    if (*merged) ++applied;

    {
      // Noted even when the local copy won the merge, since the revision has been seen either way.
      if (auto st = raiseObjectRevision(conn, vaultID, change.ObjectID, change.Revision); !st) {
        return stop(st.error());
      }
      if (conflictRemote) {
        const std::int64_t now = base::UnixSeconds(impl_->now());
        // Only open conflicts of lower revisions are closed. After revisions 7 and 5 arrive in
        // that order both stay open; revision 9 then closes both. The strict comparison also
        // leaves a change's own row open when its page is applied again.
        auto older = conn.run(
            "UPDATE sync_conflicts SET resolved_at = ?, resolved_choice = 'superseded' WHERE vault_id = ? AND "
            "object_id = ? AND server_revision < ? AND resolved_at IS NULL",
            now, vaultID, change.ObjectID, change.Revision);
        if (!older) return stop(older.error());
        std::string type = sideType(*conflictRemote);
        if (type.empty()) type = sideType(local);
        // Applying the same change again keeps the first row instead of failing or adding a
        // second.
        auto ins = conn.run(
            "INSERT OR IGNORE INTO sync_conflicts (change_id, vault_id, object_id, server_revision, object_type, "
            "local_version, remote_version, local_device, remote_device, local_sealed, remote_sealed, seen_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            change.ChangeID, vaultID, change.ObjectID, change.Revision, type, sideVersion(local),
            sideVersion(*conflictRemote), sideDevice(local), sideDevice(*conflictRemote), localSealed, remoteSealed,
            now);
        if (!ins) return stop(ins.error());
      }
    }
    // Own echoes are not remembered, or they would overwrite the other device's version they must
    // be compared with. This comes last because the conflict check must see only earlier changes
    // and the move empties the payload.
    if (syncDeviceID.empty() || syncDeviceID != change.DeviceID) {
      remembered[change.ObjectID] = std::move(*payload);
    }
  }
  if (auto st = tx->commit(); !st) return {0, st.error()};
  return {applied, std::nullopt};
}

Result<std::int64_t> Store::SyncCursor(const std::string& vaultID) {
  auto guard = impl_->writer.acquire();
  if (!guard) return Fail(guard.error());
  auto st = guard->conn().prepare("SELECT server_revision FROM sync_cursors WHERE vault_id = ?");
  if (!st) return Fail(st.error());
  st->bindAll(vaultID);
  auto row = st->step();
  if (!row) return Fail(row.error());
  // A vault without a cursor row reads as 0, the same as one that has pulled nothing.
  return *row ? st->int64(0) : 0;
}

// The cursor never moves back here: setting 4 after 9 leaves 9, though updated_at still advances.
Status Store::SetSyncCursor(const std::string& vaultID, std::int64_t revision) {
  auto guard = impl_->writer.acquire();
  if (!guard) return Fail(guard.error());
  auto r = guard->conn().run(
      "INSERT INTO sync_cursors (vault_id, server_revision, updated_at) VALUES (?, ?, ?) "
      "ON CONFLICT(vault_id) DO UPDATE SET server_revision = max(server_revision, excluded.server_revision), "
      "updated_at = excluded.updated_at",
      vaultID, revision, base::UnixSeconds(impl_->now()));
  if (!r) return Fail(r.error());
  return base::Ok();
}

// Removes the row instead of writing 0, because the max in SetSyncCursor would keep the old value.
// The cursor then reads 0 and the next set takes effect whatever its size.
Status Store::ResetSyncCursor(const std::string& vaultID) {
  auto guard = impl_->writer.acquire();
  if (!guard) return Fail(guard.error());
  auto r = guard->conn().run("DELETE FROM sync_cursors WHERE vault_id = ?", vaultID);
  if (!r) return Fail(r.error());
  return base::Ok();
}

}  // namespace velmorane::vault
