#pragma once
// Local terminals: which shell to run, in which folder, and the coding-agent
// programs, each started in a pseudo-terminal (pty.hpp).

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "localterm/pty.hpp"

namespace velmorane::localterm {

// A started local terminal and the name it is shown and logged under.
struct Started {
  std::shared_ptr<PtyStream> stream;
  std::string displayName;
};

// Trimmed and lower-cased shell key; empty means "default". Keys other than
// "default", "cmd", "wsl", "pwsh" and "powershell" fail with
// "local terminal: unsupported shell %q".
[[nodiscard]] base::Result<std::string> NormalizeShell(std::string_view text);
// The display name of a named key; "Lokale Shell" for any other.
[[nodiscard]] std::string ShellLabel(std::string_view key);

// The cleaned absolute folder a terminal starts in; blank means the home
// folder (else the current folder).
[[nodiscard]] base::Result<std::string> ResolveWorkingDirectory(std::string_view folder);

// The shell of `key` in `folder`. "default" is VELMORANE_LOCAL_SHELL when
// set (no fallback), else the first of the user's login shell, bash and sh
// that starts. The context bounds the terminal: when it ends, the stream is
// closed.
[[nodiscard]] base::Result<Started> StartShellAt(const base::Context& ctx, std::string_view key,
                                                 std::string_view folder, int cols, int rows);
// `program` with `args` in `folder`; the display name is the program's file
// name.
[[nodiscard]] base::Result<Started> StartProgramAt(const base::Context& ctx,
                                                   std::string_view program,
                                                   std::span<const std::string> args,
                                                   std::string_view folder, int cols, int rows);

// The program of a coding-agent provider ("codex" or "claude") on PATH.
[[nodiscard]] base::Result<std::string> ResolveExecutable(std::string_view provider);
// The arguments an agent program is started with for `model` (may be empty).
[[nodiscard]] base::Result<std::vector<std::string>> LocalAgentStartupArguments(
    std::string_view provider, std::string_view model);

// A coding agent ("codex" or "claude", found on PATH) with `model` in
// `folder`: what opening an agent terminal starts.
[[nodiscard]] base::Result<Started> StartLocalAgentAt(const base::Context& ctx,
                                                      std::string_view provider,
                                                      std::string_view model,
                                                      std::string_view folder, int cols, int rows);

// An executable regular file named `name` on PATH, or `name` itself when it
// holds a slash and is one; empty when there is none.
[[nodiscard]] std::string LookPath(std::string_view name);
// This process's environment with TERM set for the terminal view.
[[nodiscard]] std::vector<std::string> TerminalEnvironment();

}  // namespace velmorane::localterm
