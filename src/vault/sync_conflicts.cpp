// Sync conflicts after they were recorded: the automatic resolution of
// those that no longer matter, the summary of a vault's sync state, the
// detail the conflict dialog shows, and the user's choice.

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "vault/sync_impl.hpp"

namespace velmorane::vault {

namespace {

// Open conflicts are sync_conflicts rows whose resolved_at is null, and both the automatic pass
// and the user's choice end them through closeConflict. SyncLocalState runs the automatic pass
// before it counts and lists, while the detail and the choice each load one open row by change id.
// Sealed sides are opened into SyncPayload only after the writer guard that read them is released.
// A chosen local or remote side is first merged back as a new version above the highest stored
// one, and then the row is closed.
const Error kChoiceRefused("vault: conflict choice must be local, remote, or current");

// A conflict row as read, with its sides opened unless asked not to.
struct LoadedConflict {
  vault::SyncConflict info;
  // Both sides stay default-constructed when the row was loaded without opening them or when their
  // column is empty.
  SyncPayload local;
  SyncPayload remote;
  bool legacy = false;
};

// The side word goes into the associated data together with the vault and change ids, so it must
// match the column the blob was read from.
Result<SyncPayload> openSide(const DEK& key, const std::string& vaultID, const std::string& changeID,
                             std::string_view side, ByteView sealed) {
  auto plain = key.Open(sealed, syncConflictAD(vaultID, changeID, side));
  if (!plain) return Fail(plain.error());
  auto payload = decodeSyncPayload(*plain);
  // Runs before anyone looks at the decode result, so the plaintext buffer is wiped after a failed
  // decode too.
  wipe(*plain);
  return payload;
}

// Go-style shortest form: exponent notation from a million upward and
// below 0.0001, plain decimals in between.
std::string formatNumber(double v) {
  // Negative zero compares equal as well and so prints without its sign.
  if (v == 0) return "0";
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string scientific(sci, r.ptr);
  // For 1.5e+07 the text after the 'e' is "+07", which reads as 7. The value must be finite, since
  // infinity has no exponent to parse.
  int exponent = std::stoi(scientific.substr(scientific.find('e') + 1));
  // 8080 is 8.08e+03 and goes on to print as "8080", whereas 1000000 returns here as "1e+06" and
  // 0.00005 as "5e-05".
  if (exponent < -4 || exponent >= 6) return scientific;
  char fixed[64];
  r = std::to_chars(fixed, fixed + sizeof fixed, v, std::chars_format::fixed);
  return std::string(fixed, r.ptr);
}

// A summary shows a few short fields; nesting deeper than this is cut, so
// that crafted data cannot exhaust the stack.
constexpr int kMaxSummaryDepth = 16;

// Strings come out unquoted, so the text is for display and cannot be parsed back: [["a
// b",1],null] gives "[[a b 1] <nil>]". The depth grows by one per container, and a value at depth
// 17 becomes "...".
std::string plainValue(const nlohmann::json& v, int depth = 0) {
  if (depth > kMaxSummaryDepth) return "...";
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "<nil>";
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        out += plainValue(e, depth + 1);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      // nlohmann keeps object members sorted by key.
      std::string out = "map[";
      bool first = true;
      // An object {"b":1,"a":[2]} becomes "map[a:[2] b:1]".
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ' ';
        first = false;
        out += it.key() + ":" + plainValue(it.value(), depth + 1);
      }
      return out + "]";
    }
    // Parsed text leaves only the number kinds for this branch. Integers are read as double too,
    // so port 22 passes through "2.2e+01" and prints as "22".
    default:
      return formatNumber(v.get<double>());
  }
}

vault::SyncConflictVersion describeSide(const SyncPayload& side) {
  vault::SyncConflictVersion v;
  if (side.record) {
    v.Available = true;
    v.ObjectType = side.record->Type;
    v.Version = side.record->Version;
    v.DeviceID = side.record->DeviceID;
    v.ChangedAt = side.record->UpdatedAt;
    v.Summary = safeConflictSummary(*side.record);
  } else if (side.tombstone) {
    // A deletion is a side that exists, so it is marked available as well as deleted. The
    // tombstone supplies no type here, hence the fixed word below.
    v.Available = true;
    v.Deleted = true;
    v.ObjectType = "deleted";
    v.Version = side.tombstone->Version;
    v.DeviceID = side.tombstone->DeviceID;
    v.ChangedAt = side.tombstone->DeletedAt;
    v.Summary = "Gelöscht";
  } else {
    // Reached for a side whose sealed column was empty; the other fields keep their defaults.
    v.Summary = "Nicht vorhanden";
  }
  return v;
}

Result<std::uint64_t> highestVersion(sql::Conn& conn, const std::string& vaultID, const std::string& objectID) {
  // The inner max calls are aggregates that give NULL when no row matches, and the outer
  // two-argument max would turn NULL if either input were, hence both coalesce calls. A record at
  // 4 and a tombstone at 6 give 6; an unknown object gives 0.
  auto st = conn.prepare(
      "SELECT max(coalesce((SELECT max(version) FROM records WHERE vault_id = ?1 AND uuid = ?2), 0), "
      "coalesce((SELECT max(version) FROM tombstones WHERE vault_id = ?1 AND uuid = ?2), 0))");
  if (!st) return Fail(st.error());
  st->bindAll(vaultID, objectID);
  auto row = st->step();
  if (!row) return Fail(row.error());
  return *row ? static_cast<std::uint64_t>(st->int64(0)) : 0;
}

// Closes an open row; false when it was no longer open.
Result<bool> closeConflict(sql::Conn& conn, const std::string& vaultID, const std::string& changeID,
                           std::string_view choice, std::int64_t now) {
  // The test for an open row and the write are one statement, so when several callers race for the
  // same row, one sees a changed row and the others get false.
  auto r = conn.run(
      "UPDATE sync_conflicts SET resolved_at = ?, resolved_choice = ? WHERE vault_id = ? AND change_id = ? AND "
      "resolved_at IS NULL",
      now, choice, vaultID, changeID);
  if (!r) return Fail(r.error());
  return *r > 0;
}

}  // namespace

// Only fields named in kKeys can reach the summary, in that order whatever the order in the data.
// {"port":22,"password":"x","label":"web"} gives "label: web · port: 22". Data that is not a JSON
// object, or has none of these fields filled, falls back to the record type.
std::string safeConflictSummary(const Record& record) {
  static constexpr const char* kKeys[] = {"label", "name",     "host",    "hostname", "user", "username",
                                          "port",  "authType", "keyName", "group",    "tags"};
  constexpr std::size_t kMaxParts = 4;
  // The last argument turns parse exceptions off; bad input yields a discarded value, which the
  // next line catches.
  auto j = nlohmann::json::parse(record.Data.begin(), record.Data.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return record.Type;
  std::vector<std::string> parts;
  for (const char* key : kKeys) {
    if (parts.size() == kMaxParts) break;
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    std::string value(base::TrimSpace(plainValue(*it)));
    // A blank value takes no slot, so a later key can still be among the four parts.
    if (value.empty() || value == "<nil>") continue;
    parts.push_back(std::string(key) + ": " + value);
  }
  if (parts.empty()) return record.Type;
  std::string out = parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) out += " \u00b7 " + parts[i];
  return out;
}

// Rows arrive grouped by object with the highest server revision first. With open revisions 9 and
// 7 for one object, 7 is closed as superseded, and 9 is closed only if its sides are equivalent or
// one cannot be opened.
Status Store::resolveSupersededSyncConflicts(const std::string& vaultID) {
  auto key = impl_->dek(vaultID);
  if (!key) return Fail(key.error());
  struct Row {
    std::string changeID;
    std::string objectID;
    Blob local;
    Blob remote;
  };
  // Rows are copied out so that the writer is free again while the sides are being opened.
  std::vector<Row> rows;
  {
    auto guard = impl_->writer.acquire();
    if (!guard) return Fail(guard.error());
    auto st = guard->conn().prepare(
        "SELECT change_id, object_id, local_sealed, remote_sealed FROM sync_conflicts WHERE vault_id = ? AND "
        "resolved_at IS NULL ORDER BY object_id, server_revision DESC, seen_at DESC");
    if (!st) return Fail(st.error());
    st->bindAll(vaultID);
    for (;;) {
      auto row = st->step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      // NULL and an empty blob both end up as an empty Blob, which the loop below treats as a
      // missing side.
      rows.push_back({st->text(0), st->text(1), st->isNull(2) ? Blob{} : st->blob(2),
                      st->isNull(3) ? Blob{} : st->blob(3)});
    }
  }
  // The views point at string literals, so they outlive the rows; the change ids are copied.
  std::vector<std::pair<std::string, std::string_view>> decisions;
  const std::string* lastObject = nullptr;
  for (const auto& row : rows) {
    if (lastObject != nullptr && *lastObject == row.objectID) {
      decisions.emplace_back(row.changeID, "superseded");
      continue;
    }
    // Set before the checks below, so older rows of the object count as superseded even when this
    // newest one is skipped, dropped or identical.
    lastObject = &row.objectID;
    // Without both sides there is nothing to compare, so the row stays open until the user closes
    // it with "current" or a newer conflict supersedes it.
    if (row.local.empty() || row.remote.empty()) continue;
    auto local = openSide(**key, vaultID, row.changeID, "local", row.local);
    // The remote side is opened only once the local one has been. The placeholder result is never
    // read, because a failed local side is tested first and supplies the logged error.
    auto remote = local ? openSide(**key, vaultID, row.changeID, "remote", row.remote) : Result<SyncPayload>();
    if (!local || !remote) {
      // A snapshot that no longer opens would fail every later sync of the
      // vault; the vault's current content is what stays.
      base::Logf("vault: conflict {} of vault {} cannot be opened and is dropped: {}", quoteID(row.changeID),
                 quoteID(vaultID), local ? remote.error() : local.error());
      decisions.emplace_back(row.changeID, "current");
      continue;
    }
    if (syncPayloadEquivalent(*local, *remote)) decisions.emplace_back(row.changeID, "identical");
  }
  if (decisions.empty()) return base::Ok();
  const std::int64_t now = base::UnixSeconds(impl_->now());
  for (const auto& [changeID, choice] : decisions) {
    auto guard = impl_->writer.acquire();
    if (!guard) return Fail(guard.error());
    // A false result is ignored on purpose: the row was closed by another caller in the meantime,
    // which is just as good.
    auto closed = closeConflict(guard->conn(), vaultID, changeID, choice, now);
    if (!closed) return Fail(closed.error());
  }
  return base::Ok();
}

Result<SyncLocalState> Store::SyncLocalState(const std::string& vaultID) {
  // Has to come before the listing, or superseded and identical conflicts would still be shown to
  // the user.
  if (auto st = resolveSupersededSyncConflicts(vaultID); !st) return Fail(st.error());
  // The namespace is needed, as the bare name finds this method inside its own body.
  vault::SyncLocalState out;
  {
    auto guard = impl_->writer.acquire();
    if (!guard) return Fail(guard.error());
    auto st = guard->conn().prepare("SELECT count(*) FROM sync_outbox WHERE vault_id = ?");
    if (!st) return Fail(st.error());
    st->bindAll(vaultID);
    auto row = st->step();
    if (!row) return Fail(row.error());
    out.Pending = *row ? st->int64(0) : 0;
  }
  auto cursor = SyncCursor(vaultID);
  // A cursor that cannot be read is reported as 0 and does not fail the whole state.
  out.Cursor = cursor ? *cursor : 0;
  auto guard = impl_->writer.acquire();
  if (!guard) return Fail(guard.error());
  // Lists conflicts in which this device wrote one side, or whose local device is empty. Other
  // open rows stay in the table unlisted, yet can still be loaded by change id.
  auto st = guard->conn().prepare(
      "SELECT change_id, object_id, object_type, server_revision, seen_at FROM sync_conflicts WHERE vault_id = ?1 "
      "AND resolved_at IS NULL AND (local_device = ?2 OR remote_device = ?2 OR local_device = '') "
      "ORDER BY seen_at DESC, change_id");
  if (!st) return Fail(st.error());
  st->bindAll(vaultID, impl_->deviceID);
  for (;;) {
    auto row = st->step();
    if (!row) return Fail(row.error());
    if (!*row) return out;
    out.Conflicts.push_back({st->text(0), st->text(1), st->text(2), st->int64(3), fromUnixSeconds(st->int64(4))});
  }
}

namespace {

// The open row of that change in that vault, its sides opened unless
// `open` is false.
Result<LoadedConflict> loadSyncConflict(sql::Writer& writer, const DEK& key, const std::string& vaultID,
                                        const std::string& changeID, bool open) {
  LoadedConflict out;
  Blob localSealed;
  Blob remoteSealed;
  {
    auto guard = writer.acquire();
    if (!guard) return Fail(guard.error());
    auto st = guard->conn().prepare(
        "SELECT change_id, object_id, object_type, server_revision, seen_at, local_sealed, remote_sealed FROM "
        "sync_conflicts WHERE vault_id = ? AND change_id = ? AND resolved_at IS NULL");
    if (!st) return Fail(st.error());
    st->bindAll(vaultID, changeID);
    auto row = st->step();
    if (!row) return Fail(row.error());
    // A conflict that was already resolved looks the same as one that never existed.
    if (!*row) return Fail(ErrNotFound);
    out.info = {st->text(0), st->text(1), st->text(2), st->int64(3), fromUnixSeconds(st->int64(4))};
    if (!st->isNull(5)) localSealed = st->blob(5);
    if (!st->isNull(6)) remoteSealed = st->blob(6);
  }
  // Worked out from the sealed columns before the early return, so it is valid even when the sides
  // are not opened.
  out.legacy = localSealed.empty() || remoteSealed.empty();
  if (!open) return out;
  if (!localSealed.empty()) {
    auto side = openSide(key, vaultID, changeID, "local", localSealed);
    if (!side) return Fail(side.error());
    out.local = std::move(*side);
  }
  if (!remoteSealed.empty()) {
    auto side = openSide(key, vaultID, changeID, "remote", remoteSealed);
    if (!side) return Fail(side.error());
    out.remote = std::move(*side);
  }
  return out;
}

}  // namespace

// A missing side does not fail the call but is described as not present and flagged through
// Legacy. A side that is present but does not open does fail it.
Result<SyncConflictDetail> Store::SyncConflictDetail(const std::string& vaultID, const std::string& changeID) {
  auto key = impl_->dek(vaultID);
  if (!key) return Fail(key.error());
  auto loaded = loadSyncConflict(impl_->writer, **key, vaultID, changeID, true);
  if (!loaded) return Fail(loaded.error());
  vault::SyncConflictDetail out;
  // Assigns just the base part, the fields the conflict list shows too.
  static_cast<vault::SyncConflict&>(out) = loaded->info;
  out.Local = describeSide(loaded->local);
  out.Remote = describeSide(loaded->remote);
  out.Legacy = loaded->legacy;
  return out;
}

Status Store::ResolveSyncConflict(const std::string& vaultID, const std::string& changeID,
                                  const std::string& choice) {
  if (choice != "local" && choice != "remote" && choice != "current") return Fail(kChoiceRefused);
  auto key = impl_->dek(vaultID);
  if (!key) return Fail(key.error());
  // Keeping the current content needs neither side, so it succeeds even
  // when a snapshot no longer opens.
  auto loaded = loadSyncConflict(impl_->writer, **key, vaultID, changeID, choice != "current");
  if (!loaded) return Fail(loaded.error());
  if (choice != "current") {
    if (loaded->legacy) return Fail(Error("vault: conflict predates version snapshots"));
    const SyncPayload& side = choice == "local" ? loaded->local : loaded->remote;
    // Merging comes before closing, so a failed merge leaves the conflict open for another try.
    if (auto st = applyConflictChoice(vaultID, loaded->info.ObjectID, side); !st) return st;
  }
  auto guard = impl_->writer.acquire();
  if (!guard) return Fail(guard.error());
  auto closed = closeConflict(guard->conn(), vaultID, changeID, choice, base::UnixSeconds(impl_->now()));
  if (!closed) return Fail(closed.error());
  // The row was open when loaded, so another caller closed it in between and this one reports not
  // found.
  if (!*closed) return Fail(ErrNotFound);
  return base::Ok();
}

Status Store::applyConflictChoice(const std::string& vaultID, const std::string& objectID, const SyncPayload& side) {
  const std::string* uuid = side.record ? &side.record->UUID : side.tombstone ? &side.tombstone->UUID : nullptr;
  // The id inside the snapshot must be that of the conflict row, or the choice would write one
  // object's content over another.
  if (uuid != nullptr && *uuid != objectID) return Fail(Error("vault: conflict snapshot object mismatch"));
  std::uint64_t highest = 0;
  {
    auto guard = impl_->writer.acquire();
    if (!guard) return Fail(guard.error());
    auto h = highestVersion(guard->conn(), vaultID, objectID);
    if (!h) return Fail(h.error());
    highest = *h;
  }
  // An empty id gets past the check above when the snapshot's own id is empty or absent.
  if (objectID.empty()) return Fail(Error("vault: conflict snapshot has no object id"));
  // Cut to whole seconds, the same precision as the conflict's own timestamps.
  const WallTime when(std::chrono::duration_cast<std::chrono::seconds>(impl_->now().time_since_epoch()));
  if (side.record) {
    Record rec;
    rec.UUID = objectID;
    // With a stored record at 4 and a tombstone at 6 the choice becomes version 7, above both.
    // Only type and data come from the snapshot; time and device are those of this resolution.
    rec.Version = highest + 1;
    rec.UpdatedAt = when;
    rec.DeviceID = impl_->deviceID;
    rec.Type = side.record->Type;
    rec.Data = side.record->Data;
    auto merged = MergeRecord(vaultID, rec);
    // Wipes this copy of the data before the merge result is checked, so a failed merge does not
    // leave it behind.
    wipe(rec.Data);
    if (!merged) return Fail(merged.error());
    return base::Ok();
  }
  // A side without a record is applied as a deletion, likewise one version above everything stored
  // for the object.
  auto merged = MergeTombstone(vaultID, Tombstone{objectID, vaultID, highest + 1, when, impl_->deviceID});
  if (!merged) return Fail(merged.error());
  return base::Ok();
}

}  // namespace velmorane::vault
