// The loopback servers of a running executable (page transport, page
// server, data plane) under the attacks another local user can make
// without any secret: memory spent before a client has proved itself, and
// idle connections held while the process is short of descriptors.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <nlohmann/json.hpp>

#include "app/executable_fixture.hpp"
#include "tests/support/loopback.hpp"

namespace velmorane::app {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using namespace std::chrono_literals;

// A page on the transport: upgrade, hello, calls. Every step gives up
// after 10 s, so a server that stays silent fails the test instead of
// hanging it.
class Page {
 public:
  bool connect(const HeadlessAddress& a) {
    bool ok = step([&](auto done) {
      beast::get_lowest_layer(ws_).async_connect(
          tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), a.transportPort), done);
    });
    if (!ok) return false;
    ws_.set_option(websocket::stream_base::decorator(
        [origin = a.origin](websocket::request_type& req) { req.set(http::field::origin, origin); }));
    ok = step([&](auto done) { ws_.async_handshake("127.0.0.1:" + std::to_string(a.transportPort), "/", done); });
    return ok && send({{"t", "hello"}, {"token", a.token}});
  }
  bool send(const json& j) {
    std::string text = j.dump();
    return step([&](auto done) {
      ws_.async_write(asio::buffer(text), [done](beast::error_code ec, std::size_t) { done(ec); });
    });
  }
  // The reply to one call, or null when none came.
  json call(int id, const std::string& method, const json& args) {
    if (!send({{"t", "call"}, {"id", id}, {"method", method}, {"args", args}})) return nullptr;
    for (;;) {
      beast::flat_buffer buf;
      bool ok = step([&](auto done) {
        ws_.async_read(buf, [done](beast::error_code ec, std::size_t) { done(ec); });
      });
      if (!ok) return nullptr;
      json m = json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
      if (m.value("t", "") == "reply" && m.value("id", 0) == id) return m;
    }
  }

 private:
  // Runs one asynchronous operation to its end or for at most 10 s.
  template <typename Start>
  bool step(Start start) {
    std::optional<beast::error_code> result;
    io_.restart();
    start([&](beast::error_code ec) { result = ec; });
    io_.run_for(10s);
    if (!result) {
      beast::get_lowest_layer(ws_).close();
      io_.restart();
      io_.run_for(1s);
    }
    return result && !*result;
  }

  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_{io_};
};

std::string upgradeRequest(std::uint16_t port, const std::string& origin) {
  return "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\nOrigin: " +
         origin + "\r\n\r\n";
}

// A started headless executable with a page past its hello and the data
// plane's port from an opened local terminal.
class LoopbackTest : public ProcessTest {
 protected:
  void start() {
    env_.push_back("VELMORANE_LOCAL_SHELL=/bin/sh");
    backend_.emplace(std::vector<std::string>{"--headless"}, env_);
    auto line = backend_->firstLine(60s);
    ASSERT_TRUE(line) << backend_->err();
    auto a = HeadlessAddress::Parse(*line);
    ASSERT_TRUE(a) << *line;
    addr_ = *a;
    dataPort_ = openTerminal();
    ASSERT_NE(dataPort_, 0);
  }

  // The port of the data plane's URL, 0 when no terminal opened.
  std::uint16_t openTerminal() {
    Page page;
    if (!page.connect(addr_)) return 0;
    json reply = page.call(1, "ConnectLocal", {80, 24});
    EXPECT_TRUE(reply.contains("result")) << reply.dump();
    if (!reply.contains("result")) return 0;
    lastToken_ = reply["result"]["token"].get<std::string>();
    std::string url = reply["result"]["wsUrl"].get<std::string>();
    return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  }

  enum Server { kTransport, kPages, kDataPlane };

  // Whether the server still does its work for a proper client.
  bool serves(Server s) {
    if (s == kTransport) {
      Page page;
      return page.connect(addr_) && page.call(9, "Platform", json::array()).contains("result");
    }
    if (s == kPages) {
      int fd = testsupport::ConnectLoopback(addr_.pagePort);
      std::string head =
          testsupport::HttpExchange(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(addr_.pagePort) + "\r\n\r\n");
      ::close(fd);
      return head.rfind("HTTP/1.1 200", 0) == 0;
    }
    if (openTerminal() == 0) return false;
    int fd = testsupport::ConnectLoopback(dataPort_);
    std::string head = testsupport::HttpExchange(
        fd, "GET /attach?token=" + lastToken_ + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(dataPort_) +
                "\r\nOrigin: " + addr_.origin +
                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                "Sec-WebSocket-Version: 13\r\n\r\n");
    ::close(fd);
    return head.rfind("HTTP/1.1 101", 0) == 0;
  }

  std::uint16_t port(Server s) const {
    return s == kTransport ? addr_.transportPort : s == kPages ? addr_.pagePort : dataPort_;
  }

  std::optional<Child> backend_;
  HeadlessAddress addr_;
  std::uint16_t dataPort_ = 0;
  std::string lastToken_;
};

// 100 sockets, each sending 15 MiB of one message that never ends, before
// the client has shown anything that proves it is the page: through a
// forged upgrade to the transport (before its hello), and into the
// request header of the page server and of the data plane (before the
// attach token is looked at). The back end's resident memory must stay
// nearly flat, and each server must still serve a proper client.
TEST_F(LoopbackTest, UnprovenClientsCostLittleMemory) {
  ASSERT_NO_FATAL_FAILURE(start());
  constexpr int kSockets = 100;
  constexpr std::size_t kMessage = 15u << 20;
  constexpr std::uint64_t kGrowthLimit = 20u << 20;
  const std::vector<char> filler(1 << 20, 'a');

  struct Row {
    const char* name;
    Server server;
  } rows[] = {{"page transport", kTransport}, {"page server", kPages}, {"data plane", kDataPlane}};
  for (const auto& row : rows) {
    std::uint64_t before = testsupport::ResidentBytes(backend_->pid());
    std::vector<int> fds;
    std::vector<std::size_t> left;
    for (int i = 0; i < kSockets; ++i) {
      int fd = testsupport::ConnectLoopback(port(row.server));
      ASSERT_GE(fd, 0) << row.name;
      std::string opening;
      if (row.server == kTransport) {
        // Host and Origin are only headers: any program can send the right ones.
        if (testsupport::HttpExchange(fd, upgradeRequest(port(row.server), addr_.origin)).rfind("HTTP/1.1 101", 0) != 0) {
          ::close(fd);
          continue;
        }
        // One masked text frame announcing 15 MiB.
        opening = {'\x81', '\xFF'};
        for (int shift = 56; shift >= 0; shift -= 8) opening += static_cast<char>((kMessage >> shift) & 0xFF);
        opening += "mask";
      } else {
        opening = "GET /attach?token=x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port(row.server)) +
                  "\r\nX-Filler: ";
      }
      if (::send(fd, opening.data(), opening.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(opening.size())) {
        ::close(fd);
        continue;
      }
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
      fds.push_back(fd);
      left.push_back(kMessage - 1);
    }
    // Send until every socket has sent all but the last byte or was cut
    // off; a server that stops reading leaves the rest unsent.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      std::vector<pollfd> polls;
      std::vector<std::size_t> which;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (left[i] > 0) {
          polls.push_back({fds[i], POLLOUT, 0});
          which.push_back(i);
        }
      }
      if (polls.empty() || std::chrono::steady_clock::now() > deadline) break;
      if (::poll(polls.data(), polls.size(), 1000) == 0) break;
      for (std::size_t k = 0; k < polls.size(); ++k) {
        if (polls[k].revents == 0) continue;
        std::size_t i = which[k];
        ssize_t n = ::send(fds[i], filler.data(), std::min(left[i], filler.size()), MSG_NOSIGNAL);
        if (n > 0) {
          left[i] -= static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN) {
          left[i] = 0;
        }
      }
    }
    std::this_thread::sleep_for(500ms);
    std::uint64_t after = testsupport::ResidentBytes(backend_->pid());
    std::uint64_t growth = after > before ? after - before : 0;
    std::printf("%s: resident %.1f MB -> %.1f MB (+%.1f MB)\n", row.name, static_cast<double>(before) / 1e6,
                static_cast<double>(after) / 1e6, static_cast<double>(growth) / 1e6);
    EXPECT_LT(growth, kGrowthLimit) << row.name;
    for (int fd : fds) ::close(fd);
    EXPECT_TRUE(serves(row.server)) << row.name;
  }
}

// Another user holds 1,100 idle connections to each server while the
// back end may have 1,024 descriptors. Accepting must neither spin nor
// fill the log, and every server must serve again once they are gone.
TEST_F(LoopbackTest, HeldConnectionsNeitherSpinNorFloodTheLog) {
  ASSERT_NO_FATAL_FAILURE(start());
  constexpr int kHeld = 1100;
  rlimit limit{1024, 1024};
  ASSERT_EQ(::prlimit(backend_->pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

  const passwd* other = ::geteuid() == 0 ? ::getpwnam("velmorane-test") : nullptr;
  const std::uint16_t ports[] = {port(kTransport), port(kPages), port(kDataPlane)};
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t peer = ::fork();
  if (peer == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    ::alarm(120);  // never outlives a broken test
    rlimit mine{8192, 8192};
    ::setrlimit(RLIMIT_NOFILE, &mine);
    if (other != nullptr &&
        (::setgroups(0, nullptr) != 0 || ::setgid(other->pw_gid) != 0 || ::setuid(other->pw_uid) != 0)) {
      ::_exit(2);
    }
    for (std::uint16_t p : ports) {
      for (int i = 0; i < kHeld; ++i) {
        if (testsupport::ConnectLoopback(p) < 0) ::_exit(3);
      }
    }
    char one = 1;
    if (::write(ready[1], &one, 1) != 1) ::_exit(4);
    char c;
    (void)::read(release[0], &c, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the peer could not open its connections";
  // The servers' first sight of the burst is not what this measures.
  backend_->wait(1s);

  double cpu = testsupport::CpuSeconds(backend_->pid());
  auto threads = testsupport::ThreadCpuSeconds(backend_->pid());
  std::size_t logged = backend_->err().size();
  EXPECT_FALSE(backend_->wait(5s).has_value()) << backend_->err().substr(0, 2000);
  cpu = testsupport::CpuSeconds(backend_->pid()) - cpu;
  logged = backend_->err().size() - logged;
  std::printf("in 5 s: %.2f s of CPU, %zu bytes logged; busiest threads:", cpu, logged);
  for (const auto& [tid, seconds] : testsupport::ThreadCpuSeconds(backend_->pid())) {
    if (double used = seconds - threads[tid]; used >= 0.05) std::printf(" %.2f s", used);
  }
  std::printf("\n");
  EXPECT_LT(cpu, 1.5);
  EXPECT_LT(logged, 64u << 10) << backend_->err().substr(backend_->err().size() - std::min<std::size_t>(1000, logged));

  ::close(release[1]);
  int status = 0;
  ::waitpid(peer, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(ready[0]);
  for (Server s : {kTransport, kPages, kDataPlane}) {
    // A server that backed off takes up to its longest pause to look again.
    auto until = std::chrono::steady_clock::now() + 15s;
    bool ok = serves(s);
    while (!ok && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(100ms);
      ok = serves(s);
    }
    EXPECT_TRUE(ok) << "server " << s;
  }
}

}  // namespace
}  // namespace velmorane::app
