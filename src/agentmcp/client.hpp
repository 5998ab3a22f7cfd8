#pragma once
// The HTTP side of the MCP server: one POST per tool call to the terminal
// tool server of the running main instance.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace velmorane::agentmcp {

// A tool call waits for the user's approval in the main instance and for
// the output to fall quiet there (at most 30 s); 45 s leaves room for both
// without letting a dead main instance hang the agent forever.
inline constexpr std::chrono::milliseconds kCallTimeout{45'000};
// The tool server's replies hold at most 64 KiB of output (escaped); 1 MiB
// keeps a misbehaving peer from filling our memory.
inline constexpr std::size_t kMaxReplyBytes = 1 << 20;

// How tool calls reach the tool server. The overall limit covers connecting,
// waiting for the answer and reading it.
struct HTTPClient {
  std::chrono::steady_clock::duration timeout = kCallTimeout;
};

// Forwards tool calls with the capability that the main instance handed to
// this process.
struct Client {
  std::string toolURL;
  std::string token;
  const HTTPClient* http = nullptr;  // none: a client with kCallTimeout

  // The tool server's "text" for one call; its "error", the HTTP status line
  // or the transport failure otherwise.
  [[nodiscard]] base::Result<std::string> call(const base::Context& ctx, const std::string& tool,
                                               const std::string& command, std::int64_t maxBytes,
                                               std::int64_t waitMs) const;
};

}  // namespace velmorane::agentmcp
