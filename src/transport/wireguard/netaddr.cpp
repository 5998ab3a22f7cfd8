/*
 * Reads addresses, prefixes, endpoints and decimal numbers from text or header bytes, and writes
 * addresses and prefixes back as text. Text that does not fit comes back as an empty optional, not
 * as a partial value. Prefix parsing takes the address first, because its family sets the longest
 * length ParseDecimal may accept.
 */
#include "transport/wireguard/netaddr.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace velmorane::wireguard {

std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(Is4() ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  // The length check above leaves at least one zero byte after the copy, which inet_pton needs
  // because a view has no terminator.
  char buf[INET6_ADDRSTRLEN] = {};
  std::memcpy(buf, text.data(), text.size());
  IPAddr a;
  if (::inet_pton(AF_INET, buf, a.bytes.data()) == 1) {
    a.family = 4;
    return a;
  }
  if (::inet_pton(AF_INET6, buf, a.bytes.data()) == 1) {
    a.family = 6;
    return a;
  }
  return std::nullopt;
}

IPAddr IPAddr::From4(const std::uint8_t* p) {
  IPAddr a;
  a.family = 4;
  std::memcpy(a.bytes.data(), p, 4);
  return a;
}

IPAddr IPAddr::From6(const std::uint8_t* p) {
  IPAddr a;
  a.family = 6;
  std::memcpy(a.bytes.data(), p, 16);
  return a;
}

bool IPPrefix::Contains(const IPAddr& a) const {
  if (a.family != addr.family) return false;
  int full = bits / 8;
  if (std::memcmp(a.bytes.data(), addr.bytes.data(), static_cast<std::size_t>(full)) != 0) return false;
  int rest = bits % 8;
  // Returning here also keeps a /128 from reading bytes[16], one past the end of the array.
  if (rest == 0) return true;
  // For a /20, two whole bytes have matched and rest is 4, so the mask is 0xf0 and only the upper
  // half of the third byte counts.
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a.bytes[full] & mask) == (addr.bytes[full] & mask);
}

IPPrefix IPPrefix::Masked() const {
  IPPrefix p = *this;
  for (int i = 0; i < 16; ++i) {
    // Prefix bits left at byte i. A /12 gives 12, 4 and -4: the first byte stays, the second is
    // masked with 0xf0, the third and later ones become zero.
    int keep = bits - i * 8;
    if (keep >= 8) continue;
    p.addr.bytes[i] = keep <= 0 ? 0 : static_cast<std::uint8_t>(p.addr.bytes[i] & (0xff << (8 - keep)));
  }
  return p;
}

std::string IPPrefix::String() const { return addr.String() + "/" + std::to_string(bits); }

std::optional<IPPrefix> IPPrefix::Parse(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto a = IPAddr::Parse(text.substr(0, slash));
  if (!a) return std::nullopt;
  auto len = text.substr(slash + 1);
  // "/024" is not a length anyone writes; refuse it rather than guess.
  if (len.size() > 1 && len[0] == '0') return std::nullopt;
  auto n = ParseDecimal(len, 0, static_cast<std::uint32_t>(a->Bits()));
  if (!n) return std::nullopt;
  return IPPrefix{*a, static_cast<int>(*n)};
}

std::optional<HostPort> SplitHostPort(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text[0] == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    // "[a:b]:80" has its closing bracket at 4, so the host is "a:b" and the port starts at 6. An
    // empty host or port is let through.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    // A second colon outside brackets is a bare IPv6 literal.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
    port = text.substr(colon + 1);
  }
  if (host.find_first_of("[]") != std::string_view::npos || port.find_first_of("[]:") != std::string_view::npos) {
    return std::nullopt;
  }
  return HostPort{std::string(host), std::string(port)};
}

std::optional<std::uint32_t> ParseDecimal(std::string_view text, std::uint32_t lo, std::uint32_t hi) {
  // Ten digits keep v below 10^10, well inside 64 bits, so the range check sees the true value.
  // Leading zeros count toward the ten.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v < lo || v > hi) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

}  // namespace velmorane::wireguard
