#include "projects/origin.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <boost/url/parse.hpp>

#include "base/rfc3339.hpp"
#include "base/strings.hpp"
#include "gitpub/gitpub.hpp"
#include "projects/git.hpp"

namespace velmorane::projects {

const base::Error ErrInvalidOrigin("project: Git origin must be an SSH or HTTPS URL without embedded credentials");

namespace {

bool localFileURL(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || base::ToLower(parsed->scheme()) != "file") return false;
  if (parsed->has_userinfo() || parsed->has_query() || parsed->has_fragment() || parsed->has_port()) return false;
  std::string host = parsed->host();
  std::string path = parsed->path();
  return (host.empty() || host == "localhost") && path.starts_with('/') && !base::HasControlCharacters(path);
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return path.starts_with('/') && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

base::Status validateProjectGitRepo(std::string_view url, OriginSource source) {
  if (source == OriginSource::LocalUser && localFileURL(url)) return base::Ok();
  return gitpub::validateGitRepo(url);
}

base::Result<std::string> inspectProjectRemote(const std::string& folder) {
  auto remotes = runGitWithTimeout(folder, kGitQuick, {"remote"});
  if (!remotes) return base::Fail(remotes.error());
  auto lines = nonEmptyLines(*remotes);
  if (std::none_of(lines.begin(), lines.end(), [](const std::string& l) { return base::TrimSpace(l) == "origin"; })) {
    return std::string();
  }
  // The URL as configured: "remote get-url" would apply the user's
  // insteadOf rewrites, which are this machine's and no part of the project.
  auto url = runGitWithTimeout(folder, kGitQuick, {"config", "--get", "remote.origin.url"});
  if (!url) return base::Fail("project: Git origin is unavailable");
  std::string origin(base::TrimSpace(*url));
  // The folder is this machine's, so its origin counts as the local user's.
  if (!validateProjectGitRepo(origin, OriginSource::LocalUser)) return base::Fail(ErrInvalidOrigin);
  return origin;
}

base::Status configureProjectRemote(const std::string& folder, std::string_view rawURL, OriginSource source) {
  std::string url(base::TrimSpace(rawURL));
  if (url.empty() || !validateProjectGitRepo(url, source)) return base::Fail(ErrInvalidOrigin);
  if (!inspectRepository(folder).Repository && !runGitWithTimeout(folder, kGitQuick, {"init", "-b", "main"})) {
    return base::Fail("project: could not initialize Git in this directory");
  }
  auto remotes = runGitWithTimeout(folder, kGitQuick, {"remote"});
  if (!remotes) return base::Fail(remotes.error());
  auto lines = nonEmptyLines(*remotes);
  if (std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return base::TrimSpace(l) == "origin"; })) {
    if (!runGitWithTimeout(folder, kGitQuick, {"remote", "set-url", "--", "origin", url})) {
      return base::Fail("project: could not update Git origin");
    }
  } else if (!runGitWithTimeout(folder, kGitQuick, {"remote", "add", "--", "origin", url})) {
    return base::Fail("project: could not add Git origin");
  }
  return base::Ok();
}

std::string discoverProjectRemote(const std::map<std::string, std::string>& paths) {
  for (const auto& [device, raw] : paths) {  // a std::map walks its ids in byte order
    std::string folder(base::TrimSpace(raw));
    if (!isDirectory(folder) || !inspectRepository(folder).Repository) continue;
    auto origin = inspectProjectRemote(folder);
    if (origin && !origin->empty()) return *origin;
  }
  return "";
}

void sleepPause(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

bool isTransientProjectGitError(const base::Status& err) {
  if (err) return false;
  std::string text = base::ToLower(err.error().message());
  for (std::string_view pattern : {"kex_exchange_identification", "ssh_exchange_identification", "banner exchange",
                                   "connection reset", "connection abort", "connection closed by remote host"}) {
    if (text.find(pattern) != std::string::npos) return true;
  }
  return false;
}

base::Status retryTransientProjectGit(const std::function<base::Status()>& operation, const PauseFunc& pause) {
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    base::Status st = operation();
    if (st || !isTransientProjectGitError(st) || attempt == kAttempts) return st;
    pause(std::chrono::milliseconds(250 * attempt));
  }
}

base::Result<UpdateOutcome> updateProjectFromGit(const std::string& folder, const std::string& branch,
                                                 const std::string& mode, const PauseFunc& pause) {
  auto oldHead = runGitWithTimeout(folder, kGitQuick, {"rev-parse", "HEAD"});
  bool unborn = !oldHead;
  base::Status fetched = retryTransientProjectGit(
      [&]() -> base::Status {
        auto r = runGitWithTimeout(folder, kGitLong, {"fetch", "--prune", "origin"});
        if (!r) return base::Fail(r.error());
        return base::Ok();
      },
      pause);
  if (!fetched) return base::Fail(base::Wrap("project: fetch origin: ", fetched.error()));
  if (mode == "fetch") return UpdateOutcome{.Deferred = true, .Reason = "fetch_only"};
  auto status = runGitWithTimeout(folder, kGitQuick, {"status", "--porcelain"});
  if (!status) return base::Fail(status.error());
  if (!base::TrimSpace(*status).empty()) return UpdateOutcome{.Deferred = true, .Reason = "working_tree_dirty"};
  if (branch.empty()) return base::Fail("project: cannot update a detached Git HEAD automatically");
  if (!validBranchName(branch) ||
      !runGitWithTimeout(folder, kGitQuick, {"rev-parse", "--verify", "--quiet", "refs/remotes/origin/" + branch})) {
    return UpdateOutcome{.Deferred = true, .Reason = "remote_branch_missing"};
  }
  if (unborn) {
    if (!runGitWithTimeout(folder, kGitQuick, {"checkout", "-B", branch, "origin/" + branch, "--"})) {
      return base::Fail("project: could not check out the remote Git branch");
    }
    return UpdateOutcome{.Changed = true};
  }
  if (!runGitWithTimeout(folder, kGitQuick, {"merge", "--ff-only", "origin/" + branch})) {
    return base::Fail("project: local and remote Git history have diverged; resolve them manually");
  }
  auto newHead = runGitWithTimeout(folder, kGitQuick, {"rev-parse", "HEAD"});
  if (!newHead) return base::Fail(newHead.error());
  return UpdateOutcome{.Changed = base::TrimSpace(*oldHead) != base::TrimSpace(*newHead)};
}

std::string nowText() {
  return base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

base::Result<SyncOutcome> syncWorkingCopy(StoredProject& record, const std::string& folder, const PauseFunc& pause) {
  RepositoryState repo = inspectRepository(folder);
  record.Repository = repo.Repository;
  record.Branch = repo.Branch;
  record.SyncMode = projectSyncMode(record.SyncMode);
  SyncOutcome out;
  out.ReportedSyncAt = record.LastSyncAt;
  if (!repo.Repository) return out;

  auto origin = inspectProjectRemote(folder);
  if (!origin) return base::Fail(origin.error());
  std::string known = record.Remote.empty() ? discoverProjectRemote(record.Paths) : record.Remote;
  if (origin->empty() && !known.empty()) {
    // The record's origin was written by some device of the vault: it is
    // checked again here as a shared one.
    auto source = record.Remote.empty() ? OriginSource::LocalUser : OriginSource::Shared;
    if (auto st = configureProjectRemote(folder, known, source); !st) return base::Fail(st.error());
    *origin = known;
  }
  if (origin->empty()) {
    out.Reason = "origin_missing";
    return out;
  }
  if (record.Remote.empty()) {
    record.Remote = *origin;
  } else if (record.Remote != *origin) {
    // The working copy follows another origin than the project: it is
    // neither moved along that origin nor allowed to rewrite the origin
    // every other device uses.
    out.Reason = "origin_mismatch";
    return out;
  }
  auto update = updateProjectFromGit(folder, record.Branch, record.SyncMode, pause);
  if (!update) {
    out.Error = update.error();
    return out;
  }
  std::string now = nowText();
  out.ReportedSyncAt = now;
  if (update->Changed) record.LastSyncAt = now;
  out.Changed = update->Changed;
  out.Deferred = update->Deferred;
  out.Reason = update->Reason;
  return out;
}

base::Status publishProjectGit(const std::string& folder) {
  RepositoryState repo = inspectRepository(folder);
  if (!repo.Repository) return base::Fail("project: local directory is not a Git repository");
  auto origin = inspectProjectRemote(folder);
  if (!origin || origin->empty()) return base::Fail("project: Git origin is not configured");
  const char* unreachable = "project: origin is unreachable; check Git access and SSH host trust";
  auto heads = runGitWithTimeout(folder, kGitQuick, {"ls-remote", "--heads", "origin"});
  if (!heads) return base::Fail(unreachable);
  if (!base::TrimSpace(*heads).empty()) {
    return base::Fail("project: origin already contains branches; initial publication was cancelled");
  }
  std::string branch = repo.Branch;
  if (!runGitWithTimeout(folder, kGitQuick, {"rev-parse", "--verify", "--quiet", "HEAD"})) {
    auto status = runGitWithTimeout(folder, kGitQuick, {"status", "--porcelain"});
    if (!status) return base::Fail("project: could not inspect files for initial publication");
    if (base::TrimSpace(*status).empty()) {
      return base::Fail("project: no non-ignored files are available for the initial commit");
    }
    auto name = runGitWithTimeout(folder, kGitQuick, {"config", "user.name"});
    auto email = runGitWithTimeout(folder, kGitQuick, {"config", "user.email"});
    if (!name || !email || base::TrimSpace(*name).empty() || base::TrimSpace(*email).empty()) {
      return base::Fail("project: configure Git user.name and user.email before the initial publication");
    }
    if (!runGitWithTimeout(folder, kGitLong, {"add", "--all", "--", "."})) {
      return base::Fail("project: could not stage files for the initial commit");
    }
    if (!runGitWithTimeout(folder, kGitLong, {"commit", "-m", "Initial commit"})) {
      return base::Fail("project: could not create the initial commit");
    }
    branch = inspectRepository(folder).Branch;
  }
  if (branch.empty() || !validBranchName(branch)) {
    return base::Fail("project: select a Git branch before the initial publication");
  }
  std::vector<std::string> push{"push", "--set-upstream"};
  // A local origin's receiving side is a git of its own that reads neither
  // our settings nor our environment: it is told on its command line to run
  // no hook of the origin. A remote server decides that for itself.
  if (base::ToLower(*origin).starts_with("file:")) {
    push.emplace_back("--receive-pack=git -c " + std::string(kNoHooksSetting) + " receive-pack");
  }
  push.insert(push.end(), {"origin", branch});
  if (!runGitWithTimeout(folder, kGitLong, push)) {
    return base::Fail("project: initial push failed; check Git access and branch permissions");
  }
  return base::Ok();
}

}  // namespace velmorane::projects
