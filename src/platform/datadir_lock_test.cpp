/*
 * Checks the lock between real processes: the parent takes it, a forked child must be refused with
 * the parent's id in the message, and once the holder is gone the folder can be locked again.
 */
#include "platform/datadir_lock.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/random.hpp"

namespace velmorane::platform {
namespace {

namespace fs = std::filesystem;

TEST(DataDirLockTest, OneHolderAtATime) {
  // The random name keeps test runs apart, and since `dir` does not exist yet, Acquire has to
  // create it.
  fs::path root = fs::temp_directory_path() / ("velmorane-datalock-" + base::RandomHex(8).value());
  fs::path dir = root / "data";
  {
    auto first = DataDirLock::Acquire(dir);
    ASSERT_TRUE(first) << first.error().message();
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Another process is refused, told which one holds the folder.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child inherits the parent's descriptor, but Acquire opens the file anew, and flock
      // treats that as a separate holder. The verdict travels back as the exit status.
      auto second = DataDirLock::Acquire(dir);
      bool right = !second && base::Is(second.error(), ErrDataDirInUse) &&
                   second.error().message() == "the data folder is in use by another Velmorane process (process " +
                                                   std::to_string(::getppid()) + "): " + dir.string();
      ::_exit(right ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Released with its holder.
  auto again = DataDirLock::Acquire(dir);
  EXPECT_TRUE(again) << again.error().message();
  fs::remove_all(root);
}

}  // namespace
}  // namespace velmorane::platform
