#pragma once
// Agent-protocol framing shared by the client and the in-process agent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velmorane::sshagent::wire {

inline constexpr uint8_t kFailure = 5;
inline constexpr uint8_t kRequestIdentities = 11;
inline constexpr uint8_t kIdentitiesAnswer = 12;
inline constexpr uint8_t kSignRequest = 13;
inline constexpr uint8_t kSignResponse = 14;

void putU32(std::string& out, uint32_t v);
void putString(std::string& out, std::string_view s);

// Reads from the front of `in`, advancing it; nullopt when too short.
std::optional<uint32_t> getU32(std::string_view& in);
std::optional<std::string_view> getString(std::string_view& in);

// One whole message body (without its length) to or from a blocking socket.
[[nodiscard]] base::Status writeMessage(int fd, std::string_view body);
// Fails on end of stream, on errors, and on lengths of 0 or over kMaxMessage.
[[nodiscard]] base::Result<std::string> readMessage(int fd);

}  // namespace velmorane::sshagent::wire
