/*
 * Runs a child from start to exit in three stages: set up descriptors and spawn attributes, feed
 * input and collect output in a poll loop, then wait for the exit status. The first loop normally
 * ends when both parent ends are closed, the second when the child is reaped. Both watch the
 * context, and once it is done the process group is killed and whatever was collected is dropped.
 */
#include "childprocess/run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/strings.hpp"

extern char** environ;

namespace velmorane::childprocess {

const base::Error ErrNotFound("program not found");
const base::Error ErrNotStarted("program could not start");
const base::Error ErrStopped("program stopped");

namespace {

// Owns one descriptor, with -1 for none, and closes it when destroyed or replaced. Copies are
// deleted because two owners would close the same number twice, the second time perhaps hitting a
// descriptor opened since.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  [[nodiscard]] int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Our own look-up, so that a missing program is told apart from one that
// failed to start.
std::string findProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return isExecutableFile(program) ? program : "";
  const char* path = std::getenv("PATH");
  for (std::string_view dir : base::Split(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin", ':')) {
    // An empty PATH entry traditionally means the current folder; skipping it keeps that folder
    // out of the search.
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/" + program;
    if (isExecutableFile(candidate)) return candidate;
  }
  return "";
}

bool dropped(std::string_view name, const std::vector<std::string>& drop) {
  for (std::string_view d : drop) {
    // The prefix is compared without its star, so "FOO_*" drops FOO_A and FOO_ itself, and a lone
    // "*" drops every inherited variable.
    if (d.ends_with('*') ? name.starts_with(d.substr(0, d.size() - 1)) : name == d) return true;
  }
  return false;
}

std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra,
                                           const std::vector<std::string>& drop) {
  std::vector<std::string> out;
  auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = dropped(nameOf(entry), drop);
    // An inherited variable gives way to an extra one of the same name, so the child never gets
    // both. The drop list is applied to inherited entries only: a name that is both dropped and in
    // `extra` still reaches the child with the extra value.
    for (const auto& x : extra) replaced = replaced || nameOf(x) == nameOf(entry);
    if (!replaced) out.emplace_back(entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// The result points into `texts`, which must outlive it and stay unchanged until the spawn. The
// closing null ends the list, as argv and envp require.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

base::Result<Outcome> Run(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args,
                          const Options& options) {
  std::string path = findProgram(program);
  if (path.empty()) return base::Fail(ErrNotFound);
  if (ctx.Done()) return base::Fail(ErrStopped);

  // A socket rather than a pipe carries standard input, so that a child
  // that exits early makes our write fail with EPIPE instead of a SIGPIPE.
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  if (options.input && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return base::Fail(ErrNotStarted);
  // Ownership is taken before the pipe is made, so a failing pipe2 still closes the socket pair.
  // Ends that were not created stay -1 and are ignored.
  Fd inChild(in[0]), inParent(in[1]);
  if (options.captureOutput && ::pipe2(out, O_CLOEXEC) != 0) return base::Fail(ErrNotStarted);
  Fd outParent(out[0]), outChild(out[1]);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (options.input) {
    posix_spawn_file_actions_adddup2(&actions, inChild.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (options.captureOutput) {
    posix_spawn_file_actions_adddup2(&actions, outChild.get(), 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (options.captureOutput && options.mergeErrors) {
    posix_spawn_file_actions_adddup2(&actions, outChild.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // File actions run in the order they were added. This one must follow the dup2 calls, because it
  // also closes the descriptors they copy from.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!options.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.dir.c_str());
  // A session of its own: no controlling terminal to prompt on, and one
  // process group to stop with everything it started.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Ignored signals and the blocked mask survive an exec, so these signals are put back to their
  // default action and the mask is emptied.
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argvText{program};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<std::string> envText = mergedEnvironment(options.env, options.dropEnv);
  auto argv = pointers(argvText);
  auto envp = pointers(envText);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Fail(ErrNotStarted);
  // While the parent held the write end of the output, its own read would never reach end of file.
  inChild.reset();
  outChild.reset();

  Outcome outcome;
  std::string_view pending = options.input ? std::string_view(*options.input) : std::string_view();
  if (options.input && pending.empty()) inParent.reset();
  // A blocking send of a large input could hang while the child itself is stuck writing output
  // that is not being read.
  if (inParent.get() >= 0) ::fcntl(inParent.get(), F_SETFL, O_NONBLOCK);
  bool stopped = false;
  // Output ends only when every process holding its write end has closed it, so a background
  // process that inherited it keeps this loop going after the child exits.
  while (inParent.get() >= 0 || outParent.get() >= 0) {
    if (ctx.Done()) {
      stopped = true;
      break;
    }
    // poll ignores negative descriptors, so a closed side simply reports no events. The 50 ms
    // timeout bounds how long a finished context goes unnoticed.
    pollfd fds[2] = {{inParent.get(), POLLOUT, 0}, {outParent.get(), POLLIN, 0}};
    if (::poll(fds, 2, 50) < 0 && errno != EINTR) break;
    // Any event counts, not just POLLOUT: after a hang-up the send fails and closes this side.
    // Input the child did not read is not an error.
    if (fds[0].revents != 0) {
      ssize_t n = ::send(inParent.get(), pending.data(), pending.size(), MSG_NOSIGNAL);
      if (n > 0) pending.remove_prefix(static_cast<size_t>(n));
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) inParent.reset();
    }
    // A hang-up may come without POLLIN; the read then returns 0 and closes this side.
    if (fds[1].revents != 0) {
      char buf[8192];
      ssize_t n = ::read(outParent.get(), buf, sizeof buf);
      if (n > 0) {
        outcome.output.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        outParent.reset();
      }
    }
  }
  int status = 0;
  // A child can close its output long before it exits, so it is checked every 10 ms here and the
  // context can still stop it.
  for (;;) {
    if (stopped || ctx.Done()) {
      // The child leads its own session, so its pid is also its process group's id, and the
      // negative pid reaches the whole group.
      stopped = true;
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    (void)ctx.WaitFor(std::chrono::milliseconds(10));
  }
  if (stopped || !WIFEXITED(status)) return base::Fail(ErrStopped);
  outcome.exitCode = WEXITSTATUS(status);
  return outcome;
}

}  // namespace velmorane::childprocess
