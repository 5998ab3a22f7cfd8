#pragma once
// Runs the current test again under the system's own limit on the threads
// a user may have (RLIMIT_NPROC, set with util-linux prlimit), so that
// starting a thread fails there as it does for a user at the limit. The
// limit counts every thread of the user, so the rerun gets a user of its
// own whose count starts at nothing: root changes to an unused user id
// (setpriv; root itself is never limited), anyone else enters a user
// namespace of its own (unshare), where the count is kept apart.
//
//   TEST(X, Y) {
//     if (!testsupport::UnderThreadLimit()) return testsupport::RerunUnderThreadLimit(8);
//     ... at most 8 threads, this one included ...
//   }

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/run.hpp"

namespace velmorane::testsupport {

inline constexpr const char* kThreadLimitEnv = "VELMORANE_TEST_THREAD_LIMIT";

// True inside the rerun.
inline bool UnderThreadLimit() { return std::getenv(kThreadLimitEnv) != nullptr; }

// Runs the current test again with at most `threads` threads and reports
// its result as this test's; skips where the tools are missing.
inline void RerunUnderThreadLimit(int threads) {
  if (RunCommand("prlimit --version && setpriv --version && unshare --version", false).code != 0) {
    GTEST_SKIP() << "needs util-linux prlimit, setpriv and unshare";
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  // An id far above those of real users and services, apart per run.
  std::string uid = std::to_string(2'000'000'000 + ::getpid() % 100'000'000);
  std::string as = ::geteuid() == 0 ? "setpriv --reuid=" + uid + " --regid=" + uid + " --clear-groups"
                                    : "unshare --user --map-root-user";
  std::string limit = std::to_string(threads);
  auto run = RunCommand(std::string(kThreadLimitEnv) + "=1 prlimit --nproc=" + limit + ":" + limit + " -- " + as +
                            " -- '" + self.string() + "' --gtest_filter='" + filter + "'",
                        true);
  EXPECT_EQ(run.code, 0) << run.out;
}

}  // namespace velmorane::testsupport
