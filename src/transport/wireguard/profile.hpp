#pragma once
// WireGuard profile files: the user's own `.conf` files with one
// [Interface] and one or more [Peer] sections, read strictly and anew for
// every use. Key material lives on only as hexadecimal text inside the
// profile; every raw buffer is wiped once used.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "transport/wireguard/netaddr.hpp"

namespace velmorane::wireguard {

// Files of this size or more are refused before parsing.
inline constexpr std::size_t kMaxProfileBytes = 64 * 1024;
inline constexpr int kDefaultMTU = 1420;

// One [Peer] section.
struct peer {
  std::string key;           // public key, 64 lower-case hex digits
  std::string presharedKey;  // 64 hex digits, or empty
  std::string endpoint;      // host:port as written; resolved when a tunnel starts
  std::vector<IPPrefix> allowed;
  std::uint16_t keepalive = 0;  // persistent keepalive in seconds; 0 is off

  // Applies one key = value line of the section; false when the key is
  // unknown or the value refused.
  [[nodiscard]] bool setOption(std::string_view key, std::string_view value);

  friend bool operator==(const peer&, const peer&) = default;
};

// One parsed file. Equal profiles may share a running tunnel.
struct profile {
  ~profile();
  profile() = default;
  profile(const profile&) = default;
  profile(profile&&) = default;
  profile& operator=(const profile&) = default;
  profile& operator=(profile&&) = default;

  std::string key;  // clamped private key, 64 lower-case hex digits
  // SHA-256 of the clamped private key: names the key without revealing it.
  std::array<std::uint8_t, 32> identity{};
  std::vector<IPAddr> addresses;
  std::vector<IPAddr> dns;
  int mtu = kDefaultMTU;
  std::vector<peer> peers;

  // Applies one line: to `current` when given, else to the interface.
  [[nodiscard]] bool setOption(peer* current, std::string_view key, std::string_view value);
  // Whether any peer's allowed prefix holds the address.
  [[nodiscard]] bool allows(const IPAddr& a) const;

  friend bool operator==(const profile&, const profile&) = default;
};

// Reads, checks and parses one file; an empty profile on any error.
[[nodiscard]] base::Result<profile> readProfile(const std::string& path);
[[nodiscard]] base::Result<profile> parseProfile(std::string_view bytes);

// Standard base64 of exactly 32 bytes, or nothing (the decoded bytes are
// wiped either way on failure).
[[nodiscard]] std::optional<std::array<std::uint8_t, 32>> decodeKey(std::string_view text);

// Lower-case hex of a key, and back; FromHex wants exactly 64 digits.
[[nodiscard]] std::string KeyHex(const std::array<std::uint8_t, 32>& k);
[[nodiscard]] std::optional<std::array<std::uint8_t, 32>> KeyFromHex(std::string_view hex);

}  // namespace velmorane::wireguard
