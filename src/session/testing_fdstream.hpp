#pragma once
// For tests and benchmarks: a Stream over a socket or pseudo-terminal file
// descriptor, and socket pairs to build them from.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "session/fdstream.hpp"
#include "session/stream.hpp"

namespace velmorane::session::testing {

// A Stream over a socket or pseudo-terminal, resizable when it is one.
class FdStream final : public Stream {
 public:
  // Takes ownership of `fd`. A pollable stream is one an event loop may
  // drive, as it drives local terminals.
  explicit FdStream(int fd, bool pollable = false)
      : inner_(fd, {base::Error("use of closed stream"), isSocket(fd), pollable}) {}

  base::Result<std::size_t> Read(std::span<std::byte> buf) override { return inner_.Read(buf); }
  base::Status Write(std::span<const std::byte> p) override { return inner_.Write(p); }
  base::Status Close() override { return inner_.Close(); }
  session::Pollable* AsPollable() noexcept override { return inner_.AsPollable(); }

  base::Status Resize(int cols, int rows) override {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    if (::isatty(inner_.fd()) && ::ioctl(inner_.fd(), TIOCSWINSZ, &ws) != 0) {
      return base::Fail(base::Errorf("resize: {}", std::strerror(errno)));
    }
    return base::Ok();
  }

  [[nodiscard]] int fd() const { return inner_.fd(); }

 private:
  static bool isSocket(int fd) {
    int type = 0;
    socklen_t len = sizeof type;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
  }

  session::FdStream inner_;
};

// A connected pair of stream sockets; both ends close on exec.
inline std::pair<int, int> SocketPair() {
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {-1, -1};
  return {fds[0], fds[1]};
}

}  // namespace velmorane::session::testing
