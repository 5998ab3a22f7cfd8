#pragma once
// The administrator shell: a second instance of this program, started with
// root rights through pkexec, runs a root login shell in a pseudo-terminal
// and relays it to us in small typed frames over a loopback TCP connection.
// The parent side is a terminal Stream; the helper side is a process mode
// that start-up runs before anything else.
//
// The rendezvous token that proves the helper is ours travels on the
// helper's standard input, never on its command line, which every user of
// the machine can read.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "session/stream.hpp"

namespace velmorane::elevated {

// What the launcher starts: `executable` with `args`, in `workingDir`, with
// `token` (64 hexadecimal characters) and a line feed on standard input.
struct HelperLaunch {
  std::string executable;
  std::vector<std::string> args;
  std::string workingDir;
  std::string token;
};

// Starts the helper and returns its process id, a child of this process,
// which the caller watches and reaps; 0 when there is no process to watch.
using Launcher = std::function<base::Result<pid_t>(const HelperLaunch&)>;

// Runs `prefix` followed by the executable and its arguments, with the
// token on standard input. The default launcher's prefix is pkexec.
[[nodiscard]] base::Result<pid_t> SpawnHelper(std::span<const std::string> prefix,
                                              const HelperLaunch& launch);
// The default launcher: through pkexec, which asks the user for consent.
[[nodiscard]] base::Result<pid_t> LaunchWithPkexec(const HelperLaunch& launch);

struct ElevatedOptions {
  Launcher launcher = LaunchWithPkexec;
  // How long the user has to answer the consent prompt.
  std::chrono::steady_clock::duration waitLimit = std::chrono::seconds(90);
};

// Starts an administrator shell in `folder` (blank: the home folder) and
// returns its stream once the helper's shell runs. Blocks meanwhile; the
// context ends the wait.
[[nodiscard]] base::Result<std::shared_ptr<session::Stream>> StartElevatedLocalShell(
    const base::Context& ctx, std::string_view folder, int cols, int rows);
[[nodiscard]] base::Result<std::shared_ptr<session::Stream>> StartElevatedLocalShell(
    const base::Context& ctx, std::string_view folder, int cols, int rows,
    const ElevatedOptions& options);

struct HelperResult {
  bool handled = false;
  base::Status status;
};

// The helper mode: not handled unless `args` (the whole command line, the
// program first) hold "--elevated-shell-helper". When handled, the caller
// logs a failure as "velmorane elevated shell helper: %v" and exits.
[[nodiscard]] HelperResult RunElevatedShellHelper(const base::Context& ctx,
                                                  std::span<const std::string> args);

// Whether this process runs with root rights.
[[nodiscard]] bool IsElevated();

}  // namespace velmorane::elevated
