#include "dataplane/wsserver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "localterm/pty.hpp"
#include "session/testing_fdstream.hpp"
#include "tests/support/descriptors.hpp"
#include "tests/support/loopback.hpp"

namespace velmorane::dataplane {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using session::testing::FdStream;

std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s)); }

std::uint16_t PortOf(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

constexpr const char* kPageOrigin = "app://main";

std::string HostOf(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A page's side of the data plane: a WebSocket client on its own event
// loop, collecting every message it receives.
class Client {
 public:
  explicit Client(std::uint16_t port) : port_(port), ws_(io_) {
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), port);
    ws_.next_layer().connect(ep);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(http::field::origin, kPageOrigin); }));
  }
  ~Client() {
    net::post(io_, [this] {
      beast::error_code ec;
      ws_.next_layer().close(ec);
    });
    if (thread_.joinable()) thread_.join();
  }

  // Upgrades; false with the error when refused.
  bool Attach(const std::string& token, beast::error_code& ec) {
    ws_.handshake(HostOf(port_), "/attach?token=" + token, ec);
    if (ec) return false;
    ws_.read_message_max(64 << 20);
    readNext();
    thread_ = std::thread([this] { io_.run(); });
    return true;
  }

  void Send(std::string data, bool text) {
    std::promise<beast::error_code> done;
    net::post(io_, [&] {
      ws_.text(text);
      ws_.async_write(net::buffer(data),
                      [&](beast::error_code ec, std::size_t) { done.set_value(ec); });
    });
    auto ec = done.get_future().get();
    EXPECT_FALSE(ec) << ec.message();
  }
  void SendText(std::string s) { Send(std::move(s), true); }
  void SendBinary(std::string s) { Send(std::move(s), false); }

  // The next message, or none after `timeout` or once the server dropped
  // the connection and everything before was taken.
  std::optional<std::string> Next(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !msgs_.empty() || ended_; });
    if (msgs_.empty()) return std::nullopt;
    auto m = std::move(msgs_.front());
    msgs_.pop_front();
    return m;
  }
  bool WaitEnded(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return ended_; });
  }
  std::size_t Received() {
    std::lock_guard lock(mu_);
    return msgs_.size();
  }
  bool sawText() {
    std::lock_guard lock(mu_);
    return sawText_;
  }

 private:
  void readNext() {
    ws_.async_read(buf_, [this](beast::error_code ec, std::size_t) {
      std::lock_guard lock(mu_);
      if (ec) {
        ended_ = true;
        cv_.notify_all();
        return;
      }
      if (ws_.got_text()) sawText_ = true;
      msgs_.push_back(beast::buffers_to_string(buf_.data()));
      buf_.consume(buf_.size());
      cv_.notify_all();
      readNext();
    });
  }

  std::uint16_t port_;
  net::io_context io_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buf_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> msgs_;
  bool ended_ = false;
  bool sawText_ = false;
};

// A plain HTTP request for the upgrade, to see how a refusal reads; the
// page's own Host and Origin unless others are given.
std::pair<int, std::string> Get(std::uint16_t port, const std::string& target, std::optional<std::string> host = {},
                                std::optional<std::string> origin = {}) {
  net::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> req(http::verb::get, target, 11);
  req.set(http::field::host, host.value_or(HostOf(port)));
  if (auto o = origin.value_or(kPageOrigin); !o.empty()) req.set(http::field::origin, o);
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  req.set(http::field::sec_websocket_version, "13");
  http::write(sock, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(sock, buf, res);
  return {static_cast<int>(res.result_int()), res.body()};
}

// Run over both kinds of terminal stream: one the session carries with
// threads of its own (SSH, telnet, serial) and one the data plane's loop
// drives itself (local terminals).
class WSServerTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    server_.SetPageOrigin(kPageOrigin);
    ASSERT_TRUE(server_.Start());
    port_ = PortOf(server_.URL());
    auto [a, b] = session::testing::SocketPair();
    peer_ = std::make_shared<FdStream>(b);
    stream_ = std::make_shared<FdStream>(a, LoopReads());
    auto s = session::OpenStream(base::Context::Background(), stream_, 80, 24);
    ASSERT_TRUE(s);
    session_ = *s;
    ASSERT_TRUE(mgr_->Add("s1", session_));
  }
  void TearDown() override {
    EXPECT_TRUE(server_.Close());
    mgr_->CloseAll();
  }

  std::string Token(const std::string& id = "s1") {
    auto t = server_.IssueToken(id);
    EXPECT_TRUE(t);
    return t ? *t : "";
  }

  std::unique_ptr<Client> Attach() {
    auto c = std::make_unique<Client>(port_);
    beast::error_code ec;
    EXPECT_TRUE(c->Attach(Token(), ec)) << ec.message();
    return c;
  }

  static bool LoopReads() { return GetParam(); }

  // Output of `n` bytes however it was framed.
  static std::string Receive(Client& c, std::size_t n) {
    std::string got;
    while (got.size() < n) {
      auto m = c.Next();
      if (!m) break;
      got += *m;
    }
    return got;
  }

  std::string ReadPeer(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      auto r = peer_->Read(std::as_writable_bytes(std::span(out)).subspan(got));
      if (!r) break;
      got += *r;
    }
    out.resize(got);
    return out;
  }

  // Writes one chunk of output and waits until the session has queued it,
  // so that each write stays one chunk.
  void Produce(const std::string& s, std::size_t queuedAfter) {
    ASSERT_TRUE(peer_->Write(Bytes(s)));
    for (int i = 0; i < 10000 && session_->Output().Len() < queuedAfter; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(session_->Output().Len(), queuedAfter);
  }

  // Sends a pause or resume and returns once the server has handled it:
  // control and input are handled in order, so the input's arrival at the
  // program proves it.
  void Control(Client& c, const std::string& json) {
    c.SendText(json);
    c.SendBinary("#");
    ASSERT_EQ(ReadPeer(1), "#");
  }

  base::FakeClock clock_{base::WallTime(std::chrono::seconds(1'700'000'000))};
  std::shared_ptr<session::Manager> mgr_ = std::make_shared<session::Manager>(50);
  WSServer server_{mgr_, clock_};
  std::uint16_t port_ = 0;
  std::shared_ptr<FdStream> peer_;
  std::shared_ptr<FdStream> stream_;
  std::shared_ptr<session::Session> session_;
};

TEST_P(WSServerTest, RefusedAttachesAnswer401Or404AndSpendTheToken) {
  EXPECT_EQ(server_.URL(), "ws://127.0.0.1:" + std::to_string(port_));
  auto used = Token();
  {
    Client c(port_);
    beast::error_code ec;
    ASSERT_TRUE(c.Attach(used, ec)) << ec.message();
  }
  auto expired = Token();
  auto ghost = Token("s9");
  clock_.Advance(60s);
  auto fresh = Token("s9");
  struct Case {
    const char* name;
    std::string target;
    int status;
    const char* body;
  } cases[] = {
      {"no token", "/attach", 401, "invalid or expired token"},
      {"unknown token", "/attach?token=" + std::string(64, 'a'), 401, "invalid or expired token"},
      {"used token", "/attach?token=" + used, 401, "invalid or expired token"},
      {"60 s after issue", "/attach?token=" + expired, 401, "invalid or expired token"},
      {"expired, unknown session", "/attach?token=" + ghost, 401, "invalid or expired token"},
      {"unknown session", "/attach?x=1&token=" + fresh + "&token=zz", 404, "unknown session"},
      {"token spent by the 404", "/attach?token=" + fresh, 401, "invalid or expired token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, body] = Get(port_, c.target);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(body, c.body);
  }
  EXPECT_EQ(mgr_->Len(), 1);
}

// Host and Origin are checked before the token is looked at: a request
// from a rebound name or another site's page is refused and spends
// nothing, and the page's own attach with the same token still works.
TEST_P(WSServerTest, ForeignHostOrOriginIsRefusedBeforeTheToken) {
  auto token = Token();
  std::string port = std::to_string(port_);
  struct Case {
    const char* name;
    std::string host, origin;
    const char* body;
  } cases[] = {
      {"rebound name", "evil.example:" + port, kPageOrigin, "foreign Host"},
      {"localhost is not the literal address", "localhost:" + port, kPageOrigin, "foreign Host"},
      {"no port", "127.0.0.1", kPageOrigin, "foreign Host"},
      {"another site's page", HostOf(port_), "http://evil.example", "foreign Origin"},
      {"no Origin", HostOf(port_), "", "foreign Origin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, body] = Get(port_, "/attach?token=" + token, c.host, c.origin);
    EXPECT_EQ(status, 403);
    EXPECT_EQ(body, c.body);
  }
  Client page(port_);
  beast::error_code ec;
  EXPECT_TRUE(page.Attach(token, ec)) << ec.message();
}

// Keystrokes the hook refuses (a locked interface) never reach the
// program, while its output still reaches the view.
TEST_P(WSServerTest, InputTheHookRefusesIsDroppedAndOutputFlows) {
  std::atomic<bool> allow{false};
  server_.SetActivityHook([&](std::string_view) { return allow.load(); });
  auto c = Attach();
  c->SendBinary("rm -rf ~\r");
  ASSERT_TRUE(peer_->Write(Bytes("still printing")));
  EXPECT_EQ(Receive(*c, 14), "still printing");
  allow = true;
  c->SendBinary("x");
  EXPECT_EQ(ReadPeer(1), "x");
}

TEST_P(WSServerTest, AtMostHundredOutstandingTokens) {
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(server_.IssueToken("s1"));
  auto full = server_.IssueToken("s1");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "bridge: too many pending attach tokens (100 outstanding)");
  EXPECT_TRUE(base::Is(full.error(), ErrTooManyPendingTokens));
  clock_.Advance(61s);
  auto again = server_.IssueToken("s1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 64u);
  EXPECT_EQ(again->find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_P(WSServerTest, CarriesOutputAndInputAndIgnoresOtherText) {
  std::atomic<int> activity{0};
  server_.SetActivityHook([&](std::string_view id) {
    EXPECT_EQ(id, "s1");
    ++activity;
    return true;
  });
  auto c = Attach();
  ASSERT_TRUE(peer_->Write(Bytes("hello")));
  EXPECT_EQ(c->Next(), "hello");
  c->SendBinary("ls\r");
  EXPECT_EQ(ReadPeer(3), "ls\r");
  // Not control messages: output keeps flowing.
  for (const char* text : {"pause", R"({"t":"PAUSE"})", R"({"x":1})", R"(["t","pause"])"}) {
    c->SendText(text);
  }
  c->SendBinary("x");
  EXPECT_EQ(ReadPeer(1), "x");
  ASSERT_TRUE(peer_->Write(Bytes("more")));
  EXPECT_EQ(c->Next(), "more");
  EXPECT_EQ(activity.load(), 2);
  EXPECT_FALSE(c->sawText());
  // Closing the page's side leaves the session registered and running,
  // and its output read.
  c.reset();
  EXPECT_EQ(mgr_->Len(), 1);
  EXPECT_FALSE(session_->Done().Closed());
  ASSERT_TRUE(peer_->Write(Bytes("after")));
  auto snapshot = [&] {
    auto b = session_->Snapshot();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  };
  for (int i = 0; i < 1000 && snapshot() != "hellomoreafter"; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(snapshot(), "hellomoreafter");
}

TEST_P(WSServerTest, PauseStopsReadingTheSessionAndResumeDrainsIt) {
  auto c = Attach();
  Control(*c, R"({"t":"pause","n":1})");
  std::string all;
  for (int i = 0; i < 10; ++i) {
    std::string out = "out" + std::to_string(i);
    all += out;
    if (!LoopReads()) {
      // The session's reader goes on until its queue is full.
      Produce(out, static_cast<std::size_t>(i + 1));
    } else {
      ASSERT_TRUE(peer_->Write(Bytes(out)));
    }
  }
  if (LoopReads()) {
    // The loop stops reading the terminal itself: output stays with it.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(session_->Output().Len(), 0u);
    EXPECT_TRUE(session_->Snapshot().empty());
  }
  EXPECT_EQ(c->Received(), 0u);
  Control(*c, R"({"t":"resume"})");
  if (!LoopReads()) {
    for (int i = 0; i < 10; ++i) EXPECT_EQ(c->Next(), "out" + std::to_string(i));
  } else {
    EXPECT_EQ(Receive(*c, all.size()), all);
  }
}

// A paste larger than the transport takes at once, then keystrokes: what
// the transport did not take waits in the session, and the keystrokes
// behind it.
TEST_P(WSServerTest, InputKeepsItsOrderWhenTheTransportIsFull) {
  auto c = Attach();
  std::string paste(1 << 20, '\0');
  for (std::size_t i = 0; i < paste.size(); ++i) paste[i] = static_cast<char>('a' + i % 26);
  c->SendBinary(paste);
  std::string all = paste;
  for (int i = 0; i < 50; ++i) {
    std::string key = "<" + std::to_string(i) + ">";
    all += key;
    c->SendBinary(key);
  }
  EXPECT_EQ(ReadPeer(all.size()), all);
}

// A paused view with a producer writing as fast as it can: the session
// stops reading after its 256 queued chunks, the producer is held up by the
// transport, and after resume every byte arrives in order.
TEST_P(WSServerTest, PausedViewKeepsMemoryBoundedAndLosesNothing) {
  auto c = Attach();
  Control(*c, R"({"t":"pause"})");
  std::string block(4096, '\0');
  std::size_t written = 0;
  std::size_t maxQueued = 0;
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until && written < (64u << 20)) {
    for (std::size_t i = 0; i < block.size(); ++i) {
      block[i] = static_cast<char>('a' + (written + i) % 26);
    }
    pollfd p{peer_->fd(), POLLOUT, 0};
    if (::poll(&p, 1, 300) == 0) break;  // the transport is full: held up
    ASSERT_TRUE(peer_->Write(Bytes(block)));
    written += block.size();
    maxQueued = std::max(maxQueued, session_->Output().Len());
  }
  EXPECT_LE(session_->Output().Len(), session::kDefaultOutputQueueSize);
  EXPECT_LE(maxQueued, session::kDefaultOutputQueueSize);
  // 256 chunks of at most 32 KiB plus what the kernel buffers.
  EXPECT_LT(written, 16u << 20) << "producer was never held up";
  EXPECT_EQ(c->Received(), 0u);

  c->SendText(R"({"t":"resume"})");
  std::size_t got = 0;
  while (got < written) {
    auto m = c->Next();
    ASSERT_TRUE(m) << "after " << got << " of " << written;
    for (std::size_t i = 0; i < m->size(); ++i) {
      ASSERT_EQ((*m)[i], static_cast<char>('a' + (got + i) % 26)) << "at " << got + i;
    }
    got += m->size();
  }
  EXPECT_EQ(got, written);
}

TEST_P(WSServerTest, InputAboveOneMebibyteDropsTheSocketOnly) {
  auto c = Attach();
  std::string max(1 << 20, 'm');
  c->SendBinary(max);
  EXPECT_EQ(ReadPeer(max.size()), max);
  c->SendBinary(std::string((1 << 20) + 1, 'o'));
  EXPECT_TRUE(c->WaitEnded());
  EXPECT_EQ(mgr_->Len(), 1);
  EXPECT_FALSE(session_->Done().Closed());
}

TEST_P(WSServerTest, SessionEndSendsEverythingQueuedThenDrops) {
  auto c = Attach();
  Control(*c, R"({"t":"pause"})");
  std::string all;
  for (int i = 0; i < 200; ++i) {
    std::string out = "c" + std::to_string(i);
    all += out;
    if (!LoopReads()) {
      Produce(out, static_cast<std::size_t>(i + 1));
    } else {
      ASSERT_TRUE(peer_->Write(Bytes(out)));
    }
  }
  ASSERT_TRUE(peer_->Close());
  if (!LoopReads()) {
    ASSERT_TRUE(session_->Done().WaitFor(10s));
    for (int i = 0; i < 200; ++i) ASSERT_EQ(c->Next(), "c" + std::to_string(i));
  } else {
    // Read on resume, up to the end.
    c->SendText(R"({"t":"resume"})");
    EXPECT_EQ(Receive(*c, all.size()), all);
    EXPECT_TRUE(session_->Done().WaitFor(10s));
  }
  EXPECT_TRUE(c->WaitEnded());
  EXPECT_EQ(c->Next(100ms), std::nullopt);
}

TEST_P(WSServerTest, CloseDropsViewsButNotSessions) {
  auto c = Attach();
  ASSERT_TRUE(peer_->Write(Bytes("a")));
  EXPECT_EQ(c->Next(), "a");
  EXPECT_TRUE(server_.Close());
  EXPECT_TRUE(c->WaitEnded());
  EXPECT_TRUE(server_.Close());
  EXPECT_FALSE(session_->Done().Closed());
  EXPECT_EQ(mgr_->Len(), 1);
}

// Anyone can connect: only the newest 64 connections that have not sent
// their attach request are kept.
TEST_P(WSServerTest, StrangersAreFew) {
  std::vector<int> idle;
  for (int i = 0; i < 70; ++i) {
    idle.push_back(testsupport::ConnectLoopback(port_));
    ASSERT_GE(idle.back(), 0) << i;
  }
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(testsupport::EndedWithin(idle[i], 5s)) << "oldest " << i;
  for (int i = 6; i < 70; ++i) EXPECT_FALSE(testsupport::EndedWithin(idle[i], i == 6 ? 300ms : 0ms)) << i;
  for (int fd : idle) ::close(fd);
  auto c = Attach();
  ASSERT_TRUE(peer_->Write(Bytes("a")));
  EXPECT_EQ(c->Next(), "a");
}

// A process out of descriptors pauses accepting instead of spinning; a view
// attaches as soon as descriptors are free again.
TEST_P(WSServerTest, StarvedAcceptsPause) {
  if (testsupport::StarvationConfusesSanitizer()) GTEST_SKIP() << "starving confuses the sanitizer";
  int waiting = testsupport::LoopbackSocket();
  double cpu = 0;
  {
    testsupport::DescriptorStarvation starved;
    ASSERT_TRUE(testsupport::ConnectLoopback(waiting, port_));
    cpu = testsupport::ProcessCpuSeconds();
    std::this_thread::sleep_for(1s);
    cpu = testsupport::ProcessCpuSeconds() - cpu;
  }
  std::printf("%s starved for 1 s: %.3f s of CPU\n", "data plane", cpu);
  EXPECT_LT(cpu, 0.25) << "the accept loop spins";
  ::close(waiting);
  auto c = Attach();
  ASSERT_TRUE(peer_->Write(Bytes("a")));
  EXPECT_EQ(c->Next(), "a");
}

// A program in a pseudo-terminal, driven by the loop: it copies what it is
// typed until it has had its fill, and its end ends the view after the
// last of its output.
class LocalTerminalTest : public WSServerTest {};

TEST_P(LocalTerminalTest, CarriedThroughTheLoop) {
  constexpr std::size_t kTotal = 200'000;
  const std::string script =
      "stty raw -echo; printf R; exec stdbuf -o0 head -c " + std::to_string(kTotal);
  localterm::PtyCommand cmd{"/bin/sh", {"sh", "-c", script}, {"PATH=/usr/bin:/bin"}, "/", 80, 24};
  auto term = localterm::PtyStream::Start(base::Context::Background(), cmd);
  ASSERT_TRUE(term);
  auto s = session::OpenStream(base::Context::Background(), *term, 80, 24);
  ASSERT_TRUE(s);
  ASSERT_TRUE(mgr_->Add("pty", *s));
  auto c = std::make_unique<Client>(port_);
  beast::error_code ec;
  ASSERT_TRUE(c->Attach(Token("pty"), ec)) << ec.message();
  // The terminal echoes until stty has run; the program says when it has.
  EXPECT_EQ(Receive(*c, 1), "R");
  std::string typed;
  for (int i = 0; i < 100; ++i) {
    std::string key(1, static_cast<char>('a' + i % 26));
    typed += key;
    c->SendBinary(key);
    EXPECT_EQ(Receive(*c, 1), key) << i;
  }
  std::string paste(kTotal - typed.size(), '\0');
  for (std::size_t i = 0; i < paste.size(); ++i) paste[i] = static_cast<char>('0' + i % 10);
  c->SendBinary(paste);
  EXPECT_EQ(Receive(*c, paste.size()), paste);
  EXPECT_TRUE((*s)->Done().WaitFor(10s));
  EXPECT_TRUE(c->WaitEnded());
}

INSTANTIATE_TEST_SUITE_P(Streams, WSServerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Loop" : "Threaded"; });
INSTANTIATE_TEST_SUITE_P(Pty, LocalTerminalTest, ::testing::Values(true));

}  // namespace
}  // namespace velmorane::dataplane
