#include "projects/git.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <fmt/core.h>

#include "base/context.hpp"
#include "base/strings.hpp"
#include "childprocess/run.hpp"
#include "projects/record.hpp"

namespace velmorane::projects {

namespace {

// Variables that make git work on another repository, index, object store
// or configuration than the folder it is given, or run other programs as
// its helpers, templates or hooks.
const std::vector<std::string> kRedirectingVariables = {
    "GIT_DIR",          "GIT_WORK_TREE",          "GIT_INDEX_FILE",
    "GIT_CONFIG*",      "GIT_OBJECT_DIRECTORY",   "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_COMMON_DIR",   "GIT_IMPLICIT_WORK_TREE", "GIT_GRAFT_FILE",
    "GIT_NO_REPLACE_OBJECTS", "GIT_REPLACE_REF_BASE", "GIT_PREFIX",
    "GIT_SHALLOW_FILE", "GIT_NAMESPACE",          "GIT_EXEC_PATH",
    "GIT_TEMPLATE_DIR", "GIT_QUARANTINE_PATH",    "GIT_ATTR_SOURCE",
    "GIT_OPTIONAL_LOCKS"};

// A hooks folder that cannot exist ("/dev/null" is no folder): no hook of
// the repository, of the user's configuration or of a template runs, and a
// local origin's receiving git needs the same setting on its own command
// line.
constexpr const char* kNoHooks = kNoHooksSetting;
// A file-system monitor is a program git starts whenever it looks at the
// work tree; a repository's configuration may name any program there.
constexpr const char* kNoFileSystemMonitor = "core.fsmonitor=false";

struct GitRun {
  bool timedOut = false;
  bool ok = false;
  std::string output;
};

GitRun runGit(const std::string& folder, std::chrono::milliseconds limit, const std::vector<std::string>& args,
              bool optionalLocksOff) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  std::vector<std::string> argv;
  if (!folder.empty()) argv = {"-C", folder};
  argv.insert(argv.end(), {"-c", kNoHooks, "-c", kNoFileSystemMonitor});
  argv.insert(argv.end(), args.begin(), args.end());
  childprocess::Options options{.captureOutput = true, .mergeErrors = true, .dropEnv = kRedirectingVariables};
  // No prompt anywhere: not on a terminal (the child has none, and git is
  // told not to), not through an askpass program (an empty GIT_ASKPASS
  // stops git from looking for one), not from SSH.
  options.env = {"GIT_TERMINAL_PROMPT=0", "LC_ALL=C", "GIT_ASKPASS=", "SSH_ASKPASS_REQUIRE=never"};
  if (optionalLocksOff) options.env.emplace_back("GIT_OPTIONAL_LOCKS=0");
  // The user's own SSH command stays; otherwise SSH runs in batch mode.
  if (std::getenv("GIT_SSH_COMMAND") == nullptr && std::getenv("GIT_SSH") == nullptr) {
    options.env.emplace_back("GIT_SSH_COMMAND=ssh -o BatchMode=yes");
  }
  auto run = childprocess::Run(ctx, "git", argv, options);
  GitRun out;
  out.timedOut = ctx.Done();
  cancel();
  if (out.timedOut) return out;
  if (run) {
    out.ok = run->exitCode == 0;
    out.output = std::move(run->output);
  }
  return out;
}

}  // namespace

base::Result<std::string> runGitWithTimeout(const std::string& folder, std::chrono::milliseconds limit,
                                            const std::vector<std::string>& args) {
  GitRun r = runGit(folder, limit, args, true);
  if (r.timedOut) return base::Fail("project: git command timed out");
  if (!r.ok) return base::Fail("project: git: " + std::string(base::TrimSpace(r.output)));
  return std::move(r.output);
}

RepositoryState inspectRepository(const std::string& folder) {
  if (folder.empty()) return {};
  if (!runGitWithTimeout(folder, kGitQuick, {"rev-parse", "--is-inside-work-tree"})) return {};
  auto branch = runGitWithTimeout(folder, kGitQuick, {"branch", "--show-current"});
  return {.Repository = true, .Branch = branch ? std::string(base::TrimSpace(*branch)) : ""};
}

std::vector<std::string> nonEmptyLines(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : base::Split(text, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

bool validBranchName(std::string_view b) {
  if (b.empty() || b.size() > 255 || b == "@") return false;
  if (b.front() == '-' || b.front() == '/' || b.back() == '/' || b.back() == '.' || b.ends_with(".lock")) return false;
  if (b.find("..") != std::string_view::npos || b.find("//") != std::string_view::npos ||
      b.find("@{") != std::string_view::npos || b.find("/.") != std::string_view::npos || b.front() == '.') {
    return false;
  }
  for (unsigned char c : b) {
    if (c <= 0x20 || c == 0x7f || std::strchr("~^:?*[\\", c) != nullptr) return false;
  }
  return true;
}

base::Error projectCloneError(std::string_view output) {
  std::string o = base::ToLower(output);
  auto has = [&](std::string_view s) { return o.find(s) != std::string::npos; };
  if (has("host key verification failed") || has("remote host identification has changed")) {
    return base::Error("project: SSH host key is not trusted");
  }
  if (has("permission denied (publickey") || has("no supported authentication methods") ||
      has("authentication failed")) {
    return base::Error("project: SSH authentication failed");
  }
  if ((has("repository") && has("not found")) || has("does not appear to be a git repository")) {
    return base::Error("project: Git repository was not found or access was denied");
  }
  if (has("could not resolve hostname") || has("name or service not known")) {
    return base::Error("project: Git host name could not be resolved");
  }
  if (has("connection refused") || has("connection timed out") || has("network is unreachable")) {
    return base::Error("project: Git host is unreachable");
  }
  return base::Error("project: Git clone failed; check repository access and SSH host trust");
}

base::Result<std::string> cloneProject(const std::string& origin, const std::string& branch,
                                       const std::string& destination) {
  if (!branch.empty() && !validBranchName(branch)) return base::Fail("project: stored Git branch is invalid");
  // The folder is made here, exclusively: git would also clone into an
  // existing empty folder, and the clean-up after a failure must never
  // remove a folder that was there before.
  std::string made;
  for (int n = 1; n <= 100 && made.empty(); ++n) {
    std::string candidate = n == 1 ? destination : fmt::format("{}-{}", destination, n);
    if (::mkdir(candidate.c_str(), 0777) == 0) {
      made = candidate;
    } else if (errno != EEXIST) {
      return base::Fail(fmt::format("project: create working directory: {}", std::strerror(errno)));
    }
  }
  if (made.empty()) return base::Fail("project: create working directory: too many folders of this name");
  std::vector<std::string> args{"clone", "--origin", "origin"};
  if (!branch.empty()) args.insert(args.end(), {"--branch", branch});
  args.insert(args.end(), {"--", origin, made});
  GitRun r = runGit("", kGitClone, args, false);
  if (r.timedOut || !r.ok) {
    std::error_code ec;
    std::filesystem::remove_all(made, ec);
    if (r.timedOut) return base::Fail("project: Git clone timed out");
    return base::Fail(projectCloneError(r.output));
  }
  return made;
}

std::string uniqueRestorePath(const std::string& parent, std::string_view rawName) {
  std::string_view trimmed = base::TrimSpace(rawName);
  std::string name = validProjectName(trimmed) ? std::string(trimmed) : "Projekt";
  std::string candidate = (std::filesystem::path(parent) / name).string();
  struct stat st {};
  if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) return candidate;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return candidate + "-" + stamp;
}

}  // namespace velmorane::projects
