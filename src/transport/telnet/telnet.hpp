#pragma once
// A telnet connection as a plain terminal byte stream: the protocol's
// commands are taken out of what is read and answered, the command byte is
// escaped in what is written, and the terminal type and window size are
// told to the server when it asks. No login handling, no line mode: the
// server's prompts are ordinary output.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "session/stream.hpp"

namespace velmorane::telnet {

// An event loop may drive a connection whose stream it can drive: the
// loop's reads then never wait for a writer, and answers that cannot go out
// at once wait for the next write.
class Conn final : public session::Stream, public session::Pollable {
  struct Private {};

 public:
  // Wraps a connected stream; nothing is sent until the server negotiates.
  [[nodiscard]] static base::Result<std::shared_ptr<Conn>> New(
      std::shared_ptr<session::ByteStream> stream, int cols, int rows);

  Conn(Private, std::shared_ptr<session::ByteStream> stream, int cols, int rows);

  // Decoded data only; reads that bring only commands do not return.
  [[nodiscard]] base::Result<std::size_t> Read(std::span<std::byte> buf) override;
  // Sends `p` with every byte 255 doubled.
  [[nodiscard]] base::Status Write(std::span<const std::byte> p) override;
  // Stores the size and reports it to the server.
  [[nodiscard]] base::Status Resize(int cols, int rows) override;
  base::Status Close() override;

  [[nodiscard]] session::Pollable* AsPollable() noexcept override { return inner_ ? this : nullptr; }
  [[nodiscard]] int PollFd() const noexcept override { return inner_->PollFd(); }
  // Decoded data, 0 when none came (also when only commands came).
  [[nodiscard]] base::Result<std::size_t> ReadSome(std::span<std::byte> buf) override;
  // How many bytes of `p` went out, doubled 255s counted once.
  [[nodiscard]] base::Result<std::size_t> WriteSome(std::span<const std::byte> p) override;

 private:
  enum class State { Data, Iac, Option, Sub, SubIac };

  void consume(std::span<const std::uint8_t> in);
  void negotiate(std::uint8_t verb, std::uint8_t option);
  void handleSubneg();
  bool mayAnswer(std::uint8_t kind, std::uint8_t option);
  void answer(std::span<const std::uint8_t> msg, bool naws);
  std::size_t takeDecoded(std::span<std::byte> buf);
  base::Status writeAllLocked(std::span<const std::uint8_t> p);
  // What is owed to the stream ahead of new data: the second half of a
  // doubled 255, then answers. Waits until written.
  base::Status settleLocked();
  // The same without waiting, as far as the stream takes it; true when
  // nothing is owed any more.
  [[nodiscard]] base::Result<bool> settleSomeLocked();
  // Sends owed answers if no writer holds the stream; never waits.
  void settleSome();

  std::shared_ptr<session::ByteStream> stream_;
  session::Pollable* inner_ = nullptr;  // the stream, when a loop can drive it

  std::mutex writeMu_;  // every write: data, replies, size reports
  // Under writeMu_: bytes due ahead of new data (the twin of a doubled 255
  // cut in half, answers taken over from answers_).
  std::vector<std::uint8_t> owed_;

  // Answers decided by the reader, waiting for the stream. Their own lock,
  // so that a reader never waits for a writer that the server holds up.
  std::mutex answersMu_;
  std::vector<std::uint8_t> answers_;
  int cols_;  // under answersMu_, changed under writeMu_ too
  int rows_;

  // Touched by the one reader only.
  std::vector<std::byte> scratch_;
  std::vector<std::uint8_t> readBuf_;
  std::size_t readPos_ = 0;
  State state_ = State::Data;
  std::uint8_t verb_ = 0;
  std::vector<std::uint8_t> subneg_;
  bool subnegTooLong_ = false;
  std::array<std::uint8_t, 5 * 256> answered_{};
};

// Dials host:port (an IPv6 literal in brackets) within 15 s under `ctx`,
// with TCP keep-alive probes every 30 s and no send delay, and wraps the
// connection. Port 0 means 23. Errors carry the texts the connect dialog
// shows ("telnet: host is required", "telnet dial: %w", ...).
[[nodiscard]] base::Result<std::shared_ptr<Conn>> Open(const base::Context& ctx,
                                                       std::string_view host, int port, int cols,
                                                       int rows);

// A TCP connection to `address` ("host:port" or "[v6]:port") as a byte
// stream; `timeout` bounds the whole dial.
[[nodiscard]] base::Result<std::shared_ptr<session::ByteStream>> DialTCP(
    const base::Context& ctx, const std::string& host, int port,
    std::chrono::steady_clock::duration timeout);

}  // namespace velmorane::telnet
