// Every kind of terminal, opened through its own bound method against a
// real peer and viewed through the data plane as the page views it:
// keystrokes typed one message each arrive in their order, a paused view
// holds the program back (it ends up blocked writing) without losing a
// byte, and a resumed view receives everything in order.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/app.hpp"
#include "bridge/ssh/sshapi.hpp"
#include "bridge/terminals/terminalsapi.hpp"
#include "bridge/testing_ssh.hpp"
#include "bridge/testing_terminals.hpp"
#include "tests/support/env.hpp"
#include "tests/support/sshd.hpp"

extern char** environ;

namespace velmorane::bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::View;

// Runs `args` until the test ends.
class Peer {
 public:
  explicit Peer(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Peer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  [[nodiscard]] bool Running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

enum class Kind { SSH, Telnet, Serial, Local };

std::string KindName(const ::testing::TestParamInfo<Kind>& info) {
  switch (info.param) {
    case Kind::SSH: return "SSH";
    case Kind::Telnet: return "Telnet";
    case Kind::Serial: return "Serial";
    case Kind::Local: return "Local";
  }
  return "";
}

constexpr int kKeys = 200;
constexpr int kLines = 1'000'000;  // about 6.9 MB, more than every buffer on the way holds

class TerminalRoadsTest : public testing::SSHRoadTest, public ::testing::WithParamInterface<Kind> {
 protected:
  void SetUp() override {
    SSHRoadTest::SetUp();
    // The program's side writes here, as whichever user the terminal runs.
    shared_ = dir_ / "shared";
    fs::create_directories(shared_);
    fs::permissions(shared_, fs::perms::all);
    ::setenv("VELMORANE_LOCAL_SHELL", "/bin/bash", 1);
  }
  void TearDown() override {
    SSHRoadTest::TearDown();
    ::unsetenv("VELMORANE_LOCAL_SHELL");
  }

  static int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }

  // A process's state letter and the system call it sits in, if it is.
  static std::pair<char, long> Where(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    char state = close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
    std::ifstream sys("/proc/" + std::to_string(pid) + "/syscall");
    long nr = -1;
    sys >> nr;
    return {state, nr};
  }

  // Waits until the program that writes the flood sleeps in write(2),
  // twice in a row: the terminal has stopped taking its output.
  bool WaitProducerBlocked() {
    const fs::path pidFile = shared_ / "pid";
    int seen = 0;
    for (int i = 0; i < 3000; ++i) {
      std::ifstream in(pidFile);
      pid_t pid = 0;
      if (in >> pid && pid > 0) {
        auto [state, nr] = Where(pid);
        seen = state == 'S' && nr == 1 ? seen + 1 : 0;
        if (seen == 2) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  fs::path shared_;
};

TEST_P(TerminalRoadsTest, KeysKeepTheirOrderAndAPausedViewHoldsTheProgramBack) {
  std::optional<testsupport::Sshd> sshd;
  std::optional<Peer> peer;
  Start();
  base::Result<ConnectResponse> r = base::Fail("no terminal");
  switch (GetParam()) {
    case Kind::SSH: {
      sshd.emplace(dir_ / "sshd", testsupport::SshdOptions{.authorizedKeys = {Pub()}});
      ASSERT_TRUE(sshd->Running());
      Trust(*sshd);
      r = app_->ssh().Connect(KeyRequest(*sshd));
      break;
    }
    case Kind::Telnet: {
      if (::access("/usr/sbin/telnetd", X_OK) != 0) GTEST_SKIP() << "no telnetd";
      int port = FreePort();
      peer.emplace(std::vector<std::string>{"socat",
                                            "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                                            "EXEC:/usr/sbin/telnetd -h -E /bin/bash"});
      ASSERT_TRUE(peer->Running());
      for (int i = 0; i < 250; ++i) {
        r = app_->terminals().ConnectTelnet({"127.0.0.1", port, 80, 24});
        if (r) break;
        std::this_thread::sleep_for(20ms);
      }
      break;
    }
    case Kind::Serial: {
      // A cable to a port with a shell behind it.
      const std::string line = (dir_ / "ttyA").string();
      peer.emplace(std::vector<std::string>{"socat", "pty,raw,echo=0,link=" + line,
                                            "EXEC:/bin/bash --norc --noprofile -i,pty,setsid,ctty,stderr"});
      ASSERT_TRUE(peer->Running());
      for (int i = 0; i < 250 && !fs::exists(line); ++i) std::this_thread::sleep_for(20ms);
      r = app_->terminals().ConnectSerial({line, 0, 0, "", "", 80, 24});
      break;
    }
    case Kind::Local: {
      // A home of its own keeps the user's shell start-up files out.
      fs::create_directories(dir_ / "home");
      testsupport::ScopedEnv home("HOME", (dir_ / "home").string());
      r = app_->terminals().ConnectLocal(80, 24);
      break;
    }
  }
  ASSERT_TRUE(r) << r.error().message();

  View view(*r);
  // Raw, echoing, and quiet until READY (the typed line reads RE''ADY).
  const std::string pidFile = (shared_ / "pid").string();
  view.Type("stty raw echo; echo RE''ADY; dd bs=1 count=" + std::to_string(kKeys) +
            " status=none of=/dev/null; stty -echo; sh -c 'echo $$ >" + pidFile + ".new && mv " + pidFile +
            ".new " + pidFile + " && exec seq 1 " + std::to_string(kLines) +
            "'; echo DO''NE; exec cat >/dev/null\r");
  ASSERT_TRUE(view.WaitFor("READY", 30s)) << view.Output();

  view.Control(R"({"t":"pause"})");
  std::string keys;
  for (int i = 0; i < kKeys; ++i) {
    keys.push_back(static_cast<char>('a' + i % 26));
    view.Type(keys.substr(keys.size() - 1));
  }
  EXPECT_TRUE(WaitProducerBlocked()) << "the program was never held back";
  EXPECT_EQ(view.Output().find("DONE"), std::string::npos);
  view.Control(R"({"t":"resume"})");
  ASSERT_TRUE(view.WaitFor("DONE", 120s));

  std::string want = keys;
  for (int i = 1; i <= kLines; ++i) want += std::to_string(i) + "\n";
  want += "DONE";
  std::string got = view.Output();
  got = got.substr(got.find("READY") + 5);
  std::erase(got, '\r');
  ASSERT_GE(got.size(), want.size() + 1);
  // The first difference, rather than 7 MB of both.
  auto diff = std::mismatch(want.begin(), want.end(), got.begin() + 1);
  EXPECT_TRUE(diff.first == want.end()) << "differs at byte " << (diff.first - want.begin()) << ": "
                                        << std::string(diff.second, got.end()).substr(0, 80);
  EXPECT_TRUE(app_->terminals().Disconnect(r->SessionID));
}

INSTANTIATE_TEST_SUITE_P(Kinds, TerminalRoadsTest,
                         ::testing::Values(Kind::SSH, Kind::Telnet, Kind::Serial, Kind::Local), KindName);

}  // namespace
}  // namespace velmorane::bridge
