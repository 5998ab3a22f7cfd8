#pragma once
// The one road to the `git` program for projects. Every command runs from
// an argument vector, in a session of its own with nothing on standard
// input, under a deadline at which its whole process group is killed. The
// environment loses every variable that would point git at another
// repository, index or configuration, and gains the C locale (so git's
// answers can be read), no prompts of any kind and batch-mode SSH. Hooks
// and file-system monitors never run: the folders git works in may come
// from another device's record, and their configuration is not ours.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velmorane::projects {

// Limits used with the runner: inspections and small commands, the network
// and history-writing commands, and a clone.
inline constexpr std::chrono::seconds kGitQuick{30};
inline constexpr std::chrono::seconds kGitLong{300};
inline constexpr std::chrono::seconds kGitClone{600};

// `git [-C folder] <args>` with the output of both streams in the order git
// wrote them. Fails with "project: git command timed out" once the limit
// has passed (whatever git did), else "project: git: " and the trimmed
// output for a non-zero exit or a git that could not start.
[[nodiscard]] base::Result<std::string> runGitWithTimeout(const std::string& folder, std::chrono::milliseconds limit,
                                                          const std::vector<std::string>& args);

struct RepositoryState {
  bool Repository = false;
  std::string Branch;  // empty on a detached HEAD
};
[[nodiscard]] RepositoryState inspectRepository(const std::string& folder);

// The lines of `text` ("\r\n" or "\n") that are not empty, untrimmed.
[[nodiscard]] std::vector<std::string> nonEmptyLines(std::string_view text);

// The "-c" setting that points git at a hooks folder that cannot exist
// ("/dev/null" is no folder), so no hook runs.
inline constexpr const char* kNoHooksSetting = "core.hooksPath=/dev/null/velmorane-no-hooks";

// A branch name that git takes as a branch and no program as an option.
[[nodiscard]] bool validBranchName(std::string_view branch);

// Clones `origin` (branch `branch`, or the remote's default) into a folder
// it creates itself: `destination`, or with "-2", "-3", ... when that name
// is taken meanwhile. An existing folder is never used or removed; a
// failed clone removes only the folder it created. Returns the folder.
[[nodiscard]] base::Result<std::string> cloneProject(const std::string& origin, const std::string& branch,
                                                     const std::string& destination);
// One of a few stable messages for git's output of a failed clone.
[[nodiscard]] base::Error projectCloneError(std::string_view output);

// `parent`/<name> when that does not exist, else with the local date and
// time appended; a name `validProjectName` refuses becomes "Projekt".
[[nodiscard]] std::string uniqueRestorePath(const std::string& parent, std::string_view name);

}  // namespace velmorane::projects
