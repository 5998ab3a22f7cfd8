/*
 * Turns SQLite's C calls into Result and Status values and controls who may use a connection. A
 * caller takes a connection from the mutex-guarded writer or the bounded read pool, prepares a
 * statement, binds and steps it, and lets scope exit hand the pieces back. Cached statements
 * belong to their connection, so a Stmt must be gone before its Conn closes. A write transaction
 * rolls back unless committed, and ends before the writer mutex is freed.
 */
#include "vault/sqlite.hpp"

namespace velmorane::vault::sql {

const Error ErrNoRows("sql: no rows in result set");
const Error ErrClosed("sql: database is closed");
const Error ErrBusy("sql: database is locked");

namespace {
// SQLite's text, recognisable as a lock held by another connection.
Error fromCode(int rc, std::string text) {
  // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xff is 5, SQLITE_BUSY.
  if ((rc & 0xff) == SQLITE_BUSY) return Error(std::move(text), ErrBusy);
  return Error(std::move(text));
}
}  // namespace

// ---- Stmt ----

Stmt::Stmt(Stmt&& other) noexcept
    : conn_(other.conn_), stmt_(other.stmt_), cached_(other.cached_) {
  // Emptied so that the moved-from destructor leaves alone the statement that the new object now
  // holds.
  other.stmt_ = nullptr;
}

Stmt::~Stmt() {
  if (stmt_ == nullptr) return;
  if (cached_) {
    conn_->release(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
}

void Stmt::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
  // away before the statement is stepped.
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void Stmt::bind(int index, Blob blob) {
  // A zero-length blob must stay a blob, not become NULL.
  static const std::uint8_t kEmpty = 0;
  const void* data = blob.empty() ? &kEmpty : blob.data();
  sqlite3_bind_blob64(stmt_, index, data, blob.size(), SQLITE_TRANSIENT);
}

void Stmt::bind(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }

void Stmt::bind(int index, Null) { sqlite3_bind_null(stmt_, index); }

void Stmt::bind(int index, const std::optional<std::vector<std::uint8_t>>& blob) {
  if (blob) {
    bind(index, Blob(*blob));
  } else {
    bind(index, Null{});
  }
}

Result<bool> Stmt::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::Fail(conn_->lastError());
}

Result<std::int64_t> Stmt::run() {
  for (;;) {
    auto row = step();
    if (!row) return base::Fail(row.error());
    if (!*row) break;
  }
  return static_cast<std::int64_t>(sqlite3_changes64(conn_->db_));
}

bool Stmt::isNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::int64_t Stmt::int64(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Stmt::text(int col) const {
  // The text call comes first because it may convert the value to UTF-8; the byte count then
  // describes the converted form.
  const auto* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

std::vector<std::uint8_t> Stmt::blob(int col) const {
  auto v = blobView(col);
  return {v.begin(), v.end()};
}

Blob Stmt::blobView(int col) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr) return {};
  return Blob(p, static_cast<size_t>(n));
}

// ---- Conn ----

Result<std::unique_ptr<Conn>> Conn::open(const std::filesystem::path& path, bool create,
                                         std::string_view pragmas) {
  sqlite3* db = nullptr;
  // Each connection is used by one thread at a time (the writer guard and
  // the read-pool leases see to it), so SQLite's own mutexes are not needed.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (create) flags |= SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error err(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    // A failed open usually still yields a handle, which has to be closed once its message is
    // copied; closing a null handle does nothing.
    sqlite3_close_v2(db);
    return base::Fail(err);
  }
  sqlite3_extended_result_codes(db, 1);
  std::unique_ptr<Conn> conn(new Conn(db));
  if (!pragmas.empty()) {
    if (auto st = conn->exec(pragmas); !st) return base::Fail(st.error());
  }
  return conn;
}

Conn::~Conn() { (void)close(); }

Status Conn::close() {
  if (db_ == nullptr) return base::Ok();
  // Prepared statements would keep the connection alive inside SQLite after sqlite3_close_v2, so
  // the cached ones are finalized first.
  for (auto& [sqlText, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  busy_.clear();
  int rc = sqlite3_close_v2(db_);
  Error err(rc == SQLITE_OK ? "" : sqlite3_errstr(rc));
  db_ = nullptr;
  if (rc != SQLITE_OK) return base::Fail(err);
  return base::Ok();
}

Error Conn::lastError() const {
  if (db_ == nullptr) return ErrClosed;
  return fromCode(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
}

Status Conn::exec(std::string_view sqlText) {
  if (db_ == nullptr) return base::Fail(ErrClosed);
  // sqlite3_exec needs a terminating zero, which a string_view does not promise.
  std::string owned(sqlText);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, owned.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    Error err = fromCode(rc, msg != nullptr ? msg : sqlite3_errstr(rc));
    sqlite3_free(msg);
    return base::Fail(err);
  }
  return base::Ok();
}

Result<Stmt> Conn::prepare(std::string_view sqlText) {
  if (db_ == nullptr) return base::Fail(ErrClosed);
  if (auto it = cache_.find(sqlText); it != cache_.end()) {
    bool& inUse = busy_[it->second];
    if (!inUse) {
      inUse = true;
      return Stmt(this, it->second, true);
    }
    // The cached copy is in use further up the stack: use a one-off one.
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sqlText.data(), static_cast<int>(sqlText.size()), &stmt, nullptr) !=
        SQLITE_OK) {
      return base::Fail(lastError());
    }
    return Stmt(this, stmt, false);
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sqlText.data(), static_cast<int>(sqlText.size()), SQLITE_PREPARE_PERSISTENT,
                         &stmt, nullptr) != SQLITE_OK) {
    return base::Fail(lastError());
  }
  cache_.emplace(std::string(sqlText), stmt);
  busy_[stmt] = true;
  return Stmt(this, stmt, true);
}

void Conn::release(sqlite3_stmt* stmt) {
  // The reset ends a half-read query and the locks it holds. It keeps bound values, so those are
  // cleared separately.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  busy_[stmt] = false;
}

// ---- Tx ----

Status Tx::commit() {
  if (done_) return base::Fail(Error("sql: transaction has already been committed or rolled back"));
  // Set before COMMIT runs, so the destructor does not roll back a second time whichever way it
  // ends.
  done_ = true;
  // A COMMIT that fails as busy leaves the transaction open; without the rollback the next BEGIN
  // on this connection would fail.
  if (auto st = conn_->exec("COMMIT"); !st) {
    (void)conn_->exec("ROLLBACK");
    return st;
  }
  return base::Ok();
}

void Tx::rollback() {
  if (done_) return;
  done_ = true;
  (void)conn_->exec("ROLLBACK");
}

// ---- Writer ----

Result<Writer::Guard> Writer::acquire() {
  std::unique_lock lock(mu_);
  if (!conn_) return base::Fail(ErrClosed);
  Conn* conn = conn_.get();
  return Guard(std::move(lock), conn, &uses_);
}

Status Writer::close() {
  std::unique_lock lock(mu_);
  if (!conn_) return base::Ok();
  auto st = conn_->close();
  conn_.reset();
  return st;
}

Result<WriteTx> beginWrite(Writer& writer) {
  auto guard = writer.acquire();
  if (!guard) return base::Fail(guard.error());
  if (auto st = guard->conn().exec("BEGIN IMMEDIATE"); !st) return base::Fail(st.error());
  // Built only after BEGIN has succeeded, since its destructor issues ROLLBACK. In WriteTx the
  // guard is declared before the tx, so the tx is destroyed first and the rollback still runs
  // under the writer mutex.
  Tx tx(guard->conn());
  return WriteTx{std::move(*guard), std::move(tx)};
}

// ---- ReadPool ----

ReadPool::Lease::~Lease() {
  if (conn_) pool_->giveBack(std::move(conn_));
}

Result<ReadPool::Lease> ReadPool::acquire() {
  std::unique_lock lock(mu_);
  // open_ counts idle, leased and still-opening connections. With a limit of 4, a fifth caller
  // sleeps here until one comes back or the pool closes.
  cv_.wait(lock, [&] { return closed_ || !idle_.empty() || open_ < limit_; });
  if (closed_) return base::Fail(ErrClosed);
  if (!idle_.empty()) {
    auto conn = std::move(idle_.back());
    idle_.pop_back();
    return Lease(this, std::move(conn));
  }
  // The slot is claimed before unlocking, so others cannot exceed the limit while the file is
  // opened outside the mutex. A failed open gives the slot back.
  ++open_;
  lock.unlock();
  auto conn = Conn::open(path_, false,
                         "PRAGMA busy_timeout = 5000; PRAGMA foreign_keys = ON; "
                         "PRAGMA query_only = ON; PRAGMA cache_size = -16384; "
                         "PRAGMA mmap_size = 268435456;");
  if (!conn) {
    lock.lock();
    --open_;
    cv_.notify_one();
    return base::Fail(conn.error());
  }
  return Lease(this, std::move(*conn));
}

void ReadPool::giveBack(std::unique_ptr<Conn> conn) {
  std::lock_guard lock(mu_);
  if (closed_) {
    (void)conn->close();
    --open_;
  } else {
    idle_.push_back(std::move(conn));
  }
  cv_.notify_all();
}

Status ReadPool::close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  Status result = base::Ok();
  for (auto& conn : idle_) {
    if (auto st = conn->close(); !st && result) result = st;
    --open_;
  }
  idle_.clear();
  cv_.notify_all();
  // Idle connections were counted off above; leased ones are closed and counted off in giveBack. A
  // thread that calls this while holding a lease waits for itself.
  cv_.wait(lock, [&] { return open_ <= 0; });
  return result;
}

}  // namespace velmorane::vault::sql
