// Threads raced against one store; built and run under ThreadSanitizer too.

#include <atomic>
#include <barrier>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "vault/store.hpp"
#include "vault/testutil.hpp"

namespace velmorane::vault {
namespace {

using namespace std::chrono_literals;
using testing::MakeRecord;
using testing::MustOpen;
using testing::Secret;
using testing::StoreFixture;
using testing::TempDir;

// The type index stays right while records are written and retyped,
// listed and the vault is locked and unlocked again with a new key object.
TEST_F(StoreFixture, TypeIndexUnderConcurrentWritesListingAndLocking) {
  constexpr int kWriters = 3;
  constexpr int kPerWriter = 60;
  std::atomic<bool> writing{true};
  std::atomic<int> listings{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::vector<std::string> mine;
      for (int i = 0; i < kPerWriter; ++i) {
        // Neighbouring values of i differ in type, so a later write to an old record can move it
        // between the two types. With w = 0 and no write refused, i = 0 stores a "key" and i = 3
        // rewrites that record as a "host".
        std::string type = (i + w) % 2 ? "host" : "key";
        Record r = MakeRecord(type, "w" + std::to_string(w) + "-" + std::to_string(i));
        if (!mine.empty() && i % 3 == 0) r.UUID = mine[static_cast<size_t>(i) % mine.size()];
        auto put = store_->Put(vault_, r);
        if (put) {
          // Only new records add an id; a rewrite already carries one from the list.
          if (r.UUID.empty()) mine.push_back(put->UUID);
        } else {
          // The locker thread may have closed the vault at this moment, so ErrLocked is expected.
          // Any other error is a failure.
          EXPECT_TRUE(base::Is(put.error(), ErrLocked)) << put.error().message();
        }
      }
    });
  }
  for (int l = 0; l < 2; ++l) {
    threads.emplace_back([&] {
      // Readers go on until the writers are done and at least 10 listings, counted over both
      // readers, have succeeded. The cap of 100000 ends the loop if listings keep failing.
      for (int n = 0; n < 100000 && (writing.load() || listings.load() < 10); ++n) {
        auto hosts = store_->ListTypes(vault_, {"host"});
        if (!hosts) {
          EXPECT_TRUE(base::Is(hosts.error(), ErrLocked)) << hosts.error().message();
          continue;
        }
        ++listings;
        for (const auto& r : *hosts) EXPECT_EQ(r.Type, "host");
      }
    });
  }
  // Each round leaves the vault closed for about 5 ms and ends with an unlock, so the store is
  // open again once this thread is joined.
  std::thread locker([&] {
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(20ms);
      store_->Lock(vault_);
      std::this_thread::sleep_for(5ms);
      EXPECT_TRUE(store_->UnlockMaster(Secret(kMaster)));
    }
  });
  locker.join();
  for (int w = 0; w < kWriters; ++w) threads[static_cast<size_t>(w)].join();
  // Cleared only after the writers are joined, so listings overlap all the writes, and before the
  // readers are joined, since they wait for it.
  writing = false;
  for (size_t t = kWriters; t < threads.size(); ++t) threads[t].join();

  // The full listing filtered by type is the reference that the typed listing must match,
  // whichever writes were refused along the way.
  auto all = store_->List(vault_);
  ASSERT_TRUE(all);
  std::set<std::string> expected;
  for (const auto& r : *all) {
    if (r.Type == "host") expected.insert(r.UUID);
  }
  // Round 0 asks the store that went through the race, round 1 asks again after Reopen().
  for (int round = 0; round < 2; ++round) {
    auto hosts = store_->ListTypes(vault_, {"host"});
    ASSERT_TRUE(hosts) << hosts.error().message();
    std::set<std::string> got;
    for (const auto& r : *hosts) got.insert(r.UUID);
    EXPECT_EQ(got, expected);
    Reopen();
  }
}

// Of several callers racing to create the master, exactly one wins, and the
// stored check proves the key the winner holds.
TEST(ConcurrentMaster, RacingSetMasterLeavesOneRecoverableMaster) {
  TempDir dir;
  auto store = MustOpen(dir.db());
  ASSERT_TRUE(store);
  constexpr int kCallers = 4;
  // Holds the threads until all have arrived, so that the SetMaster calls overlap instead of
  // running in order of thread start.
  std::barrier start(kCallers);
  // Ints rather than bools: each thread writes its own element without a lock, while vector<bool>
  // packs neighbours into shared bytes and would be a data race.
  std::vector<int> won(kCallers, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto st = store->SetMaster(Secret("secret-" + std::to_string(i)));
      if (st) {
        won[static_cast<size_t>(i)] = 1;
      } else {
        EXPECT_TRUE(st.error().SameAs(ErrMasterExists)) << st.error().message();
      }
    });
  }
  for (auto& t : threads) t.join();
  int winners = 0, winner = -1;
  for (int i = 0; i < kCallers; ++i) {
    if (won[static_cast<size_t>(i)]) {
      ++winners;
      winner = i;
    }
  }
  // Stops here unless there is exactly one winner, since the secret used below is built from its
  // index.
  ASSERT_EQ(winners, 1);
  auto v = store->CreateVault("after the race");
  ASSERT_TRUE(v);
  // Written with the key now held in memory. After the reopen, the winner's secret and the
  // database must be enough to read it; a check stored by a losing caller would make that unlock
  // fail.
  auto rec = store->Put(v->ID, MakeRecord("host", "kept"));
  ASSERT_TRUE(rec);
  ASSERT_TRUE(store->Close());

  store = MustOpen(dir.db());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->UnlockMaster(Secret("secret-" + std::to_string(winner))));
  EXPECT_TRUE(store->Get(v->ID, rec->UUID));
}

// Callers on two handles of one database (two processes of one data
// folder) race to make the first vault: one makes it, the rest get nothing,
// and so does any caller once a vault exists.
TEST(ConcurrentFirstVault, OneOfManyCallersMakesIt) {
  TempDir dir;
  // The order matters: the master is set through a before b opens and unlocks with the same
  // secret.
  auto a = MustOpen(dir.db());
  ASSERT_TRUE(a->SetMaster(Secret("secret")));
  auto b = MustOpen(dir.db());
  ASSERT_TRUE(b->UnlockMaster(Secret("secret")));
  constexpr int kCallers = 6;
  std::barrier start(kCallers);
  std::atomic<int> made{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      // Odd callers use a and even ones b, three on each, so the race runs both within a handle
      // and between the two.
      Store& store = i % 2 ? *a : *b;
      start.arrive_and_wait();
      auto first = store.CreateFirstVault("Persönlich");
      ASSERT_TRUE(first) << first.error().message();
      // Two layers: the outer result says the call worked, the inner one is empty when no vault
      // was made. Losing the race is therefore not an error.
      if (*first) {
        ++made;
        EXPECT_TRUE(store.IsUnlocked((*first)->ID));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 1);
  auto vaults = a->Vaults();
  ASSERT_TRUE(vaults);
  EXPECT_EQ(vaults->size(), 1u);

  // Swaps the only vault for one with another name through a, then asks through b. The answer must
  // depend on whether a vault exists, not on its name or on which handle made it.
  ASSERT_TRUE(a->DeleteVault(vaults->front().ID));
  ASSERT_TRUE(a->CreateVault("Arbeit"));
  auto none = b->CreateFirstVault("Persönlich");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "made beside a vault of another name";
}

// Vaults created while the master changes are wrapped under the key that
// ends up stored.
TEST_F(StoreFixture, VaultsCreatedDuringMasterChangeStayRecoverable) {
  std::atomic<bool> changing{true};
  std::thread creator([&] {
    int made = 0;
    // Creates vaults for as long as the master is changing, and at least three in any case. With
    // the fixture's own vault that makes the four expected below.
    while (changing.load() || made < 3) {
      auto v = store_->CreateVault("v" + std::to_string(made++));
      EXPECT_TRUE(v) << v.error().message();
    }
  });
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(store_->ChangeUnlockedMasterSecret(Secret("next-" + std::to_string(i))));
  }
  changing = false;
  creator.join();
  // Closing gives up the keys held in memory. Unlocking with the last secret must then open each
  // vault; one wrapped under a replaced key would show up as still locked.
  ASSERT_TRUE(store_->Close());
  store_ = MustOpen(dir_.db());
  ASSERT_TRUE(store_);
  ASSERT_TRUE(store_->UnlockMaster(Secret("next-3")));
  auto vaults = store_->Vaults();
  ASSERT_TRUE(vaults);
  EXPECT_GE(vaults->size(), 4u);
  for (const auto& v : *vaults) EXPECT_TRUE(store_->IsUnlocked(v.ID)) << v.Name;
}

// Several processes opening one fresh database at once all get in, and
// agree on its device id.
TEST(ConcurrentOpen, FreshDatabaseOpenedAtOnceHasOneDeviceID) {
  // Only the first opening of a database can race to create the id, so each round takes a new
  // folder.
  for (int round = 0; round < 5; ++round) {
    TempDir dir;
    constexpr int kOpeners = 6;
    std::barrier start(kOpeners);
    // Sized before the threads start; each one writes only its own string, so no lock is needed.
    // An opener that fails leaves its string empty, which then counts as a different id.
    std::vector<std::string> ids(kOpeners);
    std::vector<std::thread> threads;
    for (int i = 0; i < kOpeners; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        auto store = OpenStore(dir.db());
        ASSERT_TRUE(store) << store.error().message();
        ids[static_cast<size_t>(i)] = (*store)->DeviceID();
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  }
}

// Writes of one record race: each is sealed for the version it ends up
// with, whatever the version was when its sealing began.
TEST_F(StoreFixture, RacingWritesOfOneRecordStayOpenable) {
  auto first = store_->Put(vault_, MakeRecord("host", "start"));
  ASSERT_TRUE(first);
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<std::uint64_t> versions;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto put = store_->Put(vault_, MakeRecord("host", std::to_string(t) + "/" + std::to_string(i), first->UUID));
        ASSERT_TRUE(put) << put.error().message();
        // May already return a later write by another thread, so only the opening is checked, not
        // the content.
        auto got = store_->Get(vault_, first->UUID);
        ASSERT_TRUE(got) << got.error().message();
        // Taken after the store calls; held around them it would put the writes in sequence and
        // remove the race.
        std::lock_guard lock(mu);
        // insert reports false for a version already seen, so two writes given the same version
        // fail here.
        EXPECT_TRUE(versions.insert(put->Version).second) << put->Version;
      }
    });
  }
  for (auto& t : threads) t.join();
  auto last = store_->Get(vault_, first->UUID);
  ASSERT_TRUE(last);
  // The first write has version 1 and 4 * 25 = 100 follow, so the last must be 101: no version
  // lost and none skipped.
  EXPECT_EQ(last->Version, 1u + kThreads * kEach);
}

// Read-modify-write of the device-local lists loses no update.
TEST_F(StoreFixture, DeviceLocalUpdatesAreNotLost) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // No two updates share an id, so an update overwritten by another thread shows as a
        // missing entry in the counts below.
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(store_->TouchHostUsed("host-" + id, WallTime(std::chrono::seconds(1000 + i))));
        EXPECT_TRUE(store_->SetHostLocalKeyPath("host-" + id, "/keys/" + id));
        if (i < 2) {
          HistoryEntry e;
          e.Host = "h" + id;
          e.Port = 22;
          e.User = "u";
          EXPECT_TRUE(store_->RecordHistory(e));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads with 10 ids each make 80 entries; history is written only for i = 0 and 1, which
  // makes 16.
  EXPECT_EQ(store_->HostLastUsed()->size(), 80u);
  EXPECT_EQ(store_->HostLocalKeyPaths()->size(), 80u);
  EXPECT_EQ(store_->History()->size(), 16u);
}

// Touch from many threads while the ticker checks: no lock taken, no race.
TEST_F(StoreFixture, AutoLockerTouchAndCheckConcurrently) {
  const WallTime start(1700000000s);
  AutoLocker locker(store_, 30s, start);
  std::atomic<bool> done{false};
  std::vector<std::thread> touchers;
  for (int t = 0; t < 4; ++t) {
    touchers.emplace_back([&] {
      // Touches move from the start to at most 19.999 s after it, so some lie later than the time
      // the checks below pass in.
      for (int i = 0; i < 20000 && !done.load(); ++i) locker.Touch(start + std::chrono::milliseconds(i));
    });
  }
  int locked = 0;
  // At 10 s the idle time is under the 30 s limit even if no touch has run yet, so no order of the
  // threads may lead to a lock.
  for (int i = 0; i < 200; ++i) locked += locker.Check(start + 10s) ? 1 : 0;
  done = true;
  for (auto& t : touchers) t.join();
  EXPECT_EQ(locked, 0);
  // One hour is at least 3580 s after the latest possible touch, far over the limit, so this check
  // must lock the store.
  EXPECT_TRUE(locker.Check(start + 1h));
  EXPECT_FALSE(store_->MasterUnlocked());
}

}  // namespace
}  // namespace velmorane::vault
