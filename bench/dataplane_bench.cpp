// The terminal data plane against the stream it carries, in the same run:
//  - output throughput from a session to a WebSocket client that reads as
//    fast as it can, as a ratio to reading the same bytes straight from the
//    same kind of stream (pseudo-terminal and socket pair);
//  - keystroke-to-echo latency through the data plane beside a direct
//    round trip on a pseudo-terminal (the kernel echoes): for a local
//    terminal (a program in a pseudo-terminal, as the app runs it), for a
//    terminal line carried as serial lines are, the same under the telnet
//    layer, and for a stream that the session reads and writes from
//    threads of its own (the way the administrator shell is carried);
//  - resident memory of 50 idle sessions, without and with a view attached.
// Usage: dataplane_bench [megabytes per throughput run, default 256]
//                        [only: pty, socket, plane-socket, plane-pty, echo, echo-local
//                         or memory]
// With WEBTERM_PEER=<folder of bench/webterm-peer with its packages
// installed> the echo is also measured against that Node web terminal.

#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "bench/keyecho.hpp"
#include "dataplane/wsserver.hpp"
#include "localterm/pty.hpp"
#include "session/fdstream.hpp"
#include "session/manager.hpp"
#include "session/testing_fdstream.hpp"
#include "transport/telnet/telnet.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using velmorane::session::testing::FdStream;
namespace session = velmorane::session;
namespace dataplane = velmorane::dataplane;
namespace base = velmorane::base;
using benchecho::EchoRig;
using benchecho::KeyEcho;
using benchecho::Micros;
using benchecho::Percentiles;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "dataplane_bench: %s\n", what.c_str());
  std::exit(1);
}

// A pseudo-terminal pair: {master, slave}. Raw, so that bytes pass
// unchanged; `echo` turns the kernel's echo on.
std::pair<int, int> Pty(bool echo) {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) die("openpty");
  termios t{};
  ::tcgetattr(slave, &t);
  ::cfmakeraw(&t);
  if (echo) t.c_lflag |= ECHO;
  ::tcsetattr(slave, TCSANOW, &t);
  return {master, slave};
}

// A connected pair of TCP sockets on the loopback interface: {reader, writer}.
std::pair<int, int> TcpPair() {
  net::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  tcp::socket writer(io);
  writer.connect(acc.local_endpoint());
  tcp::socket reader = acc.accept();
  return {reader.release(), writer.release()};
}

std::pair<int, int> StreamPair(bool pty) {
  if (pty) return Pty(false);
  return session::testing::SocketPair();
}

// Writes `total` bytes in 32 KiB blocks to a blocking descriptor.
std::thread Producer(int fd, std::size_t total) {
  return std::thread([fd, total] {
    std::vector<char> block(32 << 10, 'x');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
    std::size_t sent = 0;
    while (sent < total) {
      std::size_t n = std::min(block.size(), total - sent);
      ssize_t w = ::write(fd, block.data(), n);
      if (w < 0) {
        if (errno == EINTR) continue;
        die("producer write");
      }
      sent += static_cast<std::size_t>(w);
    }
  });
}

// User and system time of every thread of the process so far.
double CPUSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double DirectThroughput(bool pty, std::size_t total) {
  auto [reader, writer] = StreamPair(pty);
  FdStream in(reader);
  std::vector<std::byte> buf(32 << 10);
  auto start = Clock::now();
  auto producer = Producer(writer, total);
  std::size_t got = 0;
  while (got < total) {
    auto n = in.Read(buf);
    if (!n) die("direct read: " + n.error().message());
    got += *n;
  }
  auto elapsed = Clock::now() - start;
  producer.join();
  ::close(writer);
  return static_cast<double>(total) / Seconds(elapsed);
}

// The same bytes straight over TCP on the loopback interface, the wire the
// data plane itself must use: the ceiling of any WebSocket on it.
double TcpThroughput(std::size_t total) {
  auto [reader, writer] = TcpPair();
  std::vector<char> buf(32 << 10);
  auto start = Clock::now();
  auto producer = Producer(writer, total);
  std::size_t got = 0;
  while (got < total) {
    ssize_t n = ::read(reader, buf.data(), buf.size());
    if (n <= 0) die("tcp read");
    got += static_cast<std::size_t>(n);
  }
  auto elapsed = Clock::now() - start;
  producer.join();
  ::close(writer);
  ::close(reader);
  return static_cast<double>(total) / Seconds(elapsed);
}

struct Plane {
  std::shared_ptr<session::Manager> mgr = std::make_shared<session::Manager>(50);
  dataplane::WSServer server{mgr};
  Plane() {
    server.SetPageOrigin("app://main");
    if (auto st = server.Start(); !st) die(st.error().message());
  }
  ~Plane() {
    (void)server.Close();
    mgr->CloseAll();
  }
  std::uint16_t port() const {
    auto url = server.URL();
    return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  }
  std::shared_ptr<session::Session> Open(const std::string& id, int fd) {
    return Open(id, std::make_shared<FdStream>(fd));
  }
  std::shared_ptr<session::Session> Open(const std::string& id,
                                         std::shared_ptr<session::ByteStream> stream) {
    auto s = session::OpenStream(base::Context::Background(), std::move(stream), 80, 24);
    if (!s) die(s.error().message());
    if (auto st = mgr->Add(id, *s); !st) die(st.error().message());
    return *s;
  }
};

struct View {
  net::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buf;
  View(Plane& p, const std::string& id) {
    auto token = p.server.IssueToken(id);
    if (!token) die(token.error().message());
    ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), p.port()));
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::origin, "app://main"); }));
    ws.handshake("127.0.0.1:" + std::to_string(p.port()), "/attach?token=" + *token);
    ws.binary(true);
  }
  std::size_t Read() {
    buf.consume(buf.size());
    return ws.read(buf);
  }
  // Payload bytes of whatever one 32 KiB socket read brings, the way a
  // browser takes frames off the wire: big reads, frames split in memory.
  // Beast's synchronous reader instead makes about two system calls per
  // frame (the header and a little payload into its own 4 KiB buffer, then
  // the rest), which would measure the client rather than the data plane.
  std::size_t ReadRaw() {
    raw.resize(32 << 10);
    std::size_t n = ws.next_layer().read_some(net::buffer(raw));
    std::size_t payload = 0;
    for (std::size_t i = 0; i < n;) {
      if (remaining > 0) {
        std::size_t take = std::min<std::size_t>(remaining, n - i);
        payload += take;
        remaining -= take;
        i += take;
        continue;
      }
      header.push_back(static_cast<unsigned char>(raw[i++]));
      if (header.size() < 2) continue;
      const unsigned len7 = header[1] & 0x7f;
      const std::size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0);
      if ((header[1] & 0x80) != 0) die("masked frame from the server");
      if (header.size() < need) continue;
      remaining = len7;
      if (len7 >= 126) {
        remaining = 0;
        for (std::size_t k = 2; k < need; ++k) remaining = remaining << 8 | header[k];
      }
      header.clear();
    }
    return payload;
  }
  std::vector<char> raw;
  std::vector<unsigned char> header;
  std::uint64_t remaining = 0;
};

// `loop`: the stream is one the data plane's loop drives itself, as it
// drives local terminals.
double PlaneThroughput(bool pty, std::size_t total, bool loop = false) {
  auto [reader, writer] = StreamPair(pty);
  Plane p;
  p.Open("s1", std::make_shared<FdStream>(reader, loop));
  View v(p, "s1");
  auto start = Clock::now();
  auto producer = Producer(writer, total);
  std::size_t got = 0;
  while (got < total) got += v.ReadRaw();
  auto elapsed = Clock::now() - start;
  producer.join();
  ::close(writer);
  return static_cast<double>(total) / Seconds(elapsed);
}

// The program behind the terminal: takes the keystrokes so that the
// terminal's input buffer never fills (the kernel does the echoing).
class Program {
 public:
  explicit Program(int slave)
      : thread_([slave](std::stop_token stop) {
          char buf[256];
          while (!stop.stop_requested()) {
            pollfd p{slave, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0 && ::read(slave, buf, sizeof buf) <= 0) return;
          }
        }) {}

 private:
  std::jthread thread_;
};

constexpr int kRounds = 5000;

// The floor: a pseudo-terminal written and read directly.
class DirectRig final : public EchoRig {
 public:
  DirectRig() : pair_(Pty(true)), term_(pair_.first), program_(std::in_place, pair_.second) {}
  ~DirectRig() override {
    program_.reset();
    ::close(pair_.second);
  }
  double Once() override {
    std::byte key{'k'};
    std::byte echo[16];
    auto t0 = Clock::now();
    if (!term_.Write(std::span(&key, 1))) die("direct echo write");
    if (!term_.Read(echo)) die("direct echo read");
    return Micros(t0);
  }

 private:
  std::pair<int, int> pair_;
  FdStream term_;
  std::optional<Program> program_;
};

// Keystrokes through a view of the data plane.
class ViewRig final : public EchoRig {
 public:
  // A local terminal: a program in a pseudo-terminal, as the app starts
  // it; the program is the one the web terminal peer runs.
  ViewRig() {
    velmorane::localterm::PtyCommand cmd{"/bin/sh", {"sh", "-c", "stty raw echo; exec cat >/dev/null"},
                                         {"PATH=/usr/bin:/bin"}, "/", 80, 24};
    auto term = velmorane::localterm::PtyStream::Start(base::Context::Background(), cmd);
    if (!term) die(term.error().message());
    plane_.Open("s1", *term);
    view_.emplace(plane_, "s1");
  }
  // A terminal line with the kernel's echo, carried as `kind` says.
  enum class Line {
    Threaded,  // by the session's threads: a stream no loop can drive
    Serial,    // as a serial port is opened: a tty the loop drives
    Telnet,    // through the telnet layer over such a stream
  };
  explicit ViewRig(Line kind) {
    pair_ = Pty(true);
    program_.emplace(pair_.second);
    std::shared_ptr<session::ByteStream> line;
    if (kind == Line::Threaded) {
      line = std::make_shared<FdStream>(pair_.first);
    } else {
      line = std::make_shared<session::FdStream>(pair_.first, session::FdStream::Options{.pollable = true});
    }
    if (kind == Line::Telnet) {
      auto conn = velmorane::telnet::Conn::New(line, 80, 24);
      if (!conn) die(conn.error().message());
      line = *conn;
    }
    plane_.Open("s1", line);
    view_.emplace(plane_, "s1");
  }
  ~ViewRig() override {
    view_.reset();
    program_.reset();
    if (pair_.second >= 0) ::close(pair_.second);
  }
  double Once() override { return keys_.Once(view_->ws, view_->buf); }

 private:
  std::pair<int, int> pair_{-1, -1};
  std::optional<Program> program_;
  Plane plane_;
  std::optional<View> view_;
  KeyEcho keys_;
};

// The wire alone: a WebSocket server on its own event loop that sends each
// message straight back. Any data plane pays this hop on top of the
// terminal's own round trip.
class WireRig final : public EchoRig {
 public:
  WireRig() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket sock) {
      if (ec) return;
      sock.set_option(tcp::no_delay(true));
      server_.emplace(std::move(sock));
      server_->binary(true);
      server_->async_accept([this](beast::error_code e) {
        if (!e) echo();
      });
    });
    loop_ = std::thread([this] { serverIo_.run(); });
    client_.next_layer().connect(acceptor_.local_endpoint());
    client_.next_layer().set_option(tcp::no_delay(true));
    client_.handshake("127.0.0.1", "/");
    client_.binary(true);
  }
  ~WireRig() override {
    beast::error_code ec;
    client_.next_layer().close(ec);
    loop_.join();
  }
  double Once() override { return keys_.Once(client_, buf_); }

 private:
  void echo() {
    server_->async_read(serverBuf_, [this](beast::error_code ec, std::size_t) {
      if (ec) return;
      server_->async_write(serverBuf_.data(), [this](beast::error_code e, std::size_t) {
        serverBuf_.consume(serverBuf_.size());
        if (!e) echo();
      });
    });
  }

  net::io_context serverIo_;
  tcp::acceptor acceptor_{serverIo_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
  std::optional<websocket::stream<tcp::socket>> server_;
  beast::flat_buffer serverBuf_;
  std::thread loop_;
  net::io_context io_;
  websocket::stream<tcp::socket> client_{io_};
  beast::flat_buffer buf_;
  KeyEcho keys_;
};

// The same keystroke round trip against a web terminal served by Node
// (bench/webterm-peer: node-pty and ws), when its packages are installed.
class PeerRig final : public EchoRig {
 public:
  explicit PeerRig(const std::string& dir) {
    std::string cmd = "exec node " + dir + "/server.js";
    server_ = ::popen(cmd.c_str(), "r");
    if (server_ == nullptr) die("start the web terminal peer");
    char line[32] = {};
    if (std::fgets(line, sizeof line, server_) == nullptr) die("the web terminal peer did not start");
    ws_.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"),
                                           static_cast<std::uint16_t>(std::atoi(line))));
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.handshake("127.0.0.1", "/");
    ws_.binary(true);
  }
  ~PeerRig() override {
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
    ::pclose(server_);
  }
  double Once() override { return keys_.Once(ws_, buf_); }

 private:
  FILE* server_ = nullptr;
  net::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
  beast::flat_buffer buf_;
  KeyEcho keys_;
};

double ResidentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

void IdleMemory() {
  constexpr int kSessions = 50;
  Plane p;
  std::vector<int> slaves;
  const double before = ResidentMiB();
  for (int i = 0; i < kSessions; ++i) {
    auto [master, slave] = Pty(false);
    slaves.push_back(slave);
    p.Open("s" + std::to_string(i + 1), master);
    // A prompt, as an idle shell would have printed.
    if (::write(slave, "user@host:~$ ", 13) != 13) die("prompt");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double sessions = ResidentMiB();
  std::vector<std::unique_ptr<View>> views;
  for (int i = 0; i < kSessions; ++i) {
    views.push_back(std::make_unique<View>(p, "s" + std::to_string(i + 1)));
    views.back()->Read();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double attached = ResidentMiB();
  std::printf("idle memory, %d sessions on pseudo-terminals: %.1f MiB resident (%.0f KiB each)\n",
              kSessions, sessions - before, (sessions - before) * 1024 / kSessions);
  std::printf("  with a view attached to each (client side in the same process): +%.1f MiB\n",
              attached - sessions);
  views.clear();
  for (int fd : slaves) ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 256;
  const std::string only = argc > 2 ? argv[2] : "";
  const std::size_t total = mib << 20;
  constexpr int kRuns = 5;
  // One side alone, for profiling it.
  for (bool pty : {true, false}) {
    if (only == (pty ? "plane-pty" : "plane-socket")) {
      for (int r = 0; r < kRuns; ++r) {
        const double cpu0 = CPUSeconds();
        const double rate = PlaneThroughput(pty, total);
        std::printf("data plane over %s: %.0f MiB/s, %.2f CPU seconds per GiB\n",
                    pty ? "pseudo-terminal" : "socket pair", rate / (1 << 20),
                    (CPUSeconds() - cpu0) / (static_cast<double>(total) / (1 << 30)));
      }
      return 0;
    }
  }
  for (bool pty : {true, false}) {
    if (!only.empty() && only != (pty ? "pty" : "socket")) continue;
    double direct = 0, plane = 0, wire = 0, loop = 0;
    // Best of a few runs each, alternating, so that a noisy moment does not
    // land on one side only.
    for (int r = 0; r < kRuns; ++r) {
      direct = std::max(direct, DirectThroughput(pty, total));
      plane = std::max(plane, PlaneThroughput(pty, total));
      if (pty) loop = std::max(loop, PlaneThroughput(pty, total, true));
      if (!pty) wire = std::max(wire, TcpThroughput(total));
    }
    std::printf("throughput over %s, %zu MiB: direct %.0f MiB/s, data plane %.0f MiB/s, ratio %.2f\n",
                pty ? "pseudo-terminal" : "socket pair", mib, direct / (1 << 20), plane / (1 << 20),
                plane / direct);
    if (pty) {
      std::printf("  driven by the data plane's loop, as local terminals are: %.0f MiB/s, ratio %.2f\n",
                  loop / (1 << 20), loop / direct);
    }
    if (!pty) {
      std::printf("  plain TCP on loopback, the data plane's wire: %.0f MiB/s (%.2f of the socket pair);"
                  " data plane / TCP %.2f\n",
                  wire / (1 << 20), wire / direct, plane / wire);
    }
  }
  // The local terminal's round trip alone, for profiling it.
  if (only == "echo-local") {
    ViewRig local;
    auto r = benchecho::TakeTurns({&local}, kRounds);
    std::printf("data plane, local terminal: p50 %.1f us p99 %.1f us\n", r[0].p50, r[0].p99);
    return 0;
  }
  if (only.empty() || only == "echo") {
    DirectRig directRig;
    ViewRig localRig;
    ViewRig serialRig(ViewRig::Line::Serial);
    ViewRig telnetRig(ViewRig::Line::Telnet);
    ViewRig threadedRig(ViewRig::Line::Threaded);
    WireRig wireRig;
    std::vector<EchoRig*> rigs = {&directRig, &localRig, &serialRig, &telnetRig, &threadedRig, &wireRig};
    std::unique_ptr<PeerRig> peerRig;
    if (const char* dir = std::getenv("WEBTERM_PEER")) {
      peerRig = std::make_unique<PeerRig>(dir);
      rigs.push_back(peerRig.get());
    }
    auto r = benchecho::TakeTurns(rigs, kRounds);
    const Percentiles direct = r[0], local = r[1];
    std::printf("keystroke to echo (%d rounds, in turns): direct p50 %.1f us p99 %.1f us\n", kRounds,
                direct.p50, direct.p99);
    // The goal: p50 within 40 us of the direct round trip, p99 within twice it.
    auto row = [&](const char* what, Percentiles x) {
      std::printf("  %s: p50 %.1f us p99 %.1f us; to the floor: p50 %+.1f us (goal <= +40), p99 %.2f x"
                  " (goal <= 2)\n",
                  what, x.p50, x.p99, x.p50 - direct.p50, x.p99 / direct.p99);
    };
    row("data plane, local terminal", local);
    row("data plane, serial line", r[2]);
    row("data plane, telnet layer on that line", r[3]);
    row("data plane, threaded stream (administrator shell)", r[4]);
    // What no data plane can save: the WebSocket hop on top of the floor.
    const Percentiles wire = r[5];
    std::printf("  the wire alone (WebSocket echo on loopback): p50 %.1f us p99 %.1f us; floor + wire: p50 %.1f us;"
                " local terminal over floor + wire: p50 %+.1f us\n",
                wire.p50, wire.p99, direct.p50 + wire.p50, local.p50 - direct.p50 - wire.p50);
    if (peerRig) {
      const Percentiles* peer = &r[6];
      std::printf("  node-pty + ws web terminal: p50 %.1f us p99 %.1f us; local terminal / peer: p50 %.2f,"
                  " p99 %.2f (goal <= 0.5)\n",
                  peer->p50, peer->p99, local.p50 / peer->p50, local.p99 / peer->p99);
    }
  }
  if (only.empty() || only == "memory") IdleMemory();
  return 0;
}
