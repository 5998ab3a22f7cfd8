/*
 * Gives vault tests a throwaway directory, a repeatable random source, an opened store and direct
 * SQLite access to a database file. StoreFixture builds on the directory and the store: the
 * directory is declared first, so it is removed only after the store pointer is released. A store
 * that fails to open is reported to GoogleTest and comes back null, so callers check the pointer
 * before using it.
 */
#include "vault/testutil.hpp"

#include <cstdlib>
#include <memory>

namespace velmorane::vault::testing {

TempDir::TempDir() {
  auto base = std::filesystem::temp_directory_path() / "velmorane-vault-XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable copy of the path.
  std::string templ = base.string();
  char* made = mkdtemp(templ.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

RandomSource PatternRandom() {
  // Copies of the returned function share this counter and continue one stream: a draw of 4 bytes
  // gives ABCD and the next draw of 2 gives EF, whichever copy makes it.
  auto counter = std::make_shared<std::uint64_t>(0);
  return [counter](std::span<std::uint8_t> out) {
    for (auto& b : out) b = static_cast<std::uint8_t>(0x41 + (*counter)++ % 26);
    return base::Ok();
  };
}

// The view points into text, which must outlive it.
ByteView Secret(std::string_view text) { return AsBytes(text); }

std::shared_ptr<Store> MustOpen(const std::filesystem::path& db, StoreOptions options) {
  auto store = OpenStore(db, std::move(options));
  if (!store) {
    ADD_FAILURE() << "open store: " << store.error().message();
    return nullptr;
  }
  return *store;
}

RawDB::RawDB(const std::filesystem::path& db) {
  if (sqlite3_open(db.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open raw db");
  // Waits up to 5 seconds for a lock held by the store instead of failing at once.
  sqlite3_busy_timeout(db_, 5000);
}

RawDB::~RawDB() { sqlite3_close(db_); }

void RawDB::exec(const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    ADD_FAILURE() << "raw sql: " << (msg ? msg : "?") << " in " << sql;
    sqlite3_free(msg);
  }
}

std::string RawDB::scalar(const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "raw prepare: " << sqlite3_errmsg(db_);
    return {};
  }
  std::string out;
  if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL) {
    // Reads raw bytes, so embedded zero bytes survive; SQLite turns an integer such as 42 into the
    // text that count parses.
    const auto* p = static_cast<const char*>(sqlite3_column_blob(st, 0));
    out.assign(p, static_cast<size_t>(sqlite3_column_bytes(st, 0)));
  }
  sqlite3_finalize(st);
  return out;
}

// The query has to yield a number, since stoll throws on an empty string.
std::int64_t RawDB::count(const std::string& sql) { return std::stoll(scalar(sql)); }

std::string RawDB::hex(const std::string& sql) {
  std::string raw = scalar(sql);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

void RawDB::execBlob(const std::string& sql, const std::string& blob) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "raw prepare: " << sqlite3_errmsg(db_);
    return;
  }
  sqlite3_bind_blob(st, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(st) != SQLITE_DONE) ADD_FAILURE() << "raw step: " << sqlite3_errmsg(db_);
  sqlite3_finalize(st);
}

void StoreFixture::SetUp() {
  store_ = MustOpen(dir_.db());
  ASSERT_TRUE(store_);
  ASSERT_TRUE(store_->SetMaster(Secret(kMaster)));
  auto v = store_->CreateVault("Personal");
  ASSERT_TRUE(v) << v.error().message();
  vault_ = v->ID;
}

void StoreFixture::TearDown() {
  if (store_) {
    EXPECT_TRUE(store_->Close());
  }
}

void StoreFixture::Reopen() {
  ASSERT_TRUE(store_->Close());
  store_ = MustOpen(dir_.db());
  ASSERT_TRUE(store_);
  // The secret was set in SetUp, so the reopened store is unlocked with it, not given a new one.
  ASSERT_TRUE(store_->UnlockMaster(Secret(kMaster)));
}

Record MakeRecord(std::string type, std::string data, std::string uuid) {
  Record r;
  r.UUID = std::move(uuid);
  r.Type = std::move(type);
  r.Data.assign(data.begin(), data.end());
  return r;
}

std::string DataText(const Record& r) { return std::string(r.Data.begin(), r.Data.end()); }

std::string FromHex(std::string_view hex) {
  std::string out;
  // A last unpaired digit is dropped: 4a6f7 gives the two bytes 0x4a and 0x6f.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

}  // namespace velmorane::vault::testing
