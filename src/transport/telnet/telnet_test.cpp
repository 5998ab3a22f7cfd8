/*
 * Tests the telnet client connection against an in-memory peer with scripted reads, a real telnetd
 * behind socat, and a name server that never answers. The scripted tests build raw protocol bytes,
 * drain the connection until the peer ends and compare both directions: the data meant for the
 * terminal and the bytes sent back. The live test reads on a thread of its own while the test
 * thread types, so output gathers in the background and is waited for. Without telnetd installed
 * it is skipped.
 */
#include "transport/telnet/telnet.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <random>
#include <thread>

#include "session/chunk.hpp"
#include "tests/support/silentdns.hpp"
#include "tests/support/wait.hpp"

namespace velmorane::telnet {
namespace {

using namespace std::chrono_literals;

// A server that says its lines in separate reads, then ends; what the
// client sends is kept.
class ScriptedPeer final : public session::ByteStream {
 public:
  explicit ScriptedPeer(std::vector<std::string> reads) : reads_(reads.begin(), reads.end()) {}
  base::Result<std::size_t> Read(std::span<std::byte> buf) override {
    // Two strings are never joined into one read, so a script fixes where a command is cut; a
    // string longer than buf is spread over several calls. Only an empty queue means the end.
    if (reads_.empty()) return base::Fail(session::ErrEOF);
    std::string& next = reads_.front();
    std::size_t n = std::min(buf.size(), next.size());
    std::memcpy(buf.data(), next.data(), n);
    next.erase(0, n);
    if (next.empty()) reads_.pop_front();
    return n;
  }
  base::Status Write(std::span<const std::byte> p) override {
    std::lock_guard lock(mu_);
    sent_.append(reinterpret_cast<const char*>(p.data()), p.size());
    return base::Ok();
  }
  base::Status Close() override { return base::Ok(); }
  std::string sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  std::deque<std::string> reads_;
  std::mutex mu_;
  std::string sent_;
};

std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

const std::string kTTypeAnswer =
    bytes({255, 250, 24, 0}) + "xterm-256color" + bytes({255, 240});

// Everything the client hands to the terminal until the server ends.
std::string readToEnd(Conn& c) {
  std::string out;
  std::array<std::byte, 7> buf;  // small, so that data spans reads
  for (;;) {
    auto n = c.Read(buf);
    if (!n) {
      // The loop leaves only on an error, and the end of the stream is the one expected; after
      // another error the data so far is still returned.
      EXPECT_TRUE(base::Is(n.error(), session::ErrEOF)) << n.error().message();
      return out;
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// Commands start with 255 (IAC), then 251 WILL, 252 WONT, 253 DO or 254 DONT and an option; 250
// and 240 open and close a sub-negotiation. So {255, 253, 31}, a request for the window size, must
// bring WILL 31 and then the size as 0 80 0 24, two bytes a dimension, high byte first.
TEST(TelnetTest, DecodingAndAnswers) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::string data;
    std::string sent;
    // The "255 columns" case overrides these with 255 by 256: the size bytes are 0 255 and 1 0,
    // and the 255 must go out doubled so that it is not taken for a command.
    int cols = 80, rows = 24;
  } cases[] = {
      {"do naws", {bytes({255, 253, 31})}, "",
       bytes({255, 251, 31, 255, 250, 31, 0, 80, 0, 24, 255, 240})},
      {"do unknown", {bytes({255, 253, 39})}, "", bytes({255, 252, 39})},
      {"will echo and sga", {bytes({255, 251, 1, 255, 251, 3})}, "", bytes({255, 253, 1, 255, 253, 3})},
      {"will other", {bytes({255, 251, 5})}, "", bytes({255, 254, 5})},
      {"wont and dont", {bytes({255, 252, 1, 255, 254, 24})}, "", bytes({255, 254, 1, 255, 252, 24})},
      {"do ttype twice", {bytes({255, 253, 24, 255, 253, 24})}, "", bytes({255, 251, 24, 255, 251, 24})},
      {"ttype send", {bytes({255, 250, 24, 1, 255, 240})}, "", kTTypeAnswer},
      {"other subnegotiation", {"a" + bytes({255, 250, 32, 1, 255, 240}) + "b"}, "ab", ""},
      {"escaped 255", {"x" + bytes({255, 255}) + "y"}, "x\xffy", ""},
      {"other commands dropped", {"a" + bytes({255, 241, 255, 249, 255, 7}) + "b"}, "ab", ""},
      {"lone IAC split", {"a" + bytes({255}), bytes({253, 31}) + "b"}, "ab",
       bytes({255, 251, 31, 255, 250, 31, 0, 80, 0, 24, 255, 240})},
      {"verb split", {bytes({255, 253}), bytes({39}) + "z"}, "z", bytes({255, 252, 39})},
      {"subnegotiation split", {bytes({255, 250, 24}), bytes({1, 255}), bytes({240}) + "ok"}, "ok",
       kTTypeAnswer},
      {"IAC IAC SE ends it", {bytes({255, 250, 24, 1, 255, 255, 240}) + "d"}, "d", kTTypeAnswer},
      {"CR NUL untouched", {std::string("a\r\0b\r\n", 6)}, std::string("a\r\0b\r\n", 6), ""},
      {"255 columns", {bytes({255, 253, 31})}, "",
       bytes({255, 251, 31, 255, 250, 31, 0, 255, 255, 1, 0, 255, 240}), 255, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = std::make_shared<ScriptedPeer>(c.reads);
    auto conn = Conn::New(peer, c.cols, c.rows);
    ASSERT_TRUE(conn);
    EXPECT_EQ(readToEnd(**conn), c.data);
    EXPECT_EQ(peer->sent(), c.sent);
  }
}

TEST(TelnetTest, OddServersCannotLoopOrGrowMemory) {
  // The same request a hundred times is answered a bounded number of times.
  std::string flood;
  for (int i = 0; i < 100; ++i) flood += bytes({255, 253, 39});
  auto peer = std::make_shared<ScriptedPeer>(std::vector<std::string>{flood + "end"});
  auto conn = *Conn::New(peer, 80, 24);
  EXPECT_EQ(readToEnd(*conn), "end");
  // Each refusal is three bytes long (255, 252, 39), so this counts answers; the bounds want
  // repeats answered, but not all hundred.
  std::size_t replies = peer->sent().size() / 3;
  EXPECT_GE(replies, 2u);
  EXPECT_LT(replies, 100u);

  // A sub-negotiation of 4 MiB in pieces is skipped to its end.
  std::vector<std::string> reads = {bytes({255, 250, 24, 1})};
  // 64 pieces of 64 KiB make 4 MiB. They follow the start of a terminal-type request (24, 1), yet
  // no answer is expected after so much extra content.
  for (int i = 0; i < 64; ++i) reads.push_back(std::string(64 << 10, 'q'));
  reads.push_back(bytes({255, 240}) + "after");
  peer = std::make_shared<ScriptedPeer>(reads);
  conn = *Conn::New(peer, 80, 24);
  EXPECT_EQ(readToEnd(*conn), "after");
  EXPECT_EQ(peer->sent(), "");
}

// How the server's bytes are cut into reads must not change what the
// terminal gets or what is answered.
TEST(TelnetTest, SplittingDoesNotChangeTheOutcome) {
  std::mt19937 rng(20261217);
  // Mostly protocol bytes, so that commands, sub-negotiations and their
  // ends meet every cut.
  const int alphabet[] = {255, 255, 255, 250, 240, 251, 252, 253, 254, 24, 31, 1, 3, 0, 'a', 'b'};
  for (int round = 0; round < 300; ++round) {
    std::string input;
    std::uniform_int_distribution<std::size_t> len(1, 200), pick(0, std::size(alphabet) - 1);
    for (std::size_t i = len(rng); i > 0; --i) input.push_back(static_cast<char>(alphabet[pick(rng)]));
    input += "end";  // ends outside any command unless a sub-negotiation is open

    // A fresh peer and connection for each way of cutting, so no state carries over; returning
    // data and answers as a pair checks both directions in one comparison.
    auto run = [&](std::vector<std::string> reads) {
      auto peer = std::make_shared<ScriptedPeer>(std::move(reads));
      auto conn = *Conn::New(peer, 80, 24);
      std::string data = readToEnd(*conn);
      return std::pair{data, peer->sent()};
    };
    auto whole = run({input});
    std::vector<std::string> bytewise;
    for (char c : input) bytewise.emplace_back(1, c);
    std::vector<std::string> random;
    for (std::size_t at = 0; at < input.size();) {
      std::size_t n = std::uniform_int_distribution<std::size_t>(1, 9)(rng);
      random.push_back(input.substr(at, n));
      at += n;
    }
    ASSERT_EQ(run(bytewise), whole) << "round " << round;
    ASSERT_EQ(run(random), whole) << "round " << round;
  }
}

TEST(TelnetTest, WriteAndResize) {
  auto peer = std::make_shared<ScriptedPeer>(std::vector<std::string>{});
  auto conn = *Conn::New(peer, 80, 24);
  // The literal is split because \xffb would be read as one longer hex escape.
  std::string typed = "a\xff" "b";
  ASSERT_TRUE(conn->Write(std::as_bytes(std::span(typed))));
  EXPECT_EQ(peer->sent(), "a\xff\xff" "b");

  // A dimension travels in two bytes, so 1 to 65535 is the range; each pair breaks one bound and
  // must send nothing.
  for (auto [cols, rows] : {std::pair{0, 24}, {70000, 24}, {80, 0}, {80, 65536}}) {
    auto st = conn->Resize(cols, rows);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "telnet: terminal size is out of range");
  }
  EXPECT_EQ(peer->sent(), "a\xff\xff" "b");
  // 256 is sent as 1 0 and 65535 as 255 255, which doubling turns into four bytes of 255.
  ASSERT_TRUE(conn->Resize(256, 65535));
  EXPECT_EQ(peer->sent(), "a\xff\xff" "b" + bytes({255, 250, 31, 1, 0, 255, 255, 255, 255, 255, 240}));

  EXPECT_EQ(Conn::New(nullptr, 80, 24).error().message(), "telnet: stream is required");
  EXPECT_EQ(Conn::New(peer, 0, 24).error().message(), "telnet: terminal size must be positive");
}

// A loopback port nobody listens on.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind lets the kernel choose one and getsockname tells which. The socket
  // never listens and is closed, so a connect to that port is refused.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(TelnetTest, OpenRefusals) {
  auto ctx = base::Context::Background();
  int port = freePort();
  struct Case {
    std::string host;
    int port, cols, rows;
    std::string want;
  } cases[] = {
      {"  ", 23, 80, 24, "telnet: host is required"},
      {"h", 70000, 80, 24, "telnet: invalid port or terminal size"},
      {"h", -1, 80, 24, "telnet: invalid port or terminal size"},
      {"h", 23, 0, 24, "telnet: invalid port or terminal size"},
      {" 127.0.0.1 ", port, 80, 24,
       "telnet dial: dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: Connection refused"},
      {"::1", port, 80, 24,
       "telnet dial: dial tcp [::1]:" + std::to_string(port) + ": connect: Connection refused"},
  };
  // The last two cases pass the argument checks and reach connect; their messages also show that
  // blanks around the host are dropped and an IPv6 address gets brackets.
  for (const auto& c : cases) {
    auto conn = Open(ctx, c.host, c.port, c.cols, c.rows);
    ASSERT_FALSE(conn) << c.want;
    EXPECT_EQ(conn.error().message(), c.want);
  }
}

// inetutils telnetd behind socat, one per connection, running bash in
// place of login.
class TelnetdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/sbin/telnetd", X_OK) != 0) GTEST_SKIP() << "no telnetd";
    port_ = freePort();
    std::vector<std::string> args = {
        "socat", "TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,fork",
        "EXEC:/usr/sbin/telnetd -h -E /bin/bash"};
    // argv points into the strings of args, which must stay unchanged until the spawn returns; the
    // closing null is required by posix_spawnp.
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawnp(&pid_, "socat", nullptr, nullptr, argv.data(), environ), 0);
  }
  void TearDown() override {
    // pid_ is still -1 when SetUp skipped, and kill with -1 would signal every process it may
    // reach.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::shared_ptr<Conn> open(int cols, int rows) {
    std::shared_ptr<Conn> conn;
    // The spawn returns before socat listens, so early attempts may be refused and are repeated.
    testsupport::WaitUntil([&] {
      auto c = Open(base::Context::Background(), "127.0.0.1", port_, cols, rows);
      if (c) conn = *c;
      return conn != nullptr;
    });
    // ASSERT_ macros need a void function, so this records a failure and the caller checks for
    // null.
    if (!conn) ADD_FAILURE() << "telnetd did not come up";
    return conn;
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

// Collects what a connection reads on a thread of its own.
class Reader {
 public:
  explicit Reader(std::shared_ptr<Conn> c) : conn_(std::move(c)) {
    // Started in the body, not the initialiser list: thread_ is declared before mu_, cv_ and
    // seen_, which the thread uses.
    thread_ = std::thread([this] {
      std::array<std::byte, 4096> buf;
      while (auto n = conn_->Read(buf)) {
        std::lock_guard lock(mu_);
        seen_.append(reinterpret_cast<const char*>(buf.data()), *n);
        cv_.notify_all();
      }
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  // Close goes first to end a Read that is still waiting; join would otherwise hang on it.
  ~Reader() {
    (void)conn_->Close();
    thread_.join();
  }
  // Searches all that has arrived so far, echoed input included, so the needles are texts that the
  // typed commands do not contain.
  bool waitFor(std::string_view needle) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testsupport::kWaitLimit, [&] { return seen_.find(needle) != std::string::npos; });
  }
  bool waitEnd() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testsupport::kWaitLimit, [&] { return ended_; });
  }
  std::string seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::shared_ptr<Conn> conn_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string seen_;
  bool ended_ = false;
};

base::Status type(Conn& c, std::string_view s) { return c.Write(std::as_bytes(std::span(s))); }

TEST_F(TelnetdTest, ShellOverTelnet) {
  // stty prints rows before columns, hence "27 91"; the odd size cannot be mistaken for the usual
  // 80 by 24.
  auto conn = open(91, 27);
  ASSERT_TRUE(conn);
  Reader r(conn);
  ASSERT_TRUE(type(*conn, "stty size; echo T=$TERM\r"));
  EXPECT_TRUE(r.waitFor("27 91")) << r.seen();
  EXPECT_TRUE(r.waitFor("T=xterm-256color")) << r.seen();

  ASSERT_TRUE(conn->Resize(120, 40));
  ASSERT_TRUE(type(*conn, "stty size\r"));
  EXPECT_TRUE(r.waitFor("40 120")) << r.seen();

  // A byte 255 in the output arrives doubled on the wire and once here.
  ASSERT_TRUE(type(*conn, "printf 'x\\377y\\n'\r"));
  EXPECT_TRUE(r.waitFor("x\xffy")) << r.seen();

  ASSERT_TRUE(type(*conn, "exit\r"));
  EXPECT_TRUE(r.waitEnd());
}

// The name lookup counts inside the dial's time limit (the telnet dialog's
// 15 s): a name server that never answers ends the dial at the limit.
TEST(TelnetLimits, NameLookupCountsInsideTheDialLimit) {
  // The first pass runs outside the silent name server's setting and only starts the rerun; the
  // checks below happen in the rerun.
  if (!testsupport::InSilentDNS()) return testsupport::RerunInSilentDNS();
  auto started = std::chrono::steady_clock::now();
  auto conn = DialTCP(base::Context::Background(), "silent.example", 23, 1s);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "dial tcp silent.example:23: lookup silent.example: i/o timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace
}  // namespace velmorane::telnet
