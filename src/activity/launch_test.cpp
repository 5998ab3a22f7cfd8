/*
 * Compares the argument vectors of both kinds of start as plain values, then starts a real child.
 * That child is a shell script which records its arguments in a file, since a detached process
 * gives the test no handle to wait on; the test polls for the file and reads it.
 */
#include "activity/launch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/files.hpp"
#include "tests/support/wait.hpp"

namespace velmorane::activity {
namespace {

namespace fs = std::filesystem;

TEST(ActivityLaunch, ArgumentVectors) {
  using V = std::vector<std::string>;
  EXPECT_EQ(OverlayArgs("/opt/v/velmorane", Mode::Normal), (V{"/opt/v/velmorane", "--activity-overlay"}));
  EXPECT_EQ(OverlayArgs("/x", Mode::QA), (V{"/x", "--activity-overlay", "--qa"}));
  EXPECT_EQ(OverlayArgs("/x", Mode::QALive), (V{"/x", "--activity-overlay", "--qa-live"}));
  EXPECT_EQ(TargetArgs("/x", "vaults", Mode::QALive), (V{"/x", "--activity-target", "vaults", "--qa-live"}));
  EXPECT_EQ(TargetArgs("/x", "tab:t3", Mode::Normal), (V{"/x", "--activity-target", "tab:t3"}));
}

TEST(ActivityLaunch, OwnExecutableIsThisTest) {
  auto exe = OwnExecutable();
  ASSERT_TRUE(exe);
  EXPECT_EQ(fs::path(*exe).filename(), "activity_test");
}

// The started program gets exactly its vector (no shell reads it) and runs
// in its own folder.
TEST(ActivityLaunch, StartDetachedPassesTheVector) {
  std::string tmpl = (fs::temp_directory_path() / "velmorane-launch-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  fs::path dir = tmpl;
  fs::path script = dir / "recorder";
  fs::path out = dir / "args";
  // Renaming the finished args.tmp to args keeps the poll below from seeing a half-written file.
  // The relative mv also ties the result to the working directory: run elsewhere, args would never
  // appear in `dir`.
  testsupport::WritePrivate(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done > \"$PWD/args.tmp\"\nmv args.tmp args\n");
  ::chmod(script.c_str(), 0700);

  // A shell would split this target at the blank and run $(x) as a command.
  ASSERT_TRUE(StartDetached(TargetArgs(script.string(), "tab:a b;$(x)", Mode::QA)));
  testsupport::WaitUntil([&] { return fs::exists(out); });
  EXPECT_EQ(testsupport::ReadText(out), "--activity-target|tab:a b;$(x)|--qa|");

  // A program that cannot be started must show up in the returned status, although the child is
  // detached.
  auto missing = StartDetached({(dir / "absent").string()});
  EXPECT_FALSE(missing);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmorane::activity
