// Publishing against real git and local bare repositories. A private git
// configuration maps the https address the code is given onto
// file:// repositories and installs hooks (and a file-system monitor, which
// git runs as a program) that must never run.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include "gitpub/gitpub.hpp"
#include "tests/support/env.hpp"
#include "tests/support/files.hpp"
#include "tests/support/run.hpp"

namespace velmorane::gitpub {
namespace {

namespace fs = std::filesystem;
using testsupport::RunCommand;

// The final slash belongs to the replaced prefix: this address plus "keys.git" ends up at
// "keys.git" in the fixture's remotes folder.
constexpr const char* kBase = "https://git.example.test/";
// Seeding and inspecting must not trip the hooks the fixture installs.
constexpr const char* kGit = "git -c core.hooksPath=/dev/null/none -c core.fsmonitor=false ";

// Gives each test its own folder with bare remotes, hooks, a temporary directory and three key
// pairs. The git settings reach the code under test through environment variables, so SetUp has to
// set them before the first git command. Tests seed a repository with makeRemote, publish through
// sync and then read the result from the bare repository, which shows what was really pushed.
class GitPubSync : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "gitpub-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "remotes");
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(dir_ / "hooks");
    for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "pre-push", "post-checkout", "fsmonitor"}) {
      fs::path h = dir_ / "hooks" / hook;
      // The marker file gives a hook away even where git ignores its exit status, as it does for
      // post-commit.
      std::ofstream(h) << "#!/bin/sh\ntouch '" << (dir_ / "hook-ran").string() << "'\nexit 1\n";
      fs::permissions(h, fs::perms::owner_all);
    }
    // The stream is a temporary, so the file is complete and closed at the end of this statement,
    // before any git command reads it.
    std::ofstream(dir_ / "gitconfig") << "[url \"file://" << (dir_ / "remotes").string() << "/\"]\n"
                                      << "\tinsteadOf = " << kBase << "\n"
                                      << "[init]\n\tdefaultBranch = main\n"
                                      << "[core]\n\thooksPath = " << (dir_ / "hooks").string() << "\n"
                                      << "\tfsmonitor = " << (dir_ / "hooks" / "fsmonitor").string() << "\n"
                                      << "[user]\n\tname = Test\n\temail = test@localhost\n";
    env_.emplace_back(std::make_unique<testsupport::ScopedEnv>("GIT_CONFIG_GLOBAL", (dir_ / "gitconfig").string()));
    // Leaves out the machine's system-wide git configuration, which could change the results.
    env_.emplace_back(std::make_unique<testsupport::ScopedEnv>("GIT_CONFIG_NOSYSTEM", "1"));
    // temp_directory_path reads TMPDIR, so the clones land in the folder that TearDown expects to
    // be empty.
    env_.emplace_back(std::make_unique<testsupport::ScopedEnv>("TMPDIR", (dir_ / "tmp").string()));
    for (int i = 1; i <= 3; ++i) {
      fs::path k = dir_ / ("k" + std::to_string(i));
      // The comment "user@laptop" is there so that a test can show it is not published.
      ASSERT_EQ(RunCommand("ssh-keygen -q -t ed25519 -N '' -C 'user@laptop' -f '" + k.string() + "'", false).code, 0);
      pub_.push_back(testsupport::ReadText(k.string() + ".pub"));
    }
  }
  // These checks follow each test, so they also cover the calls that fail half-way: the clone must
  // be gone then too.
  void TearDown() override {
    EXPECT_FALSE(fs::exists(dir_ / "hook-ran")) << "a hook ran";
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << "a temporary clone was left behind";
    fs::remove_all(dir_);
  }

  // A bare repository with one commit holding README and what `seed` adds.
  std::string makeRemote(const std::string& name, const std::string& seed = "") {
    std::string bare = (dir_ / "remotes" / (name + ".git")).string();
    std::string work = (dir_ / ("work-" + name)).string();
    EXPECT_EQ(RunCommand(std::string(kGit) + "init -q --bare '" + bare + "'", true).code, 0);
    EXPECT_EQ(RunCommand(std::string(kGit) + "init -q '" + work + "'", true).code, 0);
    // The shell's ":" does nothing and succeeds, which keeps the "&&" chain whole without a seed.
    // The seed runs inside the work tree, so its paths are relative to the repository root.
    std::string script = "cd '" + work + "' && echo keys > README && " + (seed.empty() ? ":" : seed) + " && " + kGit +
                         "add -A && " + kGit + "commit -qm seed && " + kGit + "push -q '" + bare + "' HEAD:main";
    EXPECT_EQ(RunCommand(script, true).code, 0) << script;
    // Returns the https form and not the path, so the code under test gets the kind of address it
    // expects in use.
    return std::string(kBase) + name + ".git";
  }
  // Lists files only, at any depth. Git does not track empty folders, so a folder whose last file
  // was removed disappears from this set.
  std::set<std::string> tree(const std::string& name) {
    auto r = RunCommand(std::string(kGit) + "--git-dir='" + bare(name) + "' ls-tree -r --name-only main", true);
    std::set<std::string> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) out.insert(line);
    return out;
  }
  // The seed commit counts as well: 1 means nothing was published, 2 means one push.
  int commits(const std::string& name) {
    return std::stoi(RunCommand(std::string(kGit) + "--git-dir='" + bare(name) + "' rev-list --count main", true).out);
  }
  std::string show(const std::string& name, const std::string& path) {
    return RunCommand(std::string(kGit) + "--git-dir='" + bare(name) + "' show 'main:" + path + "'", true).out;
  }
  std::string bare(const std::string& name) { return (dir_ / "remotes" / (name + ".git")).string(); }

  base::Result<bool> sync(const std::string& url, const std::string& vaultID, const std::string& vaultName,
                          const std::vector<Owner>& owners, const std::vector<Key>& keys,
                          const DroppedKeys& dropped = {}) {
    // The deadline keeps a git command that hangs from blocking the test run.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    auto r = Sync(ctx, url, vaultID, vaultName, owners, keys, dropped);
    cancel();
    return r;
  }

  fs::path dir_;
  std::vector<std::string> pub_;
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env_;
};

std::string folder(const std::string& name, const std::string& id) { return namedPart(name, id); }

// The first call publishes and returns true; the same call again must find nothing to commit and
// return false.
TEST_F(GitPubSync, PublishesChosenKeysAndCommitsOnlyChanges) {
  std::string url = makeRemote("keys");
  std::vector<Owner> owners{{"vault-1", "Prod / EU"}};
  std::vector<Key> keys{{"key-1", "vault-1", "deploy key (CI)", pub_[0]}};
  auto r = sync(url, "vault-1", "Prod / EU", owners, keys);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  std::string path = "Velmorane/Prod-EU--" + idTag("vault-1") + "/deploy-key-CI--" + idTag("key-1") + ".pub";
  EXPECT_EQ(tree("keys"), (std::set<std::string>{"README", path}));
  // The content is the key without its comment, followed by one line feed.
  EXPECT_EQ(show("keys", path), testsupport::KeyPart(pub_[0]) + "\n");
  EXPECT_EQ(commits("keys"), 2);

  r = sync(url, "vault-1", "Prod / EU", owners, keys);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r);
  // Still the seed and the first publication; the second call added no commit.
  EXPECT_EQ(commits("keys"), 2);
}

// Seeds files that look alike but differ in the one point that decides whether they may be
// removed, then renames the vault, renames a key and drops keys.
TEST_F(GitPubSync, RenamesDroppedKeysAndForeignFiles) {
  std::string old = "Velmorane/" + folder("Prod", "vault-1");
  // The name has the managed form, but its folder carries the tag of another vault and is never
  // opened.
  std::string other = "Velmorane/" + folder("Other", "vault-2") + "/x--0123456789abcdef.pub";
  std::string legacy = ".velmorane/public-keys/vault-1/vault-1";
  // Dropped below, so this one goes, although its folder still has the vault's old name.
  std::string gone = old + "/gone--" + idTag("key-9") + ".pub";
  // The same form as the file above, but its key is neither published nor dropped, so it stays.
  std::string unknown = old + "/theirs--" + idTag("key-8") + ".pub";
  std::string url = makeRemote(
      "keys", "mkdir -p '" + old + "' '" + legacy + "' '" + fs::path(other).parent_path().string() + "' && touch '" +
                  old + "/notes.pub' '" + gone + "' '" + unknown + "' '" + old + "/gone--0123456789ABCDEF.pub' '" +
                  legacy + "/key-9.pub' '" + legacy + "/key-8.pub' '" + legacy + "/readme.txt' '" + other + "'");
  std::vector<Owner> owners{{"vault-1", "Production"}};
  // key-9 was deleted or deselected here; key-8 is another device's, not
  // known here yet.
  auto r = sync(url, "vault-1", "Production", owners,
                {{"key-1", "vault-1", "web", pub_[0]}, {"key-2", "vault-1", "db", pub_[1]}}, {{"vault-1", {"key-9"}}});
  ASSERT_TRUE(r) << r.error().message();
  std::string now = "Velmorane/" + folder("Production", "vault-1");
  // The names tell why: "notes.pub" has no tag, the upper-case tag does not fit the pattern,
  // "readme.txt" is no ".pub" file, and key-8 is unknown here.
  std::set<std::string> untouched{"README",
                                  old + "/notes.pub",
                                  unknown,
                                  old + "/gone--0123456789ABCDEF.pub",
                                  legacy + "/key-8.pub",
                                  legacy + "/readme.txt",
                                  other};
  auto want = untouched;
  want.insert({now + "/web--" + idTag("key-1") + ".pub", now + "/db--" + idTag("key-2") + ".pub"});
  EXPECT_EQ(tree("keys"), want);

  // A renamed key replaces its file; a key dropped from the choice loses its own.
  r = sync(url, "vault-1", "Production", owners, {{"key-1", "vault-1", "www", pub_[0]}}, {{"vault-1", {"key-2"}}});
  ASSERT_TRUE(r) << r.error().message();
  // Starting again from the untouched files means that "web" of key-1 and "db" of key-2 must both
  // be gone.
  want = untouched;
  want.insert(now + "/www--" + idTag("key-1") + ".pub");
  EXPECT_EQ(tree("keys"), want);
}

// Leaving a key out of the list is not enough to remove its file; it has to be named as dropped.
TEST_F(GitPubSync, KeysOtherDevicesPublishStay) {
  std::string url = makeRemote("keys");
  std::vector<Owner> owners{{"vault-1", "V"}};
  ASSERT_TRUE(sync(url, "vault-1", "V", owners, {{"key-1", "vault-1", "a", pub_[0]}, {"key-2", "vault-1", "b", pub_[1]}}));
  // Another device chose only key-1: key-2's file stays.
  auto r = sync(url, "vault-1", "V", owners, {{"key-1", "vault-1", "a", pub_[0]}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r);
  // README and the files of both keys.
  EXPECT_EQ(tree("keys").size(), 3u);
  r = sync(url, "vault-1", "V", owners, {{"key-1", "vault-1", "a", pub_[0]}}, {{"vault-1", {"key-2"}}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  // With key-2 named as dropped, README and key-1's file remain.
  EXPECT_EQ(tree("keys").size(), 2u);
}

// The owner "p-1" is not the vault itself, so its key goes into a folder of its own. "p-2" is not
// among the owners passed in, so its folder is left alone.
TEST_F(GitPubSync, TeamVaultPublishesOwnerFoldersAndLeavesOtherMembers) {
  std::string team = "Velmorane/" + folder("Team", "team-1");
  std::string theirs = team + "/" + folder("Theirs", "p-2") + "/k--0123456789abcdef.pub";
  std::string url = makeRemote("keys", "mkdir -p '" + fs::path(theirs).parent_path().string() + "' && touch '" + theirs + "'");
  auto r = sync(url, "team-1", "Team", {{"p-1", "Mine"}}, {{"key-1", "p-1", "laptop", pub_[0]}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(tree("keys"), (std::set<std::string>{"README", theirs,
                                                 team + "/" + folder("Mine", "p-1") + "/laptop--" + idTag("key-1") + ".pub"}));
}

// Each case puts the link at another level, and each is caught by a different step: the check of
// the root, the listing of vault folders, the listing of key files, and the check of the legacy
// path. The linked key file has a tag that belongs to no key here and still stops the call.
TEST_F(GitPubSync, SymlinkInManagedPathStopsBeforeCommit) {
  std::string vaultDir = "Velmorane/" + folder("V", "vault-1");
  struct Case {
    std::string name, seed;
  } cases[] = {
      {"root", "mkdir elsewhere && touch elsewhere/x && ln -s elsewhere Velmorane"},
      {"vault", "mkdir -p Velmorane elsewhere && ln -s ../elsewhere '" + vaultDir + "'"},
      {"file", "mkdir -p '" + vaultDir + "' && ln -s /etc/hostname '" + vaultDir + "/old--0123456789abcdef.pub'"},
      {"legacy", "mkdir -p .velmorane/public-keys/vault-1 && ln -s /tmp .velmorane/public-keys/vault-1/vault-1"},
  };
  for (const auto& c : cases) {
    std::string url = makeRemote(c.name, c.seed);
    auto r = sync(url, "vault-1", "V", {{"vault-1", "V"}}, {{"key-1", "vault-1", "a", pub_[0]}});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "git public keys: managed path is a symlink") << c.name;
    // Only the seed commit: the call failed before anything was pushed.
    EXPECT_EQ(commits(c.name), 1) << c.name;
  }
}

// The cases follow the order of the checks in Sync. Bad vault or owner ids fail before the clone,
// bad keys after it, and neither reaches a commit. The two keys joined into one text are refused
// because of the second line, and "a" and "a!" clash because both names become "a".
TEST_F(GitPubSync, RefusesBadInputAndUnreachableRemotes) {
  std::string url = makeRemote("keys");
  std::vector<Owner> own{{"vault-1", "V"}};
  struct Case {
    std::string url, vaultID;
    std::vector<Owner> owners;
    std::vector<Key> keys;
    std::string want;
  } cases[] = {
      {url, "bad id", own, {}, "git public keys: invalid vault identity"},
      {url, "vault-1", {}, {}, "git public keys: invalid vault identity"},
      {url, "vault-1", {{"../x", "V"}}, {}, "git public keys: invalid owner identity"},
      {url, "vault-1", own, {{"key-1", "vault-2", "a", pub_[0]}}, "git public keys: invalid key identity"},
      {url, "vault-1", own, {{"../k", "vault-1", "a", pub_[0]}}, "git public keys: invalid key identity"},
      {url, "vault-1", own, {{"key-1", "vault-1", "a", "from=\"10.0.0.1\" " + pub_[0]}}, "git public keys: invalid public key"},
      {url, "vault-1", own, {{"key-1", "vault-1", "a", pub_[0] + pub_[1]}}, "git public keys: invalid public key"},
      {url, "vault-1", own, {{"key-1", "vault-1", "a", "not a key"}}, "git public keys: invalid public key"},
      {url, "vault-1", own, {{"key-1", "vault-1", "a", pub_[0]}, {"key-1", "vault-1", "a!", pub_[1]}},
       "git public keys: duplicate key path"},
      {std::string(kBase) + "missing.git", "vault-1", own, {}, "git public keys: clone failed: exit status 128"},
  };
  for (const auto& c : cases) {
    auto r = sync(c.url, c.vaultID, "V", c.owners, c.keys);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // One check after the loop covers all cases, since those that got as far as cloning share this
  // repository.
  EXPECT_EQ(commits("keys"), 1);

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  // The address is rewritten here as well, so this asks the local repository and needs no network.
  EXPECT_TRUE(TestRemote(ctx, url));
  auto missing = TestRemote(ctx, std::string(kBase) + "missing.git");
  ASSERT_FALSE(missing);
  // TestRemote passes git's status on as it is, without the prefix that Sync puts in front. 128 is
  // the code git uses for fatal errors.
  EXPECT_EQ(missing.error().message(), "exit status 128");
  cancel();
}

}  // namespace
}  // namespace velmorane::gitpub
