// The sync-slot table under contention, and the wake-up of the sync task.

#include "bridge/common/syncslots.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace velmorane::bridge {
namespace {

using namespace std::chrono_literals;
// Built from the string_view so that the leading NUL and all 21 bytes are kept; a conversion from
// a plain C string would stop at the NUL and give an empty key.
const std::string kImport(kAccountImportKey);

// Each row takes its held slots on a fresh table and then tries one more claim, so no row affects
// another.
TEST(SyncSlots, ClaimRules) {
  struct Case {
    const char* name;
    std::vector<std::string> held;
    std::string key;
    bool claimed;
  };
  const Case cases[] = {
      {"free vault", {}, "v1", true},
      {"same vault twice", {"v1"}, "v1", false},
      {"other vault in parallel", {"v1"}, "v2", true},
      {"import while a vault runs", {"v1"}, kImport, false},
      {"vault while the import runs", {kImport}, "v1", false},
      {"second import", {kImport}, kImport, false},
      {"import alone", {}, kImport, true},
  };
  for (const auto& c : cases) {
    SyncSlots slots;
    // A set-up claim that fails would make the row's answer meaningless, hence the assertion.
    for (const auto& k : c.held) ASSERT_TRUE(slots.beginSync(k)) << c.name;
    EXPECT_EQ(slots.beginSync(c.key), c.claimed) << c.name;
  }
}

TEST(SyncSlots, EndFreesOnlyTheGivenKey) {
  SyncSlots slots;
  slots.endSync("never-held");
  ASSERT_TRUE(slots.beginSync("v1"));
  slots.endSync("v2");
  // Still refused, because ending "v2" must leave "v1" held.
  EXPECT_FALSE(slots.beginSync("v1"));
  slots.endSync("v1");
  // The import needs an empty table, so its success shows that no stray entry was left by the
  // calls above.
  EXPECT_TRUE(slots.beginSync(kImport));
  slots.endSync(kImport);
  EXPECT_TRUE(slots.beginSync("v1"));
}

TEST(SyncSlots, ShutdownRefusesEveryClaimAtOnce) {
  SyncSlots slots;
  slots.beginShutdown();
  EXPECT_FALSE(slots.beginSync("v1"));
  EXPECT_FALSE(slots.beginBackgroundSync("v1"));
  auto started = std::chrono::steady_clock::now();
  // Nobody cancels this context, so the cancellation error has to come from the shut-down check in
  // the retry loop.
  auto st = slots.waitForSync(base::Context::Background(), kImport);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST(SyncSlots, ImportWaitsForVaultRunsOrItsDeadline) {
  SyncSlots slots;
  ASSERT_TRUE(slots.beginSync("v1"));
  {
    // 120 ms spans more than one 50 ms retry, so the import is refused repeatedly before the
    // deadline ends the wait.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120ms);
    auto st = slots.waitForSync(ctx, kImport);
    cancel();
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded));
  }
  // The slot is freed after about 80 ms, between the retries due at roughly 50 and 100 ms, so the
  // second wait has to get through on a later attempt.
  std::jthread release([&] {
    std::this_thread::sleep_for(80ms);
    slots.endSync("v1");
  });
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  EXPECT_TRUE(slots.waitForSync(ctx, kImport));
  cancel();
  // The refusal shows that the successful wait really took the import slot.
  EXPECT_FALSE(slots.beginSync("v1"));
}

// Many threads race for a few vaults and the import; no two ever hold
// conflicting slots at once, and shut-down waits for every admitted run.
TEST(SyncSlots, ContentionKeepsRunsExclusive) {
  SyncSlots slots;
  std::atomic<int> running[3]{};
  std::atomic<int> importing{0};
  std::atomic<int> vaultsRunning{0};
  std::atomic<bool> fault{false};
  std::atomic<int> finished{0};
  std::vector<std::jthread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // The thread number shifts the pattern so that threads meet on different keys: t=2, i=5
        // gives 7 and tries the import, while t=2, i=4 gives 6 and tries vault-0.
        if ((t + i) % 7 == 0) {
          if (!slots.beginSync(kImport)) continue;
          // fetch_add returns the earlier value, so anything but 0 means a second import is
          // inside.
          if (importing.fetch_add(1) != 0 || vaultsRunning.load() != 0) fault = true;
          std::this_thread::yield();
          importing.fetch_sub(1);
          slots.endSync(kImport);
          continue;
        }
        int v = (t + i) % 3;
        std::string key = "vault-" + std::to_string(v);
        if (!slots.beginBackgroundSync(key)) continue;
        vaultsRunning.fetch_add(1);
        if (running[v].fetch_add(1) != 0 || importing.load() != 0) fault = true;
        // Yielding while the slot is held gives the other threads a chance to collide with it.
        std::this_thread::yield();
        running[v].fetch_sub(1);
        // The counters drop before endSync; otherwise the next holder could see a leftover count
        // and report a false fault.
        vaultsRunning.fetch_sub(1);
        finished.fetch_add(1);
        slots.endSync(key);
        slots.backgroundDone();
      }
    });
  }
  // Destroying the jthreads joins them, so every claim has been made and ended before shut-down
  // begins.
  workers.clear();
  slots.beginShutdown();
  slots.waitBackground();
  EXPECT_FALSE(fault.load());
  // Without this the test would also pass if every vault claim had been refused.
  EXPECT_GT(finished.load(), 0);
}

TEST(SyncSlots, ShutdownWaitsForAnAdmittedRun) {
  SyncSlots slots;
  // Claimed before the thread exists, so the run is already counted when shut-down begins, however
  // late the thread starts.
  ASSERT_TRUE(slots.beginBackgroundSync("v1"));
  std::atomic<bool> ran{false};
  std::jthread run([&] {
    std::this_thread::sleep_for(60ms);
    // Set before backgroundDone, so a wait that returned too early would find it still false.
    ran = true;
    slots.endSync("v1");
    slots.backgroundDone();
  });
  slots.beginShutdown();
  slots.waitBackground();
  EXPECT_TRUE(ran.load());
}

TEST(SyncSlots, WakeRequestsCoalesce) {
  SyncSlots slots;
  slots.requestCloudSync();  // before the task has a queue: dropped
  ASSERT_TRUE(slots.openWake());
  EXPECT_FALSE(slots.openWake());
  // Times out, which shows that the request made before openWake left nothing pending.
  EXPECT_FALSE(slots.waitWake(base::Context::Background(), 10ms));
  // Five requests set the same flag: the first wait takes it and the second finds nothing.
  for (int i = 0; i < 5; ++i) slots.requestCloudSync();
  EXPECT_TRUE(slots.waitWake(base::Context::Background(), 1s));
  EXPECT_FALSE(slots.waitWake(base::Context::Background(), 10ms));

  std::jthread waker([&] {
    std::this_thread::sleep_for(30ms);
    slots.requestCloudSync();
  });
  EXPECT_TRUE(slots.waitWake(base::Context::Background(), 10s));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread stopper([&] {
    std::this_thread::sleep_for(30ms);
    cancel();
  });
  auto started = std::chrono::steady_clock::now();
  // The cancellation has to end this wait through the stop token; the time check below tells that
  // apart from the 10 s timeout.
  EXPECT_FALSE(slots.waitWake(ctx, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  slots.closeWake();
  slots.requestCloudSync();
  // With the queue closed the request sets no flag, and the wait gives up without a signal.
  EXPECT_FALSE(slots.waitWake(base::Context::Background(), 10ms));
}

}  // namespace
}  // namespace velmorane::bridge
