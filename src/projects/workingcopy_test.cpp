/*
 * Runs prepareWorkingCopy and moveWorkingCopy against directories and Git repositories under dir_,
 * comparing the returned folder, the record and the disk after each call. The write callback
 * doubles as a probe: depending on the step it collects the records it is given, fails the test
 * when called, or returns an error to drive the failure path. Steps within a test share one
 * directory tree, so later ones rely on what earlier ones left behind.
 */
#include "projects/workingcopy.hpp"

#include <regex>

#include "projects/git.hpp"
#include "projects/gitfixture_test.hpp"

namespace velmorane::projects {
namespace {

using WorkingCopy = GitFixture;

// An existing entry with the project's name is not reused, even when it is an empty directory; the
// clone goes into a sibling with a suffix.
TEST_F(WorkingCopy, PrepareClonesBesideWhatIsThere) {
  makeOrigin("web");
  fs::path managed = dir_ / "data" / "projects";
  fs::create_directories(managed / "Web");
  StoredProject record{.Name = "Web", .Provider = "codex", .Paths = {{"other", "/elsewhere/web"}},
                       .Remote = std::string(kSharedBase) + "web.git"};
  std::vector<StoredProject> written;
  auto made = prepareWorkingCopy(record, "me", managed.string(), [&](const StoredProject& r) {
    written.push_back(r);
    return base::Ok();
  });
  ASSERT_TRUE(made) << made.error().message();
  // The suffix is matched by shape only, eight digits, a dash and six digits, because its value is
  // not known in advance.
  EXPECT_TRUE(std::regex_match(*made, std::regex(".*/projects/Web-\\d{8}-\\d{6}"))) << *made;
  ASSERT_EQ(written.size(), 1u);
  // The path is already in the record when the callback receives it, so what gets written is
  // complete.
  EXPECT_EQ(written[0].Paths.at("me"), *made);
  EXPECT_EQ(record.Paths.at("other"), "/elsewhere/web");
  // The repository flag, branch and sync time were not set above, so they must have been filled in
  // by the call.
  EXPECT_TRUE(record.Repository);
  EXPECT_EQ(record.Branch, "main");
  EXPECT_FALSE(record.LastSyncAt.empty());
  EXPECT_TRUE(fs::is_empty(managed / "Web"));
}

TEST_F(WorkingCopy, PrepareFindsTheOriginInAnotherDevicesFolderAndChecksTheRecords) {
  std::string origin = makeOrigin("app");
  std::string theirs = (dir_ / "work" / "theirs").string();
  gitOK("clone -q '" + origin + "' '" + theirs + "'");
  // With no Remote stored, the origin can only come from the clone recorded for the other device.
  StoredProject record{.Name = "App", .Paths = {{"laptop", theirs}}};
  auto made = prepareWorkingCopy(record, "me", (dir_ / "work").string(), [](const StoredProject&) { return base::Ok(); });
  ASSERT_TRUE(made) << made.error().message();
  // An origin read from a folder on this machine is accepted and stored, while the same string
  // arriving as a record's own Remote is refused in the second case below.
  EXPECT_EQ(record.Remote, origin);

  struct Case {
    std::string remote;
    std::string branch;
    std::string error;
  };
  // These records have no Paths, so no other folder can supply an origin. The last case has a
  // well-formed remote but names a repository this test never creates.
  for (const Case& c : std::vector<Case>{
           {"", "", "project: no Git origin is stored; open the project once on an existing device first"},
           {origin, "", "project: stored Git origin is invalid"},  // a file URL from a shared record
           {"https://u:pw@git.example.test/app.git", "", "project: stored Git origin is invalid"},
           {std::string(kSharedBase) + "app.git", "--upload-pack=touch /tmp/x", "project: stored Git branch is invalid"},
           {std::string(kSharedBase) + "none.git", "", "project: Git repository was not found or access was denied"}}) {
    StoredProject r{.Name = "X", .Branch = c.branch, .Remote = c.remote};
    auto failed = prepareWorkingCopy(r, "me", (dir_ / "work").string(), [](const StoredProject&) {
      ADD_FAILURE() << "written";
      return base::Ok();
    });
    ASSERT_FALSE(failed) << c.remote;
    EXPECT_EQ(failed.error().message(), c.error);
    // Every case uses the name X, so a leftover folder would also disturb the cases after it.
    EXPECT_FALSE(fs::exists(dir_ / "work" / "X")) << c.remote;
  }

  // A failed write leaves the clone where it is.
  StoredProject again{.Name = "Y", .Remote = std::string(kSharedBase) + "app.git"};
  auto unwritten = prepareWorkingCopy(again, "me", (dir_ / "work").string(),
                                      [](const StoredProject&) { return base::Fail("vault: write failed"); });
  ASSERT_FALSE(unwritten);
  EXPECT_EQ(unwritten.error().message(), "vault: write failed");
  EXPECT_TRUE(fs::exists(dir_ / "work" / "Y" / ".git"));
}

// Every call before the last must leave `from` in place, or the final move would have nothing to
// work on.
TEST_F(WorkingCopy, MoveNeverReplacesAndUndoesOnAFailedWrite) {
  fs::path from = dir_ / "work" / "app";
  fs::create_directories(from / "src");
  fs::create_directories(dir_ / "dest" / "app");
  fs::create_directories(dir_ / "dest2");
  StoredProject record{.Name = "App", .Paths = {{"me", from.string()}}};
  auto ok = [](const StoredProject&) { return base::Ok(); };

  // The trailing slash must not hide that this is already the folder's parent.
  auto same = moveWorkingCopy(record, "me", from.string(), (dir_ / "work").string() + "/", ok);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, from.string());

  // The target is an empty directory on purpose: a plain POSIX rename would silently replace it,
  // so this step shows that the move does not.
  auto taken = moveWorkingCopy(record, "me", from.string(), (dir_ / "dest").string(), ok);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "project: destination already contains a directory with this name");
  EXPECT_TRUE(fs::exists(from / "src"));
  EXPECT_TRUE(fs::is_empty(dir_ / "dest" / "app"));

  for (std::string bad : {(dir_ / "missing").string(), (dir_ / "home" / ".gitconfig").string(), std::string("  ")}) {
    auto r = moveWorkingCopy(record, "me", from.string(), bad, ok);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "project: destination directory does not exist");
  }

  // The folder is renamed before the record is written, so a failed write has to be undone on
  // disk; both ends are checked.
  auto undone = moveWorkingCopy(record, "me", from.string(), (dir_ / "dest2").string(),
                                [](const StoredProject&) { return base::Fail("vault: write failed"); });
  ASSERT_FALSE(undone);
  EXPECT_TRUE(fs::exists(from / "src"));
  EXPECT_FALSE(fs::exists(dir_ / "dest2" / "app"));

  auto moved = moveWorkingCopy(record, "me", from.string(), (dir_ / "dest2").string(), ok);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, (dir_ / "dest2" / "app").string());
  EXPECT_EQ(record.Paths.at("me"), *moved);
  // The folder was built with only `src` inside and no Git data.
  EXPECT_FALSE(record.Repository);
  EXPECT_TRUE(fs::exists(dir_ / "dest2" / "app" / "src"));
}

}  // namespace
}  // namespace velmorane::projects
