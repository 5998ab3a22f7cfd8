// The parent side: listen on loopback, start the helper, check its token
// and hand out its connection as a terminal stream.

#include "elevated/elevated.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/random.hpp"
#include "localterm/localterm.hpp"
#include "platform/system.hpp"
#include "elevated/frame.hpp"

// Opens a loopback listener, starts a helper process with a random token on its standard input,
// and waits for a connection that sends the token back. The wait loop polls the listener, the
// context's cancellation and the helper's exit together, under one overall time limit. An accepted
// connection goes through the handshake, which drops it, fails the start or turns it into a
// stream. From then on the stream owns both the connection and the duty to reap the helper. The
// listener must be open before the launch, because its port is part of the helper's arguments.
extern char** environ;

namespace velmorane::elevated {

using base::Error;
using base::Fail;

namespace {

// Covers the token and the first frame together: both reads share one deadline.
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
// Close sends a last frame when it can; a writer stuck on a peer that reads
// nothing must not make it wait longer than this.
constexpr auto kCloseFrameWait = std::chrono::milliseconds(200);

Error sysError(const char* what, int err) { return base::Errorf("{}: {}", what, std::strerror(err)); }

std::string sizeError(int cols, int rows) {
  return fmt::format("administrator shell: invalid size {}x{}", cols, rows);
}

// The helper lives exactly as long as its connection; it is reaped on a
// thread of its own so that nothing else ever waits for it.
void reapLater(pid_t pid) {
  // A launcher returns 0 when there is no process to watch, and waitpid reads 0 or a negative
  // number as a group of children, so such values must stop here.
  if (pid <= 0) return;
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// Every byte is compared even after a mismatch, so the time taken does not tell how many leading
// bytes were right.
bool sameToken(std::span<const std::byte> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  unsigned diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= std::to_integer<unsigned>(a[i]) ^ b[i];
  return diff == 0;
}

// A bounded wait for a lock, by polling: the timed lock of the standard
// library is not understood by the thread sanitizer.
bool tryLockFor(std::mutex& mu, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  // The lock is tried before the clock is read, so even a zero limit gets one attempt. On true the
  // caller holds the mutex and must unlock it.
  while (!mu.try_lock()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class ElevatedStream final : public session::Stream {
 public:
  ElevatedStream(int fd, pid_t helper) : fd_(fd), helper_(helper) {}
  // Close ends the connection first, which is the helper's signal to finish; the reaper thread
  // then collects it without holding up the destructor. The descriptor is closed here and not in
  // Close, so a Read or Write still running there cannot meet a reused descriptor number.
  ~ElevatedStream() override {
    (void)Close();
    ::close(fd_);
    reapLater(helper_);
  }
  ElevatedStream(const ElevatedStream&) = delete;
  ElevatedStream& operator=(const ElevatedStream&) = delete;

  base::Result<std::size_t> Read(std::span<std::byte> buf) override {
    // Held while waiting for a frame, so a second reader queues behind the first. Write, Resize
    // and Close do not take it and go on working during a blocked Read.
    std::lock_guard lock(readMu_);
    if (buf.empty()) return std::size_t{0};
    // A loop and not a single read: an output frame with no payload, or a frame of another type,
    // brings no bytes, and returning 0 for it would tell the caller nothing.
    while (pendingPos_ >= pending_.size()) {
      auto f = readFrame(fd_);
      if (!f) return Fail(f.error());
      switch (f->type) {
        case frameOutput:
          pending_ = std::move(f->payload);
          pendingPos_ = 0;
          break;
        case frameClose:
          return Fail(session::ErrEOF);
        case frameError:
          return Fail(Error(std::string(reinterpret_cast<const char*>(f->payload.data()),
                                        f->payload.size())));
        default:
          break;
      }
    }
    // Hands out at most what is left of the current frame and never joins two frames. A 100-byte
    // frame read with a 30-byte buffer gives 30, 30, 30 and 10.
    std::size_t n = std::min(buf.size(), pending_.size() - pendingPos_);
    std::memcpy(buf.data(), pending_.data() + pendingPos_, n);
    pendingPos_ += n;
    return n;
  }

  base::Status Write(std::span<const std::byte> p) override {
    if (p.size() > kMaxFramePayload) return Fail("administrator shell: input frame is too large");
    std::lock_guard lock(writeMu_);
    return writeFrame(fd_, frameInput, p);
  }

  // Sends columns and then rows as 32-bit big-endian numbers. 256 columns become the bytes 0, 0,
  // 1, 0.
  base::Status Resize(int cols, int rows) override {
    if (cols <= 0 || rows <= 0) return Fail(sizeError(cols, rows));
    std::array<std::byte, 8> p{};
    auto put = [&](std::size_t at, std::uint32_t v) {
      p[at] = std::byte(v >> 24);
      p[at + 1] = std::byte(v >> 16);
      p[at + 2] = std::byte(v >> 8);
      p[at + 3] = std::byte(v);
    };
    put(0, static_cast<std::uint32_t>(cols));
    put(4, static_cast<std::uint32_t>(rows));
    std::lock_guard lock(writeMu_);
    return writeFrame(fd_, frameResize, p);
  }

  base::Status Close() override {
    // Later calls return the first call's result, and a concurrent one waits until the first has
    // finished, so err_ is settled when it is read.
    std::call_once(once_, [this] {
      // Tell the helper when the line is free; a writer blocked on a
      // helper that reads nothing must not hold up the close, and the
      // shutdown below ends its wait either way.
      if (tryLockFor(writeMu_, kCloseFrameWait)) {
        // A whole frame by itself: the type, then four zero bytes for an empty payload. It is sent
        // without blocking, since full socket buffers would otherwise stall the close.
        const std::byte header[5] = {std::byte{frameClose}};
        (void)::send(fd_, header, sizeof header, MSG_NOSIGNAL | MSG_DONTWAIT);
        writeMu_.unlock();
      }
      // ENOTCONN means the connection has already gone, which is what a close wants, so it is not
      // reported.
      if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) err_ = Fail(sysError("close", errno));
    });
    return err_;
  }

 private:
  const int fd_;
  const pid_t helper_;
  // Keeps the frames of concurrent writers from mixing on the connection.
  std::mutex writeMu_;
  std::mutex readMu_;
  // The last output frame; bytes before pendingPos_ have been delivered. Both fields are guarded
  // by readMu_.
  std::vector<std::byte> pending_;
  std::size_t pendingPos_ = 0;
  std::once_flag once_;
  base::Status err_;
};

// Closes its descriptor at scope end; a negative value means there is none. It must not be copied,
// or two owners would close the same number.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Takes the raw status from waitpid, not an exit code. 126 and 127 are the codes with which pkexec
// reports a dismissed dialog and a missing authorization.
std::string describeExit(int status) {
  if (WIFEXITED(status)) {
    switch (WEXITSTATUS(status)) {
      case 126: return "the authentication dialog was dismissed";
      case 127: return "not authorized";
      default: return fmt::format("elevated helper exited with status {}", WEXITSTATUS(status));
    }
  }
  if (WIFSIGNALED(status)) return fmt::format("elevated helper killed by signal {}", WTERMSIG(status));
  return "elevated helper ended";
}

// One connection: the token within the limit, then the helper's first frame.
// nullopt: not our helper, drop it and wait on.
std::optional<base::Result<std::shared_ptr<session::Stream>>> handshake(
    int conn, std::span<const std::uint8_t> token, pid_t helper) {
  // Takes over conn: it is closed on every failing path and belongs to the stream on success. An
  // error result ends the whole start, while nullopt lets the caller accept another connection.
  auto deadline = std::chrono::steady_clock::now() + kHandshakeLimit;
  std::array<std::byte, kTokenSize> got{};
  if (!readFull(conn, got, deadline) || !sameToken(got, token)) {
    ::close(conn);
    return std::nullopt;
  }
  auto f = readFrame(conn, deadline);
  if (!f) {
    ::close(conn);
    return Fail(Wrap("administrator shell: elevated helper handshake: ", f.error()));
  }
  if (f->type == frameError) {
    ::close(conn);
    return Fail(Error(std::string(reinterpret_cast<const char*>(f->payload.data()), f->payload.size())));
  }
  if (f->type != frameReady) {
    ::close(conn);
    return Fail("administrator shell: invalid elevated helper response");
  }
  return std::shared_ptr<session::Stream>(std::make_shared<ElevatedStream>(conn, helper));
}

}  // namespace

base::Result<pid_t> SpawnHelper(std::span<const std::string> prefix, const HelperLaunch& launch) {
  int pipeFds[2];
  // Close-on-exec keeps both ends out of the helper and of other programs started meanwhile. The
  // dup2 below gives the helper its one copy, as standard input.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Fail(sysError("pipe", errno));
  FdCloser readEnd{pipeFds[0]};
  FdCloser writeEnd{pipeFds[1]};
  // 65 bytes fit any pipe's buffer: written before the start, read by the
  // helper whenever it gets to it.
  std::string line = launch.token + "\n";
  if (::write(writeEnd.fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return Fail(sysError("write token", errno));
  }
  ::close(writeEnd.fd);
  // Already closed above, so that the helper sees the end of input after the token; -1 keeps the
  // destructor from closing the number again.
  writeEnd.fd = -1;

  std::vector<std::string> args(prefix.begin(), prefix.end());
  args.push_back(launch.executable);
  args.insert(args.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must not change or grow until the spawn is
  // done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, readEnd.fd, 0);
  if (!launch.workingDir.empty()) {
    ::posix_spawn_file_actions_addchdir_np(&actions, launch.workingDir.c_str());
  }
  pid_t pid = -1;
  std::string program = args.front();
  // posix_spawn does not search PATH, so a bare name such as pkexec is resolved here first. An
  // empty result is reported as ENOENT.
  if (program.find('/') == std::string::npos) program = localterm::LookPath(program);
  int rc = program.empty() ? ENOENT
                           : ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number and does not report through errno.
  if (rc != 0) return Fail(base::Errorf("start {}: {}", args.front(), std::strerror(rc)));
  return pid;
}

base::Result<pid_t> LaunchWithPkexec(const HelperLaunch& launch) {
  static const std::string kPkexec[] = {"pkexec"};
  return SpawnHelper(kPkexec, launch);
}

base::Result<std::shared_ptr<session::Stream>> StartElevatedLocalShell(const base::Context& ctx,
                                                                       std::string_view folder,
                                                                       int cols, int rows) {
  return StartElevatedLocalShell(ctx, folder, cols, rows, ElevatedOptions{});
}

base::Result<std::shared_ptr<session::Stream>> StartElevatedLocalShell(
    const base::Context& ctx, std::string_view folder, int cols, int rows,
    const ElevatedOptions& options) {
  if (cols <= 0 || rows <= 0) return Fail(sizeError(cols, rows));
  std::string dir(folder);
  if (dir.find_first_not_of(" \t\r\n") == std::string::npos) {
    auto home = platform::HomeDir();
    if (!home) return Fail(Wrap("administrator shell: locate home directory: ", home.error()));
    dir = *home;
  }
  auto valid = validDirectory(dir);
  if (!valid) return Fail(valid.error());

  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Error("administrator shell: locate executable: " + ec.message()));
  exe = std::filesystem::absolute(exe, ec);
  if (ec) return Fail(Error("administrator shell: resolve executable: " + ec.message()));

  FdCloser listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 lets the kernel pick a free port, and getsockname reads the choice back into addr for
  // the endpoint text.
  if (listener.fd < 0 || ::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.fd, 8) != 0 ||
      ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Fail(Wrap("administrator shell: listen on loopback: ", sysError("listen tcp 127.0.0.1:0", errno)));
  }
  std::string endpoint = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // Counted from before the launch, so time spent in the launcher is part of the limit.
  auto waitUntil = std::chrono::steady_clock::now() + options.waitLimit;

  std::array<std::uint8_t, kTokenSize> token{};
  if (auto st = base::RandomBytes(token); !st) {
    return Fail(Wrap("administrator shell: generate rendezvous token: ", st.error()));
  }
  HelperLaunch launch;
  launch.executable = exe.string();
  launch.workingDir = exe.parent_path().string();
  launch.token = fmt::format("{:02x}", fmt::join(token, ""));
  launch.args = {"--elevated-shell-helper", "--connect", endpoint, "--cwd", *valid,
                 "--cols", std::to_string(cols), "--rows", std::to_string(rows)};
  auto pid = options.launcher(launch);
  if (!pid) return Fail(Wrap("administrator shell: request elevation: ", pid.error()));
  const pid_t helper = *pid;
  // A pidfd becomes readable when the process ends, so poll can watch it beside the sockets. If it
  // cannot be opened, the exit goes unnoticed and the time limit still ends the wait.
  FdCloser pidfd{helper > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, helper, 0)) : -1};
  bool helperExited = false;
  // A helper that is not ours to keep is stopped (while it still can be:
  // before pkexec has switched users) and reaped.
  auto abandon = [&](Error err) -> base::Result<std::shared_ptr<session::Stream>> {
    // Once reaped, the process id may belong to another process, so it is neither signalled nor
    // waited for again.
    if (helper > 0 && !helperExited) ::kill(helper, SIGTERM);
    if (!helperExited) reapLater(helper);
    return Fail(std::move(err));
  };

  FdCloser cancel{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  // Runs at once if the context was cancelled during the launch, so that is not missed. Declared
  // after the eventfd, it is unregistered before the descriptor closes.
  std::stop_callback onDone(ctx.StopToken(), [fd = cancel.fd] {
    std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  for (;;) {
    // Worked out anew on each round, so interrupted polls and dropped connections do not extend
    // the limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        waitUntil - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return abandon(Error("administrator shell: wait for elevated helper: accept tcp " + endpoint +
                           ": i/o timeout"));
    }
    pollfd fds[3] = {{listener.fd, POLLIN, 0}, {cancel.fd, POLLIN, 0}, {pidfd.fd, POLLIN, 0}};
    // The pidfd comes last so that it can be left out by count. After the exit it stays readable
    // and would make poll return at once forever.
    int nfds = pidfd.fd >= 0 && !helperExited ? 3 : 2;
    int r = ::poll(fds, static_cast<nfds_t>(nfds), static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) {
      return abandon(Wrap("administrator shell: wait for elevated helper: ", sysError("poll", errno)));
    }
    if (r <= 0) continue;
    if (fds[1].revents != 0 || ctx.Done()) {
      auto err = ctx.Err();
      return abandon(err ? Error("context canceled") : err.error());
    }
    if (fds[0].revents != 0) {
      int conn = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return abandon(Wrap("administrator shell: wait for elevated helper: ", sysError("accept", errno)));
      }
      // Keystrokes travel as small frames, which should go out without waiting to be combined.
      int one = 1;
      ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // A helper already reaped is passed as 0, so that the stream does not wait for that id
      // later.
      auto done = handshake(conn, token, helperExited ? 0 : helper);
      if (!done) continue;
      if (!*done) return abandon(done->error());
      return *done;
    }
    if (nfds == 3 && fds[2].revents != 0) {
      int status = 0;
      if (::waitpid(helper, &status, WNOHANG) == helper) {
        // Set as soon as waitpid has reaped the helper, because abandon and the handshake above
        // depend on it.
        helperExited = true;
        // A helper that connected just before it ended is still heard.
        pollfd last{listener.fd, POLLIN, 0};
        if (::poll(&last, 1, 0) > 0) continue;
        return abandon(Error("administrator shell: request elevation: " + describeExit(status)));
      }
    }
  }
}

}  // namespace velmorane::elevated
