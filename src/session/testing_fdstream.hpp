#pragma once
// For tests and benchmarks: a Stream over a socket or pseudo-terminal file
// descriptor, whose Close wakes a Read or Write blocked in another thread
// (closing the descriptor itself would not).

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

#include "session/stream.hpp"

namespace velmorane::session::testing {

inline const base::Error ErrStreamClosed("use of closed stream");

class FdStream final : public Stream {
 public:
  // Takes ownership of `fd`.
  explicit FdStream(int fd) : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~FdStream() override {
    ::close(fd_);
    ::close(wake_);
  }
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  base::Result<std::size_t> Read(std::span<std::byte> buf) override {
    for (;;) {
      if (closed_.load()) return base::Fail(ErrStreamClosed);
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return static_cast<std::size_t>(n);
      // A pseudo-terminal master reports EIO once the other side is gone.
      if (n == 0 || (n < 0 && errno == EIO)) return base::Fail(ErrEOF);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return base::Fail(base::Errorf("read: {}", std::strerror(errno)));
      if (auto st = wait(POLLIN); !st) return base::Fail(st.error());
    }
  }

  base::Status Write(std::span<const std::byte> p) override {
    while (!p.empty()) {
      if (closed_.load()) return base::Fail(ErrStreamClosed);
      ssize_t n = ::write(fd_, p.data(), p.size());
      if (n > 0) {
        p = p.subspan(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return base::Fail(base::Errorf("write: {}", std::strerror(errno)));
      if (auto st = wait(POLLOUT); !st) return st;
    }
    return base::Ok();
  }

  base::Status Close() override {
    std::call_once(once_, [&] {
      closed_.store(true);
      std::uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
      ::shutdown(fd_, SHUT_RDWR);
    });
    return base::Ok();
  }

  base::Status Resize(int cols, int rows) override {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    if (::isatty(fd_) && ::ioctl(fd_, TIOCSWINSZ, &ws) != 0) {
      return base::Fail(base::Errorf("resize: {}", std::strerror(errno)));
    }
    return base::Ok();
  }

  [[nodiscard]] int fd() const { return fd_; }

 private:
  base::Status wait(short events) {
    pollfd fds[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return base::Fail(base::Errorf("poll: {}", std::strerror(errno)));
      if (fds[1].revents != 0) return base::Fail(ErrStreamClosed);
      return base::Ok();
    }
  }

  int fd_;
  int wake_;
  std::atomic<bool> closed_{false};
  std::once_flag once_;
};

// A connected pair of stream sockets; both ends close on exec.
inline std::pair<int, int> SocketPair() {
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {-1, -1};
  return {fds[0], fds[1]};
}

}  // namespace velmorane::session::testing
