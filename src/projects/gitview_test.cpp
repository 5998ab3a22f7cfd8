/*
 * Runs the view, the file walk and the .gitignore editor against real folders and repositories in
 * the fixture's temporary directory. Each test builds its folder first, through touch or the
 * fixture's git helpers, then compares whole results or exact error texts. The fixture's logging
 * git also lets a test check which commands ran, and its teardown fails the test if a hook or
 * monitor was started.
 */
#include "projects/gitview.hpp"

#include <nlohmann/json.hpp>

#include "projects/git.hpp"
#include "projects/gitfixture_test.hpp"

namespace velmorane::projects {
namespace {

using GitView = GitFixture;

void touch(const fs::path& p, const std::string& text = "") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST_F(GitView, FolderThatIsNoRepository) {
  fs::path f = dir_ / "work" / "plain";
  // "Build" and "deploy.KEY" check that folder and secret names match in any case.
  for (const char* file : {"src/a.txt", "node_modules/x/index.js", "Build/out.o", "sub/.env.local", "deploy.KEY",
                           ".env", "credentials.json", "README"}) {
    touch(f / file);
  }
  // A walk that followed this link would leave the folder; it must show up as a plain entry
  // instead.
  fs::create_directory_symlink("/", f / "root-link");
  auto v = projectGitView(f.string(), StoredProject{.Remote = "git@h:p.git", .LastSyncAt = "2024-01-01T00:00:00Z"});
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_FALSE(v->Repository);
  EXPECT_EQ(v->Remote, "git@h:p.git");
  ASSERT_TRUE(v->Files);
  EXPECT_EQ(*v->Files, (std::vector<std::string>{"README", "root-link", "src/a.txt"}));
  // The seventh argument of each logged call must be rev-parse, so no status, log or ls-files ran
  // for a plain folder.
  for (const auto& call : calls()) EXPECT_EQ(call.at(6), "rev-parse");
  auto j = nlohmann::json::parse(encodeProjectGitView(*v));
  EXPECT_EQ(j["status"], nlohmann::json::array());
  EXPECT_EQ(j["commits"], nlohmann::json::array());
  EXPECT_FALSE(j.contains("filesCut"));

  EXPECT_EQ(projectGitView((dir_ / "missing").string(), {}).error().message(),
            "project: local directory is unavailable: No such file or directory");
  EXPECT_EQ(projectGitView((f / "README").string(), {}).error().message(), "project: linked path is not a directory");
}

TEST_F(GitView, WalkStopsAtItsLimitAndSaysSo) {
  fs::path f = dir_ / "work" / "many";
  fs::create_directories(f);
  // All entries are plain files, so the list holds exactly the limit when entry 20001 stops the
  // walk.
  for (std::size_t i = 0; i < kFileWalkLimit + 10; ++i) std::ofstream(f / std::to_string(i));
  auto files = projectFiles(f.string(), true);
  EXPECT_TRUE(files.Cut);
  EXPECT_EQ(files.Files.size(), kFileWalkLimit);
}

TEST_F(GitView, RepositoryState) {
  std::string origin = makeOrigin("app");
  std::string wc = (dir_ / "work" / "wc").string();
  gitOK("clone -q '" + origin + "' '" + wc + "'");
  // Pushed after the clone and then fetched, this commit puts the working copy one behind; the
  // empty commit below puts it one ahead.
  pushCommit("app", "remote.txt", "r\n");
  gitOK("-C '" + wc + "' fetch -q");
  // Octal 037 is 0x1f, the separator of the log format, placed inside a subject that must come
  // back whole.
  gitOK("-C '" + wc + "' commit -q --allow-empty -m \"$(printf 'odd\\037subject')\"");
  // The comment and the blank line do not count, which leaves two rules.
  touch(fs::path(wc) / ".gitignore", "# comment\n\n*.o\n  build/  \n");
  touch(fs::path(wc) / ".gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n");
  touch(fs::path(wc) / ".env", "SECRET=1\n");
  gitOK("-C '" + wc + "' add .gitattributes");
  touch(fs::path(wc) / "README", "changed\n");

  auto v = projectGitView(wc, StoredProject{.Remote = "git@elsewhere:x.git"});
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_TRUE(v->Repository);
  EXPECT_EQ(v->Branch, "main");
  EXPECT_EQ(v->Remote, origin);
  EXPECT_EQ(v->Upstream, "origin/main");
  EXPECT_EQ(v->Ahead, 1);
  EXPECT_EQ(v->Behind, 1);
  EXPECT_TRUE(v->Diverged);
  EXPECT_TRUE(v->Gitignore);
  EXPECT_EQ(v->GitignoreRules, 2);
  EXPECT_TRUE(v->LfsConfigured);
  // Status still names .env, while the file list below leaves it out.
  EXPECT_EQ(v->Status, (std::vector<std::string>{"A  .gitattributes", " M README", "?? .env", "?? .gitignore"}));
  // The fetched commit is not reachable from HEAD, so only the local one and the first are listed.
  ASSERT_EQ(v->Commits.size(), 2u);
  EXPECT_EQ(v->Commits[0].Subject, "odd\x1fsubject");
  EXPECT_EQ(v->Commits[0].Author, "Test");
  EXPECT_EQ(v->Commits[1].Subject, "change README");
  EXPECT_NE(v->Diff.find("README"), std::string::npos);
  ASSERT_TRUE(v->Files);
  EXPECT_EQ(*v->Files, (std::vector<std::string>{".gitattributes", ".gitignore", "README"}));

  // A branch origin does not have: no upstream, no counts.
  gitOK("-C '" + wc + "' checkout -q -b topic");
  // No origin/topic exists, so the counting command fails and the defaults remain.
  auto topic = projectGitView(wc, {});
  ASSERT_TRUE(topic);
  EXPECT_EQ(topic->Upstream, "");
  EXPECT_EQ(topic->Ahead, 0);
  EXPECT_FALSE(topic->Diverged);
}

TEST_F(GitView, IgnoreFileEditor) {
  std::string wc = (dir_ / "work" / "wc").string();
  gitOK("init -q '" + wc + "'");
  fs::path file = fs::path(wc) / ".gitignore";
  EXPECT_EQ(readProjectGitignore(wc).value(), "");
  // The carriage return must survive, as the text is stored byte for byte.
  ASSERT_TRUE(saveProjectGitignore(wc, "*.o\r\nbuild/\n"));
  EXPECT_EQ(readProjectGitignore(wc).value(), "*.o\r\nbuild/\n");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0644));
  fs::permissions(file, fs::perms(0600));
  // Exactly the limit is still accepted, and the 0600 set above must outlast the replacement.
  ASSERT_TRUE(saveProjectGitignore(wc, std::string(kGitignoreLimit, 'x')));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(saveProjectGitignore(wc, std::string(kGitignoreLimit + 1, 'x')).error().message(),
            "project: .gitignore exceeds 256 KiB");
  // The explicit length keeps the NUL and the "b" after it in the string.
  EXPECT_EQ(saveProjectGitignore(wc, std::string("a\0b", 3)).error().message(),
            "project: .gitignore contains invalid data");
  EXPECT_EQ(saveProjectGitignore((dir_ / "home").string(), "x").error().message(),
            "project: .gitignore requires a Git repository");

  // A link to an endless device is neither read, counted nor written through.
  fs::remove(file);
  fs::create_symlink("/dev/zero", file);
  const std::string refused = "project: .gitignore must be a regular file inside the project";
  EXPECT_EQ(readProjectGitignore(wc).error().message(), refused);
  EXPECT_EQ(saveProjectGitignore(wc, "x").error().message(), refused);
  EXPECT_TRUE(fs::is_symlink(file));
  // The refused link does not fail the view; it only counts as no .gitignore.
  auto v = projectGitView(wc, {});
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->Gitignore);
  fs::remove(file);
  // Written directly, because saveProjectGitignore would refuse this size.
  touch(file, std::string(kGitignoreLimit + 1, '#'));
  EXPECT_EQ(readProjectGitignore(wc).error().message(), "project: .gitignore exceeds 256 KiB");
}

}  // namespace
}  // namespace velmorane::projects
