#pragma once
// What a terminal session needs of the SSH layer: a client that opens
// session channels, and one interactive shell channel on it. The SSH
// transport implements these; the session package knows nothing else of
// SSH.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.hpp"
#include "session/stream.hpp"

namespace velmorane::session {

// An SSH agent protocol client, handed through to the SSH layer when the
// agent is forwarded into a session.
class SSHAgent {
 public:
  virtual ~SSHAgent() = default;
};

// One terminal mode of a pseudo-terminal request: opcode and value.
struct TerminalMode {
  std::uint8_t opcode;
  std::uint32_t value;
};

// A "session" channel. Its stdout reader and stdin writer are used from
// the session's two threads at once; Close must unblock both, and wake a
// loop that watches it.
class SSHChannel {
 public:
  virtual ~SSHChannel() = default;
  [[nodiscard]] virtual base::Status RequestAgentForwarding() = 0;
  [[nodiscard]] virtual base::Status RequestPty(const std::string& term, int rows, int cols,
                                                std::span<const TerminalMode> modes) = 0;
  [[nodiscard]] virtual base::Status Setenv(const std::string& name, const std::string& value) = 0;
  // Standard input as a writer; closing it sends end-of-file on the channel.
  [[nodiscard]] virtual base::Result<std::shared_ptr<WriteCloser>> StdinPipe() = 0;
  // Standard output; ends with ErrEOF when the remote side closes it.
  [[nodiscard]] virtual base::Result<std::shared_ptr<Reader>> StdoutPipe() = 0;
  [[nodiscard]] virtual base::Status Shell() = 0;
  [[nodiscard]] virtual base::Status WindowChange(int rows, int cols) = 0;
  virtual base::Status Close() = 0;
  // The channel's standard input and output as an event loop can drive
  // them, when it can; then used in place of the pipes once the shell runs.
  [[nodiscard]] virtual Pollable* AsPollable() noexcept { return nullptr; }
};

// An established SSH client connection.
class SSHClient {
 public:
  virtual ~SSHClient() = default;
  [[nodiscard]] virtual base::Result<std::unique_ptr<SSHChannel>> NewSession() = 0;
  // Serves agent channels that the server opens on this connection from
  // `agent`.
  [[nodiscard]] virtual base::Status ForwardAgent(std::shared_ptr<SSHAgent> agent) = 0;
  virtual base::Status Close() = 0;
};

}  // namespace velmorane::session
