// Opening and closing the database, the schema and its migrations, the
// device id, meta values, the master key and the lock state.

#include "vault/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include "base/log.hpp"
#include "vault/labels.hpp"
#include "vault/store_impl.hpp"

namespace velmorane::vault {

const Error ErrNotFound("vault: not found");
// Returned, wrapped with the vault id, when a vault's data key is not in memory.
const Error ErrLocked("vault: locked");
// Covers two cases: no master key is in memory, or the one in memory no longer opens the stored
// check value. ChangeUnlockedMasterSecret tests for it with base::Is to drop an outdated key.
const Error ErrMasterLocked("vault: master identity is locked");
const Error ErrRecordLimit("vault: record limit reached");
const Error ErrRecordTooLarge("vault: record is too large");
const Error ErrDecryptionFailed("vault: decryption failed (wrong key or altered data)");
const Error ErrNoMaster("vault: no master password set");
const Error ErrMasterExists("vault: master password already set");

namespace {

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS vaults (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  kdf TEXT NOT NULL,
  wrapped_dek BLOB NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS records (
  uuid TEXT PRIMARY KEY,
  vault_id TEXT NOT NULL REFERENCES vaults(id) ON DELETE CASCADE,
  version INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  device_id TEXT NOT NULL,
  sealed BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS records_by_vault ON records(vault_id);
CREATE TABLE IF NOT EXISTS vault_wireguard_rules (
  vault_id TEXT PRIMARY KEY REFERENCES vaults(id) ON DELETE CASCADE,
  rules TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS host_wireguard_paths (
  uuid TEXT PRIMARY KEY REFERENCES records(uuid) ON DELETE CASCADE,
  path TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS tombstones (
  uuid TEXT PRIMARY KEY,
  vault_id TEXT NOT NULL,
  version INTEGER NOT NULL,
  deleted_at INTEGER NOT NULL,
  device_id TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS tombstones_by_time ON tombstones(deleted_at);
CREATE TABLE IF NOT EXISTS session_logs (
  session_id TEXT PRIMARY KEY,
  host TEXT NOT NULL,
  port INTEGER NOT NULL,
  username TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  ended_at INTEGER,
  result TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS session_logs_by_start ON session_logs(started_at DESC);
CREATE TABLE IF NOT EXISTS sync_outbox (
  change_id TEXT PRIMARY KEY,
  vault_id TEXT NOT NULL,
  remote_vault_id TEXT NOT NULL,
  object_id TEXT NOT NULL,
  object_version INTEGER NOT NULL,
  base_revision INTEGER NOT NULL,
  device_id TEXT NOT NULL,
  object_type TEXT NOT NULL,
  key_version INTEGER NOT NULL DEFAULT 1,
  nonce BLOB NOT NULL,
  ciphertext BLOB NOT NULL,
  deleted INTEGER NOT NULL,
  client_time INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS sync_outbox_by_vault ON sync_outbox(vault_id, client_time);
CREATE INDEX IF NOT EXISTS sync_outbox_by_object ON sync_outbox(vault_id, object_id, object_version, device_id);
CREATE TABLE IF NOT EXISTS sync_sent (
  vault_id TEXT NOT NULL,
  object_id TEXT NOT NULL,
  object_version INTEGER NOT NULL,
  device_id TEXT NOT NULL,
  server_revision INTEGER NOT NULL,
  PRIMARY KEY (vault_id, object_id, object_version, device_id)
);
CREATE TABLE IF NOT EXISTS sync_objects (
  vault_id TEXT NOT NULL,
  object_id TEXT NOT NULL,
  server_revision INTEGER NOT NULL,
  PRIMARY KEY (vault_id, object_id)
);
CREATE TABLE IF NOT EXISTS sync_cursors (
  vault_id TEXT PRIMARY KEY,
  server_revision INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS sync_conflicts (
  change_id TEXT PRIMARY KEY,
  vault_id TEXT NOT NULL,
  object_id TEXT NOT NULL,
  server_revision INTEGER NOT NULL,
  object_type TEXT NOT NULL DEFAULT '',
  local_version INTEGER NOT NULL DEFAULT 0,
  remote_version INTEGER NOT NULL DEFAULT 0,
  local_device TEXT NOT NULL DEFAULT '',
  remote_device TEXT NOT NULL DEFAULT '',
  local_sealed BLOB,
  remote_sealed BLOB,
  seen_at INTEGER NOT NULL,
  resolved_at INTEGER,
  resolved_choice TEXT
);
CREATE TABLE IF NOT EXISTS sync_private_objects (
  vault_id TEXT NOT NULL,
  object_id TEXT NOT NULL,
  PRIMARY KEY (vault_id, object_id)
);
)sql";

// The three strings are pasted straight into SQL, because identifiers cannot be bound as
// parameters. They must remain compile-time constants.
struct ColumnMigration {
  const char* table;
  const char* column;
  const char* definition;
};

// SQLite refuses to add a NOT NULL column without a non-null default, so such entries carry one,
// and existing rows take it. Keep each definition the same as in kSchema, or new and upgraded
// databases will differ.
constexpr ColumnMigration kColumnMigrations[] = {
    {"sync_outbox", "key_version", "INTEGER NOT NULL DEFAULT 1"},
    {"sync_conflicts", "object_type", "TEXT NOT NULL DEFAULT ''"},
    {"sync_conflicts", "local_version", "INTEGER NOT NULL DEFAULT 0"},
    {"sync_conflicts", "remote_version", "INTEGER NOT NULL DEFAULT 0"},
    {"sync_conflicts", "local_device", "TEXT NOT NULL DEFAULT ''"},
    {"sync_conflicts", "remote_device", "TEXT NOT NULL DEFAULT ''"},
    {"sync_conflicts", "local_sealed", "BLOB"},
    {"sync_conflicts", "remote_sealed", "BLOB"},
    {"sync_conflicts", "resolved_choice", "TEXT"},
};

// The triggers keep one hint row per record. An insert or update of a record gives its row a fresh
// random stamp and sets sealed_type back to NULL, so a type sealed for the earlier contents does
// not survive the change. The last statement gives existing records an empty hint, since the
// triggers see only later writes.
constexpr std::string_view kTypeHintSchema = R"sql(
CREATE TABLE IF NOT EXISTS record_type_hints (
  uuid TEXT PRIMARY KEY REFERENCES records(uuid) ON DELETE CASCADE,
  stamp BLOB NOT NULL,
  sealed_type BLOB
);
CREATE TRIGGER IF NOT EXISTS record_type_hint_insert AFTER INSERT ON records BEGIN
  INSERT INTO record_type_hints (uuid, stamp, sealed_type) VALUES (NEW.uuid, randomblob(16), NULL)
    ON CONFLICT(uuid) DO UPDATE SET stamp = excluded.stamp, sealed_type = NULL;
END;
CREATE TRIGGER IF NOT EXISTS record_type_hint_update AFTER UPDATE ON records BEGIN
  INSERT INTO record_type_hints (uuid, stamp, sealed_type) VALUES (NEW.uuid, randomblob(16), NULL)
    ON CONFLICT(uuid) DO UPDATE SET stamp = excluded.stamp, sealed_type = NULL;
END;
CREATE TRIGGER IF NOT EXISTS record_type_hint_delete AFTER DELETE ON records BEGIN
  DELETE FROM record_type_hints WHERE uuid = OLD.uuid;
END;
INSERT OR IGNORE INTO record_type_hints (uuid, stamp, sealed_type)
  SELECT uuid, randomblob(16), NULL FROM records;
)sql";

Error errnoError(int err) { return Error(std::strerror(err)); }

// The folder is made owner-only when we create it; the database file is
// created owner-only before SQLite sees it, and SQLite gives its -wal and
// -shm files the mode of the database file.
Status prepareFiles(const std::filesystem::path& path) {
  // A bare file name such as "vault.db" has an empty parent path, which stands for the current
  // folder.
  auto dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return Fail(Error(ec.message()));
    if (::chmod(dir.c_str(), 0700) != 0) return Fail(errnoError(errno));
  }
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link. Without O_EXCL
  // an existing database is simply opened.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(errnoError(errno));
  // The mode given to open applies only to a file it creates, so an existing file has its mode
  // narrowed here.
  int rc = ::fchmod(fd, 0600);
  // Saved at once, because the close that follows may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(errnoError(err));
  return base::Ok();
}

void tightenSidecars(const std::filesystem::path& path) {
  for (const char* suffix : {"-wal", "-shm"}) {
    auto side = path.string() + suffix;
    struct stat st {};
    // lstat describes a link itself and not its target, so links fail the regular-file test. Mode
    // 0644 & 0077 gives 0044, which is not zero, and the file is narrowed to 0600; 0600 gives zero
    // and is left alone. A missing file is no error.
    if (::lstat(side.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0077) != 0) {
      (void)::chmod(side.c_str(), 0600);
    }
  }
}

// Adds the column only when the table lacks it, as ALTER TABLE ADD COLUMN has no IF NOT EXISTS
// form.
Status ensureSQLiteColumn(sql::Conn& conn, const ColumnMigration& m) {
  auto st = conn.prepare(std::string("PRAGMA table_info(") + m.table + ")");
  if (!st) return Fail(st.error());
  bool found = false;
  for (;;) {
    auto row = st->step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    // Column 1 of table_info is the column's name. The loop goes on after a match so that the
    // query has finished before the table is altered.
    if (st->text(1) == m.column) found = true;
  }
  if (found) return base::Ok();
  auto alter = conn.exec(std::string("ALTER TABLE ") + m.table + " ADD COLUMN " + m.column + " " +
                         m.definition);
  if (!alter) return Fail(base::Wrap(fmt::format("vault: add {}.{}: ", m.table, m.column), alter.error()));
  return base::Ok();
}

// For queries that yield one integer. A query with no row is reported as ErrNoRows and not as
// zero.
Result<std::int64_t> countQuery(sql::Conn& conn, std::string_view query) {
  auto st = conn.prepare(query);
  if (!st) return Fail(st.error());
  auto row = st->step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(sql::ErrNoRows);
  return st->int64(0);
}

Status migrate(sql::Conn& conn) {
  // Tables come before columns: table_info gives no rows for a missing table, and the ALTER that
  // followed would fail.
  if (auto st = conn.exec(kSchema); !st) return Fail(base::Wrap("vault: create schema: ", st.error()));
  for (const auto& m : kColumnMigrations) {
    if (auto st = ensureSQLiteColumn(conn, m); !st) return st;
  }
  return base::Ok();
}

// The presence of the table marks this step as done, so the backup and the backfill are skipped on
// later opens. An empty database needs no backup.
Status migrateTypeHints(sql::Conn& conn, const std::filesystem::path& path,
                        const RandomSource& random) {
  auto tables = countQuery(
      conn, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='record_type_hints'");
  if (!tables) return Fail(tables.error());
  if (*tables > 0) return base::Ok();
  auto records = countQuery(conn, "SELECT count(*) FROM records");
  if (!records) return Fail(records.error());
  if (*records > 0) {
    // Adding the index rewrites every record's neighbourhood; keep a copy
    // of the database as it was, once.
    std::string backup;
    int fd = -1;
    // A name that is already taken leads to another random one, up to 100 times; any other error
    // ends the search.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      std::uint8_t raw[8];
      if (auto st = random(raw); !st) return Fail(base::Wrap("vault: prepare index backup: ", st.error()));
      std::uint64_t n = 0;
      // Joins the eight bytes with the first as the highest: 01 02 gives 0x0102, or 258, after two
      // rounds. The remainder below keeps at most ten digits for the name.
      for (auto b : raw) n = n << 8 | b;
      backup = path.string() + ".before-type-index-" + std::to_string(n % 10000000000ULL) + ".db";
      // O_EXCL guarantees a new file, and creating it here fixes its mode at 0600 before any data
      // is in it. VACUUM INTO accepts an existing target only if it is empty, which this one is.
      fd = ::open(backup.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 && errno != EEXIST) {
        return Fail(base::Wrap("vault: prepare index backup: ", errnoError(errno)));
      }
    }
    if (fd < 0) return Fail(base::Wrap("vault: prepare index backup: ", errnoError(EEXIST)));
    if (::close(fd) != 0) return Fail(errnoError(errno));
    // Has to come before BEGIN, since SQLite refuses VACUUM inside a transaction.
    auto vac = conn.run("VACUUM INTO ?", backup);
    if (!vac) return Fail(base::Wrap("vault: create index backup: ", vac.error()));
  }
  // Table, triggers and backfill are committed together, so the table cannot exist without the
  // rest. If another process got here first, the IF NOT EXISTS and OR IGNORE forms make the repeat
  // harmless.
  if (auto st = conn.exec("BEGIN IMMEDIATE"); !st) return st;
  sql::Tx tx(conn);
  if (auto st = conn.exec(kTypeHintSchema); !st) {
    return Fail(base::Wrap("vault: create local type index: ", st.error()));
  }
  return tx.commit();
}

// Produces a random version 4 UUID in lower case, 36 characters long. On a random source failure,
// out is left as it was.
Status formatUUID(const RandomSource& random, std::string& out) {
  std::uint8_t b[16];
  if (auto st = random(b); !st) return st;
  // The high half of byte 6 holds the version and the top two bits of byte 8 the variant: 0xff
  // becomes 0x4f in the first and 0xbf in the second. The other 122 bits stay random.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  out.clear();
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return base::Ok();
}

Status loadDeviceID(sql::Conn& conn, const RandomSource& random, std::string& out) {
  // Read and written in one transaction: two processes opening a fresh
  // database at once would otherwise both find no id and both insert one.
  if (auto st = conn.exec("BEGIN IMMEDIATE"); !st) return Fail(base::Wrap("vault: read device id: ", st.error()));
  sql::Tx tx(conn);
  auto existing = Store::Impl::readMetaIn(conn, "device_id");
  if (existing) {
    out = *existing;
    return tx.commit();
  }
  // Only a missing row leads to a new id. After any other read error the function stops, as a
  // fresh id would give an existing database a second identity.
  if (!base::Is(existing.error(), sql::ErrNoRows)) {
    return Fail(base::Wrap("vault: read device id: ", existing.error()));
  }
  if (auto st = formatUUID(random, out); !st) return Fail(base::Wrap("vault: store device id: ", st.error()));
  auto ins = conn.run("INSERT INTO meta (key, value) VALUES ('device_id', ?)", out);
  if (!ins) return Fail(base::Wrap("vault: store device id: ", ins.error()));
  if (auto st = tx.commit(); !st) return Fail(base::Wrap("vault: store device id: ", st.error()));
  return base::Ok();
}

// The master key of this process no longer opens the stored check value:
// another process changed the master secret since this one unlocked.
Error masterChanged() {
  return base::Wrapf(ErrMasterLocked, "{}: the master secret was changed elsewhere; unlock again",
                     ErrMasterLocked.message());
}

}  // namespace

// ---- helpers ----

Blob vaultKeyAD(const std::string& vaultID) {
  // The result is the label, a zero byte, then the vault id. It ties a wrapped key to its vault:
  // copied into another vault's row, the blob no longer opens in this form. Changing the layout
  // would make the stored keys unreadable in this form.
  Blob ad(kDataKeyLabel.begin(), kDataKeyLabel.end());
  ad.push_back(0);
  ad.insert(ad.end(), vaultID.begin(), vaultID.end());
  return ad;
}

Result<VaultKey> unwrapVaultKey(const MasterKey& master, const std::string& vaultID, ByteView wrapped) {
  auto bound = master.UnwrapDEK(wrapped, vaultKeyAD(vaultID));
  if (bound) return VaultKey{std::move(*bound), false};
  // Older blobs were wrapped without associated data. They are tried second and flagged so that
  // the caller can wrap them again.
  if (auto legacy = master.UnwrapDEK(wrapped)) return VaultKey{std::move(*legacy), true};
  // When both forms fail, the error of the bound form is the one reported.
  return Fail(bound.error());
}

// Tests a key against the stored check value on the given connection. Run inside a write
// transaction, the answer holds until that transaction ends, because no other connection can
// change the row meanwhile.
Status checkMasterCurrent(sql::Conn& conn, const MasterKey& master) {
  auto text = Store::Impl::readMetaIn(conn, "master_check");
  if (!text) return Fail(base::Wrap("vault: read master_check: ", text.error()));
  auto check = decodeBase64(*text);
  if (!check) return Fail(base::Wrap("vault: decode stored value: ", check.error()));
  auto opened = open(KeyAccess::bytes(master), *check, AsBytes(kMasterCheckLabel));
  if (!opened) return Fail(masterChanged());
  // The check value itself is of no interest, only that it opened.
  wipe(*opened);
  return base::Ok();
}

WallTime fromUnixSeconds(std::int64_t s) { return WallTime(std::chrono::seconds(s)); }

WallTime fromUnixMillis(std::int64_t ms) { return WallTime(std::chrono::milliseconds(ms)); }

// The cast cuts towards zero, so 1999 microseconds become 1 millisecond.
std::int64_t unixMillis(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

WallTime Store::Impl::now() const { return clock->Now(); }

Result<std::string> Store::Impl::newUUID() {
  std::string out;
  if (auto st = formatUUID(random, out); !st) return Fail(st.error());
  return out;
}

// Hands out shared ownership, so an operation that already has the key can finish after Lock has
// removed it from the map; the key object is destroyed with its last holder.
Result<std::shared_ptr<const DEK>> Store::Impl::dek(const std::string& vaultID) {
  std::lock_guard lock(mu);
  auto it = unlocked.find(vaultID);
  if (it == unlocked.end()) {
    return Fail(base::Wrapf(ErrLocked, "{}: vault {}", ErrLocked.message(), quoteID(vaultID)));
  }
  return it->second;
}

// Works on the caller's connection, so a read within a transaction sees that transaction's own
// writes. A missing key comes back as plain ErrNoRows, which callers test for.
Result<std::string> Store::Impl::readMetaIn(sql::Conn& conn, const std::string& key) {
  auto st = conn.prepare("SELECT value FROM meta WHERE key = ?");
  if (!st) return Fail(st.error());
  st->bindAll(key);
  auto row = st->step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(sql::ErrNoRows);
  return st->text(0);
}

// Takes a read lease and so sees only committed values; code inside a write transaction uses
// readMetaIn instead.
Result<std::string> Store::Impl::readMeta(const std::string& key) {
  auto lease = readers->acquire();
  if (!lease) return Fail(lease.error());
  return readMetaIn(lease->conn(), key);
}

Result<std::string> Store::Impl::metaValue(const std::string& key) {
  auto v = readMeta(key);
  // ErrNoRows passes through without a prefix because to callers it means "not set" and not a
  // failure.
  if (!v && !base::Is(v.error(), sql::ErrNoRows)) {
    return Fail(base::Wrap(fmt::format("vault: read {}: ", key), v.error()));
  }
  return v;
}

Status Store::Impl::upsertMeta(sql::Conn& conn, const std::string& key, const std::string& value) {
  // The upsert changes an existing row in place, so callers need not know whether the key was
  // there.
  auto r = conn.run(
      "INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = "
      "excluded.value",
      key, value);
  if (!r) return Fail(r.error());
  return base::Ok();
}

Status Store::Impl::setMeta(sql::Conn& conn, const std::string& key, const std::string& value) {
  if (auto st = upsertMeta(conn, key, value); !st) {
    return Fail(base::Wrap(fmt::format("vault: write {}: ", key), st.error()));
  }
  return base::Ok();
}

// ---- open / close ----

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Store::~Store() { (void)Close(); }

Result<std::shared_ptr<Store>> OpenStore(const std::filesystem::path& path, StoreOptions options) {
  auto impl = std::make_unique<Store::Impl>();
  impl->path = path;
  impl->clock = options.clock != nullptr ? options.clock : &base::SystemClock();
  impl->random = options.random ? options.random : SystemRandom();

  if (auto st = prepareFiles(path); !st) return Fail(base::Wrap("vault: open store: ", st.error()));
  auto prepare = [&]() -> Result<std::unique_ptr<sql::Conn>> {
    // The busy timeout is set first so that it already applies to the switch to write-ahead
    // logging. Foreign keys are off by default in SQLite and are set per connection, so each open
    // must ask for them.
    auto writer = sql::Conn::open(path, true,
                                  "PRAGMA busy_timeout = 5000; PRAGMA journal_mode = WAL; "
                                  "PRAGMA foreign_keys = ON;");
    if (!writer) return Fail(base::Wrap("vault: open store: ", writer.error()));
    // Repeated after the read pool has opened, since the -wal and -shm files may appear only once
    // a connection uses the database.
    tightenSidecars(path);
    sql::Conn& conn = **writer;
    if (auto st = migrate(conn); !st) return Fail(st.error());
    if (auto st = migrateTypeHints(conn, path, impl->random); !st) return Fail(st.error());
    if (auto st = loadDeviceID(conn, impl->random, impl->deviceID); !st) return Fail(st.error());
    return writer;
  };
  // Switching a fresh file to write-ahead logging, and the first schema
  // statements, take locks for which SQLite does not wait when another
  // connection is doing the same: two first opens of one folder would
  // otherwise fail at once instead of taking turns.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto writer = prepare();
  // Only busy errors are retried, about every 20 ms. Each failed try has already closed its
  // connection, and prepare can start over because its steps skip what is already in place. The
  // five seconds are checked between tries, so one that is waiting on a lock can run past them.
  while (!writer && base::Is(writer.error(), sql::ErrBusy) && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    writer = prepare();
  }
  if (!writer) return Fail(writer.error());
  impl->writer.reset(std::move(*writer));

  // Opened after the writer, since read connections do not create the file and need the schema in
  // place.
  impl->readers = std::make_unique<sql::ReadPool>(path, 4);
  {
    // The inner scope returns the lease before the store is handed out, so the first connection is
    // idle and ready for use.
    auto lease = impl->readers->acquire();
    if (!lease) {
      (void)impl->writer.close();
      return Fail(base::Wrap("vault: open read pool: ", lease.error()));
    }
    if (auto ping = lease->conn().exec("SELECT 1"); !ping) {
      (void)impl->writer.close();
      return Fail(base::Wrap("vault: open read pool: ", ping.error()));
    }
  }
  tightenSidecars(path);
  impl->startTypeHintWriter();
  return std::shared_ptr<Store>(new Store(std::move(impl)));
}

Status Store::Close() {
  // Held to the end, so a second caller waits for the first to finish and then gets Ok.
  std::lock_guard closeLock(impl_->closeMu);
  if (impl_->closed) return base::Ok();
  impl_->closed = true;
  impl_->lockAll();
  impl_->stopTypeHintWriter();
  Status readResult = base::Ok();
  // Blocks until outstanding read leases are returned. The writer is closed even if this reports
  // an error, and the read error is the one returned when both fail.
  if (impl_->readers) readResult = impl_->readers->close();
  Status writeResult = impl_->writer.close();
  if (!readResult) return readResult;
  return writeResult;
}

std::string Store::DeviceID() const { return impl_->deviceID; }

Status Store::WithSyncProfileLock(const std::function<Status()>& fn) {
  std::lock_guard lock(impl_->syncProfileMu);
  return fn();
}

// ---- master key ----

Result<bool> Store::HasMaster() {
  auto v = impl_->metaValue("master_kdf");
  if (v) return true;
  if (base::Is(v.error(), sql::ErrNoRows)) return false;
  return Fail(v.error());
}

// Seals 32 random bytes under the key. Later a derived key proves itself by opening them, so
// neither the key nor the secret has to be stored. SecretBuffer takes over the plain bytes.
Result<Blob> Store::Impl::newMasterCheck(const MasterKey& key) {
  Blob check(32);
  if (auto st = random(check); !st) {
    return Fail(base::Wrap("vault: generate master check value: ", st.error()));
  }
  SecretBuffer guard(std::move(check));
  return seal(KeyAccess::bytes(key), guard.get(), AsBytes(kMasterCheckLabel), random);
}

Status Store::SetMaster(ByteView secret) {
  auto has = HasMaster();
  if (!has) return Fail(has.error());
  if (*has) return Fail(ErrMasterExists);
  KDFParams params = NewKDFParams(impl_->random);
  // Derived before the transaction begins, so the deliberately slow key derivation does not hold
  // up other writers.
  auto key = DeriveMasterKey(secret, params);
  if (!key) return Fail(key.error());
  auto check = impl_->newMasterCheck(*key);
  if (!check) return Fail(check.error());
  std::string kdfJSON = params.toJSON();

  auto tx = sql::beginWrite(impl_->writer);
  if (!tx) return Fail(base::Wrap("vault: begin: ", tx.error()));
  // Test again inside the transaction: two callers that both saw no master
  // would otherwise both write, and the loser would keep a key in memory
  // that the stored check no longer proves, wrapping new vaults under it.
  auto existing = Impl::readMetaIn(tx->conn(), "master_kdf");
  if (existing) return Fail(ErrMasterExists);
  if (!base::Is(existing.error(), sql::ErrNoRows)) {
    return Fail(base::Wrap("vault: read master_kdf: ", existing.error()));
  }
  // The parameters and the check value belong together: a key derived with one set cannot open a
  // check sealed under another. One transaction keeps them paired.
  if (auto st = Impl::setMeta(tx->conn(), "master_kdf", kdfJSON); !st) return st;
  if (auto st = Impl::setMeta(tx->conn(), "master_check", encodeBase64(*check)); !st) return st;
  if (auto st = tx->commit(); !st) return Fail(base::Wrap("vault: commit: ", st.error()));
  // Taken while tx still holds the writer, which sets the lock order: writer first, then mu.
  // Asking for the writer while holding mu could deadlock.
  std::lock_guard lock(impl_->mu);
  impl_->master = std::make_shared<const MasterKey>(std::move(*key));
  return base::Ok();
}

// Derives the key from the secret with the stored parameters and returns it only if it opens the
// check value. It changes no state, so a wrong secret leaves the current lock state alone.
Result<MasterKey> Store::Impl::deriveMaster(ByteView secret) {
  auto kdfJSON = metaValue("master_kdf");
  if (!kdfJSON) {
    if (base::Is(kdfJSON.error(), sql::ErrNoRows)) return Fail(ErrNoMaster);
    return Fail(kdfJSON.error());
  }
  auto checkText = metaValue("master_check");
  if (!checkText) return Fail(checkText.error());
  auto params = KDFParams::fromJSON(*kdfJSON);
  if (!params) return Fail(base::Wrap("vault: decode master kdf: ", params.error()));
  // Stored parameters are checked before use, so a damaged row cannot demand a derivation outside
  // the limits.
  if (auto st = params->validate(); !st) return Fail(st.error());
  if (!params->withinLimits()) return Fail(Error("vault: unsafe kdf parameters"));
  auto key = DeriveMasterKey(secret, *params);
  if (!key) return Fail(key.error());
  auto check = decodeBase64(*checkText);
  if (!check) return Fail(base::Wrap("vault: decode stored value: ", check.error()));
  auto opened = open(KeyAccess::bytes(*key), *check, AsBytes(kMasterCheckLabel));
  if (!opened) return Fail(opened.error());
  wipe(*opened);
  return key;
}

// Unwraps the vault keys into local lists first and touches the shared state only at the end,
// under mu. A database error part way therefore leaves what was unlocked before as it was.
Status Store::UnlockMaster(ByteView secret) {
  auto key = impl_->deriveMaster(secret);
  if (!key) return Fail(key.error());
  std::vector<std::pair<std::string, std::shared_ptr<const DEK>>> collected;
  std::vector<std::pair<std::string, Blob>> legacy;  // id, wrapped as read
  {
    auto guard = impl_->writer.acquire();
    if (!guard) return Fail(base::Wrap("vault: list vaults: ", guard.error()));
    auto st = guard->conn().prepare("SELECT id, wrapped_dek FROM vaults");
    if (!st) return Fail(base::Wrap("vault: list vaults: ", st.error()));
    for (;;) {
      auto row = st->step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      std::string id = st->text(0);
      auto dek = unwrapVaultKey(*key, id, st->blobView(1));
      if (!dek) {
        base::Logf("vault: {} cannot be unwrapped with the master key: {}", id,
                   dek.error().message());
        // One unreadable vault is logged and passed over, so it does not keep the others locked.
        continue;
      }
      // Copies the id before the next line moves it away. The blob is copied too, because the
      // row's memory is lost at the next step.
      if (dek->legacy) legacy.emplace_back(id, st->blob(1));
      collected.emplace_back(std::move(id), std::make_shared<const DEK>(std::move(dek->key)));
    }
  }
  // Runs after the block above has released the writer, because beginWrite takes the same
  // non-recursive mutex. It also has to precede the move of the key below.
  if (!legacy.empty()) impl_->rewrapLegacyKeys(*key, legacy, collected);
  std::lock_guard lock(impl_->mu);
  impl_->master = std::make_shared<const MasterKey>(std::move(*key));
  for (auto& [id, dek] : collected) {
    auto it = impl_->unlocked.find(id);
    // Keep the held key object when it is the same key: the type index
    // binds its catalog to that object. The duplicate wipes itself.
    if (it != impl_->unlocked.end() && it->second->Equal(*dek)) continue;
    impl_->unlocked[id] = std::move(dek);
  }
  return base::Ok();
}

// Wraps old-form keys again with their vault id bound in, all in one transaction. Failure is only
// logged, so unlocking does not depend on it.
void Store::Impl::rewrapLegacyKeys(const MasterKey& key,
                                   const std::vector<std::pair<std::string, Blob>>& legacy,
                                   const std::vector<std::pair<std::string, std::shared_ptr<const DEK>>>& keys) {
  auto rewrap = [&]() -> Status {
    auto tx = sql::beginWrite(writer);
    if (!tx) return Fail(tx.error());
    if (auto st = checkMasterCurrent(tx->conn(), key); !st) return st;
    for (const auto& [id, old] : legacy) {
      // The search always finds an entry, because UnlockMaster adds each legacy id to both lists.
      // That is what makes the unchecked use of dek below valid.
      auto dek = std::find_if(keys.begin(), keys.end(), [&legacyId = id](const auto& k) { return k.first == legacyId; });
      auto wrapped = key.WrapDEK(*dek->second, vaultKeyAD(id), random);
      if (!wrapped) return Fail(wrapped.error());
      // Only the very blob that was read: a vault deleted or rewrapped
      // meanwhile is left as it now is.
      auto up = tx->conn().run("UPDATE vaults SET wrapped_dek = ? WHERE id = ? AND wrapped_dek = ?", *wrapped,
                               id, old);
      if (!up) return Fail(up.error());
    }
    return tx->commit();
  };
  // The old form still opens, so a failure here costs nothing but the
  // protection the new form adds; the next unlock tries again.
  if (auto st = rewrap(); !st) base::Logf("vault: data keys left in their old wrapping: {}", st.error());
}

// Wraps each vault key under a key derived from the new secret and replaces the parameters and the
// check in the same transaction. The data keys themselves do not change, so records need no
// re-encryption and unlocked vaults stay usable. Any early return rolls the whole change back.
Status Store::Impl::changeMasterKey(const MasterKey& current, ByteView newSecret) {
  KDFParams params = NewKDFParams(random);
  auto next = DeriveMasterKey(newSecret, params);
  if (!next) return Fail(next.error());

  auto tx = sql::beginWrite(writer);
  if (!tx) return Fail(base::Wrap("vault: begin: ", tx.error()));
  // Guards against a change made since current was obtained; going on would mix keys from two
  // master secrets.
  if (auto st = checkMasterCurrent(tx->conn(), current); !st) return st;
  // The vault list is read inside the transaction, so a vault created
  // meanwhile cannot stay wrapped under the old key.
  std::vector<std::pair<std::string, Blob>> rows;
  {
    auto st = tx->conn().prepare("SELECT id, wrapped_dek FROM vaults");
    if (!st) return Fail(base::Wrap("vault: list vaults: ", st.error()));
    for (;;) {
      auto row = st->step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      // Copied out because the row's memory does not outlast the step, and so that the query is
      // finished before the same table is updated.
      rows.emplace_back(st->text(0), st->blob(1));
    }
  }
  for (const auto& [id, wrapped] : rows) {
    auto dek = unwrapVaultKey(current, id, wrapped);
    // Unlike unlocking, this stops at the first vault that does not open. Skipping it would leave
    // its key wrapped under a master key that can no longer be derived from the stored parameters.
    if (!dek) return Fail(base::Wrap(fmt::format("vault {}: ", id), dek.error()));
    auto rewrapped = next->WrapDEK(dek->key, vaultKeyAD(id), random);
    if (!rewrapped) return Fail(rewrapped.error());
    auto up = tx->conn().run("UPDATE vaults SET wrapped_dek = ? WHERE id = ?", *rewrapped, id);
    if (!up) return Fail(base::Wrap(fmt::format("vault: rewrap {}: ", id), up.error()));
  }
  auto check = newMasterCheck(*next);
  if (!check) return Fail(check.error());
  if (auto st = setMeta(tx->conn(), "master_kdf", params.toJSON()); !st) return st;
  if (auto st = setMeta(tx->conn(), "master_check", encodeBase64(*check)); !st) return st;
  if (auto st = tx->commit(); !st) return Fail(base::Wrap("vault: commit: ", st.error()));
  // Swapped before the writer connection is released, so no writer sees the
  // old key once the new one is stored.
  std::lock_guard lock(mu);
  master = std::make_shared<const MasterKey>(std::move(*next));
  return base::Ok();
}

Status Store::ChangeMasterPassword(ByteView oldSecret, ByteView newSecret) {
  auto current = impl_->deriveMaster(oldSecret);
  if (!current) return Fail(current.error());
  return impl_->changeMasterKey(*current, newSecret);
}

Status Store::ChangeUnlockedMasterSecret(ByteView newSecret) {
  std::shared_ptr<const MasterKey> current;
  {
    // Only the pointer is copied under mu. changeMasterKey locks mu itself at the end, so holding
    // it across that call would deadlock.
    std::lock_guard lock(impl_->mu);
    current = impl_->master;
  }
  if (!current) return Fail(ErrMasterLocked);
  auto st = impl_->changeMasterKey(*current, newSecret);
  if (!st && base::Is(st.error(), ErrMasterLocked)) impl_->forgetMaster(current);
  return st;
}

void Store::Impl::forgetMaster(const std::shared_ptr<const MasterKey>& stale) {
  std::lock_guard lock(mu);
  // Compares object identity, so a newer key put in place by another unlock in the meantime is
  // kept.
  if (master == stale) master.reset();
}

// ---- lock state ----

std::uint64_t Store::WriteCount() const { return impl_->writer.uses(); }

bool Store::IsUnlocked(const std::string& vaultID) {
  std::lock_guard lock(impl_->mu);
  return impl_->unlocked.contains(vaultID);
}

bool Store::MasterUnlocked() {
  std::lock_guard lock(impl_->mu);
  return impl_->master != nullptr;
}

void Store::Lock(const std::string& vaultID) {
  // Declared before the lock so that they are destroyed after it is released: freeing a last
  // reference then does not run under mu.
  std::shared_ptr<const DEK> dropped;
  std::shared_ptr<TypeCatalog> catalog;
  std::lock_guard lock(impl_->mu);
  if (auto it = impl_->unlocked.find(vaultID); it != impl_->unlocked.end()) {
    dropped = std::move(it->second);
    impl_->unlocked.erase(it);
  }
  // What was learned about the vault's record types goes together with its key. The master key
  // stays, so MasterUnlocked does not change.
  impl_->recordTypes.erase(vaultID);
  if (auto it = impl_->typeCatalogs.find(vaultID); it != impl_->typeCatalogs.end()) {
    catalog = std::move(it->second);
    impl_->typeCatalogs.erase(it);
  }
}

bool Store::Impl::lockAll() {
  // Keys leave the maps under the lock; a key no operation still uses is
  // wiped by its destructor right here.
  std::unordered_map<std::string, std::shared_ptr<const DEK>> keys;
  std::shared_ptr<const MasterKey> oldMaster;
  std::unordered_map<std::string, std::shared_ptr<TypeCatalog>> catalogs;
  std::lock_guard lock(mu);
  // Worked out before the swaps empty everything; it tells Check whether there was anything to
  // lock.
  bool held = !unlocked.empty() || master != nullptr;
  keys.swap(unlocked);
  oldMaster.swap(master);
  catalogs.swap(typeCatalogs);
  recordTypes.clear();
  return held;
}

bool Store::LockAll() { return impl_->lockAll(); }

Fallback<Duration> Store::LockAfter() {
  constexpr Duration kDefault = std::chrono::seconds(300);
  auto v = impl_->readMeta("lock_after_seconds");
  if (!v) {
    if (base::Is(v.error(), sql::ErrNoRows)) return {kDefault, std::nullopt};
    // A failed read still yields the five-minute default together with the error, so the caller
    // has a usable policy either way.
    return {kDefault, base::Wrap("vault: read lock policy: ", v.error())};
  }
  std::int64_t seconds = 0;
  const char* begin = v->data();
  const char* end = v->data() + v->size();
  // from_chars does not accept a leading plus sign, so it is skipped: "+300" reads as 300.
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, seconds);
  // The ptr test rejects trailing text: "300x" parses 300 but stops before the x. An empty value,
  // or a lone "+", leaves begin equal to end.
  if (begin == end || ec != std::errc() || ptr != end) {
    std::string why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    Error parse(fmt::format("parsing {}: {}", quote(*v), why));
    return {kDefault, base::Wrapf(parse, "vault: malformed lock policy {}: {}", quote(*v),
                                  parse.message())};
  }
  if (seconds > 0) return {std::chrono::seconds(seconds), std::nullopt};
  // Zero and negative values both come back as zero, a period that AutoLocker::Due treats as no
  // automatic locking.
  return {Duration::zero(), std::nullopt};
}

Status Store::SetLockAfter(Duration after) {
  constexpr Duration kMinimum = std::chrono::seconds(30);
  if (after < Duration::zero()) {
    return Fail(base::Errorf("vault: negative lock policy {}", FormatDuration(after)));
  }
  // Zero passes, as it switches the policy off; 29 seconds is refused and 30 accepted.
  if (after > Duration::zero() && after < kMinimum) {
    return Fail(base::Errorf("vault: lock policy {} is below the minimum of {}",
                             FormatDuration(after), FormatDuration(kMinimum)));
  }
  // Fractions are cut off, so 45.9 seconds is stored as 45. The minimum was checked first and is a
  // whole number of seconds, so the cut cannot take a value below it.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(after).count();
  auto guard = impl_->writer.acquire();
  if (!guard) return Fail(base::Wrap("vault: write lock policy: ", guard.error()));
  if (auto st = Impl::upsertMeta(guard->conn(), "lock_after_seconds", std::to_string(seconds)); !st) {
    return Fail(base::Wrap("vault: write lock policy: ", st.error()));
  }
  return base::Ok();
}

// ---- AutoLocker ----

namespace {
std::int64_t nanosSinceEpoch(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
}  // namespace

// Both times are kept as plain integer counts in atomics, so Touch and Due need no mutex. Due
// compares them directly, which relies on Duration counting nanoseconds.
AutoLocker::AutoLocker(std::shared_ptr<Store> store, Duration after, WallTime lastUsed)
    : store_(std::move(store)), lastUsed_(nanosSinceEpoch(lastUsed)), after_(after.count()) {}

void AutoLocker::Touch(WallTime now) noexcept {
  lastUsed_.store(nanosSinceEpoch(now), std::memory_order_relaxed);
}

void AutoLocker::SetAfter(Duration after) noexcept {
  after_.store(after.count(), std::memory_order_relaxed);
}

bool AutoLocker::Due(WallTime now) const noexcept {
  std::int64_t after = after_.load(std::memory_order_relaxed);
  std::int64_t last = lastUsed_.load(std::memory_order_relaxed);
  // The limit is inclusive: with a period of 300 s and last use at 1000 s, it is due from 1300 s
  // on. If the clock is set back the difference turns negative and nothing is due.
  return after > 0 && nanosSinceEpoch(now) - last >= after;
}

bool AutoLocker::Check(WallTime now) {
  if (!Due(now)) return false;
  // Nothing held means nothing was locked: reporting success here would log
  // "locked after inactivity" on every tick of an already locked store.
  bool locked = store_->LockAll();
  // Starts a new period even when nothing was held, so the next attempt comes a full period later
  // and not on the next tick.
  lastUsed_.store(nanosSinceEpoch(now), std::memory_order_relaxed);
  return locked;
}

// ---- durations ----


}  // namespace velmorane::vault
