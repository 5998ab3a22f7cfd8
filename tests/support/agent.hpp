#pragma once
// A real ssh-agent for tests: started in the foreground on its own socket,
// ended by its pid.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

extern char** environ;

namespace velmorane::testsupport {

// The agent binds its socket before it listens: wait until a connection
// goes through, not merely until the path exists.
inline bool waitForListener(const std::filesystem::path& p) {
  for (int i = 0; i < 200; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

class AgentProcess {
 public:
  explicit AgentProcess(std::filesystem::path sock) : sock_(std::move(sock)) {
    std::string a0 = "ssh-agent", a1 = "-D", a2 = "-a", a3 = sock_.string();
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawnp(&pid_, "ssh-agent", &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pid_ > 0) ready_ = waitForListener(sock_);
  }
  ~AgentProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::kill(pid_, SIGCONT);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A stopped agent still accepts connections (the kernel queues them) but
  // never answers: a hung agent.
  void Freeze(bool frozen) {
    if (pid_ > 0) ::kill(pid_, frozen ? SIGSTOP : SIGCONT);
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;
  // The agent runs and answers on its socket.
  bool ready() const { return ready_; }
  const std::filesystem::path& sock() const { return sock_; }
  // A prefix for shell commands that should talk to this agent.
  std::string env() const { return "SSH_AUTH_SOCK=" + sock_.string() + " "; }

 private:
  std::filesystem::path sock_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace velmorane::testsupport
