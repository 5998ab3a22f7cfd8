#pragma once
// A byte stream over a non-blocking descriptor (socket, serial line,
// pseudo-terminal) whose Close wakes a Read or Write blocked in another
// thread; closing the descriptor itself would not. The descriptor is closed
// only on destruction, when nobody can be using it any more.

#include <atomic>
#include <mutex>

#include "session/stream.hpp"

namespace velmorane::session {

class FdStream : public ByteStream, public Pollable {
 public:
  struct Options {
    // What Read and Write fail with once the stream is closed.
    base::Error closed = base::Error("use of closed stream");
    // Sockets use send and recv (no SIGPIPE) and are shut down on Close.
    bool socket = false;
    // Offer the stream to event loops (AsPollable).
    bool pollable = false;
  };

  // Takes ownership of `fd` and makes it non-blocking.
  FdStream(int fd, Options options);
  ~FdStream() override;
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  // End of stream (including a hung-up terminal line) is ErrEOF.
  [[nodiscard]] base::Result<std::size_t> Read(std::span<std::byte> buf) override;
  [[nodiscard]] base::Status Write(std::span<const std::byte> p) override;
  base::Status Close() override;

  [[nodiscard]] Pollable* AsPollable() noexcept override { return poll_ >= 0 ? this : nullptr; }
  [[nodiscard]] int PollFd() const noexcept override { return poll_; }
  [[nodiscard]] base::Result<std::size_t> ReadSome(std::span<std::byte> buf) override;
  [[nodiscard]] base::Result<std::size_t> WriteSome(std::span<const std::byte> p) override;

  [[nodiscard]] int fd() const { return fd_; }

 private:
  [[nodiscard]] base::Status wait(short events);

  const int fd_;
  const int wake_;
  int poll_ = -1;  // the descriptor and wake_, when pollable
  const Options options_;
  std::atomic<bool> closed_{false};
  std::once_flag once_;
};

}  // namespace velmorane::session
