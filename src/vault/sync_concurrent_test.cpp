// Sync bookkeeping raced against itself; built and run under
// ThreadSanitizer too.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "vault/store.hpp"
#include "vault/testutil.hpp"

namespace velmorane::vault {
namespace {

using testing::MakeRecord;
using testing::RawDB;
using testing::StoreFixture;

// Overlapping builds while the vault is written: every own version is
// queued at most once, and the last build leaves none out.
TEST_F(StoreFixture, OverlappingOutboxBuildsQueueEachVersionOnce) {
  std::atomic<bool> writing{true};
  std::vector<std::thread> builders;
  for (int b = 0; b < 3; ++b) {
    builders.emplace_back([&] {
      while (writing.load()) EXPECT_TRUE(store_->BuildSyncOutbox(vault_, "remote"));
    });
  }
  std::string uuid;
  for (int i = 0; i < 40; ++i) {
    auto r = store_->Put(vault_, MakeRecord("host", std::to_string(i), i % 4 == 0 ? "" : uuid));
    ASSERT_TRUE(r);
    if (i % 4 == 0) uuid = r->UUID;
  }
  writing = false;
  for (auto& t : builders) t.join();
  ASSERT_TRUE(store_->BuildSyncOutbox(vault_, "remote"));
  RawDB raw(dir_.db());
  EXPECT_EQ(raw.count("SELECT count(*) FROM (SELECT DISTINCT object_id, object_version FROM sync_outbox)"),
            raw.count("SELECT count(*) FROM sync_outbox"));
  // The newest version of every record is queued.
  EXPECT_EQ(raw.count("SELECT count(*) FROM records r WHERE NOT EXISTS (SELECT 1 FROM sync_outbox o WHERE "
                      "o.object_id = r.uuid AND o.object_version = r.version)"),
            0);
}

TEST_F(StoreFixture, AConflictIsResolvedOnceWhoeverRaces) {
  RawDB(dir_.db()).exec("INSERT INTO sync_conflicts (change_id, vault_id, object_id, server_revision, seen_at) "
                        "VALUES ('c1', '" + vault_ + "', 'o', 1, 1)");
  std::atomic<int> won{0};
  std::atomic<int> lost{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto st = store_->ResolveSyncConflict(vault_, "c1", "current");
      if (st) {
        ++won;
      } else {
        EXPECT_TRUE(base::Is(st.error(), ErrNotFound)) << st.error().message();
        ++lost;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(lost.load(), 3);
}

}  // namespace
}  // namespace velmorane::vault
