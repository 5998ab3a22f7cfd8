#include "platform/page_transport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "tests/support/descriptors.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/threadlimit.hpp"

namespace velmorane::platform {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

// Bound methods for the tests: "Echo" answers its arguments, "Fail" fails
// with a given text, "Slow" waits until the test opens the gate.
class FakeCalls : public CallTarget {
 public:
  bool Has(std::string_view) const override { return true; }
  base::Result<std::string> Invoke(const base::Context& ctx, std::string_view method,
                                   std::string_view args) const override {
    invoked.fetch_add(1);
    if (method == "Fail") return base::Fail("vault: begin: database is locked");
    if (method == "Slow") {
      std::stop_callback wake(ctx.StopToken(), [this] {
        std::lock_guard inner(mu);
        cv.notify_all();
      });
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return open || ctx.Done(); });
    }
    return std::string(args);
  }
  void openGate() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  mutable std::atomic<int> invoked{0};
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool open = false;
};

// A real WebSocket client on its own socket; reads give up after 10 s so a
// broken server fails the test instead of hanging it.
class Client {
 public:
  // Returns false when the server refused the upgrade. `fd`, when given,
  // is a socket the test has connected already.
  bool connect(std::uint16_t port, const std::string& host, const std::string& origin, int fd = -1) {
    if (fd >= 0) {
      ws_.next_layer().assign(tcp::v4(), fd);
    } else {
      tcp::resolver resolver(io_);
      asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    }
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(http::field::origin, origin);
    }));
    beast::error_code ec;
    ws_.handshake(host, "/", ec);
    return !ec;
  }
  void send(const json& j) { ws_.write(asio::buffer(j.dump())); }
  void sendText(const std::string& text) { ws_.write(asio::buffer(text)); }
  // The next frame, or null when the connection ended or nothing came
  // for 10 s.
  json next() {
    beast::flat_buffer buf;
    std::optional<beast::error_code> got;
    io_.restart();
    ws_.async_read(buf, [&](beast::error_code ec, std::size_t) { got = ec; });
    io_.run_for(std::chrono::seconds(10));
    if (!got) {
      beast::error_code ignored;
      ws_.next_layer().close(ignored);
      io_.restart();
      io_.run_for(std::chrono::seconds(1));
      return nullptr;
    }
    if (*got) return nullptr;
    return json::parse(beast::buffers_to_string(buf.data()));
  }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
};

struct Fixture {
  explicit Fixture(std::size_t limit = 4096, std::size_t bytes = 16 << 20) {
    PageTransportOptions o;
    o.calls = &calls;
    o.origin = "app://main";
    o.eventQueueLimit = limit;
    o.eventQueueBytes = bytes;
    o.onReady = [this] { ready.fetch_add(1); };
    auto t = PageTransport::Start(std::move(o));
    EXPECT_TRUE(t.has_value());
    transport = std::move(*t);
    host = "127.0.0.1:" + std::to_string(transport->Port());
  }
  // Connected and past the hello.
  std::unique_ptr<Client> page() {
    auto c = std::make_unique<Client>();
    EXPECT_TRUE(c->connect(transport->Port(), host, "app://main"));
    c->send({{"t", "hello"}, {"token", transport->Token()}});
    return c;
  }
  FakeCalls calls;
  std::atomic<int> ready{0};
  std::unique_ptr<PageTransport> transport;
  std::string host;
};

// Each of these is refused before the call that follows reaches the back
// end: the upgrade itself, or the socket right after a bad hello.
TEST(PageTransport, RefusesStrangersBeforeAnyCallRuns) {
  Fixture f;
  std::string good = f.transport->Token();
  std::string bad = good;
  bad[0] = bad[0] == 'a' ? 'b' : 'a';
  struct Case {
    const char* name;
    std::string host, origin;
    json hello;
    bool upgradeRefused;
  } cases[] = {
      {"foreign Host (DNS rebinding)", "evil.example:" + std::to_string(f.transport->Port()), "app://main",
       {{"t", "hello"}, {"token", good}}, true},
      {"localhost is not the literal address", "localhost:" + std::to_string(f.transport->Port()), "app://main",
       {{"t", "hello"}, {"token", good}}, true},
      {"foreign Origin", f.host, "http://evil.example", {{"t", "hello"}, {"token", good}}, true},
      {"no Origin", f.host, "", {{"t", "hello"}, {"token", good}}, true},
      {"wrong token", f.host, "app://main", {{"t", "hello"}, {"token", bad}}, false},
      {"short token", f.host, "app://main", {{"t", "hello"}, {"token", good.substr(0, 10)}}, false},
      {"call before hello", f.host, "app://main", {{"t", "call"}, {"id", 1}, {"method", "Echo"}, {"args", json::array()}}, false},
  };
  for (const auto& c : cases) {
    Client client;
    bool upgraded = client.connect(f.transport->Port(), c.host, c.origin);
    EXPECT_EQ(upgraded, !c.upgradeRefused) << c.name;
    if (!upgraded) continue;
    client.send(c.hello);
    beast::error_code ignored;
    try {
      client.send({{"t", "call"}, {"id", 2}, {"method", "Echo"}, {"args", json::array()}});
    } catch (const std::exception&) {
    }
    EXPECT_TRUE(client.next().is_null()) << c.name << ": connection should be closed";
  }
  EXPECT_EQ(f.calls.invoked.load(), 0);

  // The same server still serves a proper page.
  auto page = f.page();
  page->send({{"t", "call"}, {"id", 7}, {"method", "Echo"}, {"args", {1, "two"}}});
  json reply = page->next();
  EXPECT_EQ(reply, json({{"t", "reply"}, {"id", 7}, {"result", {1, "two"}}}));
}

// A local loop of bad hellos costs a line a second, not a line each; the
// refusals are counted, and the count of the last second is logged too.
TEST(PageTransport, RefusedHellosAreLoggedOnceASecondWithTheirCount) {
  std::mutex mu;
  std::vector<std::string> lines;
  base::SetLogSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    if (line.find("page transport refused") != std::string_view::npos) lines.emplace_back(line);
  });
  auto counted = [&] {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& l : lines) {
      auto more = l.find("refused ");
      n += l.find("refused a connection") != std::string::npos ? 1 : std::stoi(l.substr(more + 8));
    }
    return std::pair(n, lines.size());
  };
  Fixture f;
  constexpr int kTries = 30;
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kTries; ++i) {
    Client c;
    ASSERT_TRUE(c.connect(f.transport->Port(), f.host, "app://main"));
    c.send({{"t", "hello"}, {"token", std::string(64, '0')}});
    ASSERT_TRUE(c.next().is_null()) << "refused";
  }
  for (int i = 0; i < 500 && counted().first < kTries; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  auto [refused, logged] = counted();
  base::SetLogSink(nullptr);
  EXPECT_EQ(refused, kTries);
  EXPECT_LE(logged, static_cast<std::size_t>(seconds) + 2);
}

// A slow call does not hold up a fast one; each reply carries its id, and
// an error reaches the page as its text alone.
TEST(PageTransport, RepliesOutOfOrderAndErrorsAsText) {
  Fixture f;
  auto page = f.page();
  page->send({{"t", "call"}, {"id", 1}, {"method", "Slow"}, {"args", {"slow"}}});
  page->send({{"t", "call"}, {"id", 2}, {"method", "Echo"}, {"args", {"fast"}}});
  page->send({{"t", "call"}, {"id", 3}, {"method", "Fail"}, {"args", json::array()}});
  std::map<int, json> early;
  for (int i = 0; i < 2; ++i) {
    json r = page->next();
    early[r["id"].get<int>()] = r;
  }
  ASSERT_EQ(early.size(), 2u);
  EXPECT_EQ(early[2]["result"], json({"fast"}));
  EXPECT_EQ(early[3], json({{"t", "reply"}, {"id", 3}, {"error", "vault: begin: database is locked"}}));
  f.calls.openGate();
  EXPECT_EQ(page->next(), json({{"t", "reply"}, {"id", 1}, {"result", {"slow"}}}));
}

// Call threads are kept between calls; calls that block take every free
// one and more, and a call behind them still runs at once.
TEST(PageTransport, BlockedCallsOutnumberingFreeThreadsHoldUpNothing) {
  Fixture f;
  auto page = f.page();
  // Two calls at once leave two threads waiting for work.
  page->send({{"t", "call"}, {"id", 1}, {"method", "Echo"}, {"args", {"a"}}});
  page->send({{"t", "call"}, {"id", 2}, {"method", "Echo"}, {"args", {"b"}}});
  ASSERT_FALSE(page->next().is_null());
  ASSERT_FALSE(page->next().is_null());
  for (int id = 3; id <= 6; ++id) page->send({{"t", "call"}, {"id", id}, {"method", "Slow"}, {"args", {id}}});
  page->send({{"t", "call"}, {"id", 7}, {"method", "Echo"}, {"args", {"fast"}}});
  EXPECT_EQ(page->next(), json({{"t", "reply"}, {"id", 7}, {"result", {"fast"}}}));
  f.calls.openGate();
  std::set<int> slow;
  for (int i = 0; i < 4; ++i) slow.insert(page->next()["id"].get<int>());
  EXPECT_EQ(slow, (std::set<int>{3, 4, 5, 6}));
}

// At the user's thread limit a call that needs a thread of its own is
// answered with the error, and the transport goes on: the calls already
// running answer, and a call after them is served.
TEST(PageTransport, CallsFailButTheTransportLivesAtTheThreadLimit) {
  if (!testsupport::UnderThreadLimit()) return testsupport::RerunUnderThreadLimit(8);
  Fixture f;
  auto page = f.page();
  // Each call that blocks holds a thread, until none can start.
  constexpr int kBlocked = 20;
  for (int id = 1; id <= kBlocked; ++id) page->send({{"t", "call"}, {"id", id}, {"method", "Slow"}, {"args", {id}}});
  // Every thread is busy, so this one needs a new thread too; refusals
  // are answered in the order the calls came.
  page->send({{"t", "call"}, {"id", kBlocked + 1}, {"method", "Echo"}, {"args", {"late"}}});
  std::set<int> refused;
  for (;;) {
    json reply = page->next();
    ASSERT_FALSE(reply.is_null()) << "the transport stopped";
    EXPECT_EQ(reply["error"], "bridge: call not started: Resource temporarily unavailable") << reply;
    if (reply["id"] == kBlocked + 1) break;
    refused.insert(reply["id"].get<int>());
  }
  ASSERT_FALSE(refused.empty());
  ASSERT_LT(refused.size(), static_cast<std::size_t>(kBlocked));

  f.calls.openGate();
  std::set<int> answered = refused;
  for (std::size_t i = refused.size(); i < kBlocked; ++i) {
    json reply = page->next();
    ASSERT_TRUE(reply.contains("result")) << reply;
    answered.insert(reply["id"].get<int>());
  }
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kBlocked));
  page->send({{"t", "call"}, {"id", 99}, {"method", "Echo"}, {"args", {"again"}}});
  EXPECT_EQ(page->next(), json({{"t", "reply"}, {"id", 99}, {"result", {"again"}}}));
}

// Events wait for "ready" while replies flow; then they arrive in order.
TEST(PageTransport, EventsHeldUntilReady) {
  Fixture f;
  auto page = f.page();
  page->send({{"t", "call"}, {"id", 1}, {"method", "Echo"}, {"args", json::array()}});
  ASSERT_EQ(page->next()["id"], 1);  // registered for events from here on
  f.transport->Emit("vaults:changed", "");
  f.transport->Emit("connection:progress", R"({"traceId":"t1","stage":"resolving","target":"h"})");
  page->send({{"t", "call"}, {"id", 2}, {"method", "Echo"}, {"args", json::array()}});
  EXPECT_EQ(page->next()["id"], 2);  // the reply overtakes the held events
  EXPECT_EQ(f.ready.load(), 0);
  page->send({{"t", "ready"}});
  EXPECT_EQ(page->next(), json({{"t", "event"}, {"name", "vaults:changed"}, {"data", nullptr}}));
  EXPECT_EQ(page->next(), json({{"t", "event"},
                                {"name", "connection:progress"},
                                {"data", {{"traceId", "t1"}, {"stage", "resolving"}, {"target", "h"}}}}));
  EXPECT_EQ(f.ready.load(), 1);
}

// A page that does not read costs at most its bound; the emitter goes on
// and the surplus is dropped and counted.
TEST(PageTransport, FullQueueDropsInsteadOfBlocking) {
  Fixture f(3);
  auto page = f.page();
  page->send({{"t", "call"}, {"id", 1}, {"method", "Echo"}, {"args", json::array()}});
  ASSERT_EQ(page->next()["id"], 1);
  for (int i = 0; i < 10; ++i) f.transport->Emit("sftp:transfer", std::to_string(i));
  EXPECT_EQ(f.transport->DroppedEvents(), 7u);
  page->send({{"t", "ready"}});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(page->next()["data"], i);
  page->send({{"t", "call"}, {"id", 2}, {"method", "Echo"}, {"args", json::array()}});
  EXPECT_EQ(page->next()["id"], 2);  // nothing beyond the three
}

// Large payloads meet the byte bound before the count bound.
TEST(PageTransport, ByteBoundDropsLargeEvents) {
  Fixture f(4096, 3000);
  auto page = f.page();
  page->send({{"t", "call"}, {"id", 1}, {"method", "Echo"}, {"args", json::array()}});
  ASSERT_EQ(page->next()["id"], 1);
  std::string big = json(std::string(1000, 'x')).dump();
  for (int i = 0; i < 4; ++i) f.transport->Emit("localagent:event", big);
  f.transport->Emit("vaults:changed", "");  // small ones still fit
  EXPECT_EQ(f.transport->DroppedEvents(), 2u);
  page->send({{"t", "ready"}});
  EXPECT_EQ(page->next()["name"], "localagent:event");
  EXPECT_EQ(page->next()["name"], "localagent:event");
  EXPECT_EQ(page->next()["name"], "vaults:changed");
}

// Window operations and links come through only from a page that passed
// the hello.
TEST(PageTransport, WindowOpsAndLinksAfterHello) {
  std::mutex mu;
  std::vector<std::string> seen;
  FakeCalls calls;
  PageTransportOptions o;
  o.calls = &calls;
  o.origin = "app://main";
  o.onWindowOp = [&](std::string_view op, std::string_view edge) {
    std::lock_guard lock(mu);
    seen.push_back(std::string(op) + "/" + std::string(edge));
  };
  o.onOpenURL = [&](std::string_view url) {
    std::lock_guard lock(mu);
    seen.push_back(std::string(url));
  };
  auto t = PageTransport::Start(std::move(o));
  ASSERT_TRUE(t.has_value());
  Client c;
  ASSERT_TRUE(c.connect((*t)->Port(), "127.0.0.1:" + std::to_string((*t)->Port()), "app://main"));
  c.send({{"t", "hello"}, {"token", (*t)->Token()}});
  c.send({{"t", "window"}, {"op", "resize"}, {"edge", "left"}});
  c.send({{"t", "open-url"}, {"url", "https://example.org/"}});
  c.send({{"t", "call"}, {"id", 1}, {"method", "Echo"}, {"args", json::array()}});
  ASSERT_EQ(c.next()["id"], 1);  // frames are handled in order
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"resize/left", "https://example.org/"}));
}

// Close cancels the context of calls still waiting, so it returns.
TEST(PageTransport, CloseCancelsRunningCalls) {
  Fixture f;
  auto page = f.page();
  page->send({{"t", "call"}, {"id", 1}, {"method", "Slow"}, {"args", json::array()}});
  for (int i = 0; i < 10000 && f.calls.invoked.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(f.calls.invoked.load(), 1);
  f.transport->Close();
  f.transport->Emit("late", "");  // harmless after close
  EXPECT_TRUE(page->next().is_null());
}

std::string upgrade(const std::string& host, const std::string& extra = "") {
  return "GET / HTTP/1.1\r\nHost: " + host +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\nOrigin: app://main\r\n" +
         extra + "\r\n";
}

// Headers prove nothing: until its hello a connection may send one small
// frame, and only the newest few of them are kept. After the hello the
// page's own large frames pass.
TEST(PageTransport, UnprovenConnectionsCostLittle) {
  Fixture f;
  {
    Client stranger;
    ASSERT_TRUE(stranger.connect(f.transport->Port(), f.host, "app://main"));
    stranger.sendText(std::string(5000, ' '));
    EXPECT_TRUE(stranger.next().is_null()) << "a large first frame ends the connection";
  }
  {
    int fd = testsupport::LoopbackSocket();
    ASSERT_TRUE(testsupport::ConnectLoopback(fd, f.transport->Port()));
    EXPECT_THAT(testsupport::HttpExchange(fd, upgrade(f.host, "Content-Length: 100000\r\n")), testing::Not(testing::StartsWith("HTTP/1.1 101")));
    ::close(fd);
  }

  std::vector<int> idle;
  for (int i = 0; i < 20; ++i) {
    int fd = testsupport::LoopbackSocket();
    ASSERT_TRUE(testsupport::ConnectLoopback(fd, f.transport->Port()));
    ASSERT_THAT(testsupport::HttpExchange(fd, upgrade(f.host)), testing::StartsWith("HTTP/1.1 101")) << i;
    idle.push_back(fd);
  }
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(testsupport::EndedWithin(idle[i], std::chrono::seconds(5))) << "oldest " << i;
  for (int i = 4; i < 20; ++i) EXPECT_FALSE(testsupport::EndedWithin(idle[i], std::chrono::milliseconds(i == 4 ? 300 : 0))) << i;

  // The page that connects now is served, and may send what it needs.
  auto page = f.page();
  json big = json::array({std::string(1 << 20, 'k')});
  page->send({{"t", "call"}, {"id", 1}, {"method", "Echo"}, {"args", big}});
  EXPECT_EQ(page->next()["result"], big);
  for (int fd : idle) ::close(fd);
}

// The page numbers its calls with JavaScript numbers: an id it could not
// have sent is answered with an error under the id as it came, never
// dropped in silence and never answered under another number.
TEST(PageTransport, CallIdsMustBeSafeIntegers) {
  Fixture f;
  auto page = f.page();
  struct Case {
    const char* frame;
    json wantId;
    const char* wantError;  // nullptr: the call runs
  } cases[] = {
      {R"({"t":"call","id":9007199254740991,"method":"Echo","args":[1]})", 9007199254740991LL, nullptr},
      {R"({"t":"call","id":-9007199254740991,"method":"Echo","args":[1]})", -9007199254740991LL, nullptr},
      {R"({"t":"call","id":1e3,"method":"Echo","args":[1]})", 1000, nullptr},
      {R"({"t":"call","id":9007199254740992,"method":"Echo","args":[1]})", 9007199254740992ULL, "bridge: call id is not a safe integer"},
      {R"({"t":"call","id":18446744073709551615,"method":"Echo","args":[1]})", 18446744073709551615ULL, "bridge: call id is not a safe integer"},
      {R"({"t":"call","id":1.5,"method":"Echo","args":[1]})", 1.5, "bridge: call id is not a safe integer"},
      {R"({"t":"call","id":"7","method":"Echo","args":[1]})", nullptr, "bridge: call id is not a safe integer"},
      {R"({"t":"call","method":"Echo","args":[1]})", nullptr, "bridge: call id is not a safe integer"},
      {R"({"t":"call","id":8,"args":[1]})", 8, "bridge: malformed call"},
  };
  for (const auto& c : cases) {
    page->sendText(c.frame);
    json reply = page->next();
    EXPECT_EQ(reply["id"], c.wantId) << c.frame;
    if (c.wantError == nullptr) {
      EXPECT_EQ(reply["result"], json({1})) << c.frame;
    } else {
      EXPECT_EQ(reply["error"], c.wantError) << c.frame;
      EXPECT_FALSE(reply.contains("result")) << c.frame;
    }
  }
  EXPECT_EQ(f.calls.invoked.load(), 3);
}

// Out of descriptors, accepting fails at once for as long as the shortage
// lasts: the loop pauses instead of spinning, logs once, and serves the
// waiting page as soon as descriptors are free again.
TEST(PageTransport, AcceptPausesWhileDescriptorsAreShort) {
  if (testsupport::StarvationConfusesSanitizer()) GTEST_SKIP() << "starving confuses the sanitizer";
  std::mutex mu;
  std::vector<std::string> lines;
  base::SetLogSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  Fixture f;
  int fd = testsupport::LoopbackSocket();
  double cpu = 0;
  {
    testsupport::DescriptorStarvation starved;
    ASSERT_TRUE(testsupport::ConnectLoopback(fd, f.transport->Port()));
    cpu = testsupport::ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    cpu = testsupport::ProcessCpuSeconds() - cpu;
  }
  std::printf("%s starved for 1 s: %.3f s of CPU\n", "page transport", cpu);
  EXPECT_LT(cpu, 0.25) << "the accept loop spins";
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("page transport accept") != std::string::npos; }),
              1)
        << testing::PrintToString(lines);
  }
  base::SetLogSink(nullptr);
  Client page;
  ASSERT_TRUE(page.connect(f.transport->Port(), f.host, "app://main", fd));
  page.send({{"t", "hello"}, {"token", f.transport->Token()}});
  page.send({{"t", "call"}, {"id", 1}, {"method", "Echo"}, {"args", {"back"}}});
  EXPECT_EQ(page.next()["result"], json({"back"}));
}

}  // namespace
}  // namespace velmorane::platform
