#include "projects/origin.hpp"

#include "projects/git.hpp"
#include "projects/gitfixture_test.hpp"

namespace velmorane::projects {
namespace {

using Origin = GitFixture;

TEST(OriginRule, FileOriginsOnlyFromTheLocalUser) {
  struct Case {
    const char* url;
    bool local;
    bool shared;
  };
  for (const Case& c : std::vector<Case>{{"git@example.com:team/app.git", true, true},
                                         {"https://example.com/app.git", true, true},
                                         {"ssh://git@example.com:2222/app.git", true, true},
                                         {"https://user:secret@example.com/app.git", false, false},
                                         {"file:///srv/git/app.git", true, false},
                                         {"FILE://localhost/srv/app.git", true, false},
                                         {"file://user@/srv/app.git", false, false},
                                         {"file:///srv/app.git?x=1", false, false},
                                         {"file:///srv/app.git#frag", false, false},
                                         {"file:relative/app.git", false, false},
                                         {"file://otherhost/srv/app.git", false, false},
                                         {"ext::sh -c touch% /tmp/pwned", false, false}}) {
    EXPECT_EQ(bool(validateProjectGitRepo(c.url, OriginSource::LocalUser)), c.local) << c.url;
    EXPECT_EQ(bool(validateProjectGitRepo(c.url, OriginSource::Shared)), c.shared) << c.url;
  }
}

TEST(OriginRule, OnlyDroppedConnectionsAreRetried) {
  struct Case {
    std::vector<std::string> failures;  // one per attempt; "" succeeds
    int attempts;
    std::vector<int> pauses;
    bool ok;
  };
  const std::string kex = "project: git: kex_exchange_identification: Connection closed by remote host";
  for (const Case& c : std::vector<Case>{
           {{kex, "project: git: ssh: Connection Reset by peer", ""}, 3, {250, 500}, true},
           {{kex, kex, kex, ""}, 3, {250, 500}, false},
           {{"project: git: git@h: Permission denied (publickey).", ""}, 1, {}, false},
           {{"project: git command timed out", ""}, 1, {}, false},
           {{""}, 1, {}, true}}) {
    int attempt = 0;
    std::vector<int> pauses;
    auto st = retryTransientProjectGit(
        [&]() -> base::Status {
          const std::string& f = c.failures.at(attempt++);
          if (f.empty()) return base::Ok();
          return base::Fail(f);
        },
        [&](std::chrono::milliseconds p) { pauses.push_back(int(p.count())); });
    EXPECT_EQ(attempt, c.attempts) << c.failures.front();
    EXPECT_EQ(pauses, c.pauses) << c.failures.front();
    EXPECT_EQ(bool(st), c.ok) << c.failures.front();
  }
}

// One synchronisation per row, each on a working copy of its own origin.
TEST_F(Origin, SyncMatrix) {
  struct Case {
    std::string name;
    std::function<void(Origin&, const std::string& origin, const std::string& wc, StoredProject&)> setup;
    bool changed;
    bool deferred;
    std::string reason;
    std::string error;  // prefix; empty for none
  };
  auto cloneWC = [](Origin& t, const std::string& origin, const std::string& wc) {
    t.gitOK("clone -q '" + origin + "' '" + wc + "'");
  };
  auto remoteMoves = [](Origin& t) { t.pushCommit(t.current_, "remote.txt", "new\n"); };
  std::vector<Case> cases = {
      {"fast-forward",
       [&](Origin& t, const std::string& o, const std::string& wc, StoredProject&) {
         cloneWC(t, o, wc);
         remoteMoves(t);
       },
       true, false, "", ""},
      {"current", [&](Origin& t, const std::string& o, const std::string& wc, StoredProject&) { cloneWC(t, o, wc); },
       false, false, "", ""},
      {"fetch only",
       [&](Origin& t, const std::string& o, const std::string& wc, StoredProject& r) {
         cloneWC(t, o, wc);
         remoteMoves(t);
         r.SyncMode = " Fetch";
       },
       false, true, "fetch_only", ""},
      {"dirty tree",
       [&](Origin& t, const std::string& o, const std::string& wc, StoredProject&) {
         cloneWC(t, o, wc);
         remoteMoves(t);
         std::ofstream(fs::path(wc) / "untracked.txt") << "x";
       },
       false, true, "working_tree_dirty", ""},
      {"missing branch",
       [&](Origin& t, const std::string& o, const std::string& wc, StoredProject&) {
         cloneWC(t, o, wc);
         t.gitOK("-C '" + wc + "' checkout -q -b topic");
       },
       false, true, "remote_branch_missing", ""},
      {"diverged",
       [&](Origin& t, const std::string& o, const std::string& wc, StoredProject&) {
         cloneWC(t, o, wc);
         remoteMoves(t);
         t.gitOK("-C '" + wc + "' commit -q --allow-empty -m local");
       },
       false, true, "", "project: local and remote Git history have diverged; resolve them manually"},
      {"unborn branch, origin from the record",
       [&](Origin& t, const std::string&, const std::string& wc, StoredProject& r) {
         t.gitOK("init -q -b main '" + wc + "'");
         r.Remote = std::string(kSharedBase) + t.current_ + ".git";
         r.Repository = false;
       },
       true, false, "", ""},
      {"missing origin",
       [&](Origin& t, const std::string&, const std::string& wc, StoredProject&) { t.gitOK("init -q '" + wc + "'"); },
       false, true, "origin_missing", ""},
      {"not a repository",
       [&](Origin&, const std::string&, const std::string& wc, StoredProject&) { fs::create_directories(wc); }, false,
       true, "repository_missing", ""},
      {"origin differs from the record's",
       [&](Origin& t, const std::string& o, const std::string& wc, StoredProject& r) {
         cloneWC(t, o, wc);
         remoteMoves(t);
         r.Remote = "git@example.com:other.git";
       },
       false, true, "origin_mismatch", ""},
      {"two dropped connections, then a fetch",
       [&](Origin& t, const std::string& o, const std::string& wc, StoredProject&) {
         cloneWC(t, o, wc);
         remoteMoves(t);
         std::ofstream(t.dir_ / "fail-fetch") << "2";
       },
       true, false, "", ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    current_ = "case" + std::to_string(i);
    std::string origin = makeOrigin(current_);
    std::string wc = (dir_ / "work" / current_).string();
    StoredProject record{.Name = "P", .Provider = "codex", .LastSyncAt = "2020-01-01T00:00:00Z"};
    c.setup(*this, origin, wc, record);
    const std::string before = fs::exists(fs::path(wc) / ".git") ? head(wc) : "";
    std::vector<int> pauses;
    auto r = syncWorkingCopy(record, wc, [&](std::chrono::milliseconds p) { pauses.push_back(int(p.count())); });
    ASSERT_TRUE(r) << r.error().message();
    if (c.error.empty()) {
      EXPECT_FALSE(r->Error) << r->Error->message();
    } else {
      ASSERT_TRUE(r->Error);
      EXPECT_EQ(r->Error->message(), c.error);
    }
    EXPECT_EQ(r->Changed, c.changed);
    if (c.error.empty()) {
      EXPECT_EQ(r->Deferred, c.deferred);
      EXPECT_EQ(r->Reason, c.reason);
    }
    const bool moved = fs::exists(fs::path(wc) / ".git") && head(wc) != before;
    EXPECT_EQ(moved, c.changed);
    EXPECT_EQ(record.LastSyncAt != "2020-01-01T00:00:00Z", c.changed) << record.LastSyncAt;
    EXPECT_EQ(record.Repository, c.reason != "repository_missing");
    EXPECT_EQ(record.SyncMode, c.name == "fetch only" ? "fetch" : "ff");
    if (c.reason.empty() && c.error.empty() && c.name.starts_with("unborn")) {
      EXPECT_EQ(record.Remote, std::string(kSharedBase) + current_ + ".git");
      EXPECT_EQ(inspectProjectRemote(wc).value(), record.Remote);
    } else if (c.reason.empty() && c.error.empty()) {
      EXPECT_EQ(record.Remote, origin);
      EXPECT_EQ(record.Branch, "main");
    }
    if (c.name == "two dropped connections, then a fetch") {
      EXPECT_EQ(pauses, (std::vector<int>{250, 500}));
    }
    if (c.reason == "repository_missing") {
      // Only the inspection ran.
      EXPECT_EQ(calls().size(), 1u);
    }
    clearLog();
  }
}

TEST_F(Origin, ConfigureAndDiscover) {
  std::string origin = makeOrigin("app");
  std::string plain = (dir_ / "work" / "plain").string();
  fs::create_directories(plain);
  ASSERT_TRUE(configureProjectRemote(plain, " " + origin + " ", OriginSource::LocalUser));
  EXPECT_EQ(inspectProjectRemote(plain).value(), origin);
  ASSERT_TRUE(configureProjectRemote(plain, "git@example.com:x.git", OriginSource::Shared));
  EXPECT_EQ(inspectProjectRemote(plain).value(), "git@example.com:x.git");
  auto refused = configureProjectRemote(plain, origin, OriginSource::Shared);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrInvalidOrigin));

  // A folder whose origin carries a password never hands it on.
  std::string leaky = (dir_ / "work" / "leaky").string();
  gitOK("init -q '" + leaky + "'");
  gitOK("-C '" + leaky + "' remote add origin https://u:pw@example.com/x.git");
  EXPECT_TRUE(base::Is(inspectProjectRemote(leaky).error(), ErrInvalidOrigin));
  EXPECT_EQ(inspectProjectRemote((dir_ / "home").string()).error().message().rfind("project: git: ", 0), 0u);

  // Discovery: device ids in byte order, folders that exist and have one.
  EXPECT_EQ(discoverProjectRemote({{"a", "/nowhere"}, {"b", (dir_ / "home").string()}, {"c", leaky}, {"d", plain}}),
            "git@example.com:x.git");
  EXPECT_EQ(discoverProjectRemote({{"a", "relative"}}), "");
}

TEST_F(Origin, FirstPublication) {
  std::string origin = makeOrigin("empty", true);
  std::string wc = (dir_ / "work" / "wc").string();
  gitOK("init -q '" + wc + "'");
  gitOK("-C '" + wc + "' remote add origin '" + origin + "'");
  EXPECT_EQ(publishProjectGit(wc).error().message(),
            "project: no non-ignored files are available for the initial commit");
  std::ofstream(fs::path(wc) / "main.c") << "int main(){}\n";

  // A user name but no e-mail: refused before anything is staged.
  std::ofstream(dir_ / "home" / ".gitconfig", std::ios::trunc)
      << "[init]\n\tdefaultBranch = main\n[user]\n\tname = Test\n[core]\n\thooksPath = " << (dir_ / "hooks").string()
      << "\n";
  EXPECT_EQ(publishProjectGit(wc).error().message(),
            "project: configure Git user.name and user.email before the initial publication");
  EXPECT_EQ(git("-C '" + wc + "' diff --cached --name-only").out, "");

  gitOK("-C '" + wc + "' config user.email me@localhost");
  ASSERT_TRUE(publishProjectGit(wc)) << log();
  EXPECT_EQ(git("--git-dir='" + (dir_ / "remotes" / "empty.git").string() + "' log --format=%s main").out,
            "Initial commit\n");
  EXPECT_EQ(publishProjectGit(wc).error().message(),
            "project: origin already contains branches; initial publication was cancelled");
  EXPECT_EQ(publishProjectGit((dir_ / "home").string()).error().message(),
            "project: local directory is not a Git repository");
}

}  // namespace
}  // namespace velmorane::projects
