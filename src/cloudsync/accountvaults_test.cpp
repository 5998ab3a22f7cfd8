/*
 * Checks the duplicate and portable-data decisions against a real store on disk, and the naming,
 * absence and retry logic with plain values. Times are made up and passed in, so no test has to
 * sleep through the minutes and hours it covers.
 */
#include "cloudsync/accountvaults.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/random.hpp"
#include "vault/store.hpp"

namespace velmorane::cloudsync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test a store of its own in a folder with a random name, so runs do not meet each
// other's data. The master key is set during setup because the tests then create vaults and write
// records.
class AccountVaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_);
    store_ = vault::OpenStore(dir_ / "vaults.db").value();
    ASSERT_TRUE(store_->SetMaster(std::vector<std::uint8_t>(32, 3)));
  }
  void TearDown() override {
    (void)store_->Close();
    // The store is closed and released before its folder is deleted, so no open database is left
    // behind in it.
    store_.reset();
    fs::remove_all(dir_);
  }

  // A copy holding what `fill` names: "" (only a sync profile), "record",
  // "tombstone".
  vault::VaultInfo copy(const std::string& name, const std::string& fill) {
    vault::VaultInfo v = store_->CreateVault(name).value();
    vault::SyncProfile p;
    p.ServerURL = "https://sync.example";
    // Every copy names the same remote vault, which is what makes two of them duplicates.
    p.RemoteVaultID = "remote-1";
    p.UserID = "u1";
    p.DeviceID = "d1";
    p.RefreshToken = "r1";
    p.DevicePrivate = vault::Blob(32, 1);
    p.DevicePublic = vault::Blob(32, 2);
    EXPECT_TRUE(store_->SaveSyncProfile(v.ID, p));
    if (fill == "record" || fill == "tombstone") {
      vault::Record r;
      r.Type = "host";
      r.Data = {'{', '}'};
      auto put = store_->Put(v.ID, r).value();
      // Deleting a record that was just stored leaves the vault with no record but with a
      // tombstone.
      if (fill == "tombstone") EXPECT_TRUE(store_->Delete(v.ID, put.UUID));
    }
    return v;
  }

  fs::path dir_ = fs::temp_directory_path() / ("velmorane-accountvaults-" + base::RandomHex(8).value());
  std::shared_ptr<vault::Store> store_;
};

TEST_F(AccountVaultsTest, DuplicateCopiesKeepTheOneWithData) {
  struct Case {
    const char* first;
    const char* second;
    bool act;
    bool keepFirst;
  };
  const Case cases[] = {
      {"", "record", true, false},          // the older, empty copy goes
      {"", "", true, true},                 // two empty copies: the newer goes
      {"record", "", true, true},           // an empty newer copy goes
      {"record", "record", false, true},    // both hold data: both stay
      {"tombstone", "", true, true},        // a deletion is data too
      {"", "tombstone", true, false},
  };
  // Vaults of earlier cases stay in the store under the same names, so results are compared by ID.
  // That does no harm, as the decision looks only at the two copies it is given.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " / " + c.second);
    auto first = copy("A", c.first);
    auto second = copy("B", c.second);
    auto d = resolveDuplicateVault(*store_, first, second);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->Act, c.act);
    EXPECT_EQ(d->Kept.ID, c.keepFirst ? first.ID : second.ID);
    // Removed is compared only when a copy goes; Kept is checked in every case, because it must be
    // `first` when both stay.
    if (c.act) EXPECT_EQ(d->Removed.ID, c.keepFirst ? second.ID : first.ID);
  }
}

TEST_F(AccountVaultsTest, PortableDataNeedsTheVaultOpen) {
  auto v = copy("A", "");
  EXPECT_FALSE(vaultHasPortableData(*store_, v.ID).value()) << "a sync profile alone is nothing";
  store_->LockAll();
  // A locked vault must give an error and not "false": a caller that took it for empty could
  // remove a copy that holds data.
  EXPECT_FALSE(vaultHasPortableData(*store_, v.ID));
}

TEST(LocalVaultNameTest, NamesTheStoreRefusesAreMended) {
  const std::string long130(130, 'x');
  const std::string umlauts = std::string(119, 'a') + "\xC3\xA4";  // 121 bytes: cut before the last letter
  struct Case {
    std::string remote;
    std::string want;
  } cases[] = {
      {"Work", "Work"},
      {"  Work  ", "Work"},
      {"", "Vault 0123abcd"},
      {"   ", "Vault 0123abcd"},
      {long130, std::string(120, 'x')},
      {umlauts, std::string(119, 'a')},
      {"Bad\xFF name", "Bad\xEF\xBF\xBD name"},
  };
  for (const auto& c : cases) {
    std::string got = localVaultName(c.remote, "0123abcd-ffff");
    EXPECT_EQ(got, c.want) << c.remote;
    // Whatever the input, the resulting name has to pass the store's own check, or the vault could
    // not be given it.
    EXPECT_TRUE(vault::CheckVaultRename(got)) << got;
  }
}

TEST(AbsenceTrackerTest, GoneOnlyAfterTwoAnswersAMinuteApart) {
  AbsenceTracker t;
  base::WallTime t0{std::chrono::hours(1000)};
  EXPECT_FALSE(t.missing("v", t0));
  EXPECT_FALSE(t.missing("v", t0 + 59s)) << "two answers, too close together";
  EXPECT_TRUE(t.missing("v", t0 + 60s));
  // Listed once in between: the count starts over.
  t.forget("v");
  EXPECT_FALSE(t.missing("v", t0));
  t.listed("v");
  // Had listed() not cleared the miss at t0, 90 s would already confirm the absence. Instead this
  // miss starts a new count, and 150 s is 60 s after it.
  EXPECT_FALSE(t.missing("v", t0 + 90s));
  EXPECT_TRUE(t.missing("v", t0 + 150s));
}

TEST(AccessRetryTest, BacksOffFromAMinuteToAnHour) {
  AccessRetry r;
  base::WallTime now{std::chrono::hours(1000)};
  EXPECT_TRUE(r.due("v", now));
  std::vector<std::chrono::minutes> waits;
  for (int i = 0; i < 9; ++i) {
    r.refused("v", now);
    // Tries whole minutes until the vault is due again, then moves `now` there, so each refusal
    // comes just as the previous wait has run out.
    auto wait = 0min;
    while (!r.due("v", now + wait)) ++wait;
    waits.push_back(wait);
    now += wait;
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::minutes>{1min, 2min, 4min, 8min, 16min, 32min, 60min, 60min, 60min}));
  r.retain({});
  EXPECT_TRUE(r.due("v", now)) << "a vault no longer listed starts over";
}

}  // namespace
}  // namespace velmorane::cloudsync
