#include <fmt/core.h>

#include "childprocess/run.hpp"
#include "gitpub/gitpub.hpp"

namespace velmorane::gitpub {

namespace {

// A hooks folder that cannot exist ("/dev/null" is no folder), so neither
// the user's global hooks nor any template hook runs.
constexpr const char* kNoHooks = "core.hooksPath=/dev/null/velmorane-no-hooks";
// A file-system monitor set in the user's configuration is a program git
// runs whenever it looks at the work tree; the throw-away clone needs none.
constexpr const char* kNoFileSystemMonitor = "core.fsmonitor=false";

}  // namespace

std::pair<int, base::Status> gitOutput(const base::Context& ctx, const std::string& dir,
                                       const std::vector<std::string>& args) {
  std::vector<std::string> argv{"-c", kNoHooks, "-c", kNoFileSystemMonitor};
  argv.insert(argv.end(), args.begin(), args.end());
  // No prompt for credentials: not on a terminal (the child has none, and
  // git is told not to), not through an askpass program (an empty
  // GIT_ASKPASS stops git from looking for one), not from SSH. Credential
  // helpers that answer without asking still work.
  childprocess::Options options{.dir = dir,
                                .env = {"GIT_TERMINAL_PROMPT=0", "GIT_ASKPASS=", "SSH_ASKPASS_REQUIRE=never"}};
  auto run = childprocess::Run(ctx, "git", argv, options);
  if (!run) return {-1, base::Fail("git could not start")};
  if (run->exitCode != 0) return {run->exitCode, base::Fail(fmt::format("exit status {}", run->exitCode))};
  return {0, base::Ok()};
}

base::Status TestRemote(const base::Context& ctx, const std::string& url) {
  return gitOutput(ctx, "", {"ls-remote", "--quiet", "--", url}).second;
}

}  // namespace velmorane::gitpub
