/*
 * Works out which program a local terminal runs and in which folder, then starts it on a
 * pseudo-terminal. StartShellAt picks a shell, StartProgramAt takes a given program, and
 * StartLocalAgentAt resolves an agent and its arguments before handing over to StartProgramAt. All
 * of them end in startPlatform, where the command, its environment and its size are put together.
 * Terminal size and folder are checked before anything is started. No state is kept between calls:
 * PATH and the other environment variables are read afresh each time.
 */
#include "localterm/localterm.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/strings.hpp"
#include "platform/system.hpp"

// POSIX leaves it to the program to declare this variable; TerminalEnvironment walks it.
extern char** environ;

namespace velmorane::localterm {

using base::Error;
using base::Fail;

namespace {

constexpr std::string_view kTerm = "xterm-256color";
constexpr std::size_t kMaxModelBytes = 128;

struct NamedShell {
  std::string_view key;
  std::string_view program;
  std::string_view label;
};

// Of the shells named by key only PowerShell exists here; the others keep
// their keys (saved hosts carry them) and report that they are missing.
constexpr NamedShell kNamedShells[] = {
    {"cmd", "cmd.exe", "Eingabeaufforderung"},
    {"wsl", "wsl.exe", "WSL"},
    {"pwsh", "pwsh", "PowerShell 7"},
    {"powershell", "powershell", "Windows PowerShell"},
};

// "/usr/bin/bash" gives "bash", and a name without a slash comes back whole.
std::string fileName(std::string_view path) {
  auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The regular-file test is needed because directories usually carry the execute bit too. stat
// follows symbolic links, so a link to a program passes.
bool isExecutableFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

base::Status checkSize(int cols, int rows) {
  if (cols <= 0 || rows <= 0) return Fail("local terminal: invalid terminal size");
  return base::Ok();
}

base::Result<Started> startPlatform(const base::Context& ctx, const std::string& program,
                                    std::span<const std::string> args, const std::string& dir,
                                    int cols, int rows) {
  PtyCommand cmd;
  // A bare name is searched on PATH, as starting a program by name does
  // everywhere else on this system.
  cmd.path = program.find('/') == std::string::npos ? LookPath(program) : program;
  // A name that was not found is kept as it is, so the start is still attempted and its own error
  // reaches the caller.
  if (cmd.path.empty()) cmd.path = program;
  // By convention the first argument is the program itself. It stays as the caller wrote it, while
  // cmd.path holds the file that was found: "bash" may run "/usr/bin/bash" and still see "bash"
  // here.
  cmd.argv.push_back(program);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = TerminalEnvironment();
  cmd.dir = dir;
  cmd.cols = cols;
  cmd.rows = rows;
  auto s = PtyStream::Start(ctx, cmd);
  if (!s) return Fail(s.error());
  return Started{*s, fileName(cmd.path)};
}

std::string loginShell() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system names no limit, hence the fallback of 16384 bytes.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry and then leaves found null, so both have
  // to be checked. The empty result makes StartShellAt move on to its next candidate.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_shell == nullptr) {
    return {};
  }
  // pw_shell points into buf, so the text must be copied into the returned string before buf is
  // destroyed.
  return found->pw_shell;
}

}  // namespace

base::Result<std::string> NormalizeShell(std::string_view text) {
  std::string key = base::ToLower(base::TrimSpace(text));
  // Empty text and "default" share one key, which is not in the table and so needs its own test.
  if (key.empty() || key == "default") return std::string("default");
  for (const auto& s : kNamedShells) {
    if (key == s.key) return key;
  }
  return Fail(base::Errorf("local terminal: unsupported shell {}", base::Quote(key)));
}

std::string ShellLabel(std::string_view key) {
  for (const auto& s : kNamedShells) {
    if (key == s.key) return std::string(s.label);
  }
  return "Lokale Shell";
}

std::string LookPath(std::string_view name) {
  if (name.empty()) return {};
  std::string n(name);
  // A name with a slash is a path already and is only checked, never searched for on PATH.
  if (n.find('/') != std::string::npos) return isExecutableFile(n) ? n : std::string();
  const char* path = std::getenv("PATH");
  // The fallback list serves an unset PATH only; one that is set but empty searches just the
  // current directory.
  std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty entry stands for the current directory, as in a POSIX shell: "/a::/b" tries "/a",
    // "." and "/b" in turn.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + n;
    if (isExecutableFile(candidate)) return candidate;
    // The test comes after the lookup so that the last entry, which has no colon behind it, is
    // tried as well.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

std::vector<std::string> TerminalEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    // Comparing five characters takes in the equals sign, so TERMINFO and the like are kept. The
    // inherited TERM is dropped here because a second entry would leave it open which one a
    // program reads.
    if (std::strncmp(*e, "TERM=", 5) != 0) env.emplace_back(*e);
  }
  env.push_back("TERM=" + std::string(kTerm));
  return env;
}

base::Result<std::string> ResolveWorkingDirectory(std::string_view folder) {
  namespace fs = std::filesystem;
  std::string dir(base::TrimSpace(folder));
  // Without a folder the terminal opens in the home directory, or in the process's working
  // directory when no home is known.
  if (dir.empty()) {
    if (auto home = platform::HomeDir(); home) {
      dir = *home;
    } else {
      std::error_code ec;
      auto cwd = fs::current_path(ec);
      if (ec) {
        return Fail(Error("local terminal: locate working directory: " + ec.message()));
      }
      dir = cwd.string();
    }
  }
  std::error_code ec;
  // Relative folders count from the process's working directory. A leading tilde has no special
  // meaning here and is taken as part of a name.
  fs::path abs = fs::absolute(dir, ec);
  if (ec) return Fail(Error("local terminal: resolve working directory: " + ec.message()));
  auto st = fs::status(abs, ec);
  if (ec) return Fail(Error("local terminal: open working directory: " + ec.message()));
  if (!fs::is_directory(st)) return Fail("local terminal: working directory is not a directory");
  return abs.lexically_normal().string();
}

base::Result<Started> StartShellAt(const base::Context& ctx, std::string_view key,
                                   std::string_view folder, int cols, int rows) {
  if (auto st = checkSize(cols, rows); !st) return Fail(st.error());
  auto dir = ResolveWorkingDirectory(folder);
  if (!dir) return Fail(dir.error());
  auto normalized = NormalizeShell(key);
  if (!normalized) return Fail(normalized.error());
  if (*normalized != "default") {
    // NormalizeShell accepted the key from this same table, so one entry matches and the loop
    // returns. A named shell that is missing is an error; the user's own shell is not started in
    // its place.
    for (const auto& s : kNamedShells) {
      if (*normalized != s.key) continue;
      std::string path = LookPath(s.program);
      if (path.empty()) return Fail(base::Errorf("local terminal: {} is not available", s.label));
      auto started = startPlatform(ctx, path, {}, *dir, cols, rows);
      if (!started) return Fail(started.error());
      // Replaces the file name startPlatform filled in, so "pwsh" shows as "PowerShell 7".
      started->displayName = std::string(s.label);
      return started;
    }
  }
  // The variable overrides the default shell only. Its whole text is one program name or path
  // without arguments, and when it fails to start, the candidates below are not tried.
  if (const char* env = std::getenv("VELMORANE_LOCAL_SHELL"); env != nullptr) {
    std::string chosen(base::TrimSpace(env));
    if (!chosen.empty()) return startPlatform(ctx, chosen, {}, *dir, cols, rows);
  }
  // A shell that exists but could not be started (most often for want of
  // descriptors) is reported as such: "no shell" would send the user
  // looking for the wrong fault.
  std::optional<base::Error> startError;
  // The login shell goes first, then bash, then sh. It comes from the user database and may name a
  // file that is gone, so it is checked here before a start is attempted.
  for (const std::string& candidate : {loginShell(), LookPath("bash"), LookPath("sh")}) {
    if (candidate.empty() || !isExecutableFile(candidate)) continue;
    auto started = startPlatform(ctx, candidate, {}, *dir, cols, rows);
    if (started) return started;
    // A later failure replaces an earlier one, so the error returned below is that of the last
    // candidate tried.
    startError = started.error();
  }
  if (startError) return Fail(*startError);
  return Fail("local terminal: no supported shell found");
}

base::Result<Started> StartProgramAt(const base::Context& ctx, std::string_view program,
                                     std::span<const std::string> args, std::string_view folder,
                                     int cols, int rows) {
  if (auto st = checkSize(cols, rows); !st) return Fail(st.error());
  std::string path(base::TrimSpace(program));
  if (path.empty()) return Fail("local terminal: executable is required");
  auto dir = ResolveWorkingDirectory(folder);
  if (!dir) return Fail(dir.error());
  return startPlatform(ctx, path, args, *dir, cols, rows);
}

base::Result<std::string> ResolveExecutable(std::string_view provider) {
  std::string p = base::ToLower(base::TrimSpace(provider));
  // The provider doubles as the name looked up on PATH, so this list also limits which programs
  // can be found; " Claude " is accepted as "claude".
  if (p != "codex" && p != "claude") return Fail("local agent: provider must be codex or claude");
  std::string path = LookPath(p);
  if (path.empty()) return Fail(base::Errorf("local agent: {} is not installed", p));
  return path;
}

base::Result<std::vector<std::string>> LocalAgentStartupArguments(std::string_view provider,
                                                                  std::string_view model) {
  std::string p = base::ToLower(base::TrimSpace(provider));
  if (p != "codex" && p != "claude") {
    return Fail("local terminal: provider must be codex or claude");
  }
  std::string m(base::TrimSpace(model));
  // The explicit length of 3 is what makes NUL part of the set, as a plain literal would end
  // before it. The limit counts bytes after trimming, so 128 pass and 129 fail.
  if (m.size() > kMaxModelBytes || m.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return Fail("local terminal: invalid agent model");
  }
  std::vector<std::string> args;
  // Without a model the agent keeps its own default: "claude" with an empty model gives no
  // arguments at all, and with "opus" it gives "--model" and "opus".
  if (!m.empty()) {
    args.push_back("--model");
    args.push_back(m);
  }
  if (p == "codex") {
    args.push_back("-c");
    // Each setting is a single argument passed on without a shell, so its quotes and brackets need
    // no escaping.
    args.push_back(
        R"(tui.status_line=["branch-changes","permissions","context-remaining","five-hour-limit","weekly-limit"])");
    args.push_back("-c");
    args.push_back("tui.status_line_use_colors=true");
  }
  return args;
}

base::Result<Started> StartLocalAgentAt(const base::Context& ctx, std::string_view provider,
                                        std::string_view model, std::string_view folder, int cols,
                                        int rows) {
  std::string p = base::ToLower(base::TrimSpace(provider));
  if (p != "codex" && p != "claude") {
    return Fail("local terminal: provider must be codex or claude");
  }
  auto program = ResolveExecutable(p);
  if (!program) return Fail(program.error());
  auto args = LocalAgentStartupArguments(p, model);
  if (!args) return Fail(args.error());
  // The program is a path with a slash by now, so startPlatform uses it directly and does not
  // search PATH again.
  return StartProgramAt(ctx, *program, *args, folder, cols, rows);
}

}  // namespace velmorane::localterm
