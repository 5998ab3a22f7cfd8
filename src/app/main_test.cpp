// The executable as a whole: which mode an argument list picks, and the
// hand-over between two starts.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/executable_fixture.hpp"
#include "tests/support/wait.hpp"

namespace velmorane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char kPing[] = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";

TEST_F(ProcessTest, AgentMcpOnlyForTheExactSingleArgument) {
  Child mcp({"agent-mcp"}, env_);
  mcp.write(kPing);
  mcp.closeStdin();
  ASSERT_EQ(mcp.wait(60s), 0) << mcp.err();
  EXPECT_THAT(mcp.out(), testing::HasSubstr("\"id\":1"));
  EXPECT_THAT(mcp.out(), testing::HasSubstr("\"result\":{}"));

  for (const std::vector<std::string>& args : {std::vector<std::string>{"AGENT-MCP"}, {"agent-mcp", "x"}, {" agent-mcp"}}) {
    Child other(args, env_);
    other.write(kPing);
    other.closeStdin();
    auto status = other.wait(500ms);
    if (!status) {
      other.signal(SIGTERM);
      status = other.wait(60s);
    }
    EXPECT_THAT(other.out(), testing::Not(testing::HasSubstr("jsonrpc"))) << args[0];
    EXPECT_TRUE(status.has_value()) << args[0];
  }
}

TEST_F(ProcessTest, SecondStartHandsOverAndEndsAndSigtermShutsDownInOrder) {
  // Headless: the test machine has no display.
  Child first({"--headless"}, env_);
  fs::path sock = instanceSocket();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return fs::exists(sock); })) << (first.wait(0ms), first.err());

  Child second({"--headless", "--local-shell", "--cwd", "sub"}, env_);
  EXPECT_EQ(second.wait(60s), 0) << second.err();
  EXPECT_FALSE(first.wait(100ms).has_value()) << "the first start must keep running";

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(60s), 0) << first.err();
  EXPECT_FALSE(fs::exists(sock));
}

// A second start must end in bounded time whatever the first does: a
// stopped first instance makes it say so and fail; clients that connect
// and say nothing must not hold up a real hand-over behind them.
TEST_F(ProcessTest, HandOverEndsInBoundedTime) {
  struct Row {
    const char* name;
    bool stopFirst;
    int silentClients;
    int wantStatus;  // -1: any failure
    const char* wantSaid;
  } rows[] = {
      {"first instance stopped", true, 0, -1, "did not answer"},
      {"20 silent clients ahead", false, 20, 0, ""},
  };
  for (const auto& row : rows) {
    fs::remove_all(root_ / "run" / "velmorane");
    Child first({"--headless"}, env_);
    fs::path sock = instanceSocket();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return fs::exists(sock); })) << (first.wait(0ms), first.err());
    if (row.stopFirst) first.signal(SIGSTOP);
    std::vector<int> silent;
    for (int i = 0; i < row.silentClients; ++i) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << row.name;
      silent.push_back(fd);
    }

    auto began = std::chrono::steady_clock::now();
    Child second({"--headless", "--local-shell"}, env_);
    auto status = second.wait(60s);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("%s: the second start ended after %.2f s\n", row.name, took);
    EXPECT_TRUE(status.has_value()) << row.name << ": still waiting after 60 s";
    if (row.wantStatus < 0) {
      EXPECT_NE(status.value_or(0), 0) << row.name;
    } else {
      EXPECT_EQ(status.value_or(-1), row.wantStatus) << row.name << ": " << second.err();
    }
    EXPECT_THAT(second.err(), testing::HasSubstr(row.wantSaid)) << row.name;
    // A sanitized start on a busy machine takes seconds of its own; before,
    // the stopped case waited forever and each silent client held the
    // queue for 2 s.
    EXPECT_LT(took, 30.0) << row.name;

    for (int fd : silent) ::close(fd);
    first.signal(SIGCONT);
    EXPECT_FALSE(first.wait(100ms).has_value()) << row.name << ": the first start must keep running";
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(60s), 0) << row.name << ": " << first.err();
  }
}

// One process per data folder: a start with its own runtime folder but the
// same data folder is refused clearly, whichever of the two came first, and
// may start once the other has ended.
TEST_F(ProcessTest, SecondProcessOnOneDataFolderIsRefused) {
  fs::create_directories(root_ / "run2");
  std::vector<std::string> other = env_;
  for (auto& e : other) {
    if (e.rfind("XDG_RUNTIME_DIR=", 0) == 0) e = "XDG_RUNTIME_DIR=" + (root_ / "run2").string();
  }
  fs::path lockFile = root_ / "data" / "velmorane.lock";
  auto started = [&](Child& c) {
    // Headless, it prints the page's address once it runs.
    for (int i = 0; i < 3000; ++i) {
      if (c.wait(20ms).has_value()) return false;
      if (c.out().find("http://") != std::string::npos) return true;
    }
    return false;
  };
  for (const auto& [firstEnv, secondEnv] : {std::pair{env_, other}, std::pair{other, env_}}) {
    Child first({"--headless"}, firstEnv);
    ASSERT_TRUE(started(first)) << first.err();
    Child second({"--headless"}, secondEnv);
    EXPECT_EQ(second.wait(60s), 1) << second.err();
    EXPECT_THAT(second.err(), testing::HasSubstr("the data folder is in use by another Velmorane process"));
    EXPECT_THAT(second.err(), testing::HasSubstr((root_ / "data").string()));
    EXPECT_FALSE(first.wait(100ms).has_value()) << "the first start must keep running";
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(60s), 0) << first.err();
  }
  EXPECT_TRUE(fs::exists(lockFile));
}

}  // namespace
}  // namespace velmorane::app
