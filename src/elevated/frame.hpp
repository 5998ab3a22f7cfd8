#pragma once
// The frames of the helper connection: a type byte, a big-endian 32-bit
// payload length and the payload, over a blocking socket.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace velmorane::elevated {

enum FrameType : std::uint8_t {
  frameReady = 1,
  frameOutput = 2,
  frameInput = 3,
  frameResize = 4,
  frameClose = 5,
  frameError = 6,
};

inline constexpr std::size_t kMaxFramePayload = 1 << 20;
inline constexpr std::size_t kMaxOutputPayload = 32 << 10;
inline constexpr std::size_t kTokenSize = 32;

struct Frame {
  std::uint8_t type = 0;
  std::vector<std::byte> payload;
};

// Reads exactly buf.size() bytes. End of stream before the first byte is
// session::ErrEOF, after it "unexpected EOF"; past `deadline` "i/o timeout".
[[nodiscard]] base::Status readFull(int fd, std::span<std::byte> buf,
                                    std::optional<base::SteadyTime> deadline = std::nullopt);
[[nodiscard]] base::Status writeAll(int fd, std::span<const std::byte> p);
[[nodiscard]] base::Result<Frame> readFrame(int fd,
                                            std::optional<base::SteadyTime> deadline = std::nullopt);
[[nodiscard]] base::Status writeFrame(int fd, std::uint8_t type,
                                      std::span<const std::byte> payload = {});

// The helper's request from its command line and standard input.
struct HelperRequest {
  std::string host;
  int port = 0;
  std::string connect;
  std::vector<std::uint8_t> token;
  std::string cwd;
  int cols = 0;
  int rows = 0;
};

struct ParsedHelper {
  bool handled = false;
  base::Result<HelperRequest> request;
};

// `args` are the arguments after the program name; `readToken` is asked
// for the hexadecimal token once the endpoint has been checked.
[[nodiscard]] ParsedHelper parseHelperRequest(std::span<const std::string> args,
                                              const std::function<base::Result<std::string>()>& readToken);

// The helper after parsing: connect, authenticate, start the shell, relay.
[[nodiscard]] base::Status runElevatedShellHelper(const base::Context& ctx,
                                                  const HelperRequest& req);

// The cleaned absolute folder, or the administrator shell's error.
[[nodiscard]] base::Result<std::string> validDirectory(std::string_view folder);

}  // namespace velmorane::elevated
