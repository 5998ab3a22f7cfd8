#pragma once
// Shared helpers of the vault tests.

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "vault/store.hpp"

namespace velmorane::vault::testing {

// A fresh folder under the test temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path db() const { return path_ / "vaults.db"; }

 private:
  std::filesystem::path path_;
};

// Byte k of the stream is 'A' + k % 26: reproducible, and printable so the
// argon2 command line can take a salt drawn from it.
RandomSource PatternRandom();

ByteView Secret(std::string_view text);

// Opens the store or fails the test.
std::shared_ptr<Store> MustOpen(const std::filesystem::path& db, StoreOptions options = {});

// Raw SQL on the database file, beside the store, for checks and tampering.
class RawDB {
 public:
  explicit RawDB(const std::filesystem::path& db);
  ~RawDB();
  void exec(const std::string& sql);
  // The first column of the first row as text ("" when none).
  std::string scalar(const std::string& sql);
  std::int64_t count(const std::string& sql);
  std::string hex(const std::string& sql);
  // Runs `sql` with `blob` bound to its one parameter.
  void execBlob(const std::string& sql, const std::string& blob);

 private:
  sqlite3* db_ = nullptr;
};

// A store in a fresh folder with a master secret set and one vault.
class StoreFixture : public ::testing::Test {
 protected:
  static constexpr std::string_view kMaster = "master secret";
  void SetUp() override;
  void TearDown() override;
  // Closes and opens the store again, unlocking with kMaster.
  void Reopen();

  TempDir dir_;
  std::shared_ptr<Store> store_;
  std::string vault_;
};

Record MakeRecord(std::string type, std::string data, std::string uuid = "");
std::string DataText(const Record& r);
// The bytes that lower-case hexadecimal text spells.
std::string FromHex(std::string_view hex);

}  // namespace velmorane::vault::testing
