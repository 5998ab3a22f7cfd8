#pragma once
// A thin layer over SQLite's C API for the store's own use: connections with
// cached prepared statements, typed binding, and the one-writer/read-pool
// arrangement. Internal to the vault package.

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"

namespace velmorane::vault::sql {

using base::Error;
using base::Result;
using base::Status;

// The database layer's plain "no row" condition, returned unwrapped so that
// callers can tell a missing row from a failure.
extern const Error ErrNoRows;
// Any use of a connection after the store was closed.
extern const Error ErrClosed;
// Wrapped by failures that SQLite gave up on because another connection
// held a lock it needed.
extern const Error ErrBusy;

using Blob = std::span<const std::uint8_t>;

// NULL as a bind argument.
struct Null {};

class Conn;

// A prepared statement borrowed from its connection's cache; reset and
// unbound when it goes out of scope, so it can serve the next caller.
class Stmt {
 public:
  Stmt(Conn* conn, sqlite3_stmt* stmt, bool cached) : conn_(conn), stmt_(stmt), cached_(cached) {}
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  void bind(int index, std::string_view text);
  void bind(int index, const std::string& text) { bind(index, std::string_view(text)); }
  void bind(int index, const char* text) { bind(index, std::string_view(text)); }
  void bind(int index, Blob blob);
  void bind(int index, const std::vector<std::uint8_t>& blob) { bind(index, Blob(blob)); }
  void bind(int index, std::int64_t value);
  void bind(int index, std::uint64_t value) { bind(index, static_cast<std::int64_t>(value)); }
  void bind(int index, int value) { bind(index, static_cast<std::int64_t>(value)); }
  void bind(int index, Null);
  void bind(int index, const std::optional<std::vector<std::uint8_t>>& blob);

  template <typename... Args>
  void bindAll(const Args&... args) {
    int i = 0;
    (bind(++i, args), ...);
  }

  // True when a row is ready, false when done.
  [[nodiscard]] Result<bool> step();
  // Runs to completion; the number of rows changed.
  [[nodiscard]] Result<std::int64_t> run();

  [[nodiscard]] bool isNull(int col) const;
  [[nodiscard]] std::int64_t int64(int col) const;
  [[nodiscard]] std::string text(int col) const;
  [[nodiscard]] std::vector<std::uint8_t> blob(int col) const;
  // Borrowed view, valid until the next step.
  [[nodiscard]] Blob blobView(int col) const;

 private:
  Conn* conn_;
  sqlite3_stmt* stmt_;
  bool cached_;
};

class Conn {
 public:
  // Opens (creating when `create`) the file; `pragmas` run right after.
  static Result<std::unique_ptr<Conn>> open(const std::filesystem::path& path, bool create,
                                            std::string_view pragmas);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs one or more statements without results.
  [[nodiscard]] Status exec(std::string_view sql);
  [[nodiscard]] Result<Stmt> prepare(std::string_view sql);

  // Prepares, binds and runs a statement; the number of rows changed.
  template <typename... Args>
  [[nodiscard]] Result<std::int64_t> run(std::string_view sqlText, const Args&... args) {
    auto st = prepare(sqlText);
    if (!st) return base::Fail(st.error());
    st->bindAll(args...);
    return st->run();
  }

  // The error SQLite reports for the last failure on this connection.
  [[nodiscard]] Error lastError() const;
  Status close();

 private:
  friend class Stmt;
  explicit Conn(sqlite3* db) : db_(db) {}
  void release(sqlite3_stmt* stmt);

  sqlite3* db_;
  // Looked up by the caller's text as it is, without a copy.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> cache_;
  std::unordered_map<sqlite3_stmt*, bool> busy_;
};

// A transaction on a connection that rolls back unless committed.
class Tx {
 public:
  explicit Tx(Conn& conn) : conn_(&conn) {}
  Tx(Tx&& other) noexcept : conn_(other.conn_), done_(other.done_) { other.done_ = true; }
  Tx(const Tx&) = delete;
  ~Tx() { rollback(); }
  Conn& conn() { return *conn_; }
  [[nodiscard]] Status commit();
  void rollback();

 private:
  Conn* conn_;
  bool done_ = false;
};

// The only writer connection: whoever holds a WriteGuard owns it.
class Writer {
 public:
  class Guard {
   public:
    Guard(std::unique_lock<std::mutex> lock, Conn* conn, std::atomic<std::uint64_t>* uses)
        : lock_(std::move(lock)), conn_(conn), uses_(uses) {}
    Guard(Guard&&) = default;
    Guard& operator=(Guard&&) = delete;
    // Counted once whatever was done is committed or rolled back.
    ~Guard() {
      if (lock_.owns_lock()) uses_->fetch_add(1, std::memory_order_release);
    }
    Conn& conn() { return *conn_; }

   private:
    std::unique_lock<std::mutex> lock_;
    Conn* conn_;
    std::atomic<std::uint64_t>* uses_;
  };

  void reset(std::unique_ptr<Conn> conn) { conn_ = std::move(conn); }
  [[nodiscard]] Result<Guard> acquire();
  // Closes the connection once every holder has released it.
  Status close();
  // How many holders have released the connection so far.
  [[nodiscard]] std::uint64_t uses() const { return uses_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::unique_ptr<Conn> conn_;
  std::atomic<std::uint64_t> uses_{0};
};

// A writer guard with an open "BEGIN IMMEDIATE" transaction; immediate so
// that the write lock is taken up front and the busy timeout covers other
// processes instead of failing on a later lock upgrade.
struct WriteTx {
  Writer::Guard guard;
  Tx tx;
  Conn& conn() { return guard.conn(); }
  [[nodiscard]] Status commit() { return tx.commit(); }
};
[[nodiscard]] Result<WriteTx> beginWrite(Writer& writer);

// Up to `limit` query-only connections, opened on demand and handed out one
// caller at a time.
class ReadPool {
 public:
  class Lease {
   public:
    Lease(ReadPool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Conn& conn() { return *conn_; }

   private:
    ReadPool* pool_;
    std::unique_ptr<Conn> conn_;
  };

  ReadPool(std::filesystem::path path, int limit) : path_(std::move(path)), limit_(limit) {}
  [[nodiscard]] Result<Lease> acquire();
  // Refuses new leases, waits for the outstanding ones and closes all.
  Status close();

 private:
  void giveBack(std::unique_ptr<Conn> conn);
  std::filesystem::path path_;
  int limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  bool closed_ = false;
};

}  // namespace velmorane::vault::sql
