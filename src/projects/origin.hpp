#pragma once
// A project's Git origin and keeping a working copy in step with it: only
// ever a fetch and a fast-forward of a clean tree, never a push (apart from
// the first publication into an empty origin), a reset or a merge commit.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "projects/record.hpp"

namespace velmorane::projects {

// Who named an origin. A "file:" origin is a path on this machine: only the
// local user may name one; from a record that another device wrote it is
// refused like any other URL that is neither SSH nor HTTPS.
enum class OriginSource { LocalUser, Shared };

// "project: Git origin must be an SSH or HTTPS URL without embedded credentials"
extern const base::Error ErrInvalidOrigin;

// The origin rule: an scp-form address, an SSH or HTTPS URL without
// credentials, or (from the local user) a file URL of an absolute path.
// Empty passes; callers that need an origin test for that themselves.
[[nodiscard]] base::Status validateProjectGitRepo(std::string_view url, OriginSource source);

// The folder's origin URL, empty when it has none.
[[nodiscard]] base::Result<std::string> inspectProjectRemote(const std::string& folder);
// Makes `url` the folder's origin, initialising a repository first.
[[nodiscard]] base::Status configureProjectRemote(const std::string& folder, std::string_view url,
                                                  OriginSource source);
// The origin of the first folder of `paths` (by device id) that exists here
// as a repository with an origin.
[[nodiscard]] std::string discoverProjectRemote(const std::map<std::string, std::string>& paths);

using PauseFunc = std::function<void(std::chrono::milliseconds)>;
// Sleeps for the given time.
void sleepPause(std::chrono::milliseconds pause);

// Up to three attempts while the failure looks like a dropped connection,
// pausing 250 ms and then 500 ms between them.
[[nodiscard]] base::Status retryTransientProjectGit(const std::function<base::Status()>& operation,
                                                    const PauseFunc& pause);
[[nodiscard]] bool isTransientProjectGitError(const base::Status& err);

struct UpdateOutcome {
  bool Changed = false;
  bool Deferred = false;
  std::string Reason;  // "fetch_only", "working_tree_dirty", "remote_branch_missing" or empty
};
// Fetches origin and, in mode "ff", fast-forwards a clean working tree.
[[nodiscard]] base::Result<UpdateOutcome> updateProjectFromGit(const std::string& folder, const std::string& branch,
                                                               const std::string& mode, const PauseFunc& pause);

// One synchronisation of a project's working copy in `folder`. Changes
// `record` as the working copy shows it (repository, branch, mode, an
// origin learnt when the record had none, the time HEAD last moved);
// `Error` is set when the update itself failed after the record learnt
// what it could.
struct SyncOutcome {
  bool Changed = false;
  bool Deferred = true;
  std::string Reason = "repository_missing";
  std::string ReportedSyncAt;  // now after a successful check, else the record's
  std::optional<base::Error> Error;
};
// Errors returned directly leave nothing worth writing.
[[nodiscard]] base::Result<SyncOutcome> syncWorkingCopy(StoredProject& record, const std::string& folder,
                                                        const PauseFunc& pause);

// Publishes the repository in `folder` into an empty origin: a first
// commit when there is none (made without hooks), then a push of the
// current branch. Never forces; refuses an origin that has any branch.
[[nodiscard]] base::Status publishProjectGit(const std::string& folder);

// RFC 3339 in UTC with whole seconds.
[[nodiscard]] std::string nowText();

}  // namespace velmorane::projects
