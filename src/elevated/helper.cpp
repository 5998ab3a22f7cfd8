// The helper side: runs as root, connects back to the parent, proves the
// token and relays a root login shell.

#include <netdb.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "base/strings.hpp"
#include "localterm/pty.hpp"
#include "platform/system.hpp"
#include "elevated/elevated.hpp"
#include "elevated/frame.hpp"

namespace velmorane::elevated {

using base::Error;
using base::Fail;

namespace {

constexpr auto kConnectLimit = std::chrono::seconds(10);
// The parent writes the token at once; a helper started by hand with a
// terminal on its input must not wait for ever.
constexpr int kTokenWaitMs = 10000;
// The token's 64 characters, a line feed, and room to notice junk.
constexpr std::size_t kMaxTokenLine = 130;
// A root shell must not take the invoking user's search path.
constexpr const char* kRootPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

Error sysError(const char* what, int err) { return base::Errorf("{}: {}", what, std::strerror(err)); }

// Collects input until a line feed, the size limit, end of input or the deadline. Only the
// deadline is an error here; a short or malformed token is passed on and refused by
// parseHelperRequest.
base::Result<std::string> readTokenFromStdin() {
  std::string line;
  char buf[kMaxTokenLine];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTokenWaitMs);
  while (line.size() < kMaxTokenLine && line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail("token: timed out");
    pollfd p{0, POLLIN, 0};
    // Timeouts and interruptions lead back to the deadline check, so one limit covers the whole
    // line however slowly it arrives.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    // Asking only for the space that is left keeps the line at 130 bytes at most, which also fits
    // buf.
    ssize_t n = ::read(0, buf, kMaxTokenLine - line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
  return std::string(base::TrimSpace(line));
}

// On success the caller owns the returned descriptor and must close it; the failure paths after
// socket() close it here.
base::Result<int> connectParent(const HelperRequest& req) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With both numeric flags getaddrinfo only converts the text and never asks a name service.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string port = std::to_string(req.port);
  if (int rc = ::getaddrinfo(req.host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return Fail(Error(::gai_strerror(rc)));
  }
  // Non-blocking so that connect returns at once and the poll below can enforce kConnectLimit.
  int fd = ::socket(list->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    ::freeaddrinfo(list);
    return Fail(sysError("socket", errno));
  }
  int rc = ::connect(fd, list->ai_addr, list->ai_addrlen);
  ::freeaddrinfo(list);
  if (rc != 0 && errno != EINPROGRESS) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Fail(base::Errorf("dial tcp {}: connect: {}", req.connect, std::strerror(err)));
  }
  pollfd p{fd, POLLOUT, 0};
  int r = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kConnectLimit).count()));
  int soErr = 0;
  socklen_t len = sizeof soErr;
  // Writable only means that the attempt has ended. SO_ERROR tells how: zero for connected,
  // otherwise the error number.
  if (r > 0) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
  if (r <= 0 || soErr != 0) {
    ::close(fd);
    return Fail(base::Errorf("dial tcp {}: {}", req.connect,
                             r <= 0 ? "i/o timeout" : "connect: " + std::string(std::strerror(soErr))));
  }
  // Blocking from here on: the relay waits in recv and send.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Small frames such as single keystroke echoes should leave at once instead of waiting to be
  // merged with later data.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Root's login shell with root's own environment: the invoking user's
// shell setting and search path must not choose what runs as root.
base::Result<std::shared_ptr<localterm::PtyStream>> startRootLoginShell(const base::Context& ctx,
                                                                        const HelperRequest& req) {
  // These defaults stand when the password database has no entry for user 0 or its paths are not
  // absolute.
  std::string shell = "/bin/sh";
  std::string home = "/root";
  std::string user = "root";
  if (const passwd* pw = ::getpwuid(0); pw != nullptr) {
    if (pw->pw_shell != nullptr && pw->pw_shell[0] == '/') shell = pw->pw_shell;
    if (pw->pw_dir != nullptr && pw->pw_dir[0] == '/') home = pw->pw_dir;
    if (pw->pw_name != nullptr) user = pw->pw_name;
  }
  localterm::PtyCommand cmd;
  cmd.path = shell;
  // A leading dash tells the shell to act as a login shell.
  cmd.argv = {"-" + shell.substr(shell.find_last_of('/') + 1)};
  cmd.env = {"HOME=" + home, "USER=" + user, "LOGNAME=" + user, "SHELL=" + shell,
             std::string("PATH=") + kRootPath, "TERM=xterm-256color"};
  // LANG is the one value taken over from the helper's own environment; it is left out when unset.
  if (const char* lang = std::getenv("LANG"); lang != nullptr) cmd.env.push_back(std::string("LANG=") + lang);
  cmd.dir = req.cwd;
  cmd.cols = req.cols;
  cmd.rows = req.rows;
  auto s = localterm::PtyStream::Start(ctx, cmd);
  if (!s) return Fail(Wrap("local terminal: ", s.error()));
  return s;
}

// Two loops share the connection: the output thread carries shell output to the parent, and the
// calling thread handles the parent's frames. While this runs only the output thread writes to
// conn, which keeps frames whole without a lock. The caller keeps ownership of conn and closes it
// afterwards.
base::Status serveElevatedStream(int conn, localterm::PtyStream& shell) {
  std::promise<base::Status> reported;
  auto report = reported.get_future();
  std::thread output([&] {
    // 32 KiB is well below the frame limit of 1 MiB, so a full buffer fits in one frame.
    std::vector<std::byte> buf(kMaxOutputPayload);
    for (;;) {
      auto n = shell.Read(buf);
      if (!n) {
        (void)writeFrame(conn, frameClose);
        reported.set_value(base::Ok());
        return;
      }
      // An empty read is not the end of the shell, which shows as an error above, so no empty
      // frame is sent.
      if (*n == 0) continue;
      if (auto st = writeFrame(conn, frameOutput, std::span(buf.data(), *n)); !st) {
        reported.set_value(st);
        return;
      }
    }
  });
  // Every way out of the loop below must go through here. The output thread may be waiting in
  // shell.Read or in a send, so both ends are shut before the join. Returning without joining
  // would destroy a joinable std::thread, which terminates the process, and the thread also uses
  // locals of this function.
  auto finish = [&](base::Status st) {
    (void)shell.Close();
    ::shutdown(conn, SHUT_RDWR);
    output.join();
    return st;
  };
  for (;;) {
    auto f = readFrame(conn);
    if (!f) return finish(Fail(f.error()));
    switch (f->type) {
      case frameInput:
        if (auto st = shell.Write(f->payload); !st) return finish(st);
        break;
      case frameResize: {
        // The lambda below indexes bytes 0 to 7 unchecked, so the length must be settled first.
        if (f->payload.size() != 8) return finish(Fail("administrator shell: invalid resize frame"));
        // Reads a big-endian number at the given offset: the payload 0 0 0 80 0 0 0 24 leads to
        // Resize(80, 24).
        auto u32 = [&](std::size_t at) {
          return (std::to_integer<std::uint32_t>(f->payload[at]) << 24) |
                 (std::to_integer<std::uint32_t>(f->payload[at + 1]) << 16) |
                 (std::to_integer<std::uint32_t>(f->payload[at + 2]) << 8) |
                 std::to_integer<std::uint32_t>(f->payload[at + 3]);
        };
        (void)shell.Resize(static_cast<int>(u32(0)), static_cast<int>(u32(4)));
        break;
      }
      case frameClose:
        return finish(base::Ok());
      default:
        // Also reached by frameReady, frameOutput and frameError, which this side sends but does
        // not accept.
        return finish(Fail("administrator shell: invalid control frame"));
    }
    // A zero wait only polls the future, so a running output thread does not delay the next frame.
    // get() may be called once, which holds because finish returns straight away.
    if (report.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      return finish(report.get());
    }
  }
}

}  // namespace

bool IsElevated() { return platform::IsElevated(); }

// The order is the protocol: the raw token first, without a frame header, then either frameError
// with the reason or frameReady, then the relay. The descriptor from connectParent is closed on
// every path after it.
base::Status runElevatedShellHelper(const base::Context& ctx, const HelperRequest& req) {
  if (!IsElevated()) return Fail("administrator shell: helper is not elevated");
  auto conn = connectParent(req);
  if (!conn) return Fail(Wrap("administrator shell: connect to parent: ", conn.error()));
  int fd = *conn;
  if (auto st = writeAll(fd, std::as_bytes(std::span(req.token))); !st) {
    ::close(fd);
    return Fail(Wrap("administrator shell: authenticate to parent: ", st.error()));
  }
  // Started only after the token has been written, so a parent that cannot be reached never leads
  // to a root shell.
  auto shell = startRootLoginShell(ctx, req);
  if (!shell) {
    const std::string& text = shell.error().message();
    (void)writeFrame(fd, frameError, std::as_bytes(std::span(text)));
    ::close(fd);
    return Fail(shell.error());
  }
  // Must precede serveElevatedStream, whose output thread starts sending frames at once.
  if (auto st = writeFrame(fd, frameReady); !st) {
    (void)(*shell)->Close();
    ::close(fd);
    return st;
  }
  auto st = serveElevatedStream(fd, **shell);
  ::close(fd);
  return st;
}

HelperResult RunElevatedShellHelper(const base::Context& ctx, std::span<const std::string> args) {
  // The first argument is the program name. The empty case is kept apart because subspan(1) on an
  // empty span is undefined.
  auto rest = args.empty() ? args : args.subspan(1);
  auto parsed = parseHelperRequest(rest, readTokenFromStdin);
  // False tells the caller that this was no helper call; standard input has not been touched then.
  if (!parsed.handled) return {false, base::Ok()};
  if (!parsed.request) return {true, Fail(parsed.request.error())};
  return {true, runElevatedShellHelper(ctx, *parsed.request)};
}

}  // namespace velmorane::elevated
