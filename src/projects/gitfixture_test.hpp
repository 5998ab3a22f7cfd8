#pragma once
// Real git against local bare repositories. Each test gets a home of its
// own whose git configuration names hooks and a file-system monitor that
// must never run, and a logging `git` first on PATH that records every
// command line and the environment git saw, can fail a number of fetches
// with a dropped connection, and can hang with a child of its own.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/strings.hpp"
#include "tests/support/env.hpp"
#include "tests/support/files.hpp"
#include "tests/support/run.hpp"

namespace velmorane::projects {

namespace fs = std::filesystem;

inline constexpr const char* kSharedBase = "https://git.example.test/";

class GitFixture : public ::testing::Test {
 public:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "projects-git-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    for (const char* d : {"home", "bin", "hooks", "remotes", "work"}) fs::create_directories(dir_ / d);
    for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "post-checkout", "post-merge",
                             "reference-transaction", "pre-push", "pre-receive", "post-receive", "update",
                             "post-update", "fsmonitor"}) {
      writeScript(dir_ / "hooks" / hook, "#!/bin/sh\necho \"$0\" >> '" + marker() + "'\nexit 1\n");
    }
    // Addresses a record may carry (no file URLs) lead to the local origins.
    std::ofstream(dir_ / "home" / ".gitconfig") << "[url \"file://" << (dir_ / "remotes").string() << "/\"]\n"
                                                << "\tinsteadOf = " << kSharedBase << "\n"
                                                << "[init]\n\tdefaultBranch = main\n"
                                                << "[core]\n\thooksPath = " << (dir_ / "hooks").string() << "\n"
                                                << "\tfsmonitor = " << (dir_ / "hooks" / "fsmonitor").string() << "\n"
                                                << "[user]\n\tname = Test\n\temail = test@localhost\n";
    std::string real = testsupport::RunCommand("command -v git", false).out;
    real_ = std::string(base::TrimSpace(real));
    ASSERT_FALSE(real_.empty());
    // Arguments one per line between "ARGS" and "END", then the variables
    // the runner sets or must remove.
    writeScript(dir_ / "bin" / "git",
                "#!/bin/sh\nlog='" + (dir_ / "git.log").string() + "'\n"
                "{ echo ARGS; for a in \"$@\"; do echo \"$a\"; done; echo END;\n"
                "  echo \"env GIT_DIR=${GIT_DIR-unset} GIT_CONFIG_PARAMETERS=${GIT_CONFIG_PARAMETERS-unset}"
                " GIT_INDEX_FILE=${GIT_INDEX_FILE-unset} LC_ALL=${LC_ALL-unset} GIT_TERMINAL_PROMPT=${GIT_TERMINAL_PROMPT-unset}"
                " GIT_OPTIONAL_LOCKS=${GIT_OPTIONAL_LOCKS-unset} GIT_SSH_COMMAND=${GIT_SSH_COMMAND-unset}\"; } >> \"$log\"\n"
                "d='" + dir_.string() + "'\n"
                "if [ -e \"$d/hang\" ]; then sleep 300 & echo $! > \"$d/child.pid\"; wait; fi\n"
                "case \" $* \" in *\" fetch \"*)\n"
                "  n=$(cat \"$d/fail-fetch\" 2>/dev/null || echo 0)\n"
                "  if [ \"$n\" -gt 0 ]; then echo $((n-1)) > \"$d/fail-fetch\";"
                " echo 'kex_exchange_identification: Connection closed by remote host' >&2; exit 128; fi;;\n"
                "esac\n"
                "exec '" + real_ + "' \"$@\"\n");
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("HOME", (dir_ / "home").string()));
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("XDG_CONFIG_HOME", (dir_ / "home").string()));
    const char* path = ::getenv("PATH");
    env_.push_back(std::make_unique<testsupport::ScopedEnv>(
        "PATH", (dir_ / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")));
  }
  void TearDown() override {
    EXPECT_FALSE(fs::exists(marker())) << "a hook or monitor ran: " << testsupport::ReadText(marker());
    env_.clear();
    fs::remove_all(dir_);
  }

  std::string marker() const { return (dir_ / "hook-ran").string(); }
  static void writeScript(const fs::path& p, const std::string& text) {
    std::ofstream(p) << text;
    fs::permissions(p, fs::perms::owner_all);
  }
  // Seeding and inspecting with the real git, past the logging one and the
  // fixture's hooks. `cmd` is built from test-owned paths only.
  testsupport::Run git(const std::string& cmd) {
    return testsupport::RunCommand("'" + real_ + "' -c core.hooksPath=/dev/null/none -c core.fsmonitor=false " + cmd,
                                   true);
  }
  void gitOK(const std::string& cmd) {
    auto r = git(cmd);
    ASSERT_EQ(r.code, 0) << cmd << "\n" << r.out;
  }
  // A bare origin with hooks of its own planted, holding one commit on main
  // unless `empty`; its file URL.
  std::string makeOrigin(const std::string& name, bool empty = false) {
    std::string bare = (dir_ / "remotes" / (name + ".git")).string();
    gitOK("init -q --bare '" + bare + "'");
    for (const char* hook : {"pre-receive", "update", "post-receive", "post-update"}) {
      writeScript(fs::path(bare) / "hooks" / hook, "#!/bin/sh\necho \"$0\" >> '" + marker() + "'\nexit 1\n");
    }
    if (!empty) pushCommit(name, "README", "first\n");
    return "file://" + bare;
  }
  // Adds a commit changing `file` to origin's main through a scratch clone.
  void pushCommit(const std::string& name, const std::string& file, const std::string& text) {
    std::string bare = (dir_ / "remotes" / (name + ".git")).string();
    std::string scratch = (dir_ / ("scratch-" + name)).string();
    if (!fs::exists(scratch)) {
      gitOK("init -q '" + scratch + "'");
      gitOK("-C '" + scratch + "' remote add origin '" + bare + "'");
      git("-C '" + scratch + "' pull -q origin main");
    }
    std::ofstream(fs::path(scratch) / file) << text;
    gitOK("-C '" + scratch + "' add -A");
    gitOK("-C '" + scratch + "' commit -qm 'change " + file + "'");
    gitOK("-C '" + scratch + "' push -q --receive-pack='" + real_ +
          " -c core.hooksPath=/dev/null/none receive-pack' origin HEAD:main");
  }
  std::string head(const std::string& folder) {
    return std::string(base::TrimSpace(git("-C '" + folder + "' rev-parse HEAD").out));
  }
  std::string log() const { return testsupport::ReadText(dir_ / "git.log"); }
  // The argument lists of every logged call.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::vector<std::string>* cur = nullptr;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);) {
      if (line == "ARGS") {
        cur = &out.emplace_back();
      } else if (line == "END") {
        cur = nullptr;
      } else if (cur != nullptr) {
        cur->push_back(line);
      }
    }
    return out;
  }
  void clearLog() { fs::remove(dir_ / "git.log"); }

  fs::path dir_;
  std::string real_;
  std::string current_;  // the origin a table row works on
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env_;
};

}  // namespace velmorane::projects
