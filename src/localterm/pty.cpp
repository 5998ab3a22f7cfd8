/*
 * Starts a program on a pseudo-terminal and carries its bytes without blocking inside the
 * descriptor itself. Start spawns the program and then a watcher thread, which alone signals and
 * reaps it. Readers and writers meet the watcher through three atomic flags, an eventfd for
 * closing and a timer for quiet after the exit. Close merely sets a flag and wakes everyone; the
 * watcher does the killing, and the destructor joins it before the descriptors are closed.
 */
#include "localterm/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace velmorane::localterm {

using base::Error;
using base::Fail;

const Error ErrStreamClosed("local terminal: stream is closed");

namespace {

// A program that ignores the hang-up gets this long before it is killed.
constexpr int kHangupGraceMs = 2000;
// When the program has exited but something it started still holds the
// terminal open, output that stays quiet this long is taken as the end;
// otherwise a background job would keep the tab open for ever.
constexpr int kExitQuietMs = 500;

Error sysError(const char* what, int err) { return base::Errorf("{}: {}", what, std::strerror(err)); }

// Nothing reads the counter back, so one write leaves the eventfd readable for good, and a poll
// that starts after Close returns at once as well.
void wakeFd(int fd) {
  std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

// Closes the master on each early return from Start. After release the guard holds -1 and its
// destructor does nothing.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Fires once. Arming it again replaces the old deadline and drops an expiry not yet read. The time
// is split because tv_nsec must stay below one second: 500 ms gives 0 s and 500000000 ns.
void armQuietTimer(int fd) {
  itimerspec t{};
  t.it_value.tv_sec = kExitQuietMs / 1000;
  t.it_value.tv_nsec = static_cast<long>(kExitQuietMs % 1000) * 1000000L;
  ::timerfd_settime(fd, 0, &t, nullptr);
}

// An epoll descriptor is itself readable while any member is ready, so callers can poll this one
// number for all of them.
int pollSet(std::initializer_list<int> fds) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (int fd : fds) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }
  return ep;
}

// The casts keep the low 16 bits, so 65537 columns would become 1.
winsize windowSize(int cols, int rows) {
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  return ws;
}

}  // namespace

base::Result<std::shared_ptr<PtyStream>> PtyStream::Start(const base::Context& ctx,
                                                          const PtyCommand& cmd) {
  // O_NOCTTY keeps this process from acquiring the terminal as its own, and O_CLOEXEC keeps the
  // master out of programs started elsewhere in the process.
  FdGuard master{::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)};
  if (master.fd < 0) return Fail(sysError("open pseudo-terminal", errno));
  if (::grantpt(master.fd) != 0 || ::unlockpt(master.fd) != 0) {
    return Fail(sysError("unlock pseudo-terminal", errno));
  }
  char slave[128];
  if (::ptsname_r(master.fd, slave, sizeof slave) != 0) {
    return Fail(sysError("name pseudo-terminal", errno));
  }
  // Set before the spawn, so the program finds the right size when it first asks.
  winsize ws = windowSize(cmd.cols, cmd.rows);
  if (::ioctl(master.fd, TIOCSWINSZ, &ws) != 0) return Fail(sysError("size pseudo-terminal", errno));

  // The arrays borrow the strings of cmd, which must stay unchanged until posix_spawn returns.
  // Both need the closing null pointer.
  std::vector<char*> argv;
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  // The new session comes first, so opening the terminal without O_NOCTTY
  // makes it the program's controlling terminal: job control and ^C work.
  ::posix_spawn_file_actions_addopen(&actions, 0, slave, O_RDWR, 0);
  ::posix_spawn_file_actions_adddup2(&actions, 0, 1);
  ::posix_spawn_file_actions_adddup2(&actions, 0, 2);
  if (!cmd.dir.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, cmd.dir.c_str());
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Blocked and ignored signals survive an exec. Without this reset, a program started from a
  // thread that blocks SIGHUP would not react to the hang-up in watch.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // The error comes back as the return value, not in errno.
  int rc = ::posix_spawn(&pid, cmd.path.c_str(), &actions, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(base::Errorf("start {}: {}", cmd.path, std::strerror(rc)));

  ::fcntl(master.fd, F_SETFL, ::fcntl(master.fd, F_GETFL) | O_NONBLOCK);
  // Without a process descriptor the watcher falls back to polling.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  auto s = std::make_shared<PtyStream>(Private{}, master.release(), pid, pidfd);
  // The thread holds a plain pointer: a shared one would keep the stream alive until the program
  // ended by itself. The pointer stays valid because the destructor joins the thread.
  s->watcher_ = std::jthread([raw = s.get(), ctx] { raw->watch(ctx); });
  return s;
}

// Members are initialised in the order they are declared, so wake_ and quiet_ must stay declared
// before poll_, which registers them.
PtyStream::PtyStream(Private, int master, pid_t pid, int pidfd)
    : master_(master),
      pid_(pid),
      pidfd_(pidfd),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      quiet_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)),
      poll_(pollSet({master, wake_, quiet_})) {}

// The join comes before the descriptors are closed, since the watcher still polls them. It can
// last about two seconds, the grace period, when the program ignores the hang-up.
PtyStream::~PtyStream() {
  (void)Close();
  if (watcher_.joinable()) watcher_.join();
  ::close(master_);
  if (pidfd_ >= 0) ::close(pidfd_);
  ::close(wake_);
  ::close(quiet_);
  ::close(poll_);
}

std::optional<int> PtyStream::ExitStatus() const {
  std::lock_guard lock(mu_);
  return status_;
}

// The flag is set before the timer is armed, so a reader that sees output later extends the quiet
// time, while one that missed the flag is covered by the arming here.
void PtyStream::markExited(int status) {
  {
    std::lock_guard lock(mu_);
    status_ = status;
  }
  exited_.store(true);
  armQuietTimer(quiet_);
}

void PtyStream::watch(const base::Context& ctx) {
  // Runs Close on the thread that ends the context, or right here if it has already ended.
  std::stop_callback onDone(ctx.StopToken(), [this] { (void)Close(); });
  // waitpid gives 0 while the program runs. ECHILD means there is no child left to wait for, so
  // that counts as finished too.
  auto reapIfExited = [this]() {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      markExited(status);
      return true;
    }
    return r < 0 && errno == ECHILD;
  };
  // Until the program exits or the stream is closed.
  for (;;) {
    if (reapIfExited()) return;
    // A process descriptor becomes readable at the exit, so poll can wait without limit. Without
    // one, the 100 ms timeout brings the loop back to waitpid.
    pollfd fds[2] = {{wake_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
    int r = ::poll(fds, pidfd_ >= 0 ? 2 : 1, pidfd_ >= 0 ? -1 : 100);
    if (r < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;
  }
  // The program may have exited just as the stream was closed; once it is reaped, its id must not
  // be signalled.
  if (reapIfExited()) return;
  // Closed while the program runs: hang up its process group as a
  // terminal that goes away does, then insist. The program is not reaped
  // yet, so its process id cannot have been reused.
  ::kill(-pid_, SIGHUP);
  ::kill(pid_, SIGHUP);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangupGraceMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (reapIfExited()) return;
    pollfd fd{pidfd_, POLLIN, 0};
    if (pidfd_ >= 0) {
      (void)::poll(&fd, 1, 100);
    } else {
      ::usleep(20000);
    }
  }
  if (reapIfExited()) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  // SIGKILL cannot be caught or ignored, so this wait blocks, repeating only when a signal
  // interrupts it.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  markExited(status);
}

// Zero means nothing to read at the moment, not the end; the end is reported as ErrEOF.
base::Result<std::size_t> PtyStream::ReadSome(std::span<std::byte> buf) {
  if (buf.empty()) return std::size_t{0};
  for (;;) {
    if (closed_.load()) return Fail(ErrStreamClosed);
    if (ended_.load()) return Fail(session::ErrEOF);
    ssize_t n = ::read(master_, buf.data(), buf.size());
    if (n > 0) {
      // Output after the exit restarts the quiet time: chunks at 0, 300 and 600 ms move the end to
      // 1100 ms.
      if (exited_.load()) armQuietTimer(quiet_);
      return static_cast<std::size_t>(n);
    }
    // The master reports EIO once every writer of the terminal is gone and
    // everything they wrote has been read.
    if (n == 0 || (n < 0 && errno == EIO)) return Fail(session::ErrEOF);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Fail(sysError("read", errno));
    // Reached only when the terminal has nothing to read, so waiting output goes before the timer.
    // Reading the timer clears its expiry, hence ended_ to remember it for later calls.
    std::uint64_t expirations = 0;
    if (::read(quiet_, &expirations, sizeof expirations) > 0) {
      ended_.store(true);
      return Fail(session::ErrEOF);
    }
    return std::size_t{0};
  }
}

// Turns ReadSome into a blocking call. Waiting on poll_ rather than the master lets Close and the
// quiet timer wake it; the next round finds out which it was.
base::Result<std::size_t> PtyStream::Read(std::span<std::byte> buf) {
  for (;;) {
    auto n = ReadSome(buf);
    if (!n || *n > 0 || buf.empty()) return n;
    pollfd fd{poll_, POLLIN, 0};
    if (::poll(&fd, 1, -1) < 0 && errno != EINTR) return Fail(sysError("poll", errno));
  }
}

base::Result<std::size_t> PtyStream::WriteSome(std::span<const std::byte> p) {
  for (;;) {
    if (closed_.load()) return Fail(ErrStreamClosed);
    if (p.empty()) return std::size_t{0};
    ssize_t n = ::write(master_, p.data(), p.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::size_t{0};
    return Fail(sysError("write", errno));
  }
}

// The terminal may accept only part: if 4 of 10 bytes go out, the loop continues with the other 6.
base::Status PtyStream::Write(std::span<const std::byte> p) {
  while (!p.empty()) {
    auto n = WriteSome(p);
    if (!n) return Fail(n.error());
    if (*n > 0) {
      p = p.subspan(*n);
      continue;
    }
    // Including wake_ lets Close interrupt a writer whose program has stopped reading; WriteSome
    // then returns ErrStreamClosed.
    pollfd fds[2] = {{master_, POLLOUT, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return Fail(sysError("poll", errno));
  }
  return base::Ok();
}

// The kernel tells the terminal's foreground process group about a changed size with SIGWINCH.
base::Status PtyStream::Resize(int cols, int rows) {
  winsize ws = windowSize(cols, rows);
  if (::ioctl(master_, TIOCSWINSZ, &ws) != 0) return Fail(sysError("resize", errno));
  return base::Ok();
}

// Returns without waiting for the program to end, and repeated calls do nothing. The flag is set
// before the wake-up, so a woken thread finds the stream closed.
base::Status PtyStream::Close() {
  std::call_once(closeOnce_, [this] {
    closed_.store(true);
    wakeFd(wake_);
  });
  return base::Ok();
}

}  // namespace velmorane::localterm
