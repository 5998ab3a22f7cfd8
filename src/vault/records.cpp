// Vaults, records, tombstones and the merge rule.

#include <algorithm>
#include <cctype>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "vault/labels.hpp"
#include "vault/store_impl.hpp"

namespace velmorane::vault {

namespace {

// Bytes, as the rename rule counts them.
constexpr std::size_t kMaxVaultName = 120;

// scanRecord reads these columns by position, 0 to 5, so the order must change in both places. The
// blank at the end lets callers append their WHERE clause.
constexpr std::string_view kRecordColumns =
    "SELECT uuid, vault_id, version, updated_at, device_id, sealed FROM records ";

std::int64_t unixSeconds(WallTime t) { return base::UnixSeconds(t); }

// The tables hold whole seconds. Cutting the fraction before a time is returned or compared keeps
// it equal to what a later read gives: 12:00:00.9 becomes 12:00:00.
WallTime truncateToSeconds(WallTime t) {
  return WallTime(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()));
}

// Serves for malformed ids as well as for absent records, so callers test a single error with
// base::Is. The id goes through quoteID because it may be of any length.
Error notFoundRecord(const std::string& uuid) {
  return base::Wrapf(ErrNotFound, "{}: record {}", ErrNotFound.message(), quoteID(uuid));
}

Error recordLimit(std::int64_t count, const std::string& vaultID) {
  return base::Wrapf(ErrRecordLimit, "{} ({} of {} in vault {})", ErrRecordLimit.message(), count,
                     kRecordLimit, quoteID(vaultID));
}

// Refused before anything is encoded or sealed: the whole record is held in
// memory several times over on its way in.
Status checkRecordSize(const std::string& type, const Blob& data) {
  std::size_t limit = maxRecordData(type);
  if (data.size() <= limit) return base::Ok();
  return Fail(base::Wrapf(ErrRecordTooLarge, "{} ({} bytes of {}, at most {})", ErrRecordTooLarge.message(),
                          data.size(), quoteID(type), limit));
}

// The length is counted in bytes, so 61 two-byte letters (122 bytes) are refused. An empty name
// passes here; checkNewVaultName and CheckVaultRename refuse it themselves.
Status checkVaultName(std::string_view name) {
  if (!base::ValidUTF8(name)) return Fail(Error("vault: name must be valid UTF-8"));
  if (name.size() > kMaxVaultName) return Fail(Error("vault: name must be between 1 and 120 characters"));
  return base::Ok();
}

// The stored version of a record of the vault, if there is one.
Result<std::optional<std::uint64_t>> readVersion(sql::Conn& conn, const std::string& uuid,
                                                 const std::string& vaultID) {
  auto st = conn.prepare("SELECT version FROM records WHERE uuid = ? AND vault_id = ?");
  if (!st) return Fail(st.error());
  st->bindAll(uuid, vaultID);
  auto row = st->step();
  if (!row) return Fail(row.error());
  // No row is an ordinary answer, an empty optional; the error side of the Result is kept for
  // reads that failed.
  if (!*row) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(st->int64(0)));
}


// An empty path removes the row instead of storing an empty string, and removing a row that is not
// there succeeds. Runs on the connection of put's transaction, so the path and the record are
// committed together.
Status writeHostWireGuardPath(sql::Conn& conn, const std::string& uuid, const std::string& path) {
  Result<std::int64_t> r = path.empty()
      ? conn.run("DELETE FROM host_wireguard_paths WHERE uuid = ?", uuid)
      : conn.run("INSERT INTO host_wireguard_paths (uuid, path) VALUES (?, ?) "
                 "ON CONFLICT(uuid) DO UPDATE SET path = excluded.path",
                 uuid, path);
  if (!r) return Fail(base::Wrap("vault: write local WireGuard path: ", r.error()));
  return base::Ok();
}

// The ordering key of a record or tombstone: last writer wins.
struct Stamp {
  std::uint64_t version;
  std::int64_t seconds;
  std::string device;
};

// Whether a beats b: the higher version; at the same version the later
// time; at the same version and instant the byte-wise greater device id.
bool newer(const Stamp& a, const Stamp& b) {
  // Version 5 written at 10:00 beats version 4 written at 11:00: time counts only between equal
  // versions. When all three parts are equal the answer is false, so merging the same change twice
  // does nothing the second time.
  if (a.version != b.version) return a.version > b.version;
  if (a.seconds == b.seconds) return a.device > b.device;
  return a.seconds > b.seconds;
}

// The foreign-vault tests that both merges run first.
Status checkForeignVault(sql::Conn& conn, const std::string& vaultID, const std::string& uuid) {
  // The uuid alone is the conflict key of both tables. Without this test, the upserts of the
  // merges, which also set vault_id, would move another vault's row into this one.
  for (auto [query, text] : {std::pair{"SELECT vault_id FROM records WHERE uuid = ?",
                                       "vault: sync record UUID belongs to another vault"},
                             std::pair{"SELECT vault_id FROM tombstones WHERE uuid = ?",
                                       "vault: sync tombstone UUID belongs to another vault"}}) {
    auto st = conn.prepare(query);
    if (!st) return Fail(st.error());
    st->bindAll(uuid);
    auto row = st->step();
    if (!row) return Fail(row.error());
    if (*row && st->text(0) != vaultID) return Fail(Error(text));
  }
  return base::Ok();
}

// The (version, time, device) of the uuid's row in `table`, if any.
Result<std::optional<Stamp>> readStamp(sql::Conn& conn, std::string_view query,
                                       const std::string& uuid, const std::string& vaultID) {
  // The query must select version, time and device id in this order and take the uuid first and
  // the vault id second; the same code then reads both records and tombstones.
  auto st = conn.prepare(query);
  if (!st) return Fail(st.error());
  st->bindAll(uuid, vaultID);
  auto row = st->step();
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<Stamp>();
  return std::optional<Stamp>(
      Stamp{static_cast<std::uint64_t>(st->int64(0)), st->int64(1), st->text(2)});
}

// For the limit checks this has to run inside the write transaction that does the insert; a count
// taken earlier could be out of date by then.
Result<std::int64_t> countRecords(sql::Conn& conn, const std::string& vaultID) {
  auto st = conn.prepare("SELECT COUNT(*) FROM records WHERE vault_id = ?");
  if (!st) return Fail(st.error());
  st->bindAll(vaultID);
  auto row = st->step();
  if (!row) return Fail(row.error());
  return *row ? st->int64(0) : 0;
}

}  // namespace

// ---- limits and ids ----

void noteDamaged(Store::Impl& impl, std::vector<DamagedRecord>* damaged, const std::string& vaultID,
                 DamagedRecord record) {
  // emplace tells whether this pair of vault and uuid is new, so a damaged record is logged once
  // however many times it is read, while every call still adds it to the caller's list. The log
  // line is written after the lock is released.
  bool first;
  {
    std::lock_guard lock(impl.damagedMu);
    first = impl.damagedLogged.emplace(vaultID, record.UUID).second;
  }
  if (first) {
    base::Logf("vault: record {} of vault {} cannot be opened and is left out: {}", quoteID(record.UUID),
               quoteID(vaultID), record.Error);
  }
  if (damaged != nullptr) damaged->push_back(std::move(record));
}

// The limit applies to the raw data, before base64 makes it about a third longer. A type that is
// not in the list gets the larger limit, so a new small type has to be added here to be held to
// 256 KiB.
std::size_t maxRecordData(std::string_view type) {
  // The items this program's own dialogs shape: a snippet or workspace is
  // at most 256 KiB by its own rule, and a host with every environment
  // variable at its limit stays under half of that.
  static constexpr std::string_view kSmall[] = {"host",
                                                "key",
                                                "identity",
                                                "team-host-auth",
                                                "portable:snippet",
                                                "portable:workspace",
                                                "git-public-keys-config"};
  if (std::find(std::begin(kSmall), std::end(kSmall), type) != std::end(kSmall)) return 256 * 1024;
  // Project records, transcript pages and segments and the download catalog
  // keep themselves to 2 MiB of JSON; a sync change carries at most 4 MiB of
  // ciphertext, so no record of any type that came from elsewhere is larger.
  return 4 * 1024 * 1024;
}

// Accepts the 8-4-4-4-12 text form, which puts hyphens at offsets 8, 13, 18 and 23, with hex
// digits in either case. The UUID version and variant digits are not looked at.
bool validRecordID(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// Keeps error texts and log lines short when an id or type is oversized: for one of 5000 bytes at
// most 64 are shown, followed by "(cut from 5000 bytes)".
std::string quoteID(std::string_view id) {
  // Longer than any id or record type this program makes.
  constexpr std::size_t kShown = 64;
  if (id.size() <= kShown) return base::Quote(id);
  return base::Quote(base::CutUTF8(id, kShown)) + fmt::format(" (cut from {} bytes)", id.size());
}

// ---- codecs ----

Blob recordAD(const std::string& uuid, const std::string& vaultID, std::uint64_t version) {
  // The layout is label, 0, uuid, 0, vault id, 0, version in decimal. It ties a sealed value to
  // its row: moved to another uuid, vault or version number, it no longer opens. The 24 spare
  // bytes cover the three zeros and the up to 20 digits of a 64-bit version.
  Blob ad;
  ad.reserve(kRecordLabel.size() + uuid.size() + vaultID.size() + 24);
  auto append = [&](std::string_view part) { ad.insert(ad.end(), part.begin(), part.end()); };
  append(kRecordLabel);
  ad.push_back(0);
  append(uuid);
  ad.push_back(0);
  append(vaultID);
  ad.push_back(0);
  append(std::to_string(version));
  return ad;
}

// Extends the record's associated data, so a hint is bound to the same uuid, vault and version and
// still cannot be taken for the record itself. The stamp goes last because it is raw bytes that
// may contain the separator 0.
Blob typeHintAAD(const std::string& uuid, const std::string& vaultID, std::uint64_t version,
                 ByteView stamp) {
  Blob ad = recordAD(uuid, vaultID, version);
  ad.push_back(0);
  ad.insert(ad.end(), kTypeHintLabel.begin(), kTypeHintLabel.end());
  ad.push_back(0);
  ad.insert(ad.end(), stamp.begin(), stamp.end());
  return ad;
}

Result<std::string> encodePayload(const std::string& type, const Blob& data) {
  // ordered_json keeps type before data, the order decodeWrittenPayload expects. The plain json
  // type sorts its keys, which would put data first and send every read through the general
  // parser.
  nlohmann::ordered_json j;
  j["type"] = type;
  // Empty content is written as null and read back as empty data: {"type":"host","data":null}.
  if (data.empty()) {
    j["data"] = nullptr;
  } else {
    j["data"] = encodeBase64(data);
  }
  // dump throws when the type is not valid UTF-8; the exception is turned into an ordinary error
  // here.
  try {
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return Fail(base::Wrap("vault: encode record: ", Error(e.what())));
  }
}

namespace {

// Decodes a record's content. Contents are bulk data, read far more often
// than anything else in the vault: the faster decoder's table look-ups are
// the price of reads that cost little more than the select.
Status decodeData(std::string_view encoded, Record& out) {
  auto data = base::DecodeBase64Bulk(encoded);
  if (!data) return Fail(data.error());
  out.Data = std::move(*data);
  return base::Ok();
}

// The payload as this store writes it, {"type":"…","data":"…"} with no
// blanks, read without a general JSON parser: a parser takes its time over
// every character of a long content, which needs none of its care (base64
// has no escapes). nullopt for any other form, which goes to the parser.
std::optional<Status> decodeWrittenPayload(std::string_view text, Record& out) {
  constexpr std::string_view kHead = R"({"type":")";
  constexpr std::string_view kData = R"(,"data":)";
  if (!text.starts_with(kHead) || !text.ends_with('}')) return std::nullopt;
  // The type, an ordinary JSON string: its end is the first quote that is
  // not escaped; the parser reads the few bytes of it.
  std::size_t end = kHead.size();
  while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
  // A backslash moves end on by two, so a text that stops right after one leaves end past the
  // size. This test covers that as well as a missing closing quote.
  if (end >= text.size()) return std::nullopt;
  std::string_view literal = text.substr(kHead.size(), end - kHead.size());
  std::string type;
  // Printable ASCII without a backslash stands for itself in JSON and is copied as it is. Escapes,
  // control characters and non-ASCII bytes go to the parser, which also refuses malformed ones.
  if (std::all_of(literal.begin(), literal.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '\\'; })) {
    type = literal;
  } else {
    // Starts one byte earlier and runs two bytes longer than the literal, so that both quotes are
    // included. Parsing with exceptions off gives a discarded value on bad input, which is not a
    // string.
    auto parsed = nlohmann::json::parse(text.substr(kHead.size() - 1, literal.size() + 2), nullptr, false);
    if (!parsed.is_string()) return std::nullopt;
    type = parsed.get<std::string>();
  }
  // What lies between the type's closing quote and the final brace. For
  // {"type":"host","data":"QUJD"} end is 13 and the size 29, so 14 bytes from offset 14 remain:
  // ,"data":"QUJD". The length cannot wrap: a quote at end and a brace in last place put end at
  // size - 2 or lower.
  std::string_view rest = text.substr(end + 1, text.size() - end - 2);
  if (!rest.starts_with(kData)) return std::nullopt;
  rest.remove_prefix(kData.size());
  if (rest == "null") {
    out.Type = std::move(type);
    return base::Ok();
  }
  if (rest.size() < 2 || rest.front() != '"' || rest.back() != '"') return std::nullopt;
  rest = rest.substr(1, rest.size() - 2);
  // A quote in the middle means that more members follow. With "data":"QUJD","x":"y" the outer
  // quotes match, yet the text between them is not one string. Such forms are left to the parser.
  if (rest.find('"') != std::string_view::npos || rest.find('\\') != std::string_view::npos) return std::nullopt;
  out.Type = std::move(type);
  // From here on the form is settled: bad base64 is reported as an error and not as nullopt, so
  // the parser is not tried on the same text.
  return decodeData(rest, out);
}

// Tries the quick reader first and falls back to the parser for payloads with blanks, another
// member order or extra members. A type or data member that is neither a string nor null is an
// error.
Status decodePayload(std::string_view text, Record& out) {
  if (auto written = decodeWrittenPayload(text, out)) return *written;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(Error("invalid record payload"));
  // A missing or null type is no error and leaves Type empty; List leaves such a record out.
  if (auto it = j.find("type"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(Error("record type is not a string"));
    out.Type = it->get<std::string>();
  }
  if (auto it = j.find("data"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(Error("record data is not a string"));
    std::string encoded = it->get<std::string>();
    auto st = decodeData(encoded, out);
    // Wiped before the status is looked at, so this copy of the content is cleared on failure too.
    wipe(encoded);
    if (!st) return st;
  }
  return base::Ok();
}
}  // namespace

// Expects the columns of kRecordColumns. The associated data is rebuilt from the row's own uuid,
// vault id and version, so these must be read before the content is opened, and a row in which one
// of them was altered fails to open.
Result<Record> scanRecord(sql::Stmt& row, const DEK& key) {
  Record r;
  r.UUID = row.text(0);
  r.VaultID = row.text(1);
  r.Version = static_cast<std::uint64_t>(row.int64(2));
  r.UpdatedAt = fromUnixSeconds(row.int64(3));
  r.DeviceID = row.text(4);
  auto plain = key.Open(row.blobView(5), recordAD(r.UUID, r.VaultID, r.Version));
  if (!plain) return Fail(base::Wrapf(plain.error(), "record {}: {}", r.UUID, plain.error().message()));
  // decodePayload works on a view into this buffer, so the guard has to outlive the call. The
  // record takes its own copies of type and data and keeps no view.
  SecretBuffer guard(std::move(*plain));
  if (auto st = decodePayload(guard.view(), r); !st) {
    return Fail(base::Wrap(fmt::format("vault: decode record {}: ", r.UUID), st.error()));
  }
  return r;
}

// ---- vaults ----

Result<VaultInfo> Store::CreateVault(const std::string& name) {
  // Without the onlyIfNone condition a successful newVault holds a vault, which is why the
  // optional can be dereferenced unchecked.
  auto made = impl_->newVault(name, false);
  if (!made) return Fail(made.error());
  return std::move(**made);
}

// An empty optional is the normal answer when a vault already exists; nothing has been written
// then.
Result<std::optional<VaultInfo>> Store::CreateFirstVault(const std::string& name) {
  return impl_->newVault(name, true);
}

Result<std::optional<VaultInfo>> Store::Impl::newVault(const std::string& name, bool onlyIfNone) {
  if (auto st = checkNewVaultName(name); !st) return Fail(st.error());
  {
    std::lock_guard lock(mu);
    // An early refusal that saves making key material for nothing. It does not settle the matter,
    // as the lock is released again: insertVault reads the master key anew under the writer
    // connection.
    if (!master) return Fail(ErrMasterLocked);
  }
  KDFParams params = NewKDFParams(random);
  auto dek = NewDEK(random);
  if (!dek) return Fail(dek.error());
  return insertVault(name, params, std::move(*dek), "vault: insert vault: ", onlyIfNone);
}

// Unlike CheckVaultRename this does not trim: a new vault keeps leading and trailing blanks in its
// name.
Status Store::Impl::checkNewVaultName(const std::string& name) {
  if (name.empty()) return Fail(Error("vault: name must not be empty"));
  return checkVaultName(name);
}

Result<std::optional<VaultInfo>> Store::Impl::insertVault(const std::string& name, const KDFParams& params,
                                                          DEK dek, std::string_view failure, bool onlyIfNone) {
  auto id = newUUID();
  if (!id) return Fail(id.error());
  // Cut to seconds here so that the returned info equals what Vaults reads back later.
  VaultInfo info{*id, name, truncateToSeconds(now())};

  auto tx = sql::beginWrite(writer);
  if (!tx) return Fail(base::Wrap(failure, tx.error()));
  if (onlyIfNone) {
    // Read inside the write transaction, which no other writer shares; the
    // statement is done with before the insert.
    auto any = tx->conn().prepare("SELECT EXISTS (SELECT 1 FROM vaults)");
    if (!any) return Fail(base::Wrap(failure, any.error()));
    auto row = any->step();
    if (!row) return Fail(base::Wrap(failure, row.error()));
    if (*row && any->int64(0) != 0) return std::optional<VaultInfo>();
  }
  // The master key is read while holding the writer connection: a master
  // change in this process swaps it before releasing the connection. One in
  // another process is caught by the stored check value, read in this very
  // transaction: a new vault's key is only ever wrapped under the key that
  // the stored check proves, or it could never be opened again.
  std::shared_ptr<const MasterKey> held;
  {
    std::lock_guard lock(mu);
    held = master;
  }
  if (!held) return Fail(ErrMasterLocked);
  if (auto st = checkMasterCurrent(tx->conn(), *held); !st) {
    // Just this error makes the store drop the master key it holds. After other failures, such as
    // a failed read, the key stays.
    if (base::Is(st.error(), ErrMasterLocked)) forgetMaster(held);
    return Fail(st.error());
  }
  auto wrapped = held->WrapDEK(dek, vaultKeyAD(info.ID), random);
  if (!wrapped) return Fail(wrapped.error());
  auto ins = tx->conn().run(
      "INSERT INTO vaults (id, name, kdf, wrapped_dek, created_at) VALUES (?, ?, ?, ?, ?)", info.ID,
      info.Name, params.toJSON(), *wrapped, unixSeconds(info.CreatedAt));
  if (!ins) return Fail(base::Wrap(failure, ins.error()));
  if (auto st = tx->commit(); !st) return Fail(base::Wrap(failure, st.error()));
  std::lock_guard lock(mu);
  // Published after the commit, so a failed insert leaves no key for a vault that does not exist.
  // A new vault therefore starts unlocked. The key is moved away only now because wrapping it
  // above still needed it.
  unlocked[info.ID] = std::make_shared<const DEK>(std::move(dek));
  return std::optional<VaultInfo>(std::move(info));
}

// Needs no key, so vaults can be listed while locked. Creation times are whole seconds; rowid
// decides between vaults made within the same second.
Result<std::vector<VaultInfo>> Store::Vaults() {
  auto lease = impl_->readers->acquire();
  if (!lease) return Fail(base::Wrap("vault: list vaults: ", lease.error()));
  auto st = lease->conn().prepare("SELECT id, name, created_at FROM vaults ORDER BY created_at, rowid");
  if (!st) return Fail(base::Wrap("vault: list vaults: ", st.error()));
  std::vector<VaultInfo> out;
  for (;;) {
    auto row = st->step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    out.push_back({st->text(0), st->text(1), fromUnixSeconds(st->int64(2))});
  }
  return out;
}

// Returns the name to store, with blanks (space and tab to carriage return) cut from both ends: "
// Home " becomes "Home". The length is tested after trimming, so a name of blanks alone is refused
// as empty. Other Unicode blanks are kept.
Result<std::string> CheckVaultRename(std::string_view name) {
  auto isSpace = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::string_view trimmed = name;
  while (!trimmed.empty() && isSpace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
  while (!trimmed.empty() && isSpace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
  if (trimmed.empty() || trimmed.size() > kMaxVaultName) {
    return Fail(Error("vault: name must be between 1 and 120 characters"));
  }
  if (!base::ValidUTF8(trimmed)) return Fail(Error("vault: name must be valid UTF-8"));
  return std::string(trimmed);
}

Status Store::RenameVault(const std::string& vaultID, const std::string& name) {
  auto trimmed = CheckVaultRename(name);
  if (!trimmed) return Fail(trimmed.error());
  auto guard = impl_->writer.acquire();
  if (!guard) return Fail(base::Wrap("vault: rename: ", guard.error()));
  auto changed = guard->conn().run("UPDATE vaults SET name=? WHERE id=?", *trimmed, vaultID);
  if (!changed) return Fail(base::Wrap("vault: rename: ", changed.error()));
  // SQLite counts the rows the WHERE clause matched, even when the value stays the same. Renaming
  // a vault to its present name thus succeeds, and 0 means that there is no such vault.
  if (*changed == 0) return Fail(ErrNotFound);
  return base::Ok();
}

Status Store::DeleteVault(const std::string& vaultID) {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->master) return Fail(ErrMasterLocked);
  }
  {
    auto tx = sql::beginWrite(impl_->writer);
    if (!tx) return Fail(base::Wrap("vault: begin delete: ", tx.error()));
    // A table name cannot be a bound parameter, so it is formatted into the statement; the names
    // come from this fixed list and from no input.
    for (const char* table : {"tombstones", "sync_outbox", "sync_sent", "sync_objects",
                              "sync_cursors", "sync_conflicts", "sync_private_objects"}) {
      auto r = tx->conn().run(fmt::format("DELETE FROM {} WHERE vault_id=?", table), vaultID);
      if (!r) return Fail(base::Wrap("vault: delete state: ", r.error()));
    }
    auto r = tx->conn().run("DELETE FROM vaults WHERE id=?", vaultID);
    if (!r) return Fail(base::Wrap("vault: delete: ", r.error()));
    // Returns before the commit, so for an unknown vault the deletions above do not take effect
    // either.
    if (*r == 0) return Fail(ErrNotFound);
    if (auto st = tx->commit(); !st) return Fail(base::Wrap("vault: commit delete: ", st.error()));
  }
  // Comes after the block that holds the transaction, so the writer is free again and the deletion
  // is committed. A delete that fails leaves the vault unlocked as it was.
  Lock(vaultID);
  return base::Ok();
}

// ---- records ----

Result<Record> Store::Impl::put(const std::string& vaultID, const std::string* wgPath,
                                const Record& record, const WriteHook* hook) {
  // An empty UUID creates a record under a fresh id; a given one must name a record already in
  // this vault. The caller's Version, UpdatedAt and DeviceID are ignored. A null wgPath leaves the
  // host's path alone, while an empty one removes it.
  auto key = dek(vaultID);
  if (!key) return Fail(key.error());
  if (record.Type.empty()) return Fail(Error("vault: record type must not be empty"));
  if (!record.UUID.empty() && !validRecordID(record.UUID)) return Fail(notFoundRecord(record.UUID));
  if (auto st = checkRecordSize(record.Type, record.Data); !st) return Fail(st.error());

  // Sealing a large record takes a while; it is done before the write
  // transaction begins, so other writers (and other processes, whose busy
  // limit is 5 s) are not held up by it. The version the seal is bound to
  // is read first and checked again inside the transaction.
  auto payload = encodePayload(record.Type, record.Data);
  if (!payload) return Fail(payload.error());
  // Clears the plaintext payload on every way out, including the error returns inside the loop.
  // Declared after payload, it is destroyed first, while the string still exists.
  struct Wipe {
    std::string& text;
    ~Wipe() { wipe(text); }
  } wipePayload{*payload};

  const bool existing = !record.UUID.empty();
  std::string uuid = record.UUID;
  std::uint64_t version = 1;
  if (existing) {
    auto lease = readers->acquire();
    if (!lease) return Fail(base::Wrap("vault: read version: ", lease.error()));
    auto current = readVersion(lease->conn(), uuid, vaultID);
    if (!current) return Fail(base::Wrap("vault: read version: ", current.error()));
    if (!*current) return Fail(notFoundRecord(uuid));
    // The seal must be made for the version the row will have: with 7 stored, the new content is
    // sealed for 8.
    version = **current + 1;
  } else {
    auto fresh = newUUID();
    if (!fresh) return Fail(fresh.error());
    uuid = std::move(*fresh);
  }
  auto sealFor = [&](std::uint64_t v) { return (*key)->Seal(AsBytes(*payload), recordAD(uuid, vaultID, v), random); };
  Result<Blob> sealed = Blob();
  // Real versions start at 1, so 0 marks that nothing is sealed yet and makes the first pass seal.
  std::uint64_t sealedFor = 0;

  // A write of the same record in between moves the version on; the seal is
  // then redone outside the transaction, and after a few such races inside
  // it, which the size limit keeps short.
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    if (sealedFor != version) {
      sealed = sealFor(version);
      if (!sealed) return Fail(sealed.error());
      sealedFor = version;
    }
    auto tx = sql::beginWrite(writer);
    if (!tx) return Fail(base::Wrap("vault: begin: ", tx.error()));
    sql::Conn& conn = tx->conn();
    // Taken once the transaction has begun, so time spent waiting for another writer is not lost
    // from the stamp.
    WallTime stamp = truncateToSeconds(now());
    if (existing) {
      auto current = readVersion(conn, uuid, vaultID);
      if (!current) return Fail(base::Wrap("vault: read version: ", current.error()));
      if (!*current) return Fail(notFoundRecord(uuid));
      // Version 7 was read and the content sealed for 8, but another writer has stored 8
      // meanwhile. Stored as 9 with the seal for 8, the row could not be opened, so a new seal for
      // 9 is needed.
      if (**current + 1 != version) {
        version = **current + 1;
        // Leaving the loop body ends this transaction uncommitted, so the next pass seals without
        // holding up other writers. The third attempt stays and seals inside the transaction,
        // where the version can no longer move.
        if (attempt < kAttempts) continue;
        sealed = sealFor(version);
        if (!sealed) return Fail(sealed.error());
        sealedFor = version;
      }
    } else {
      auto count = countRecords(conn, vaultID);
      if (!count) return Fail(base::Wrap("vault: count records: ", count.error()));
      // Tested for new records only, so the records of a full vault can still be changed. Counting
      // inside the transaction keeps two writers from both taking the last place.
      if (*count >= kRecordLimit) return Fail(recordLimit(*count, vaultID));
    }
    // vault_id is not among the updated columns: an existing row was found in this very vault a
    // moment ago, and a fresh uuid inserts.
    auto up = conn.run(
        "INSERT INTO records (uuid, vault_id, version, updated_at, device_id, sealed) "
        "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(uuid) DO UPDATE SET version = excluded.version, "
        "updated_at = excluded.updated_at, device_id = excluded.device_id, sealed = excluded.sealed",
        uuid, vaultID, version, unixSeconds(stamp), deviceID, *sealed);
    if (!up) return Fail(base::Wrap("vault: write record: ", up.error()));
    // Written in the same transaction and for the same version as the record, so the index entry
    // and the row it describes change together.
    if (auto st = writeRecordTypeHint(conn, **key, uuid, vaultID, version, record.Type); !st) {
      return Fail(st.error());
    }
    // A uuid is either a live record or a tombstone. A tombstone left beside the row would go on
    // competing with it in later merges.
    if (auto r = conn.run("DELETE FROM tombstones WHERE uuid = ?", uuid); !r) {
      return Fail(base::Wrap("vault: clear tombstone: ", r.error()));
    }
    if (wgPath != nullptr) {
      if (auto st = writeHostWireGuardPath(conn, uuid, *wgPath); !st) return Fail(st.error());
    }
    // Runs last before the commit, on the same connection: it sees the new row, and its failure
    // gives up the record write as well.
    if (hook != nullptr) {
      if (auto st = (*hook)(conn, uuid); !st) return Fail(st.error());
    }
    if (auto st = tx->commit(); !st) return Fail(base::Wrap("vault: commit: ", st.error()));
    Record out;
    out.UUID = uuid;
    out.VaultID = vaultID;
    out.Version = version;
    out.UpdatedAt = stamp;
    out.DeviceID = deviceID;
    out.Type = record.Type;
    out.Data = record.Data;
    return out;
  }
}

Result<Record> Store::Put(const std::string& vaultID, const Record& record) {
  return impl_->put(vaultID, nullptr, record);
}

Result<Record> Store::PutWithHostWireGuardPath(const std::string& vaultID, const Record& record,
                                               const std::string& path) {
  return impl_->put(vaultID, &path, record);
}

Result<Record> Store::Get(const std::string& vaultID, const std::string& uuid) {
  auto key = impl_->dek(vaultID);
  if (!key) return Fail(key.error());
  auto lease = impl_->readers->acquire();
  if (!lease) return Fail(lease.error());
  return getRecordOn(lease->conn(), **key, vaultID, uuid);
}

// Works on the caller's connection, so it can also read within a transaction. A malformed id is
// answered as not found without a query, and so is a record that belongs to another vault.
Result<Record> getRecordOn(sql::Conn& conn, const DEK& key, const std::string& vaultID, const std::string& uuid) {
  if (!validRecordID(uuid)) return Fail(notFoundRecord(uuid));
  static const std::string query = std::string(kRecordColumns) + "WHERE uuid = ? AND vault_id = ?";
  auto st = conn.prepare(query);
  if (!st) return Fail(st.error());
  st->bindAll(uuid, vaultID);
  auto row = st->step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(notFoundRecord(uuid));
  return scanRecord(*st, key);
}

// Ordered by time of change, oldest first, with the uuid deciding within one second. A row that
// does not open is reported and skipped, whereas a failed database read fails the whole call.
Result<std::vector<Record>> Store::List(const std::string& vaultID, std::vector<DamagedRecord>* damaged) {
  auto key = impl_->dek(vaultID);
  if (!key) return Fail(key.error());
  auto lease = impl_->readers->acquire();
  if (!lease) return Fail(base::Wrap("vault: list records: ", lease.error()));
  auto st = lease->conn().prepare(std::string(kRecordColumns) +
                                  "WHERE vault_id = ? ORDER BY updated_at, uuid");
  if (!st) return Fail(base::Wrap("vault: list records: ", st.error()));
  st->bindAll(vaultID);
  std::vector<Record> out;
  for (;;) {
    auto row = st->step();
    if (!row) return Fail(base::Wrap("vault: list records: ", row.error()));
    if (!*row) break;
    auto r = scanRecord(*st, **key);
    // One record that does not open must not hide the others.
    if (!r) {
      noteDamaged(*impl_, damaged, vaultID, {st->text(0), r.error()});
      continue;
    }
    if (!r->Type.empty()) out.push_back(std::move(*r));
  }
  return out;
}

// An empty type list means every type here. The size argument 0 is passed from this place;
// ListSmallTypes refuses it.
Result<std::vector<Record>> Store::ListTypes(const std::string& vaultID, const std::vector<std::string>& types,
                                             std::vector<DamagedRecord>* damaged) {
  if (types.empty()) return List(vaultID, damaged);
  return impl_->listIndexedTypesBounded(vaultID, types, 0, damaged);
}

Result<std::vector<Record>> Store::ListSmallTypes(const std::string& vaultID, std::int64_t maxBytes,
                                                  const std::vector<std::string>& types,
                                                  std::vector<DamagedRecord>* damaged) {
  // Accepts 1 byte to 1 MiB. An empty type list is an error here, whereas ListTypes takes it to
  // mean all records.
  if (maxBytes < 1 || maxBytes > 1048576 || types.empty()) {
    return Fail(Error("vault: invalid metadata read limit"));
  }
  return impl_->listIndexedTypesBounded(vaultID, types, maxBytes, damaged);
}

// Reads the uuid column and opens nothing, so records that List would skip as damaged are
// included. The vault must be unlocked all the same.
Result<std::set<std::string>> Store::RecordIDs(const std::string& vaultID) {
  auto key = impl_->dek(vaultID);
  if (!key) return Fail(key.error());
  auto lease = impl_->readers->acquire();
  if (!lease) return Fail(lease.error());
  auto st = lease->conn().prepare("SELECT uuid FROM records WHERE vault_id=?");
  if (!st) return Fail(st.error());
  st->bindAll(vaultID);
  std::set<std::string> out;
  for (;;) {
    auto row = st->step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    out.insert(st->text(0));
  }
  return out;
}

Status Store::Delete(const std::string& vaultID, const std::string& uuid) {
  if (!validRecordID(uuid)) return Fail(notFoundRecord(uuid));
  auto tx = sql::beginWrite(impl_->writer);
  if (!tx) return Fail(base::Wrap("vault: begin: ", tx.error()));
  sql::Conn& conn = tx->conn();
  auto st = conn.prepare("SELECT version FROM records WHERE uuid = ? AND vault_id = ?");
  if (!st) return Fail(base::Wrap("vault: read record: ", st.error()));
  st->bindAll(uuid, vaultID);
  auto row = st->step();
  if (!row) return Fail(base::Wrap("vault: read record: ", row.error()));
  if (!*row) return Fail(notFoundRecord(uuid));
  // The tombstone takes the next version: deleting a record at version 7 leaves a tombstone at 8,
  // which beats the 7 that other devices still hold when they merge it.
  auto version = static_cast<std::uint64_t>(st->int64(0)) + 1;
  // The uuid alone is enough, as the select in this same transaction has shown that the row
  // belongs to the vault.
  if (auto r = conn.run("DELETE FROM records WHERE uuid = ?", uuid); !r) {
    return Fail(base::Wrap("vault: delete record: ", r.error()));
  }
  auto r = conn.run(
      "INSERT INTO tombstones (uuid, vault_id, version, deleted_at, device_id) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT(uuid) DO UPDATE SET version = excluded.version, deleted_at = "
      "excluded.deleted_at, device_id = excluded.device_id",
      uuid, vaultID, version, unixSeconds(impl_->now()), impl_->deviceID);
  if (!r) return Fail(base::Wrap("vault: write tombstone: ", r.error()));
  return tx->commit();
}

Result<std::vector<Tombstone>> Store::Tombstones(const std::string& vaultID) {
  auto lease = impl_->readers->acquire();
  if (!lease) return Fail(base::Wrap("vault: list tombstones: ", lease.error()));
  auto st = lease->conn().prepare(
      "SELECT uuid, vault_id, version, deleted_at, device_id FROM tombstones WHERE vault_id = ? "
      "ORDER BY deleted_at, uuid");
  if (!st) return Fail(base::Wrap("vault: list tombstones: ", st.error()));
  st->bindAll(vaultID);
  std::vector<Tombstone> out;
  for (;;) {
    auto row = st->step();
    if (!row) return Fail(base::Wrap("vault: scan tombstone: ", row.error()));
    if (!*row) break;
    out.push_back({st->text(0), st->text(1), static_cast<std::uint64_t>(st->int64(2)),
                   fromUnixSeconds(st->int64(3)), st->text(4)});
  }
  return out;
}

// Covers the tombstones of all vaults and returns how many went. Once a tombstone is gone, an old
// copy of its record merges in again as new, so age must be longer than a device may stay away
// from syncing.
Result<std::int64_t> Store::PruneTombstones(Duration age) {
  auto guard = impl_->writer.acquire();
  if (!guard) return Fail(base::Wrap("vault: prune tombstones: ", guard.error()));
  auto cutoff = impl_->now() - std::chrono::duration_cast<WallTime::duration>(age);
  auto r = guard->conn().run("DELETE FROM tombstones WHERE deleted_at <= ?", unixSeconds(cutoff));
  if (!r) return Fail(base::Wrap("vault: prune tombstones: ", r.error()));
  return *r;
}

// ---- merge ----

Result<bool> Store::MergeRecord(const std::string& vaultID, const Record& incoming) {
  return mergeRecord(vaultID, incoming, false);
}

// True means that the incoming record was written, false that the local record or tombstone won.
// In the second case the transaction ends without a commit.
Result<bool> Store::mergeRecord(const std::string& vaultID, const Record& incoming, bool catalogPath) {
  auto key = impl_->dek(vaultID);
  if (!key) return Fail(key.error());
  // Sealed before the transaction, as a local write is; the version it is
  // bound to is the incoming one and cannot move.
  auto sealed = sealMergedRecord(*impl_, **key, vaultID, incoming);
  if (!sealed) return Fail(sealed.error());
  auto tx = sql::beginWrite(impl_->writer);
  if (!tx) return Fail(base::Wrap("vault: begin merge: ", tx.error()));
  // The callback moves the sealed bytes out, which works because mergeRecordOn calls it at most
  // once.
  auto merged = mergeRecordOn(
      *impl_, tx->conn(), **key, vaultID, incoming, [&]() -> Result<Blob> { return std::move(*sealed); },
      catalogPath);
  if (!merged || !*merged) return merged;
  if (auto st = tx->commit(); !st) return Fail(base::Wrap("vault: commit merge: ", st.error()));
  return true;
}

Result<Blob> sealMergedRecord(Store::Impl& impl, const DEK& key, const std::string& vaultID,
                              const Record& incoming) {
  // Version, time and device id together decide who wins, so a record lacking one of them cannot
  // be ordered and is refused, like one without an id or type.
  if (incoming.UUID.empty() || incoming.Type.empty() || incoming.Version == 0 ||
      incoming.DeviceID.empty() || incoming.UpdatedAt == WallTime{}) {
    return Fail(Error("vault: incomplete sync record"));
  }
  if (!validRecordID(incoming.UUID)) return Fail(Error("vault: invalid sync record id"));
  if (auto st = checkRecordSize(incoming.Type, incoming.Data); !st) return Fail(st.error());
  auto payload = encodePayload(incoming.Type, incoming.Data);
  if (!payload) return Fail(payload.error());
  // Sealed for the incoming version, not for a next one as in put, since the merged row keeps the
  // stamp of the device that wrote it.
  auto sealed = key.Seal(AsBytes(*payload), recordAD(incoming.UUID, vaultID, incoming.Version), impl.random);
  wipe(*payload);
  if (!sealed) return Fail(sealed.error());
  return std::move(*sealed);
}

Result<bool> mergeRecordOn(Store::Impl& impl, sql::Conn& conn, const DEK& key, const std::string& vaultID,
                           const Record& incoming, const std::function<Result<Blob>()>& seal, bool catalogPath,
                           MergeCount* count) {
  // Begins and commits nothing: the caller owns the transaction and must not commit after an
  // error. seal is called once the incoming record has won, so a caller may put off the costly
  // sealing until then.
  const std::string& uuid = incoming.UUID;
  // Stored times are whole seconds. Cutting the incoming one the same way lets equal instants
  // compare as equal and fall through to the device id.
  Stamp in{incoming.Version, unixSeconds(truncateToSeconds(incoming.UpdatedAt)), incoming.DeviceID};
  if (auto st = checkForeignVault(conn, vaultID, uuid); !st) return Fail(st.error());
  if (auto st = checkNotPrivateSyncObject(conn, uuid, &incoming.Type, catalogPath); !st) return Fail(st.error());
  auto local = readStamp(conn,
                         "SELECT version, updated_at, device_id FROM records WHERE uuid = ? AND "
                         "vault_id = ?",
                         uuid, vaultID);
  if (!local) return Fail(base::Wrap("vault: read merge target: ", local.error()));
  if (!*local) {
    MergeCount single;
    MergeCount& c = count != nullptr ? *count : single;
    if (!c.records) {
      auto counted = countRecords(conn, vaultID);
      if (!counted) return Fail(base::Wrap("vault: count records: ", counted.error()));
      c.records = *counted;
    }
    if (*c.records >= kRecordLimit) return Fail(recordLimit(*c.records, vaultID));
  }
  // An equal stamp also ends here, so a change received again writes nothing.
  if (*local && !newer(in, **local)) return false;
  auto tomb = readStamp(conn,
                        "SELECT version, deleted_at, device_id FROM tombstones WHERE uuid = ? AND "
                        "vault_id = ?",
                        uuid, vaultID);
  if (!tomb) return Fail(base::Wrap("vault: read merge tombstone: ", tomb.error()));
  // A deletion holds against older copies: with a tombstone at version 8, an incoming 7 is turned
  // away, while a 9 brings the record back.
  if (*tomb && !newer(in, **tomb)) return false;

  auto sealed = seal();
  if (!sealed) return Fail(sealed.error());
  // The incoming stamp is stored unchanged, so devices that merge the same changes end up with the
  // same row. seal must have used this version in its associated data, or the row will not open.
  auto up = conn.run(
      "INSERT INTO records (uuid, vault_id, version, updated_at, device_id, sealed) "
      "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(uuid) DO UPDATE SET vault_id = excluded.vault_id, "
      "version = excluded.version, updated_at = excluded.updated_at, device_id = "
      "excluded.device_id, sealed = excluded.sealed",
      uuid, vaultID, in.version, in.seconds, in.device, *sealed);
  if (!up) return Fail(base::Wrap("vault: write merged record: ", up.error()));
  if (auto st = impl.writeRecordTypeHint(conn, key, uuid, vaultID, in.version, incoming.Type); !st) {
    return Fail(st.error());
  }
  if (auto r = conn.run("DELETE FROM tombstones WHERE uuid = ?", uuid); !r) {
    return Fail(base::Wrap("vault: clear merged tombstone: ", r.error()));
  }
  // Keeps the carried count in step with the table: with 100 counted, a new record makes it 101,
  // while replacing an existing one leaves it at 100.
  if (!*local && count != nullptr && count->records) ++*count->records;
  return true;
}

Result<bool> Store::MergeTombstone(const std::string& vaultID, const Tombstone& incoming) {
  // The key itself is not used, as a tombstone holds no sealed content; fetching it makes the
  // merge fail while the vault is locked.
  auto key = impl_->dek(vaultID);
  if (!key) return Fail(key.error());
  auto tx = sql::beginWrite(impl_->writer);
  if (!tx) return Fail(base::Wrap("vault: begin tombstone merge: ", tx.error()));
  auto merged = mergeTombstoneOn(tx->conn(), vaultID, incoming);
  if (!merged || !*merged) return merged;
  if (auto st = tx->commit(); !st) return Fail(st.error());
  return true;
}

Result<bool> mergeTombstoneOn(sql::Conn& conn, const std::string& vaultID, const Tombstone& incoming,
                              MergeCount* count) {
  if (incoming.UUID.empty() || incoming.Version == 0 || incoming.DeviceID.empty() ||
      incoming.DeletedAt == WallTime{}) {
    return Fail(Error("vault: incomplete sync tombstone"));
  }
  if (!validRecordID(incoming.UUID)) return Fail(Error("vault: invalid sync record id"));
  const std::string& uuid = incoming.UUID;
  Stamp in{incoming.Version, unixSeconds(truncateToSeconds(incoming.DeletedAt)), incoming.DeviceID};
  if (auto st = checkForeignVault(conn, vaultID, uuid); !st) return Fail(st.error());
  // A tombstone does not know what type its record had, so none is passed.
  if (auto st = checkNotPrivateSyncObject(conn, uuid, nullptr, false); !st) return Fail(st.error());
  auto local = readStamp(conn,
                         "SELECT version, updated_at, device_id FROM records WHERE uuid = ? AND "
                         "vault_id = ?",
                         uuid, vaultID);
  if (!local) return Fail(local.error());
  // A local record with a higher version survives: a tombstone at 8 does not remove a record
  // already edited to 9.
  if (*local && !newer(in, **local)) return false;
  auto tomb = readStamp(conn,
                        "SELECT version, deleted_at, device_id FROM tombstones WHERE uuid = ? AND "
                        "vault_id = ?",
                        uuid, vaultID);
  if (!tomb) return Fail(tomb.error());
  if (*tomb && !newer(in, **tomb)) return false;
  if (auto r = conn.run("DELETE FROM records WHERE uuid = ? AND vault_id = ?", uuid, vaultID); !r) {
    return Fail(r.error());
  }
  // Written even when this vault has no such record, so that an older copy arriving later is still
  // turned away.
  auto r = conn.run(
      "INSERT INTO tombstones (uuid, vault_id, version, deleted_at, device_id) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT(uuid) DO UPDATE SET vault_id = excluded.vault_id, version = excluded.version, "
      "deleted_at = excluded.deleted_at, device_id = excluded.device_id",
      uuid, vaultID, in.version, in.seconds, in.device);
  if (!r) return Fail(r.error());
  // Lowered only when a row was really removed and the records had been counted; before the first
  // count there is nothing to correct.
  if (*local && count != nullptr && count->records) --*count->records;
  return true;
}

}  // namespace velmorane::vault
