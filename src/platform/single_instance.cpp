/*
 * Decides with a non-blocking flock whether this process becomes the holder or a later start. The
 * holder clears the socket path, listens on it and reads every hand-over on one thread, which
 * calls the handler. A later start connects, sends its folder and arguments, half-closes its end
 * and waits for the holder to close the other: end of stream marks the end of the message one way
 * and its receipt the other. The lock has to be held before the socket path is unlinked or bound,
 * and until that path is removed again.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/accept.hpp"
#include "base/log.hpp"

namespace velmorane::platform {

namespace fs = std::filesystem;

namespace {

// Sole owner of a descriptor; -1 stands for none. The declared moves suppress copying, so two
// owners cannot close the same number.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // Moving onto itself keeps the descriptor: the exchange has already set fd_ to -1 when reset
  // looks at it, so nothing is closed.
  Fd& operator=(Fd&& o) noexcept {
    reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Reads errno, so it has to run before another call can overwrite it.
base::Error sysError(std::string_view what, const fs::path& path) {
  return base::Errorf("single instance: {} {}: {}", what, path.string(), std::strerror(errno));
}

// The folder must be ours alone: a folder prepared by another user in a
// shared place would let them swap the socket.
base::Status ensurePrivateDir(const fs::path& dir) {
  // A folder left by an earlier run is the normal case, so EEXIST goes on to the checks below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(sysError("create", dir));
  struct stat st{};
  // lstat does not follow links, so a symbolic link here fails the folder test even when it points
  // to a folder of this user.
  if (::lstat(dir.c_str(), &st) != 0) return base::Fail(sysError("inspect", dir));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return base::Fail(base::Errorf("single instance: {} is not a folder of this user", dir.string()));
  }
  // Tightens a folder that is ours but open to others: 0755 & 0077 is 0055, so it becomes 0700.
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return base::Fail(sysError("restrict", dir));
  }
  return base::Ok();
}

// The kernel recorded these credentials when the peer connected or began to listen, so the peer
// cannot state them itself. A failed query counts as a foreign peer.
bool peerIsUs(int fd) {
  struct ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

// Message: working folder, then each argument, every field ended by NUL.
std::string encode(const SecondInstanceData& data) {
  // Folder "/w" with arguments "-a" and "" becomes "/w\0-a\0\0", 7 bytes. The closing NUL per
  // field is what keeps an empty last argument.
  std::string out = data.workingDir;
  out.push_back('\0');
  for (const auto& a : data.args) {
    out += a;
    out.push_back('\0');
  }
  return out;
}

// Reverses encode: the first field is the folder, the others are arguments. Empty input gives an
// empty record.
SecondInstanceData decode(std::string_view bytes) {
  SecondInstanceData data;
  bool first = true;
  while (!bytes.empty()) {
    size_t end = bytes.find('\0');
    if (end == std::string_view::npos) end = bytes.size();
    std::string field(bytes.substr(0, end));
    if (first) {
      data.workingDir = std::move(field);
      first = false;
    } else {
      data.args.push_back(std::move(field));
    }
    // A last field without its NUL has end equal to the size, and removing end + 1 bytes would go
    // past the view.
    bytes.remove_prefix(std::min(end + 1, bytes.size()));
  }
  return data;
}

// When `fits` comes back false the path in the address is empty, so callers check it before use.
// The strict comparison leaves room for the closing NUL.
sockaddr_un socketAddress(const fs::path& path, bool& fits) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  fits = s.size() < sizeof addr.sun_path;
  if (fits) std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// The whole hand-over, connecting included: a running instance that is
// stopped or hung must not keep a later start waiting with it.
constexpr std::chrono::seconds kHandOverTime{5};
// How long the running instance waits for one client's message, and how
// many clients it reads at once (the oldest goes when one more comes).
constexpr std::chrono::seconds kClientTime{2};
constexpr std::size_t kMaxClients = 16;

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, for poll (0 when it has passed).
int msUntil(Clock::time_point deadline) {
  // Rounded up, so that 0.4 ms left waits 1 ms instead of polling with 0 in a tight loop until the
  // deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Waits for `events` on `fd` until `deadline`; false when time ran out.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  // The time left is worked out anew after an interrupting signal, so signals cannot stretch the
  // wait. True may also mean an error or hang-up on `fd`; the caller's next send or recv reports
  // it.
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, msUntil(deadline));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

base::Error noAnswer() {
  return base::Errorf("single instance: the running instance did not answer within {} s", kHandOverTime.count());
}

// One deadline covers connecting, sending and waiting for the receipt. The size is checked before
// connecting because serve drops a longer message.
base::Status handOver(const fs::path& sockPath, const SecondInstanceData& mine) {
  bool fits = false;
  sockaddr_un addr = socketAddress(sockPath, fits);
  if (!fits) return base::Fail(base::Errorf("single instance: socket path too long: {}", sockPath.string()));
  std::string msg = encode(mine);
  if (msg.size() > kMaxHandOverBytes) return base::Fail("single instance: arguments too long to hand over");
  auto deadline = Clock::now() + kHandOverTime;
  for (;;) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return base::Fail(sysError("socket", sockPath));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      // No socket yet (the running instance is still setting it up), or a
      // full queue (it is not accepting): try again until the time is up.
      int err = errno;
      if (Clock::now() >= deadline) {
        // EAGAIN means a listener exists but its queue is full, hence "did not answer". Other
        // errors are reported as they are, with errno put back for sysError.
        if (err == EAGAIN) return base::Fail(noAnswer());
        errno = err;
        return base::Fail(sysError("connect to", sockPath));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // Has to come before the first send, or the arguments would already be with the other user.
    if (!peerIsUs(fd.get())) {
      return base::Fail(base::Errorf("single instance: {} is served by another user", sockPath.string()));
    }
    std::string_view rest = msg;
    while (!rest.empty()) {
      // May take just a part, so `rest` shrinks by n. MSG_NOSIGNAL turns a closed peer into an
      // error instead of a SIGPIPE that ends the process.
      ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        rest.remove_prefix(static_cast<size_t>(n));
      } else if (errno == EAGAIN) {
        if (!waitFor(fd.get(), POLLOUT, deadline)) return base::Fail(noAnswer());
      } else if (errno != EINTR) {
        return base::Fail(sysError("send to", sockPath));
      }
    }
    ::shutdown(fd.get(), SHUT_WR);
    // The running instance closes its end once it has the message.
    for (;;) {
      char c;
      ssize_t n = ::recv(fd.get(), &c, 1, 0);
      if (n == 0) return base::Ok();
      if (n < 0 && errno == EAGAIN) {
        if (!waitFor(fd.get(), POLLIN, deadline)) return base::Fail(noAnswer());
      } else if (n < 0 && errno != EINTR) {
        return base::Fail(sysError("hand over to", sockPath));
      }
    }
  }
}

}  // namespace

// What the holder owns. The acceptor thread uses it through a raw pointer, so it must stay alive
// until that thread is joined.
struct SingleInstance::Impl {
  Fd lockFd;
  Fd listenFd;
  Fd wakeRead, wakeWrite;
  fs::path sockPath;
  Handler onSecond;
  std::thread acceptor;

  // A later start whose message is still coming.
  struct Client {
    Fd fd;
    std::string msg;
    // Set once on accepting and not extended by arriving data, so a client that trickles bytes is
    // cut off as well.
    Clock::time_point deadline;
  };

  // Reads every client at once, so one that connects and says nothing
  // delays nobody behind it.
  void serve() {
    std::vector<Client> clients;  // oldest first
    base::AcceptBackoff backoff("velmorane: hand-over accept");
    Clock::time_point acceptAgain{};
    for (;;) {
      auto now = Clock::now();
      // Has to precede building `fds`, because clients[i] is matched with fds[i + 2] below.
      std::erase_if(clients, [&](const Client& c) { return c.deadline <= now; });
      bool accepting = now >= acceptAgain;
      // Slot 0 is the wake pipe, slot 1 the listener. During a back-off the listener's slot holds
      // -1, which poll ignores; a waiting connection would otherwise wake the loop at once, again
      // and again.
      std::vector<pollfd> fds = {{wakeRead.get(), POLLIN, 0}, {accepting ? listenFd.get() : -1, POLLIN, 0}};
      // Sleeps until the nearest event: with a client due in 1.5 s and accepting on, poll waits
      // 1500 ms instead of 60 s.
      auto next = accepting ? now + std::chrono::seconds(60) : acceptAgain;
      for (const auto& c : clients) {
        fds.push_back({c.fd.get(), POLLIN, 0});
        next = std::min(next, c.deadline);
      }
      if (::poll(fds.data(), fds.size(), msUntil(next)) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) return;
      // Read first: the clients vector may grow below.
      std::vector<SecondInstanceData> done;
      // One recv per client and round, so a long message cannot hold up the others; poll reports
      // the remainder next time. A message of 256 KiB takes at least 64 rounds.
      for (size_t i = 0; i < clients.size(); ++i) {
        if (fds[i + 2].revents == 0) continue;
        auto& c = clients[i];
        char buf[4096];
        ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n > 0) {
          c.msg.append(buf, static_cast<size_t>(n));
          if (c.msg.size() > kMaxHandOverBytes) c.fd.reset();  // dropped
          continue;
        }
        // Only an orderly end of stream delivers the message; after a read error the partial text
        // is discarded.
        if (n == 0) done.push_back(decode(c.msg));
        c.fd.reset();  // closing tells the client its message arrived
      }
      std::erase_if(clients, [](const Client& c) { return !c.fd; });
      if (fds[1].revents != 0) acceptOne(clients, backoff, acceptAgain);
      // Runs after the finished clients were closed, so their senders do not wait for the handler.
      // It does hold up the next round, and it must not destroy the SingleInstance, whose
      // destructor joins this very thread.
      if (onSecond) {
        for (const auto& d : done) onSecond(d);
      }
    }
  }

  void acceptOne(std::vector<Client>& clients, base::AcceptBackoff& backoff, Clock::time_point& acceptAgain) {
    Fd conn(::accept4(listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return;
      // The connection stays queued after such a failure, so the listener rests for the returned
      // time instead of failing in a tight loop.
      acceptAgain = Clock::now() + backoff.Failed(std::strerror(errno));
      return;
    }
    backoff.Succeeded();
    if (!peerIsUs(conn.get())) {
      base::Logf("velmorane: refused a hand-over from another user");
      return;
    }
    if (clients.size() >= kMaxClients) clients.erase(clients.begin());
    clients.push_back({std::move(conn), {}, Clock::now() + kClientTime});
  }
};

fs::path DefaultInstanceDir() {
  // A relative value is passed over: it would name a different folder, and so a different lock,
  // for each working folder.
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
    return fs::path(xdg) / "velmorane";
  }
  return fs::path("/tmp") / ("velmorane-" + std::to_string(::geteuid()));
}

base::Result<SingleInstance::Outcome> SingleInstance::Acquire(std::string_view id,
                                                              const SecondInstanceData& mine,
                                                              Handler onSecond,
                                                              const fs::path& dir) {
  // The id becomes a file name: a slash could lead out of `dir`.
  if (id.empty() || id.find('/') != std::string_view::npos || id.front() == '.') {
    return base::Fail(base::Errorf("single instance: invalid id \"{}\"", std::string(id)));
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    std::error_code ec;
    // The error is not looked at here; if the parent is missing, mkdir in ensurePrivateDir fails
    // and reports it.
    fs::create_directories(dir.parent_path(), ec);
  }
  if (auto st = ensurePrivateDir(dir); !st) return base::Fail(st.error());

  auto impl = std::make_unique<Impl>();
  fs::path lockPath = dir / (std::string(id) + ".lock");
  impl->sockPath = dir / (std::string(id) + ".sock");
  // O_CLOEXEC matters for the lock: a program started from here would inherit the descriptor and
  // keep the flock after this process ends. The lock file is not deleted, since two starts could
  // then lock different files of one name.
  impl->lockFd = Fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!impl->lockFd) return base::Fail(sysError("open", lockPath));

  // The kernel drops the flock with its last descriptor, so a crashed holder leaves no stale lock.
  if (::flock(impl->lockFd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return base::Fail(sysError("lock", lockPath));
    if (auto st = handOver(impl->sockPath, mine); !st) return base::Fail(st.error());
    return Outcome{nullptr, true};
  }

  // We hold the lock, so any socket file left is from an instance that died.
  ::unlink(impl->sockPath.c_str());
  bool fits = false;
  sockaddr_un addr = socketAddress(impl->sockPath, fits);
  if (!fits) return base::Fail(base::Errorf("single instance: socket path too long: {}", impl->sockPath.string()));
  impl->listenFd = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!impl->listenFd) return base::Fail(sysError("socket", impl->sockPath));
  if (::bind(impl->listenFd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Fail(sysError("bind", impl->sockPath));
  }
  if (::listen(impl->listenFd.get(), 16) != 0) return base::Fail(sysError("listen", impl->sockPath));

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return base::Fail(sysError("pipe", impl->sockPath));
  impl->wakeRead = Fd(pipeFds[0]);
  impl->wakeWrite = Fd(pipeFds[1]);
  // Set before the thread starts, because serve reads it without a mutex.
  impl->onSecond = std::move(onSecond);
  Impl* raw = impl.get();
  impl->acceptor = std::thread([raw] { raw->serve(); });
  return Outcome{std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl))), false};
}

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Wakes poll, joins, then unlinks. The descriptors close afterwards with impl_, so the lock is
// still held during the unlink and a successor's socket cannot be removed.
SingleInstance::~SingleInstance() {
  if (!impl_) return;
  char c = 1;
  [[maybe_unused]] auto n = ::write(impl_->wakeWrite.get(), &c, 1);
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  ::unlink(impl_->sockPath.c_str());
}

}  // namespace velmorane::platform
