#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>

#include <gtest/gtest.h>

#include "vault/store.hpp"
#include "vault/testutil.hpp"

namespace velmorane::vault {
namespace {

using testing::MakeRecord;
using testing::MustOpen;
using testing::RawDB;
using testing::Secret;
using testing::TempDir;

// A writer process killed with SIGKILL in the middle of its writes leaves a
// database that opens, with every record whose write had returned intact.
TEST(CrashSafety, KilledWriterLosesNoCommittedRecord) {
  TempDir dir;
  std::string vault;
  {
    auto store = MustOpen(dir.db());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->SetMaster(Secret("crash master")));
    auto v = store->CreateVault("v");
    ASSERT_TRUE(v);
    vault = v->ID;
    ASSERT_TRUE(store->Close());
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    auto store = OpenStore(dir.db());
    if (!store || !(*store)->UnlockMaster(Secret("crash master"))) _exit(2);
    std::string big(4096, 'x');
    // Bounded: the parent kills us long before the end.
    for (int i = 0; i < 100000; ++i) {
      auto r = (*store)->Put(vault, MakeRecord(i % 2 ? "host" : "key", std::to_string(i) + big));
      if (!r) _exit(3);
      std::string line = r->UUID + " " + std::to_string(i) + "\n";
      if (write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(4);
      if (i % 7 == 0) (void)(*store)->Delete(vault, r->UUID).has_value();
    }
    _exit(5);
  }
  close(fds[1]);
  FILE* in = fdopen(fds[0], "r");
  ASSERT_NE(in, nullptr);
  std::map<std::string, int> committed;
  char uuid[64];
  int index = 0;
  while (committed.size() < 300 && fscanf(in, "%63s %d", uuid, &index) == 2) committed[uuid] = index;
  kill(child, SIGKILL);
  // Writes that returned before the kill may still sit in the pipe.
  while (fscanf(in, "%63s %d", uuid, &index) == 2) committed[uuid] = index;
  fclose(in);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited early with " << WEXITSTATUS(status);
  ASSERT_GE(committed.size(), 300u);

  {
    RawDB raw(dir.db());
    EXPECT_EQ(raw.scalar("PRAGMA integrity_check"), "ok");
  }
  auto store = MustOpen(dir.db());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->UnlockMaster(Secret("crash master")));
  auto tombs = store->Tombstones(vault);
  ASSERT_TRUE(tombs);
  std::set<std::string> deleted;
  for (const auto& t : *tombs) deleted.insert(t.UUID);
  for (const auto& [id, i] : committed) {
    auto got = store->Get(vault, id);
    if (!got) {
      // Only a delete that may have committed before the kill removes one.
      EXPECT_TRUE(i % 7 == 0 && deleted.contains(id)) << id << ": " << got.error().message();
      continue;
    }
    EXPECT_EQ(testing::DataText(*got).substr(0, std::to_string(i).size()), std::to_string(i));
    EXPECT_EQ(got->Type, i % 2 ? "host" : "key");
  }
  auto all = store->List(vault);
  ASSERT_TRUE(all) << all.error().message();
  auto hosts = store->ListTypes(vault, {"host"});
  ASSERT_TRUE(hosts) << hosts.error().message();
}

}  // namespace
}  // namespace velmorane::vault
