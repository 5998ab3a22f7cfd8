// The overlay's calls: the state file round trip, the bound doors of the
// main window and of the overlay, and the starts of our own executable.

#include "bridge/activity/activityapi.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "activity/launch.hpp"
#include "bridge/app.hpp"
#include "bridge/bindings.hpp"
#include "bridge/common/launchmode.hpp"
#include "bridge/testing_shell.hpp"
#include "tests/support/files.hpp"
#include "tests/support/wait.hpp"

namespace velmorane::bridge {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder and a shell script in place of the program, so the starts are
// real processes whose arguments can be read back.
class ActivityAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velmorane-activityapi-XXXXXX").string();
    // mkdtemp replaces the X characters in the buffer itself, so tmpl holds the real folder name
    // only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Records its arguments in the folder it runs in, as the started
    // program would see them.
    recorder_ = dir_ / "velmorane";
    // A bar after each argument makes the boundaries visible. The script writes args.tmp and then
    // renames it, so args is complete as soon as it exists, which is all that recorded() waits
    // for.
    testsupport::WritePrivate(recorder_,
                              "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done > \"$PWD/args.tmp\"\nmv args.tmp args\n");
    ::chmod(recorder_.c_str(), 0700);
  }
  void TearDown() override { fs::remove_all(dir_); }

  ActivityAPI api(const LaunchMode& mode) {
    auto dir = dir_.string();
    // The data folder has not been created at this point, so the first publish has to create it.
    return ActivityAPI(mode, [dir] { return base::Result<std::string>(dir + "/data"); },
                       {[this] { return base::Result<std::string>(recorder_.string()); }, activity::StartDetached});
  }

  // The program is started detached, so the call returns before the script has finished and the
  // file must be waited for. It is removed after reading so the next call cannot pick up old
  // arguments.
  std::string recorded() {
    fs::path out = dir_ / "args";
    testsupport::WaitUntil([&] { return fs::exists(out); });
    std::string got = testsupport::ReadText(out);
    fs::remove(out);
    return got;
  }

  fs::path dir_;
  fs::path recorder_;
};

TEST_F(ActivityAPITest, PublishAndSnapshot) {
  LaunchMode mode;
  auto a = api(mode);
  EXPECT_EQ(*a.ActivityOverlaySnapshot(), "[]");
  std::string list = R"([{"id":"t1","kind":"terminal","title":"db","detail":"","state":"running","startedAt":1,"updatedAt":1,"target":"tab:t3"}])";
  ASSERT_TRUE(a.PublishActivityOverlay(list));
  EXPECT_EQ(*a.ActivityOverlaySnapshot(), list);
  EXPECT_TRUE(fs::exists(dir_ / "data" / "activity-overlay.json"));
  // Searching backwards from position 0 can only match at the start, so a result of 0 means that
  // the message begins with this prefix.
  EXPECT_EQ(a.PublishActivityOverlay("[1]").error().message().rfind("activity overlay: invalid state: ", 0), 0u);

  // The empty list is valid, so publishing it gets past the payload check and the folder's error
  // is what comes back.
  ActivityAPI noFolder(mode, [] { return base::Result<std::string>(base::Fail("locate home directory: gone")); },
                       ActivityAPI::OwnExecutable());
  EXPECT_EQ(noFolder.ActivityOverlaySnapshot().error().message(),
            "activity overlay: resolve data directory: locate home directory: gone");
  EXPECT_EQ(noFolder.PublishActivityOverlay("[]").error().message(),
            "activity overlay: resolve data directory: locate home directory: gone");
}

TEST_F(ActivityAPITest, StartsOurExecutableWithTheModesArguments) {
  struct Case {
    LaunchMode mode;
    std::string overlay, target;
  };
  LaunchMode qa;
  qa.qaMode = true;
  LaunchMode live;
  // Both flags are set, and the expected arguments hold --qa-live alone, which pins the order of
  // the tests in modeOf.
  live.qaMode = live.qaLiveAccount = true;
  const Case cases[] = {
      {LaunchMode{}, "--activity-overlay|", "--activity-target|vaults|"},
      {qa, "--activity-overlay|--qa|", "--activity-target|vaults|--qa|"},
      {live, "--activity-overlay|--qa-live|", "--activity-target|vaults|--qa-live|"},
  };
  for (const auto& c : cases) {
    auto a = api(c.mode);
    ASSERT_TRUE(a.OpenActivityOverlay());
    EXPECT_EQ(recorded(), c.overlay);
    ASSERT_TRUE(a.OpenActivityTarget("vaults"));
    EXPECT_EQ(recorded(), c.target);
  }

  // The API keeps a reference to the App's mode, which outlives it.
  const LaunchMode normal;
  auto a = api(normal);
  // Covers an empty target, a tab without a usable name, an unknown kind and a line break inside a
  // name.
  for (std::string bad : {"", "tab: ", "window:1", "tab:a\nb"}) {
    EXPECT_EQ(a.OpenActivityTarget(bad).error().message(), "activity overlay: invalid target") << bad;
  }
  // recorded() removed the last file, so one found here would mean that a refused target had still
  // started the program.
  EXPECT_FALSE(fs::exists(dir_ / "args"));

  // Locating succeeds but the file does not exist, so the error comes from the start, and each
  // call has to name its own step in the message.
  ActivityAPI broken(normal, [] { return base::Result<std::string>("/tmp"); },
                     {[] { return base::Result<std::string>("/nonexistent/velmorane"); }, activity::StartDetached});
  EXPECT_EQ(broken.OpenActivityOverlay().error().message().rfind("activity overlay: start: ", 0), 0u);
  EXPECT_EQ(broken.OpenActivityTarget("vaults").error().message().rfind("activity overlay: open target: ", 0), 0u);
  // Here locating itself fails, so the message names that step and no start is tried.
  ActivityAPI lost(normal, [] { return base::Result<std::string>("/tmp"); },
                   {[] { return base::Result<std::string>(base::Fail("readlink: gone")); }, activity::StartDetached});
  EXPECT_EQ(lost.OpenActivityOverlay().error().message(), "activity overlay: locate executable: readlink: gone");
}

// The overlay process never starts App: its door serves its two calls at
// once and nothing else.
TEST(ActivityBindings, OverlayDoorServesOnlyTheOverlaysCalls) {
  auto app = testfakes::NewBareApp();
  auto door = Bindings::ForOverlay(*app);
  EXPECT_TRUE(door.Has("ActivityOverlaySnapshot"));
  EXPECT_TRUE(door.Has("OpenActivityTarget"));
  // The first of these names exists on the main window's door, yet here it must get the same
  // answer as a name nobody knows.
  for (std::string_view m : {"PublishActivityOverlay", "Platform", "Vaults", "ConnectLocal"}) {
    EXPECT_FALSE(door.Has(m)) << m;
    EXPECT_EQ(door.Invoke(base::Context::Background(), m, "[]").error().message(),
              fmt::format("bridge: unknown method {}", m));
  }
  // Arguments arrive as a JSON array with one element for each parameter. The refusal comes from
  // OpenActivityTarget itself, which shows that the call got through the door without a started
  // App.
  auto bad = door.Invoke(base::Context::Background(), "OpenActivityTarget", R"(["nowhere"])");
  EXPECT_EQ(bad.error().message(), "activity overlay: invalid target");

  // The full door over the same App does offer the publishing and opening calls, so their absence
  // above belongs to the overlay's door.
  Bindings main(*app);
  EXPECT_TRUE(main.Has("PublishActivityOverlay"));
  EXPECT_TRUE(main.Has("OpenActivityOverlay"));
}

}  // namespace
}  // namespace velmorane::bridge
