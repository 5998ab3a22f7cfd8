// The record-type index: each record's type sealed on its own beside the
// record, so listing by type opens only those small entries (or nothing,
// with a current in-memory catalog) and decrypts just the matching records.

#include <sodium.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "vault/store_impl.hpp"

namespace velmorane::vault {

namespace {

// Types are padded to whole blocks before sealing, so the length of an
// entry does not tell which type it holds ("host" and "agent-project"
// would otherwise differ by nine bytes).
constexpr std::size_t kTypePadBlock = 64;
// Bounds the in-memory maps of record types. A map that outgrows it is emptied whole rather than
// trimmed, and refills as records are read again.
constexpr std::size_t kCatalogLimit = 10000;
// Uuids per IN list: 450 matches are fetched as 200, 200 and 50.
constexpr std::size_t kFetchChunk = 200;

// Padding adds 1 to 64 bytes, so one extra block of room is enough: a 4-byte type becomes 64
// bytes, a 64-byte type 128.
Blob padType(const std::string& type) {
  Blob buf(type.size() + kTypePadBlock);
  std::copy(type.begin(), type.end(), buf.begin());
  size_t padded = 0;
  sodium_pad(&padded, buf.data(), type.size(), kTypePadBlock, buf.size());
  buf.resize(padded);
  return buf;
}

std::optional<std::string> unpadType(const Blob& padded) {
  size_t len = 0;
  if (padded.empty() || sodium_unpad(&len, padded.data(), padded.size(), kTypePadBlock) != 0) {
    return std::nullopt;
  }
  return std::string(padded.begin(), padded.begin() + static_cast<std::ptrdiff_t>(len));
}

// Reads the payload only as far as its first member when that member is
// "type", so large record contents are not parsed for a listing.
class FirstTypeReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::string> type;

  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t) override { return false; }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool string(string_t& val) override {
    if (step_ == 2) type = val;
    return false;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return step_++ == 0; }
  bool key(string_t& val) override { return step_++ == 1 && val == "type"; }
  bool end_object() override { return false; }
  bool start_array(std::size_t) override { return false; }
  bool end_array() override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // 0 before the object opens, 1 inside it, 2 after its first key. For {"type":"host",...} the
  // handlers run start_object, key and string, and string returns false to end the parse there.
  int step_ = 0;
};

Result<std::string> payloadType(std::string_view payload) {
  // The parse result is dropped because stopping early counts as failure even when the type was
  // found; only reader.type decides.
  FirstTypeReader reader;
  (void)nlohmann::json::sax_parse(payload, &reader, nlohmann::json::input_format_t::json, false);
  if (reader.type) return std::move(*reader.type);
  // Slow path for payloads whose first member is not a string named "type". A missing or null type
  // gives an empty string, not an error.
  auto j = nlohmann::json::parse(payload, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(Error("invalid record payload"));
  auto it = j.find("type");
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(Error("record type is not a string"));
  return it->get<std::string>();
}

// Compares the objects, not the key bytes: an equal key held in a new object does not match, and
// neither does a null one.
bool sameKey(const std::shared_ptr<const DEK>& held, const std::shared_ptr<const DEK>& key) {
  return held != nullptr && held == key;
}

}  // namespace

// Seals the type under the stamp already on the record's entry row, so that row must exist;
// without it the call fails with ErrNoRows. The version passed must be the one stored with the
// record, because the listing rebuilds the associated data from it and cannot open the entry
// otherwise.
Status Store::Impl::writeRecordTypeHint(sql::Conn& conn, const DEK& key, const std::string& uuid,
                                        const std::string& vaultID, std::uint64_t version,
                                        const std::string& type) {
  Blob stamp;
  {
    auto st = conn.prepare("SELECT stamp FROM record_type_hints WHERE uuid=?");
    if (!st) return Fail(st.error());
    st->bindAll(uuid);
    auto row = st->step();
    if (!row) return Fail(row.error());
    if (!*row) return Fail(sql::ErrNoRows);
    stamp = st->blob(0);
  }
  auto sealed = key.Seal(padType(type), typeHintAAD(uuid, vaultID, version, stamp), random);
  if (!sealed) return Fail(sealed.error());
  // The stamp in the condition keeps the sealed type off a row whose stamp it was not sealed for.
  auto r = conn.run("UPDATE record_type_hints SET sealed_type=? WHERE uuid=? AND stamp=?", *sealed,
                    uuid, stamp);
  if (!r) return Fail(r.error());
  return base::Ok();
}

// Fills the header fields and the type but not the record's data. Expects the columns uuid,
// vault_id, version, updated_at, device_id, sealed in that order. The type comes from recordTypes
// when digest and version both match, otherwise from decrypting the record, which is done without
// holding mu.
Result<Record> Store::Impl::scanRecordTypeHeader(sql::Stmt& row,
                                                 const std::shared_ptr<const DEK>& key) {
  Record r;
  r.UUID = row.text(0);
  r.VaultID = row.text(1);
  r.Version = static_cast<std::uint64_t>(row.int64(2));
  r.UpdatedAt = fromUnixSeconds(row.int64(3));
  r.DeviceID = row.text(4);
  auto sealed = row.blobView(5);
  Digest d = sha256(sealed);
  {
    std::lock_guard lock(mu);
    if (auto v = recordTypes.find(r.VaultID); v != recordTypes.end()) {
      if (auto e = v->second.find(r.UUID);
          e != v->second.end() && e->second.digest == d && e->second.version == r.Version) {
        r.Type = e->second.kind;
        return r;
      }
    }
  }
  auto plain = key->Open(sealed, recordAD(r.UUID, r.VaultID, r.Version));
  if (!plain) return Fail(base::Wrapf(plain.error(), "record {}: {}", r.UUID, plain.error().message()));
  SecretBuffer guard(std::move(*plain));
  auto type = payloadType(guard.view());
  if (!type) return Fail(type.error());
  r.Type = std::move(*type);
  std::lock_guard lock(mu);
  // A lock may have come during the decryption; storing then would leave a type in memory for a
  // vault whose key is gone.
  if (auto it = unlocked.find(r.VaultID); it != unlocked.end() && sameKey(it->second, key)) {
    auto& perVault = recordTypes[r.VaultID];
    if (perVault.size() >= kCatalogLimit) perVault.clear();
    perVault[r.UUID] = RecordTypeEntry{d, r.Type, r.Version};
  }
  return r;
}

// Works in two passes inside one read transaction: learn each record's type from the catalog, its
// sealed entry or, failing both, the record itself, then decrypt only the matches. A maxBytes of 0
// or less means no size limit; larger records are left out without a report. Damaged records are
// skipped and reported, while a database error or a lock ends the listing.
Result<std::vector<Record>> Store::Impl::listIndexedTypesBounded(const std::string& vaultID,
                                                                 const std::vector<std::string>& types,
                                                                 std::int64_t maxBytes,
                                                                 std::vector<DamagedRecord>* damaged) {
  auto keyResult = dek(vaultID);
  if (!keyResult) return Fail(keyResult.error());
  std::shared_ptr<const DEK> key = *keyResult;
  const Error locked = base::Wrapf(ErrLocked, "{}: vault {}", ErrLocked.message(), quoteID(vaultID));
  std::shared_ptr<TypeCatalog> catalog;
  {
    std::lock_guard lock(mu);
    auto it = unlocked.find(vaultID);
    if (it == unlocked.end() || !sameKey(it->second, key)) return Fail(locked);
    auto& slot = typeCatalogs[vaultID];
    // The catalog holds its key weakly, so a dropped or replaced key makes it stale. A new catalog
    // is made rather than the old one cleared, since another listing may still be using it.
    if (!slot || slot->dek.lock() != key) {
      slot = std::make_shared<TypeCatalog>();
      slot->dek = key;
    }
    catalog = slot;
  }

  auto lease = readers->acquire();
  if (!lease) return Fail(lease.error());
  sql::Conn& conn = lease->conn();
  // Keeps all reads below on one state of the database, so a type learned in the first pass still
  // fits the record fetched in the second.
  if (auto st = conn.exec("BEGIN"); !st) return Fail(st.error());
  sql::Tx tx(conn);

  std::string headerQuery =
      "SELECT r.uuid,r.version,h.stamp,h.sealed_type FROM records r LEFT JOIN record_type_hints h "
      "ON h.uuid=r.uuid WHERE r.vault_id=?";
  if (maxBytes > 0) headerQuery += " AND length(r.sealed)<=?";
  headerQuery += " ORDER BY r.updated_at,r.uuid";
  auto headers = conn.prepare(headerQuery);
  if (!headers) return Fail(headers.error());
  headers->bind(1, vaultID);
  if (maxBytes > 0) headers->bind(2, maxBytes);

  std::vector<std::pair<std::string, std::string>> matches;  // uuid, kind
  TypeHintBatch repairs;
  // Reported once the listing has succeeded, so that a listing that fails
  // later (or meets a lock) reports nothing twice.
  std::vector<DamagedRecord> found;
  for (;;) {
    auto row = headers->step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    std::string uuid = headers->text(0);
    auto version = static_cast<std::uint64_t>(headers->int64(1));
    // A missing entry row yields an empty stamp, the same value persistTypeHints inserts for it,
    // so an entry sealed below can be opened by a later listing.
    Blob stamp = headers->isNull(2) ? Blob() : headers->blob(2);
    std::optional<Blob> sealedType;
    if (!headers->isNull(3)) sealedType = headers->blob(3);
    Digest h = sha256(sealedType ? ByteView(*sealedType) : ByteView());

    std::string kind;
    bool unreadable = false;
    {
      // scanRecordTypeHeader takes mu while this lock is held, so the order is catalog->mu, then
      // mu; code holding mu must not wait for a catalog lock.
      std::lock_guard catalogLock(catalog->mu);
      if (catalog->entries.size() > kCatalogLimit) catalog->entries.clear();
      auto entry = catalog->entries.find(uuid);
      if (entry != catalog->entries.end() && entry->second.stamp == stamp &&
          entry->second.header == h) {
        kind = entry->second.kind;
      } else {
        Blob ad = typeHintAAD(uuid, vaultID, version, stamp);
        bool opened = false;
        if (sealedType && !sealedType->empty()) {
          auto plain = key->Open(*sealedType, ad);
          if (plain) {
            SecretBuffer guard(std::move(*plain));
            if (auto t = unpadType(guard.get())) {
              kind = std::move(*t);
              opened = true;
            }
          }
        }
        // Reached when the entry is missing, empty, sealed for another version or stamp, or badly
        // padded.
        if (!opened) {
          auto st = conn.prepare(
              "SELECT uuid,vault_id,version,updated_at,device_id,sealed FROM records WHERE uuid=? "
              "AND vault_id=?");
          if (!st) return Fail(st.error());
          st->bindAll(uuid, vaultID);
          auto rec = st->step();
          if (!rec) return Fail(rec.error());
          if (!*rec) return Fail(sql::ErrNoRows);
          auto header = scanRecordTypeHeader(*st, key);
          if (header) {
            kind = header->Type;
            auto resealed = key->Seal(padType(kind), ad, random);
            if (!resealed) return Fail(resealed.error());
            // Only queued, since this is a reader's connection. sealedType goes along as the value
            // the writer must still find.
            repairs.push_back(TypeHintWrite{uuid, version, stamp, std::move(*resealed), sealedType});
          } else {
            // Neither the entry nor the record opens: its type is unknown, so
            // every typed listing names it, and nothing is remembered.
            found.push_back({uuid, header.error()});
            unreadable = true;
          }
        }
        if (!unreadable) catalog->entries[uuid] = TypeHintEntry{stamp, kind, h};
      }
    }
    if (unreadable) continue;
    if (std::find(types.begin(), types.end(), kind) != types.end()) {
      matches.emplace_back(std::move(uuid), std::move(kind));
    }
  }

  std::vector<Record> out;
  out.reserve(matches.size());
  for (std::size_t start = 0; start < matches.size(); start += kFetchChunk) {
    std::size_t end = std::min(matches.size(), start + kFetchChunk);
    // The unary plus keeps the planner off the vault index: through it every
    // chunk would walk all of the vault's rows; by uuid it reads only its own.
    std::string query =
        "SELECT uuid,vault_id,version,updated_at,device_id,sealed FROM records WHERE +vault_id=? AND "
        "uuid IN (";
    std::unordered_map<std::string, const std::string*> kinds;
    for (std::size_t i = start; i < end; ++i) {
      query += i == start ? "?" : ",?";
      kinds.emplace(matches[i].first, &matches[i].second);
    }
    query += ")";
    auto st = conn.prepare(query);
    if (!st) return Fail(st.error());
    st->bind(1, vaultID);
    for (std::size_t i = start; i < end; ++i) {
      // Parameter 1 is the vault id, so uuids start at 2: in the second chunk, i = 200 binds to
      // 200 - 200 + 2 = 2.
      st->bind(static_cast<int>(i - start + 2), matches[i].first);
    }
    for (;;) {
      auto row = st->step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      auto r = scanRecord(*st, *key);
      if (!r) {
        found.push_back({st->text(0), r.error()});
        continue;
      }
      auto want = kinds.find(r->UUID);
      // Checks the index against the type inside the decrypted record, so a wrong entry cannot
      // pass a record off as another type.
      if (want == kinds.end() || *want->second != r->Type) {
        found.push_back({r->UUID, Error("vault: record type index mismatch")});
        continue;
      }
      out.push_back(std::move(*r));
    }
  }
  // IN returns rows in no set order and the chunks are separate queries; this restores the header
  // query's order.
  std::sort(out.begin(), out.end(), [](const Record& a, const Record& b) {
    if (a.UpdatedAt != b.UpdatedAt) return a.UpdatedAt < b.UpdatedAt;
    return a.UUID < b.UUID;
  });

  {
    // A lock or a re-unlock with another key object during the listing:
    // what was read belongs to a key no longer in use.
    std::lock_guard lock(mu);
    auto it = unlocked.find(vaultID);
    if (it == unlocked.end() || !sameKey(it->second, key)) return Fail(locked);
  }
  if (auto st = tx.commit(); !st) return Fail(st.error());
  // The result can be dropped: the listing is already complete without the repair.
  if (!repairs.empty()) (void)offerTypeHints(std::move(repairs));
  for (auto& d : found) noteDamaged(*this, damaged, vaultID, std::move(d));
  return out;
}

// ---- the writer task ----

void Store::Impl::startTypeHintWriter() {
  hintThread = std::thread([this] {
    for (;;) {
      TypeHintBatch batch;
      {
        std::unique_lock lock(hintMu);
        hintCv.wait(lock, [&] { return hintStop || !hintQueue.empty(); });
        if (hintStop) return;
        batch = std::move(hintQueue.front());
        hintQueue.pop_front();
      }
      // Runs without hintMu, so a slow write does not hold up offerTypeHints.
      persistTypeHints(batch);
    }
  });
}

// Drops queued batches but waits for one being written. Must not run on the writer thread, which
// cannot join itself. hintStop stays set, so later offers are refused.
void Store::Impl::stopTypeHintWriter() {
  {
    std::lock_guard lock(hintMu);
    hintStop = true;
    hintQueue.clear();
  }
  hintCv.notify_all();
  if (hintThread.joinable()) hintThread.join();
}

bool Store::Impl::offerTypeHints(TypeHintBatch batch) {
  {
    std::lock_guard lock(hintMu);
    // Does not wait for room: a full queue refuses the batch.
    if (hintStop || hintQueue.size() >= kHintQueueCapacity) return false;
    hintQueue.push_back(std::move(batch));
  }
  hintCv.notify_one();
  return true;
}

void Store::Impl::persistTypeHints(const TypeHintBatch& batch) {
  if (batch.empty()) return;
  auto tx = sql::beginWrite(writer);
  if (!tx) return;
  // IS rather than = lets an expected NULL match a NULL entry. Without a stamp the row is
  // inserted, and only while the record keeps the version listed: if it was read at 3 and since
  // rewritten as 4, the SELECT finds nothing.
  for (const auto& w : batch) {
    // Compare-and-set: a record rewritten since the listing read it has a
    // new stamp, entry or version, and the write then matches nothing.
    Result<std::int64_t> r = !w.stamp.empty()
        ? tx->conn().run(
              "UPDATE record_type_hints SET sealed_type=? WHERE uuid=? AND stamp=? AND "
              "sealed_type IS ?",
              w.sealed, w.uuid, w.stamp, w.expected)
        : tx->conn().run(
              "INSERT OR IGNORE INTO record_type_hints(uuid,stamp,sealed_type) SELECT uuid,x'',? "
              "FROM records WHERE uuid=? AND version=?",
              w.sealed, w.uuid, w.version);
    if (!r) return;
  }
  (void)tx->commit();
}

}  // namespace velmorane::vault
