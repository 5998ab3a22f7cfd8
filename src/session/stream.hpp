#pragma once
// The byte streams that every terminal transport ends in. A session reads
// its output from one thread and writes its input from another, and closes
// the stream from either while the other may be blocked in it.
//
// `Stream` belongs with the local terminals (pseudo-terminal, elevated
// helper); it is declared here, below both, so that the session layer can
// take any of them without depending on the transports.

#include <cstddef>
#include <functional>
#include <span>

#include "base/error.hpp"

namespace velmorane::session {

// "EOF": the peer ended the stream in order. Readers return it (or an
// error wrapping it) once no more bytes will come.
extern const base::Error ErrEOF;

class Reader {
 public:
  virtual ~Reader() = default;
  // Blocks for at least one byte; returns how many were put into `buf`
  // (never 0 for a non-empty `buf`), or an error. Must return an error
  // promptly once the stream is closed from another thread.
  [[nodiscard]] virtual base::Result<std::size_t> Read(std::span<std::byte> buf) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  // Ends the stream for both directions; safe to call more than once, later
  // calls return the first result.
  virtual base::Status Close() = 0;
};

class WriteCloser : public Closer {
 public:
  // Writes all of `p` or fails. Must fail promptly once closed from another
  // thread.
  [[nodiscard]] virtual base::Status Write(std::span<const std::byte> p) = 0;
};

// A stream that an event loop can drive itself: nothing here ever waits.
// Driving a terminal from the loop that also serves its view spares a
// keystroke and its echo the hand-offs between threads.
class Pollable {
 public:
  virtual ~Pollable() = default;
  // Becomes readable when ReadSome has something to report: bytes, the
  // end, or that the stream was closed.
  [[nodiscard]] virtual int PollFd() const noexcept = 0;
  // The bytes that have arrived (0 when none has; watch PollFd), or an
  // error; ErrEOF once no more will come.
  [[nodiscard]] virtual base::Result<std::size_t> ReadSome(std::span<std::byte> buf) = 0;
  // As much of `p` as the stream takes at once, possibly 0, or an error.
  [[nodiscard]] virtual base::Result<std::size_t> WriteSome(std::span<const std::byte> p) = 0;
};

// A byte stream with close: a telnet connection, a serial line, a socket.
class ByteStream : public Reader, public WriteCloser {
 public:
  // The stream as an event loop can drive it, when it can.
  [[nodiscard]] virtual Pollable* AsPollable() noexcept { return nullptr; }
};

// A terminal byte stream that also knows its window size.
class Stream : public ByteStream {
 public:
  [[nodiscard]] virtual base::Status Resize(int cols, int rows) = 0;
};

// How a stream session changes its terminal's size.
using ResizeFunc = std::function<base::Status(int cols, int rows)>;

}  // namespace velmorane::session
