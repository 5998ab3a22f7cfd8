/*
 * Moves length-prefixed frames over a stream socket and turns a helper command line into a checked
 * request. readFrame and writeFrame handle one frame each on top of readFull and writeAll, which
 * loop over short transfers and interrupted calls. Nothing here locks a socket, so each direction
 * needs a single user at a time. parseHelperRequest checks the endpoint, then the token, the
 * terminal size and the directory, and stops at the first failure.
 */
#include "elevated/frame.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "session/stream.hpp"

namespace velmorane::elevated {

using base::Error;
using base::Fail;

namespace {

Error sysError(const char* what, int err) { return base::Errorf("{}: {}", what, std::strerror(err)); }

// from_chars takes no leading space or plus sign and reports overflow through ec. The end check
// refuses trailing text, so "80" gives 80 while "80x", "" and "0" give nothing.
std::optional<int> positiveInt(const std::string& s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

bool isLoopbackLiteral(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

// "host:port" or "[host]:port".
bool splitHostPort(const std::string& addr, std::string& host, int& port) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    // A colon in an unbracketed host is ambiguous: "::1:80" could be one whole address or a host
    // and a port. "[::1]:80" passes and gives the host "::1".
    return false;
  }
  std::string p = addr.substr(colon + 1);
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  return ec == std::errc() && end == p.data() + p.size() && port > 0 && port <= 65535;
}

// An empty string yields an empty vector rather than a failure, so the caller has to check the
// length.
std::optional<std::vector<std::uint8_t>> decodeHex(const std::string& s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(s.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto [end, ec] = std::from_chars(s.data() + 2 * i, s.data() + 2 * i + 2, out[i], 16);
    // A pair such as "4g" parses its first digit without an error; only the end check catches it.
    if (ec != std::errc() || end != s.data() + 2 * i + 2) return std::nullopt;
  }
  return out;
}

}  // namespace

base::Status readFull(int fd, std::span<std::byte> buf, std::optional<base::SteadyTime> deadline) {
  std::size_t got = 0;
  while (got < buf.size()) {
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Fail("i/o timeout");
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno != EINTR) return Fail(sysError("poll", errno));
      // After a poll timeout or a signal the loop starts over and works out the remaining time
      // afresh against the same deadline.
      if (r <= 0) continue;
    }
    ssize_t n = ::recv(fd, buf.data() + got, buf.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return got == 0 ? Fail(session::ErrEOF) : Fail("unexpected EOF");
    if (errno == EINTR) continue;
    return Fail(sysError("read", errno));
  }
  return base::Ok();
}

base::Status writeAll(int fd, std::span<const std::byte> p) {
  while (!p.empty()) {
    // MSG_NOSIGNAL makes a vanished peer show up as an EPIPE error; otherwise SIGPIPE would by
    // default end the process.
    ssize_t n = ::send(fd, p.data(), p.size(), MSG_NOSIGNAL);
    if (n > 0) {
      p = p.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return Fail("unexpected EOF");
    if (errno == EINTR) continue;
    return Fail(sysError("write", errno));
  }
  return base::Ok();
}

// The deadline is a point in time, not a duration, so header and payload share one limit.
base::Result<Frame> readFrame(int fd, std::optional<base::SteadyTime> deadline) {
  std::array<std::byte, 5> header{};
  if (auto st = readFull(fd, header, deadline); !st) return Fail(st.error());
  std::uint32_t len = (std::to_integer<std::uint32_t>(header[1]) << 24) |
                      (std::to_integer<std::uint32_t>(header[2]) << 16) |
                      (std::to_integer<std::uint32_t>(header[3]) << 8) |
                      std::to_integer<std::uint32_t>(header[4]);
  // Has to come before the resize: otherwise five bytes from the peer could demand an allocation
  // of up to 4 GiB. A length of exactly 1 MiB still passes.
  if (len > kMaxFramePayload) return Fail("administrator shell: frame is too large");
  Frame f;
  f.type = std::to_integer<std::uint8_t>(header[0]);
  f.payload.resize(len);
  if (len > 0) {
    if (auto st = readFull(fd, f.payload, deadline); !st) {
      // The header promised more: an end here is never a clean one.
      if (base::Is(st.error(), session::ErrEOF)) return Fail("unexpected EOF");
      return Fail(st.error());
    }
  }
  return f;
}

// Header and payload go out in separate sends, so two threads writing to the same socket could mix
// their frames.
base::Status writeFrame(int fd, std::uint8_t type, std::span<const std::byte> payload) {
  if (payload.size() > kMaxFramePayload) return Fail("administrator shell: frame is too large");
  auto len = static_cast<std::uint32_t>(payload.size());
  // Each std::byte keeps the low eight bits of its shift: a length of 258 goes out as 0, 0, 1, 2.
  const std::byte header[5] = {std::byte{type}, std::byte(len >> 24), std::byte(len >> 16),
                               std::byte(len >> 8), std::byte(len)};
  if (auto st = writeAll(fd, header); !st) return st;
  if (!payload.empty()) return writeAll(fd, payload);
  return base::Ok();
}

base::Result<std::string> validDirectory(std::string_view folder) {
  namespace fs = std::filesystem;
  std::string dir(folder);
  if (dir.find_first_not_of(" \t\r\n") == std::string::npos) {
    return Fail("administrator shell: directory is empty");
  }
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  if (ec) return Fail(Error("administrator shell: resolve directory: " + ec.message()));
  auto st = fs::status(abs, ec);
  if (ec) return Fail(Error("administrator shell: open directory: " + ec.message()));
  if (!fs::is_directory(st)) return Fail("administrator shell: path is not a directory");
  // Works on the text alone: "/srv/./a/../b" becomes "/srv/b", and symbolic links are not
  // resolved.
  return abs.lexically_normal().string();
}

ParsedHelper parseHelperRequest(std::span<const std::string> args,
                                const std::function<base::Result<std::string>()>& readToken) {
  static const std::string_view kValued[] = {"--cwd", "--cols", "--rows", "--connect"};
  ParsedHelper out{false, HelperRequest{}};
  std::string cwd, cols, rows, connect;
  std::optional<Error> missing;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--elevated-shell-helper") {
      out.handled = true;
      continue;
    }
    bool valued = std::find(std::begin(kValued), std::end(kValued), a) != std::end(kValued);
    if (!valued) continue;
    if (i + 1 >= args.size()) {
      // Counts only when the helper mark came before it.
      if (out.handled) missing = base::Errorf("administrator shell: missing value for {}", a);
      break;
    }
    // The next argument is the value even when it looks like an option itself, and a repeated
    // option overwrites the earlier value.
    const std::string& v = args[++i];
    if (a == "--cwd") cwd = v;
    if (a == "--cols") cols = v;
    if (a == "--rows") rows = v;
    if (a == "--connect") connect = v;
  }
  // The request is still a default HelperRequest here, so callers must look at handled first.
  if (!out.handled) return out;
  if (missing) {
    out.request = Fail(*missing);
    return out;
  }
  HelperRequest req;
  req.connect = connect;
  // Refusing a bad endpoint before readToken runs means the caller does not wait on its input for
  // nothing.
  if (!splitHostPort(connect, req.host, req.port) || !isLoopbackLiteral(req.host)) {
    out.request = Fail("administrator shell: helper endpoint must be loopback");
    return out;
  }
  auto hex = readToken();
  std::optional<std::vector<std::uint8_t>> token;
  if (hex) token = decodeHex(*hex);
  // A failed read, bad hex and a wrong length all end in the same message. 64 digits decode to the
  // 32 bytes required.
  if (!token || token->size() != kTokenSize) {
    out.request = Fail("administrator shell: invalid helper token");
    return out;
  }
  req.token = std::move(*token);
  auto c = positiveInt(cols);
  if (!c) {
    out.request = Fail("administrator shell: invalid helper columns");
    return out;
  }
  auto r = positiveInt(rows);
  if (!r) {
    out.request = Fail("administrator shell: invalid helper rows");
    return out;
  }
  req.cols = *c;
  req.rows = *r;
  auto dir = validDirectory(cwd);
  if (!dir) {
    out.request = Fail(dir.error());
    return out;
  }
  req.cwd = *dir;
  out.request = std::move(req);
  return out;
}

}  // namespace velmorane::elevated
