// The TCP connection under a telnet session.

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "transport/telnet/telnet.hpp"

#include "base/resolve.hpp"
#include "session/fdstream.hpp"

namespace velmorane::telnet {

using base::Error;
using base::Fail;

namespace {

// The same value for the idle time and the probe interval: a vanished
// host is noticed within minutes instead of the kernel's two hours.
constexpr int kKeepAliveSeconds = 30;

const Error ErrConnClosed("use of closed network connection");

Error sysError(const char* what, int err) { return base::Errorf("{}: {}", what, std::strerror(err)); }

// Connects one address; the context and the deadline both end the wait.
base::Result<int> connectOne(const addrinfo& ai, const base::Context& ctx, int cancelFd,
                             base::SteadyTime deadline) {
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) return Fail(sysError("socket", errno));
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0 && errno != EINPROGRESS) {
    int err = errno;
    ::close(fd);
    return Fail(sysError("connect", err));
  }
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::close(fd);
      return Fail("i/o timeout");
    }
    pollfd fds[2] = {{fd, POLLOUT, 0}, {cancelFd, POLLIN, 0}};
    int r = ::poll(fds, 2, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (fds[1].revents != 0 || ctx.Done()) {
      ::close(fd);
      auto err = ctx.Err();
      return Fail(err ? Error("operation was canceled") : err.error());
    }
    if (r > 0) break;
  }
  int soErr = 0;
  socklen_t len = sizeof soErr;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
  if (soErr != 0) {
    ::close(fd);
    return Fail(sysError("connect", soErr));
  }
  return fd;
}

}  // namespace

base::Result<std::shared_ptr<session::ByteStream>> DialTCP(
    const base::Context& ctx, const std::string& host, int port,
    std::chrono::steady_clock::duration timeout) {
  std::string address = host.find(':') != std::string::npos
                            ? "[" + host + "]:" + std::to_string(port)
                            : host + ":" + std::to_string(port);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;

  // The name lookup counts inside the limit, as a silent name server would
  // otherwise hold the dial for the resolver's own waits.
  auto found = base::LookupTCP(ctx, host, std::to_string(port), deadline);
  if (!found) return Fail(base::Wrapf(found.error(), "dial tcp {}: lookup {}: {}", address, host, found.error()));
  addrinfo* list = found->get();
  int cancelFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::optional<Error> last;
  int fd = -1;
  {
    std::stop_callback onDone(ctx.StopToken(), [cancelFd] {
      std::uint64_t one = 1;
      (void)!::write(cancelFd, &one, sizeof one);
    });
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      auto c = connectOne(*ai, ctx, cancelFd, deadline);
      if (c) {
        fd = *c;
        break;
      }
      last = c.error();
      if (ctx.Done() || std::chrono::steady_clock::now() >= deadline) break;
    }
  }
  ::close(cancelFd);
  if (fd < 0) {
    return Fail(base::Errorf("dial tcp {}: {}", address,
                             last ? last->message() : std::string("no address")));
  }
  int one = 1;
  int idle = kKeepAliveSeconds;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  // Close wakes a reader or writer blocked in another thread; a loop may
  // drive it instead, as it drives local terminals.
  return std::shared_ptr<session::ByteStream>(std::make_shared<session::FdStream>(
      fd, session::FdStream::Options{.closed = ErrConnClosed, .socket = true, .pollable = true}));
}

}  // namespace velmorane::telnet
