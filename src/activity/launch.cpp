/*
 * Builds the command lines for the overlay and target processes and starts a program in a session
 * of its own. The path from OwnExecutable can serve as exe for OverlayArgs or TargetArgs, whose
 * list StartDetached accepts. It returns once the child is started and leaves collecting the exit
 * status to a background thread.
 */
#include "activity/launch.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

namespace velmorane::activity {
namespace {

// The flag goes after the fixed arguments; a mode other than these two adds nothing.
void appendMode(std::vector<std::string>& args, Mode mode) {
  if (mode == Mode::QALive) args.emplace_back("--qa-live");
  if (mode == Mode::QA) args.emplace_back("--qa");
}

}  // namespace

std::vector<std::string> OverlayArgs(const std::string& exe, Mode mode) {
  std::vector<std::string> args{exe, "--activity-overlay"};
  appendMode(args, mode);
  return args;
}

std::vector<std::string> TargetArgs(const std::string& exe, const std::string& target, Mode mode) {
  std::vector<std::string> args{exe, "--activity-target", target};
  appendMode(args, mode);
  return args;
}

base::Result<std::string> OwnExecutable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Fail(base::Errorf("readlink /proc/self/exe: {}", ec.message()));
  return path.string();
}

base::Status StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Fail("no program");
  std::vector<char*> raw;
  raw.reserve(argv.size() + 1);
  // posix_spawn takes non-const pointers but leaves the strings alone. They point into argv, which
  // must stay unchanged until the call returns.
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  std::string dir = std::filesystem::path(argv[0]).parent_path().string();
  if (!dir.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The caller blocks its stop signals for a waiting thread; the child
  // starts with none blocked and default handlers, in a session of its own
  // so that stopping the caller's terminal does not stop it.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, raw[0], &actions, &attr, raw.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return base::Fail(base::Errorf("{}: {}", argv[0], std::strerror(rc)));
  // Waits for the child so that it does not stay a zombie once it ends. pid is copied because this
  // function does not wait for the thread, and a wait cut short by a signal is started again.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return base::Ok();
}

}  // namespace velmorane::activity
