#pragma once
// IP addresses and prefixes as profile files write them and as the tunnel
// checks packets against them: plain values, no zones, no name lookups.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmorane::wireguard {

struct IPAddr {
  // 4 or 6; an IPv4 address uses the first four bytes.
  std::uint8_t family = 0;
  std::array<std::uint8_t, 16> bytes{};

  [[nodiscard]] bool Is4() const { return family == 4; }
  [[nodiscard]] int Bits() const { return family == 4 ? 32 : 128; }
  [[nodiscard]] std::string String() const;
  // A dotted IPv4 address or an IPv6 address in any form inet_pton takes;
  // nothing else (no zone, no brackets, no prefix).
  [[nodiscard]] static std::optional<IPAddr> Parse(std::string_view text);
  // The first `n` bytes of a packet header field.
  [[nodiscard]] static IPAddr From4(const std::uint8_t* p);
  [[nodiscard]] static IPAddr From6(const std::uint8_t* p);

  friend bool operator==(const IPAddr&, const IPAddr&) = default;
};

struct IPPrefix {
  IPAddr addr;
  int bits = 0;

  [[nodiscard]] bool Contains(const IPAddr& a) const;
  // The same prefix with its host bits cleared.
  [[nodiscard]] IPPrefix Masked() const;
  [[nodiscard]] std::string String() const;
  // "address/length" with a decimal length inside the family's range.
  [[nodiscard]] static std::optional<IPPrefix> Parse(std::string_view text);

  friend bool operator==(const IPPrefix&, const IPPrefix&) = default;
};

// Splits "host:port" or "[v6]:port" the way endpoints are written; the
// host comes back without brackets. Nothing when the text has no port, a
// bare IPv6 literal or stray brackets.
struct HostPort {
  std::string host;
  std::string port;
};
[[nodiscard]] std::optional<HostPort> SplitHostPort(std::string_view text);

// A decimal number without sign within [lo, hi]; leading zeros are taken.
[[nodiscard]] std::optional<std::uint32_t> ParseDecimal(std::string_view text, std::uint32_t lo, std::uint32_t hi);

}  // namespace velmorane::wireguard
