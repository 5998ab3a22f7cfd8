/*
 * Gives blocking reads and writes over a non-blocking descriptor that another thread can
 * interrupt. Read and Write call their Some counterparts, which return 0 when the descriptor is
 * not ready, and then poll it together with the eventfd wake_. Close sets closed_ and makes wake_
 * readable; nothing here drains it, so every current and later wait ends.
 */
#include "session/fdstream.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace velmorane::session {

namespace {
base::Error sysError(const char* what, int err) { return base::Errorf("{}: {}", what, std::strerror(err)); }
}  // namespace

FdStream::FdStream(int fd, Options options)
    : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), options_(std::move(options)) {
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  if (options_.pollable) {
    // One epoll descriptor stands for both input and closure, so an event loop has a single
    // descriptor to watch.
    poll_ = ::epoll_create1(EPOLL_CLOEXEC);
    for (int watched : {fd_, wake_}) {
      epoll_event ev{};
      // Only input is registered; room for writing does not show up through PollFd.
      ev.events = EPOLLIN;
      ev.data.fd = watched;
      ::epoll_ctl(poll_, EPOLL_CTL_ADD, watched, &ev);
    }
  }
}

FdStream::~FdStream() {
  (void)Close();
  ::close(fd_);
  ::close(wake_);
  if (poll_ >= 0) ::close(poll_);
}

base::Result<std::size_t> FdStream::ReadSome(std::span<std::byte> buf) {
  // Returning early keeps a zero-byte read from being mistaken for end of stream below.
  if (buf.empty()) return std::size_t{0};
  for (;;) {
    if (closed_.load()) return base::Fail(options_.closed);
    ssize_t n = options_.socket ? ::recv(fd_, buf.data(), buf.size(), 0) : ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<std::size_t>(n);
    // A hung-up line (an adapter pulled out, the far end of a
    // pseudo-terminal gone) reads as end of stream.
    if (n == 0 || (n < 0 && errno == EIO)) return base::Fail(ErrEOF);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return base::Fail(sysError("read", errno));
    return std::size_t{0};
  }
}

base::Result<std::size_t> FdStream::Read(std::span<std::byte> buf) {
  for (;;) {
    auto n = ReadSome(buf);
    // Zero means not ready, so it leads to a wait, except for an empty buffer, where it is the
    // final answer.
    if (!n || *n > 0 || buf.empty()) return n;
    if (auto st = wait(POLLIN); !st) return base::Fail(st.error());
  }
}

base::Result<std::size_t> FdStream::WriteSome(std::span<const std::byte> p) {
  for (;;) {
    if (closed_.load()) return base::Fail(options_.closed);
    if (p.empty()) return std::size_t{0};
    ssize_t n = options_.socket ? ::send(fd_, p.data(), p.size(), MSG_NOSIGNAL) : ::write(fd_, p.data(), p.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::size_t{0};
    return base::Fail(sysError("write", errno));
  }
}

base::Status FdStream::Write(std::span<const std::byte> p) {
  while (!p.empty()) {
    auto n = WriteSome(p);
    // Bytes accepted in earlier rounds have already gone out, and the error does not say how many.
    if (!n) return base::Fail(n.error());
    if (*n > 0) {
      p = p.subspan(*n);
      continue;
    }
    if (auto st = wait(POLLOUT); !st) return st;
  }
  return base::Ok();
}

base::Status FdStream::Close() {
  std::call_once(once_, [this] {
    // The flag stops calls that never reach poll, while the eventfd ends those already waiting
    // there.
    closed_.store(true);
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    if (options_.socket) ::shutdown(fd_, SHUT_RDWR);
  });
  return base::Ok();
}

base::Status FdStream::wait(short events) {
  pollfd fds[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
  for (;;) {
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::Fail(sysError("poll", errno));
    // Closure wins over readiness. Error and hang-up events on fd_ count as ready, so the next
    // read or write reports them.
    if (fds[1].revents != 0) return base::Fail(options_.closed);
    return base::Ok();
  }
}

}  // namespace velmorane::session
