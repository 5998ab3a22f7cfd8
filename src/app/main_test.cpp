// The executable as a whole: which mode an argument list picks, and the
// hand-over between two starts.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/random.hpp"

extern char** environ;

namespace velmorane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A started copy of the executable with its three standard streams.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> argStore = {VELMORANE_BINARY};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      std::string key = kv.substr(0, kv.find('='));
      bool overridden = false;
      for (const auto& o : env) overridden |= o.rfind(key + "=", 0) == 0;
      if (!overridden && key != "DISPLAY" && key != "WAYLAND_DISPLAY") envStore.push_back(kv);
    }
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {stdin_, stdout_, stderr_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  void write(std::string_view s) { EXPECT_EQ(::write(stdin_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void closeStdin() {
    ::close(stdin_);
    stdin_ = -1;
  }
  void signal(int sig) { ::kill(pid_, sig); }

  // The exit status, or nullopt when still running after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      drain();
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        drain();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  void drain() {
    for (auto [fd, buf] : {std::pair{stdout_, &out_}, std::pair{stderr_, &err_}}) {
      pollfd p{fd, POLLIN, 0};
      while (::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP)) != 0) {
        char chunk[4096];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        buf->append(chunk, static_cast<size_t>(n));
      }
    }
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  std::string out_, err_;
};

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("velmorane-proc-" + base::RandomHex(8).value());
    fs::create_directories(root_ / "run");
    env_ = {"VELMORANE_DATA_DIR=" + (root_ / "data").string(), "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
            "HOME=" + root_.string()};
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  std::vector<std::string> env_;
};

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
  // An elevated start (tests often run as root) locks an id of its own.
  std::string id = std::string("6f850686-ff77-4ba5-b08d-d44f8efcfc52") + (::geteuid() == 0 ? "-elevated" : "");
  fs::path sock = root_ / "run" / "velmorane" / (id + ".sock");
  // A sanitized start on a busy machine can take several seconds.
  for (int i = 0; i < 3000 && !fs::exists(sock); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(sock)) << (first.wait(0ms), first.err());

  Child second({"--headless", "--local-shell", "--cwd", "sub"}, env_);
  EXPECT_EQ(second.wait(60s), 0) << second.err();
  EXPECT_FALSE(first.wait(100ms).has_value()) << "the first start must keep running";

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(60s), 0) << first.err();
  EXPECT_FALSE(fs::exists(sock));
}

}  // namespace
}  // namespace velmorane::app
