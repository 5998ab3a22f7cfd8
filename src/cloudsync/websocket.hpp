#pragma once
// A WebSocket connection to the account service's relay, as
// Client::DialSessionShare returns it. It belongs to the caller, who reads,
// writes and closes it: one reader and one writer may work at the same
// time, each from its own task.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace velmorane::cloudsync {

class WebSocket {
 public:
  enum class MessageType { Text, Binary };
  struct Message {
    MessageType Type = MessageType::Binary;
    std::vector<std::uint8_t> Data;
  };

  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);
  // Closes the connection if nobody did.
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The next whole message. Fails once the connection has ended (closed by
  // either side, or a message above the read limit); when `ctx` ends first
  // the connection is dropped and the context's error returned.
  [[nodiscard]] base::Result<Message> Read(const base::Context& ctx);
  // Sends one message; like Read, an ended context drops the connection.
  [[nodiscard]] base::Status Write(const base::Context& ctx, MessageType type,
                                   std::span<const std::uint8_t> data);
  // Starts the closing handshake with this status and reason, which ends a
  // pending Read; safe to call more than once and from any task, and only
  // the first call's status goes out.
  void Close(std::uint16_t code = 1000, std::string_view reason = {});

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmorane::cloudsync
