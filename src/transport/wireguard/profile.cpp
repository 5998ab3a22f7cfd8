/*
 * Turns the text of a WireGuard .conf file into a checked profile or a single error message.
 * readProfile insists on an absolute path to a regular file, reads it into a bounded buffer and
 * hands the bytes to parseProfile, which walks the lines and gives each key = value pair to
 * profile::setOption. That method applies the pair to the interface or forwards it to the peer
 * section opened last. The setOption methods answer only true or false, so the line number is
 * added in one place, and rules that span several lines are tested after the last one.
 */
#include "transport/wireguard/profile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>

#include "base/strings.hpp"

namespace velmorane::wireguard {

using base::Fail;

namespace {

constexpr const char* kUnavailable =
    "WireGuard: configuration file unavailable; select a local .conf file in the host settings";
// Only direct callers of parseProfile can meet this limit: readProfile refuses a file above 64
// KiB, so no line of it can be longer.
constexpr std::size_t kMaxLine = 64 * 1024;

// Wipes a buffer when it goes out of scope, whatever way the scope ends.
template <typename Buffer>
struct Wiper {
  Buffer& b;
  // A plain memset on a buffer about to die may be dropped by the optimiser; sodium_memzero is
  // not.
  ~Wiper() { sodium_memzero(b.data(), b.size()); }
};

// A comma-separated list in which every trimmed element must parse.
template <typename T, typename ParseFn>
bool parseList(std::string_view value, ParseFn parse, std::vector<T>& out) {
  std::vector<T> items;
  for (auto part : base::Split(value, ',')) {
    auto v = parse(base::TrimSpace(part));
    if (!v) return false;
    items.push_back(*v);
  }
  out.insert(out.end(), items.begin(), items.end());
  return true;
}

// A key line's value as hex, or nothing.
std::optional<std::string> keyHexFrom(std::string_view value) {
  auto k = decodeKey(value);
  if (!k) return std::nullopt;
  Wiper<std::array<std::uint8_t, 32>> wipe{*k};
  return KeyHex(*k);
}

}  // namespace

profile::~profile() { sodium_memzero(key.data(), key.size()); }

std::optional<std::array<std::uint8_t, 32>> decodeKey(std::string_view text) {
  // Room for one byte more than a key, so that 33 bytes are seen as such.
  std::array<std::uint8_t, 48> buf{};
  Wiper<std::array<std::uint8_t, 48>> wipe{buf};
  std::size_t len = 0;
  const char* end = nullptr;
  // Because `end` is passed, decoding stops at the first foreign character instead of failing, so
  // `end` must be compared with the end of the text. This variant also demands the padding.
  if (sodium_base642bin(buf.data(), buf.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || len != 32) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 32> key{};
  std::copy_n(buf.begin(), 32, key.begin());
  return key;
}

std::string KeyHex(const std::array<std::uint8_t, 32>& k) {
  std::string hex(64, '\0');
  sodium_bin2hex(hex.data(), hex.size() + 1 > 65 ? 65 : hex.size() + 1, k.data(), k.size());
  return hex;
}

std::optional<std::array<std::uint8_t, 32>> KeyFromHex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  std::array<std::uint8_t, 32> k{};
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_hex2bin(k.data(), k.size(), hex.data(), hex.size(), nullptr, &len, &end) != 0 || len != 32 ||
      end != hex.data() + hex.size()) {
    sodium_memzero(k.data(), k.size());
    return std::nullopt;
  }
  return k;
}

bool peer::setOption(std::string_view name, std::string_view value) {
  if (name == "publickey") {
    if (!key.empty()) return false;
    auto hex = keyHexFrom(value);
    if (!hex) return false;
    key = std::move(*hex);
    return true;
  }
  if (name == "presharedkey") {
    if (!presharedKey.empty()) return false;
    auto hex = keyHexFrom(value);
    if (!hex) return false;
    presharedKey = std::move(*hex);
    return true;
  }
  if (name == "endpoint") {
    if (!endpoint.empty()) return false;
    auto hp = SplitHostPort(value);
    if (!hp || hp->host.empty() || !ParseDecimal(hp->port, 1, 65535)) return false;
    endpoint = std::string(value);
    return true;
  }
  if (name == "allowedips") {
    return parseList<IPPrefix>(
        value,
        [](std::string_view s) -> std::optional<IPPrefix> {
          auto p = IPPrefix::Parse(s);
          if (!p) return std::nullopt;
          return p->Masked();
        },
        allowed);
  }
  if (name == "persistentkeepalive") {
    if (value == "off") {
      keepalive = 0;
      return true;
    }
    auto n = ParseDecimal(value, 0, 65535);
    if (!n) return false;
    keepalive = static_cast<std::uint16_t>(*n);
    return true;
  }
  return false;
}

bool profile::setOption(peer* current, std::string_view name, std::string_view value) {
  // Once a [Peer] header has been seen, interface keys are no longer accepted, since the peer
  // knows only its own five names.
  if (current != nullptr) return current->setOption(name, value);
  if (name == "privatekey") {
    if (!key.empty()) return false;
    auto k = decodeKey(value);
    if (!k) return false;
    Wiper<std::array<std::uint8_t, 32>> wipe{*k};
    (*k)[0] &= 0xf8;
    (*k)[31] = static_cast<std::uint8_t>(((*k)[31] & 0x7f) | 0x40);
    // Hashed after clamping, so two encodings that clamp to the same private key get the same
    // identity. 32 bytes of 0xff become f8, thirty times ff, then 7f.
    SHA256(k->data(), k->size(), identity.data());
    key = KeyHex(*k);
    return true;
  }
  if (name == "address") {
    return parseList<IPAddr>(
        value,
        [](std::string_view s) -> std::optional<IPAddr> {
          auto p = IPPrefix::Parse(s);
          if (!p) return std::nullopt;
          return p->addr;
        },
        addresses);
  }
  if (name == "dns") return parseList<IPAddr>(value, IPAddr::Parse, dns);
  if (name == "mtu") {
    auto n = ParseDecimal(value, 1280, 65535);
    if (!n) return false;
    mtu = static_cast<int>(*n);
    return true;
  }
  // The port is checked but not kept, so profiles that differ only here are equal.
  if (name == "listenport") return ParseDecimal(value, 0, 65535).has_value();
  return false;
}

bool profile::allows(const IPAddr& a) const {
  for (const auto& p : peers) {
    for (const auto& prefix : p.allowed) {
      if (prefix.Contains(a)) return true;
    }
  }
  return false;
}

base::Result<profile> parseProfile(std::string_view text) {
  profile p;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  bool begun = false;
  // Points into p.peers, whose elements may move when it grows; it is therefore set again after
  // each emplace_back.
  peer* current = nullptr;
  bool lineTooLong = false;
  int number = 0;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.size() > kMaxLine) {
      lineTooLong = true;
      break;
    }
    // Blank and comment lines count too, so the number in an error matches what an editor shows.
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::TrimSpace(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    if (!begun && base::EqualFold(line, "[interface]")) {
      begun = true;
      continue;
    }
    if (begun && base::EqualFold(line, "[peer]")) {
      p.peers.emplace_back();
      current = &p.peers.back();
      continue;
    }
    // Split at the first '=' only: the '=' that pads a base64 key stays in the value. A second
    // [Interface] or an early [Peer] also arrives here and is refused.
    auto eq = line.find('=');
    bool ok = eq != std::string_view::npos && begun;
    if (ok) {
      std::string name = base::ToLower(base::TrimSpace(line.substr(0, eq)));
      ok = p.setOption(current, name, base::TrimSpace(line.substr(eq + 1)));
    }
    if (!ok) return Fail(base::Errorf("WireGuard: invalid or unsupported configuration option on line {}", number));
  }
  if (lineTooLong) return Fail("WireGuard: unable to read configuration");
  if (p.key.empty() || p.addresses.empty() || p.peers.empty()) {
    return Fail("WireGuard: configuration requires a private key, an interface address and a peer");
  }
  for (const auto& pr : p.peers) {
    if (pr.key.empty() || pr.endpoint.empty() || pr.allowed.empty()) {
      return Fail("WireGuard: each peer requires a public key, endpoint and AllowedIPs");
    }
  }
  // Tested only now because a DNS line stands before the peers whose prefixes must cover it.
  for (const auto& server : p.dns) {
    if (!p.allows(server)) return Fail("WireGuard: configured DNS servers must be covered by AllowedIPs");
  }
  return p;
}

base::Result<profile> readProfile(const std::string& path) {
  if (path.empty() || path[0] != '/') return Fail(kUnavailable);
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before fstat could reject it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(kUnavailable);
  struct stat st {};
  // Checked on the open file, so a swap of the path after a check cannot
  // hand us a pipe or a device to block on.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(kUnavailable);
  }
  // One byte more than allowed tells a full file from an oversized one: 65536 bytes pass, while
  // reading 65537 means refusal.
  std::string bytes(kMaxProfileBytes + 1, '\0');
  Wiper<std::string> wipe{bytes};
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return Fail(kUnavailable);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got > kMaxProfileBytes) return Fail("WireGuard: configuration file exceeds 64 KiB");
  return parseProfile(std::string_view(bytes.data(), got));
}

}  // namespace velmorane::wireguard
