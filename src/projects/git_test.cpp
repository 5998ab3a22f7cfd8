/*
 * Runs the git helpers against real repositories below the fixture's folder and checks three
 * things: the answer, what is left on disk, and the environment and arguments that the fixture
 * recorded for git. The runner is tested first, because inspection and cloning are built on it.
 * The GitText tests need neither repository nor fixture, as they only feed strings to the parsing
 * functions.
 */
#include "projects/git.hpp"

#include <signal.h>

#include <regex>

#include "projects/gitfixture_test.hpp"
#include "tests/support/wait.hpp"

namespace velmorane::projects {
namespace {

using GitRunner = GitFixture;

TEST_F(GitRunner, CleanEnvironmentArgumentVectorAndCombinedOutput) {
  std::string wc = (dir_ / "work" / "wc").string();
  gitOK("init -q '" + wc + "'");
  gitOK("-C '" + wc + "' commit -q --allow-empty -m one");
  // Variables that would point git elsewhere are gone, whatever the
  // program's own environment holds.
  {
    // GIT_DIR wins over the folder given with -C, so if it got through, the checkout below would
    // not work on wc.
    testsupport::ScopedEnv gd("GIT_DIR", (dir_ / "remotes").string());
    testsupport::ScopedEnv gi("GIT_INDEX_FILE", "/tmp/elsewhere");
    // The runner has no entry for this exact name; the pattern GIT_CONFIG* has to cover it.
    testsupport::ScopedEnv gc("GIT_CONFIG_PARAMETERS", "'core.hookspath'='/tmp'");
    // gettext ignores LANGUAGE in the C locale, so LC_ALL=C alone is enough to keep the English
    // text that is searched for below.
    testsupport::ScopedEnv lang("LANGUAGE", "de");
    // Success with text on standard error: the text is part of the answer.
    auto out = runGitWithTimeout(wc, kGitQuick, {"checkout", "-b", "side"});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_NE(out->find("Switched to a new branch 'side'"), std::string::npos) << *out;
  }
  // GIT_OPTIONAL_LOCKS is on the list of dropped variables and still arrives as 0: the inherited
  // value goes, then the runner sets its own. The SSH command appears only when neither
  // GIT_SSH_COMMAND nor GIT_SSH is set around the call.
  EXPECT_NE(log().find("env GIT_DIR=unset GIT_CONFIG_PARAMETERS=unset GIT_INDEX_FILE=unset LC_ALL=C "
                       "GIT_TERMINAL_PROMPT=0 GIT_OPTIONAL_LOCKS=0 GIT_SSH_COMMAND=ssh -o BatchMode=yes"),
            std::string::npos)
      << log();
  // The order matters: git takes -C and -c as global options only ahead of the subcommand.
  EXPECT_EQ(calls().back(), (std::vector<std::string>{"-C", wc, "-c", "core.hooksPath=/dev/null/velmorane-no-hooks",
                                                      "-c", "core.fsmonitor=false", "checkout", "-b", "side"}));

  // A failure carries git's trimmed text; a folder that is no repository.
  auto bad = runGitWithTimeout((dir_ / "home").string(), kGitQuick, {"status"});
  ASSERT_FALSE(bad);
  // Only the start is compared, since git goes on with more words after it.
  EXPECT_TRUE(bad.error().message().starts_with("project: git: fatal: not a git repository")) << bad.error().message();
}

TEST_F(GitRunner, HungGitIsKilledWithItsChildrenAtTheDeadline) {
  std::ofstream(dir_ / "hang") << "";
  // An empty folder leaves out -C, and 300 ms in place of the usual 30 s keeps the test short.
  auto r = runGitWithTimeout("", std::chrono::milliseconds(300), {"version"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "project: git command timed out");
  pid_t child = std::stoi(testsupport::ReadText(dir_ / "child.pid"));
  // Signal 0 delivers nothing and only asks whether the process exists. A killed process still
  // exists until it is reaped, hence the polling instead of a single look.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ::kill(child, 0) != 0; })) << "the hung git's child lives on";
}

TEST_F(GitRunner, InspectRepository) {
  std::string wc = (dir_ / "work" / "wc").string();
  // Naming the branch makes the expected answer independent of any init.defaultBranch setting.
  gitOK("init -q -b trunk '" + wc + "'");
  // Before the first commit HEAD already names a branch, so the state is a repository on trunk
  // although it has no history.
  auto unborn = inspectRepository(wc);
  EXPECT_TRUE(unborn.Repository);
  EXPECT_EQ(unborn.Branch, "trunk");
  // Detaching needs a commit that HEAD can point at.
  gitOK("-C '" + wc + "' commit -q --allow-empty -m one");
  gitOK("-C '" + wc + "' checkout -q --detach");
  auto detached = inspectRepository(wc);
  EXPECT_TRUE(detached.Repository);
  EXPECT_EQ(detached.Branch, "");
  // One folder exists without a repository, the other does not exist at all; both must give the
  // same empty state.
  for (std::string folder : {(dir_ / "home").string(), (dir_ / "missing").string()}) {
    clearLog();
    auto none = inspectRepository(folder);
    EXPECT_FALSE(none.Repository) << folder;
    // One call means that the failed rev-parse ended the inspection before the branch was asked
    // for. The log is cleared in each round so that the count covers this folder alone.
    EXPECT_EQ(calls().size(), 1u) << folder;
  }
}

TEST(GitText, NonEmptyLinesAndBranchNames) {
  // The middle line is a lone "\r" after the split; it becomes empty once that is removed, and is
  // dropped.
  EXPECT_EQ(nonEmptyLines("a\r\n\r\nb\r\n"), (std::vector<std::string>{"a", "b"}));
  // A line holding just a space is not empty, and leading spaces survive.
  EXPECT_EQ(nonEmptyLines(" \n x\n"), (std::vector<std::string>{" ", " x"}));
  EXPECT_TRUE(nonEmptyLines("").empty());
  for (const char* ok : {"main", "feature/x-1", "v1.2"}) EXPECT_TRUE(validBranchName(ok)) << ok;
  // Each name breaks a rule of its own or shares one: "-x" and "--upload-pack=evil" fall on the
  // leading dash, "a/.b" on "/.", "a\nb" on the control character check.
  for (const char* bad : {"", "-x", "--upload-pack=evil", "a..b", "a b", "x.lock", "a/", ".hidden", "a/.b", "@",
                          "a@{1}", "a:b", "a\nb"}) {
    EXPECT_FALSE(validBranchName(bad)) << bad;
  }
}

TEST(GitText, CloneErrorsAreMappedInOrder) {
  struct Case {
    const char* output;
    const char* error;
  };
  // The last case pins the order: its text fits both the authentication and the not-found rule,
  // and the earlier one has to win. The empty output fits none and gets the general message.
  for (const Case& c : std::vector<Case>{
           {"Host key verification failed.\nfatal: Could not read", "project: SSH host key is not trusted"},
           {"git@h: Permission denied (publickey).", "project: SSH authentication failed"},
           {"remote: Repository not found.", "project: Git repository was not found or access was denied"},
           {"fatal: '/x' does not appear to be a git repository",
            "project: Git repository was not found or access was denied"},
           {"ssh: Could not resolve hostname nowhere: Name or service not known",
            "project: Git host name could not be resolved"},
           {"ssh: connect to host h port 22: Connection refused", "project: Git host is unreachable"},
           {"", "project: Git clone failed; check repository access and SSH host trust"},
           {"Authentication failed for repository not found", "project: SSH authentication failed"}}) {
    EXPECT_EQ(projectCloneError(c.output).message(), c.error) << c.output;
  }
}

TEST_F(GitRunner, CloneMakesItsOwnFolderAndRemovesOnlyThat) {
  std::string origin = makeOrigin("app");
  // A second branch in the origin lets the check below tell a clone that honoured the requested
  // branch from one that took the default.
  gitOK("--git-dir='" + (dir_ / "remotes" / "app.git").string() + "' branch dev main");
  std::string dest = (dir_ / "work" / "App").string();
  auto made = cloneProject(origin, "dev", dest);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, dest);
  EXPECT_EQ(inspectRepository(dest).Branch, "dev");
  EXPECT_TRUE(fs::exists(fs::path(dest) / "README"));
  EXPECT_EQ(git("-C '" + dest + "' remote get-url origin").out, origin + "\n");
  auto all = calls();
  // A clone passes no folder, so there is no -C and the two -c pairs fill places 0 to 3, which
  // puts the subcommand at 4. In an inspection of a folder, place 4 holds "-c".
  auto clone = *std::find_if(all.begin(), all.end(), [](const auto& c) { return c.size() > 6 && c[4] == "clone"; });
  // The "--" ends the options, so an origin that starts with a dash is still read as an address.
  EXPECT_EQ(std::vector<std::string>(clone.end() - 3, clone.end()), (std::vector<std::string>{"--", origin, dest}));

  // The name is taken meanwhile (an empty folder that someone made): the
  // clone goes beside it and leaves it alone.
  fs::create_directory(dir_ / "work" / "Taken");
  std::ofstream(dir_ / "work" / "Taken" / "mine.txt") << "keep";
  // The first mkdir finds the name taken, the second attempt makes "Taken-2". The empty branch
  // leaves out --branch.
  auto beside = cloneProject(origin, "", (dir_ / "work" / "Taken").string());
  ASSERT_TRUE(beside) << beside.error().message();
  EXPECT_EQ(*beside, (dir_ / "work" / "Taken-2").string());
  EXPECT_TRUE(fs::exists(dir_ / "work" / "Taken" / "mine.txt"));

  // A failed clone removes the folder it made, and only that one; its
  // message is mapped the same under a German locale.
  testsupport::ScopedEnv lang("LANG", "de_DE.UTF-8");
  testsupport::ScopedEnv language("LANGUAGE", "de");
  // "Taken" and "Taken-2" both exist by now, so this clone works in "Taken-3", the folder that
  // must be gone afterwards.
  auto failed = cloneProject("file://" + (dir_ / "remotes" / "none.git").string(), "", (dir_ / "work" / "Taken").string());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "project: Git repository was not found or access was denied");
  EXPECT_TRUE(fs::exists(dir_ / "work" / "Taken" / "mine.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "work" / "Taken-3"));
  EXPECT_NE(log().rfind("LC_ALL=C"), std::string::npos);

  // The branch is refused before any folder is made, so there is nothing to clean up.
  auto badBranch = cloneProject(origin, "--upload-pack=touch /tmp/x", (dir_ / "work" / "B").string());
  ASSERT_FALSE(badBranch);
  EXPECT_FALSE(fs::exists(dir_ / "work" / "B"));
}

TEST_F(GitRunner, RestorePathNames) {
  std::string parent = (dir_ / "work").string();
  // validProjectName refuses the trimmed name, and "Projekt" is still free at this point, so it
  // comes back without a stamp.
  EXPECT_EQ(uniqueRestorePath(parent, " CON "), parent + "/Projekt");
  EXPECT_EQ(uniqueRestorePath(parent, " Web "), parent + "/Web");
  fs::create_directory(dir_ / "work" / "Projekt");
  // With "Projekt" taken, the refused name "aux" gets the date and time appended, as in
  // Projekt-20300102-030405. The clock is not fixed, so only the shape of the stamp is checked.
  EXPECT_TRUE(std::regex_match(uniqueRestorePath(parent, "aux"), std::regex(".*/Projekt-\\d{8}-\\d{6}")))
      << uniqueRestorePath(parent, "aux");
}

}  // namespace
}  // namespace velmorane::projects
