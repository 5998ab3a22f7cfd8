#pragma once
// A real OpenSSH server for tests: its own host key, authorized_keys and
// configuration in a folder the test owns, on a free loopback port, started
// by the constructor and stopped by the destructor.
//
//   testsupport::Sshd sshd(dir, {.authorizedKeys = {pubKeyLine}});
//   sshd.Host(), sshd.Port(), sshd.Address()     // "127.0.0.1", 40123, "127.0.0.1:40123"
//   sshd.KnownHostsLine()                         // "[127.0.0.1]:40123 ssh-ed25519 AAAA..."
//   sshd.Fingerprint()                            // "SHA256:..."
//   sshd.Pause() / sshd.Resume()                  // SIGSTOP / SIGCONT
//
//   testsupport::AgentProcess agent(dir / "agent.sock");   // a real ssh-agent
//   agent.env()                                   // "SSH_AUTH_SOCK=... " for RunCommand
//
// Keys log in as the user running the tests (root in CI). Password and
// keyboard-interactive logins need the test user (EnsureTestUser), which
// only root can create; such tests skip when it is missing.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/agent.hpp"
#include "tests/support/files.hpp"
#include "tests/support/run.hpp"
#include "tests/support/wait.hpp"

extern char** environ;

namespace velmorane::testsupport {

// A throw-away account for password logins, made by scripts/setup or, when
// missing and run as root, by EnsureTestUser. Its password is a fixture
// value, never used outside tests.
inline constexpr const char* kTestUser = "velmorane-test";
inline constexpr const char* kTestPassword = "velmorane-test-password";

// True when the test user exists, creating it when run as root.
inline bool EnsureTestUser() {
  if (::getpwnam(kTestUser) != nullptr) return true;
  if (::geteuid() != 0) return false;
  RunCommand(std::string("useradd --create-home --shell /bin/bash ") + kTestUser, true);
  RunCommand(std::string("echo '") + kTestUser + ":" + kTestPassword + "' | chpasswd", true);
  return ::getpwnam(kTestUser) != nullptr;
}

// Safe to call from several threads at once.
inline std::string CurrentUser() {
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return "";
  return pw.pw_name;
}

// The account key logins use. Running as root, the test user: its shell
// set-up is the distribution's own, so a session never waits on the start-up
// files of whoever runs the tests. Otherwise only the current user can log in
// to a server it started itself.
inline std::string LoginUser() {
  static const std::string user = ::geteuid() == 0 && EnsureTestUser() ? kTestUser : CurrentUser();
  return user;
}

// A fresh key pair in `dir`: returns the private key's path; the public key
// is beside it with ".pub".
inline std::filesystem::path GenerateKey(const std::filesystem::path& dir, const std::string& name,
                                         const std::string& type = "ed25519", const std::string& passphrase = "") {
  auto path = dir / name;
  std::filesystem::remove(path);
  std::filesystem::remove(path.string() + ".pub");
  RunCommand("ssh-keygen -q -t " + type + " -N '" + passphrase + "' -C " + name + " -f " + path.string(), false);
  return path;
}

// A loopback port nobody listens on right now.
inline int FreePort(const std::string& host = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct SshdOptions {
  std::string host = "127.0.0.1";  // any 127.x.y.z address works on Linux
  // authorized_keys lines (public keys) for every user.
  std::vector<std::string> authorizedKeys;
  // Password and keyboard-interactive logins through PAM.
  bool passwords = false;
  // Further sshd_config lines.
  std::string extraConfig;
};

class Sshd {
 public:
  Sshd(const std::filesystem::path& dir, SshdOptions opts = {}) : dir_(dir), host_(opts.host) {
    std::filesystem::create_directories(dir_);
    auto hostKey = dir_ / "ssh_host_ed25519_key";
    if (!std::filesystem::exists(hostKey)) {
      RunCommand("ssh-keygen -q -t ed25519 -N '' -f " + hostKey.string(), false);
    }
    {
      std::ofstream ak(dir_ / "authorized_keys");
      for (const auto& k : opts.authorizedKeys) ak << k << (k.empty() || k.back() != '\n' ? "\n" : "");
    }
    // sshd refuses to start as root without its privilege-separation folder.
    if (::geteuid() == 0) std::filesystem::create_directories("/run/sshd");
    // A free port can be taken by another test before sshd binds it; sshd
    // then ends, and another port is tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = FreePort(host_);
      std::ofstream(dir_ / "sshd_config")
          << "Port " << port_ << "\nListenAddress " << host_ << "\nHostKey " << hostKey.string()
          << "\nAuthorizedKeysFile " << (dir_ / "authorized_keys").string()
          << "\nStrictModes no\nPidFile none\nLogLevel VERBOSE\nPermitRootLogin yes\n"
          << "AllowTcpForwarding yes\nAllowAgentForwarding yes\nMaxStartups 100\n"
          << "UsePAM " << (opts.passwords ? "yes" : "no") << "\nPasswordAuthentication "
          << (opts.passwords ? "yes" : "no") << "\nKbdInteractiveAuthentication " << (opts.passwords ? "yes" : "no")
          << "\n"
          << opts.extraConfig << "\n";
      if (start() != Start::PortTaken) return;
    }
  }
  ~Sshd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGCONT);
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  [[nodiscard]] bool Running() const { return pid_ > 0 && listening(); }
  [[nodiscard]] const std::string& Host() const { return host_; }
  [[nodiscard]] int Port() const { return port_; }
  [[nodiscard]] std::string Address() const { return host_ + ":" + std::to_string(port_); }
  // The public host key as "type base64".
  [[nodiscard]] std::string HostKey() const {
    std::istringstream in(ReadText(dir_ / "ssh_host_ed25519_key.pub"));
    std::string type, b64;
    in >> type >> b64;
    return type + " " + b64;
  }
  [[nodiscard]] std::string KnownHostsLine() const {
    return "[" + host_ + "]:" + std::to_string(port_) + " " + HostKey() + "\n";
  }
  [[nodiscard]] std::string Fingerprint() const {
    auto r = RunCommand("ssh-keygen -l -E sha256 -f " + (dir_ / "ssh_host_ed25519_key.pub").string(), false);
    std::istringstream in(r.out);
    std::string bits, fp;
    in >> bits >> fp;
    return fp;
  }
  [[nodiscard]] std::string Log() const { return ReadText(dir_ / "sshd.log"); }
  // Freezes the listener and, through its process group, every connection
  // it serves.
  void Pause() const { signalAll(SIGSTOP); }
  void Resume() const { signalAll(SIGCONT); }

 private:
  enum class Start { Listening, PortTaken, Failed };

  // Starts sshd on the configuration written last and waits for its own
  // word that it listens (a connection would be accepted by anything on
  // the port), or for its end.
  Start start() {
    std::string config = (dir_ / "sshd_config").string();
    std::string log = (dir_ / "sshd.log").string();
    std::error_code ec;
    const auto logStart = std::filesystem::exists(log, ec) ? std::filesystem::file_size(log, ec) : 0;
    const char* argv[] = {"/usr/sbin/sshd", "-D", "-e", "-f", config.c_str(), nullptr};
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // A test that aborts (a sanitizer stops at the first report) must
      // not leave its server behind: it ends with the thread that started
      // it, so start servers from the test's main thread.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(1);
      // Nothing of the test's own output: a runner reading it would wait
      // for the server too.
      int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
      }
      if (fd >= 0) ::dup2(fd, 2);
      ::execv(argv[0], const_cast<char* const*>(argv));
      ::_exit(127);
    }
    if (pid_ < 0) return Start::Failed;
    const std::string ready = "Server listening on " + host_ + " port " + std::to_string(port_) + ".";
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string said = ReadText(log);
      said = said.size() > logStart ? said.substr(logStart) : "";
      if (said.find(ready) != std::string::npos) return Start::Listening;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return said.find("Address already in use") != std::string::npos ? Start::PortTaken : Start::Failed;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Start::Failed;
  }

  // sshd's per-connection processes are its children.
  void signalAll(int sig) const {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    auto r = RunCommand("pgrep -P " + std::to_string(pid_), false);
    std::istringstream in(r.out);
    pid_t child;
    while (in >> child) {
      ::kill(child, sig);
      auto g = RunCommand("pgrep -P " + std::to_string(child), false);
      std::istringstream gin(g.out);
      pid_t grand;
      while (gin >> grand) ::kill(grand, sig);
    }
  }
  [[nodiscard]] bool listening() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  std::filesystem::path dir_;
  std::string host_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace velmorane::testsupport
