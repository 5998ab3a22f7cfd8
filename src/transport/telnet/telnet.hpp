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

class Conn final : public session::Stream {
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

 private:
  enum class State { Data, Iac, Option, Sub, SubIac };

  void consume(std::span<const std::uint8_t> in);
  void negotiate(std::uint8_t verb, std::uint8_t option);
  void handleSubneg();
  bool mayAnswer(std::uint8_t kind, std::uint8_t option);
  base::Status sendNAWSLocked();
  base::Status writeAllLocked(std::span<const std::uint8_t> p);

  std::shared_ptr<session::ByteStream> stream_;

  std::mutex writeMu_;  // every write: data, replies, size reports
  int cols_;            // under writeMu_
  int rows_;            // under writeMu_

  // Touched by the one reader only.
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
