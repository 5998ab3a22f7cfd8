// Terminal openers against real peers: a real bash in a pseudo-terminal and
// a loopback TCP server, viewed through the data plane by a WebSocket client
// as the page would.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include "bridge/json.hpp"

#include "base/random.hpp"
#include "bridge/app.hpp"
#include "bridge/bindings.hpp"
#include "bridge/common/terminalregistrar.hpp"
#include "bridge/records/recordsapi.hpp"
#include "bridge/terminals/terminalsapi.hpp"
#include "bridge/testing_terminals.hpp"
#include "dataplane/wsserver.hpp"
#include "session/manager.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using testing::Children;
using testing::FromJSON;
using testing::Registry;
using testing::View;
using testing::WaitNoChildren;

// Each test gets its own temporary folder and App. SetUp only prepares the folder and the
// environment; the App comes from Start, so that a test can pick its session limit. The variables
// are process-wide and have to be in place before Start, because the shells it leads to inherit
// them.
class TerminalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velmorane-terminals-" + base::RandomHex(8).value());
    // This folder becomes HOME and the shells' working directory, so it has to exist before a
    // terminal is opened.
    fs::create_directories(dir_ / "work");
    ::setenv("VELMORANE_DATA_DIR", (dir_ / "data").c_str(), 1);
    ::setenv("VELMORANE_LOCAL_SHELL", "/bin/bash", 1);
    // The home folder is where ConnectLocal opens; a fresh one also keeps
    // the user's shell start-up files out of the test.
    if (const char* home = std::getenv("HOME")) home_ = home;
    ::setenv("HOME", (dir_ / "work").c_str(), 1);
  }
  void TearDown() override {
    // The App goes first, as its shut-down ends the shells a test left open; only then can the
    // check for children hold. A test that never called Start has no App here.
    if (app_) app_->Shutdown(base::Context::Background());
    app_.reset();
    // Polls for about five seconds (500 looks, 10 ms apart). A zombie still has its /proc entry
    // and counts as a child, so the shells must be reaped as well as killed.
    EXPECT_TRUE(WaitNoChildren());
    ::unsetenv("VELMORANE_LOCAL_SHELL");
    if (home_) {
      ::setenv("HOME", home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    ::unsetenv("VELMORANE_DATA_DIR");
    fs::remove_all(dir_);
  }

  // One session manager is shared by the services, the data plane and the registry. A terminal
  // registered by an opener is therefore the one the WebSocket server attaches to, and the one the
  // registry counts and closes.
  App& Start(int maxSessions = 50) {
    auto mgr = std::make_shared<session::Manager>(maxSessions);
    auto ws = std::make_shared<dataplane::WSServer>(mgr);
    // Must equal the Origin that View sends in its handshake.
    ws->SetPageOrigin(testing::kPageOrigin);
    Services s;
    s.mgr = mgr;
    s.ws = ws;
    s.sessions = std::make_shared<Registry>(mgr);
    s.dataPlane = ws;
    s.openVaultStore = [](const std::string& path) { return vault::OpenStore(path); };
    app_ = std::make_unique<App>(std::move(s), (dir_ / "data").string());
    app_->Startup(base::Context::Background());
    return *app_;
  }

  // A bound call as the page makes it, JSON in and out.
  base::Result<nlohmann::json> Call(std::string_view method, const nlohmann::json& args) {
    // Arguments travel as a JSON array in parameter order. A failure is handed on unchanged, so
    // tests can compare the exact message the page would get.
    Bindings b(*app_);
    auto out = b.Invoke(base::Context::Background(), method, args.dump());
    if (!out) return base::Fail(out.error());
    return nlohmann::json::parse(*out);
  }

  // Finds the log record of a session, retrying for about five seconds because the record may be
  // written after the terminal has closed. With `ended` false the first matching record will do;
  // with true, one whose EndedAt is still the default value is passed over. A failed read of the
  // logs is simply tried again.
  std::optional<vault::SessionLog> LogOf(const std::string& id, bool ended) {
    for (int i = 0; i < 500; ++i) {
      auto logs = app_->records().SessionLogs();
      if (logs) {
        for (const auto& l : *logs) {
          if (l.SessionID == id && (!ended || l.EndedAt != base::WallTime{})) return l;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  fs::path dir_;
  std::optional<std::string> home_;
  std::unique_ptr<App> app_;
};


TEST_F(TerminalsTest, BashRoundTripResizeAndExit) {
  Start();
  auto res = Call("ConnectLocalAt", {(dir_ / "work").string(), 80, 24});
  ASSERT_TRUE(res) << res.error().message();
  ConnectResponse r = FromJSON(*res);
  // rfind with start 0 can match only at the front, so this checks that the id begins with "s".
  EXPECT_EQ(r.SessionID.rfind('s', 0), 0u);
  View view(r);

  // The terminal echoes the typed text, which holds "$((6*7))" and not 42. Seeing "round-42" thus
  // proves that the shell ran the line.
  view.Type("echo round-$((6*7)); pwd\r");
  ASSERT_TRUE(view.WaitFor("round-42")) << view.Output();
  EXPECT_TRUE(view.WaitFor((dir_ / "work").string())) << view.Output();

  // Resize takes columns before rows while stty prints rows first, so 100 by 30 reads back as "30
  // 100".
  ASSERT_TRUE(app_->terminals().Resize(r.SessionID, 100, 30));
  view.Type("stty size\r");
  EXPECT_TRUE(view.WaitFor("30 100")) << view.Output();

  // The last words of an exiting program reach the view before it closes.
  // Split in quotes so that the echoed command line does not read "bye".
  view.Type("printf 'by''e'; exit\r");
  EXPECT_TRUE(view.WaitFor("bye")) << view.Output();
  EXPECT_TRUE(view.WaitEnded()) << view.Output();
  EXPECT_TRUE(WaitNoChildren());
  // The shell closed first; the page's disconnect after it still succeeds.
  auto bye = app_->terminals().Disconnect(r.SessionID);
  EXPECT_TRUE(bye) << bye.error().message();
}

TEST_F(TerminalsTest, DisconnectEndsTheShellOnce) {
  Start();
  auto r = app_->terminals().ConnectLocal(80, 24);
  ASSERT_TRUE(r) << r.error().message();
  auto second = app_->terminals().ConnectLocal(80, 24);
  ASSERT_TRUE(second) << second.error().message();
  // Ids come from one counter, whatever the terminal kind.
  EXPECT_NE(r->SessionID, second->SessionID);
  EXPECT_EQ(app_->terminals().ActiveSessionCount(), 2);

  // The first call unregisters the id, so the second finds nothing and fails. This differs from a
  // shell that exited by itself, whose first Disconnect still succeeds.
  EXPECT_TRUE(app_->terminals().Disconnect(r->SessionID));
  auto again = app_->terminals().Disconnect(r->SessionID);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "disconnect: unknown session \"" + r->SessionID + "\"");
  auto resize = app_->terminals().Resize(r->SessionID, 80, 24);
  ASSERT_FALSE(resize);
  EXPECT_EQ(resize.error().message(), "resize: unknown session \"" + r->SessionID + "\"");
  EXPECT_EQ(app_->terminals().ActiveSessionCount(), 1);
  // The other shell is ended by shut-down (TearDown checks no child is left).
}

TEST_F(TerminalsTest, StartupCommandIsTypedBeforeTheViewAttaches) {
  Start();
  auto r = app_->terminalRegistrar().connectLocalAt("default", "echo started-$((40+2))", (dir_ / "work").string(), 80, 24);
  ASSERT_TRUE(r) << r.error().message();
  // The command was handed over at opening, so its output may come before this view exists and
  // must be kept for it. As above, 42 appears only once the shell has evaluated the sum.
  View view(*r);
  EXPECT_TRUE(view.WaitFor("started-42")) << view.Output();
}

TEST_F(TerminalsTest, SessionLimitEndsTheStartedShell) {
  Start(1);
  auto first = app_->terminals().ConnectLocal(80, 24);
  ASSERT_TRUE(first) << first.error().message();
  // Counted with the first shell running. The refused opener is checked without waiting, so its
  // shell must be ended and reaped by the time the call returns.
  auto before = Children().size();
  auto over = app_->terminals().ConnectLocal(80, 24);
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::Is(over.error(), session::ErrSessionLimit)) << over.error().message();
  EXPECT_EQ(Children().size(), before);
}

TEST_F(TerminalsTest, OpenerErrorsReachThePageUntouched) {
  Start();
  // An existing path that is no folder, for the working directory case below.
  std::ofstream(dir_ / "file") << "x";
  // Local openers take positional arguments, while telnet and serial take one request object.
  // Fields left out become zero or empty, so each row gives only what it needs to reach its error;
  // port 70000, for instance, is above the TCP limit of 65535.
  struct Case {
    std::string_view method;
    nlohmann::json args;
    std::string want;
  } cases[] = {
      {"ConnectLocal", {0, 24}, "local terminal: invalid terminal size"},
      {"ConnectLocalAt", {(dir_ / "file").string(), 80, 24}, "local terminal: working directory is not a directory"},
      {"ConnectLocalAgentAt", {"gpt", "", "", 80, 24}, "local terminal: provider must be codex or claude"},
      {"ConnectElevatedLocalAt", {"", 0, 24}, "administrator shell: invalid size 0x24"},
      {"ConnectTelnet", {{{"host", "  "}, {"cols", 80}, {"rows", 24}}}, "telnet: host is required"},
      {"ConnectTelnet", {{{"host", "h"}, {"port", 70000}, {"cols", 80}, {"rows", 24}}},
       "telnet: invalid port or terminal size"},
      {"ConnectSerial", {{{"port", ""}, {"cols", 80}, {"rows", 24}}}, "serial: port is required"},
      {"ConnectSerial", {{{"port", "ttyS0"}, {"dataBits", 9}, {"cols", 80}, {"rows", 24}}},
       "serial: invalid mode or terminal size"},
      {"ConnectSerial", {{{"port", "ttyS0"}, {"parity", "e"}, {"cols", 80}, {"rows", 24}}},
       "serial: unsupported parity \"e\""},
  };
  for (const auto& c : cases) {
    auto res = Call(c.method, c.args);
    ASSERT_FALSE(res) << c.method << " " << c.args.dump();
    EXPECT_EQ(res.error().message(), c.want) << c.method;
  }
  // No refused opener may leave a session behind.
  EXPECT_EQ(app_->terminals().ActiveSessionCount(), 0);

  // The call takes no arguments, which is an empty array and not null. The answer must be an array
  // even on a machine without serial ports.
  auto ports = Call("SerialPorts", nlohmann::json::array());
  ASSERT_TRUE(ports) << ports.error().message();
  EXPECT_TRUE(ports->is_array()) << ports->dump();
}

TEST_F(TerminalsTest, TelnetThroughTheDataPlane) {
  Start();
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the kernel picks a free one; getsockname below reads it back.
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening before the opener runs lets the connection queue even if the server thread has not
  // reached accept yet.
  ASSERT_EQ(::listen(lfd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int port = ntohs(addr.sin_port);

  // A server that greets, waits for one line and echoes it back.
  std::promise<std::string> got;
  std::thread server([&] {
    int c = ::accept(lfd, nullptr, nullptr);
    std::string greeting = "hello from telnet\r\n";
    (void)::write(c, greeting.data(), greeting.size());
    // Read byte by byte up to and including the carriage return, or until the peer closes. For
    // "ping\r" the reply is "echo:ping\r".
    std::string line;
    char ch;
    while (line.find('\r') == std::string::npos && ::read(c, &ch, 1) == 1) line += ch;
    std::string reply = "echo:" + line;
    (void)::write(c, reply.data(), reply.size());
    got.set_value(line);
    ::close(c);
  });

  // The blanks around the address are deliberate: the log checked below must show it trimmed.
  auto r = app_->terminals().ConnectTelnet({" 127.0.0.1 ", port, 80, 24});
  ASSERT_TRUE(r) << r.error().message();
  {
    View view(*r);
    EXPECT_TRUE(view.WaitFor("hello from telnet")) << view.Output();
    view.Type("ping\r");
    EXPECT_TRUE(view.WaitFor("echo:ping")) << view.Output();
    // The server closes its socket after the reply, and that alone must end the view.
    EXPECT_TRUE(view.WaitEnded());
  }
  server.join();
  ::close(lfd);
  // Compares from the first byte received, so anything the client sent ahead of the typed text
  // would show up here. The trailing carriage return is cut off.
  EXPECT_EQ(got.get_future().get().substr(0, 4), "ping");

  // Waits for the finished record, since Result is compared below and the end may be logged after
  // the view has closed.
  auto log = LogOf(r->SessionID, true);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->Host, "127.0.0.1");
  EXPECT_EQ(log->Port, port);
  EXPECT_EQ(log->User, "telnet");
  EXPECT_EQ(log->Result, "closed");
}

}  // namespace
}  // namespace velmorane::bridge
