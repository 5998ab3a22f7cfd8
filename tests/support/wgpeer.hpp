#pragma once
// A real WireGuard peer for tests and benchmarks: wireguard-go with a
// kernel TUN interface in the current network namespace, configured
// through its configuration socket, with the tunnel address 10.77.0.1/24
// on its side. Run it only inside a namespace of its own (`unshare -n`):
// it adds an interface and a route.
//
//   testsupport::WgPeer peer(ourPublicKeyHex);      // peer.Port(), peer.PublicKey()
//   peer.Uapi("get=1\n\n")                         // the protocol's text
//
// The caller's side of the tunnel is 10.77.0.2.

#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run.hpp"
#include "tests/support/sshd.hpp"

namespace velmorane::testsupport {

inline constexpr const char* kWgPeerAddress = "10.77.0.1";
inline constexpr const char* kWgOurAddress = "10.77.0.2";

// Whether wireguard-go, root and unshare are there to run a peer.
inline bool CanRunWgPeer() {
  return ::geteuid() == 0 && RunCommand("unshare -n true", false).code == 0 &&
         RunCommand("command -v wireguard-go", false).code == 0;
}

inline std::string WgHex(const std::array<std::uint8_t, 32>& k) {
  char out[65];
  sodium_bin2hex(out, sizeof out, k.data(), k.size());
  return out;
}

inline std::string WgBase64(const std::array<std::uint8_t, 32>& k) {
  char out[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(out, sizeof out, k.data(), k.size(), sodium_base64_VARIANT_ORIGINAL);
  return out;
}

class WgPeer {
 public:
  explicit WgPeer(const std::array<std::uint8_t, 32>& ourPublic) {
    using namespace std::chrono_literals;
    RunCommand("ip link set lo up", true);
    ifname_ = "wgt" + std::to_string(::getpid() % 1000000);
    sock_ = std::filesystem::path("/var/run/wireguard") / (ifname_ + ".sock");
    randombytes_buf(key_.data(), key_.size());
    key_[0] &= 0xf8;
    key_[31] = static_cast<std::uint8_t>((key_[31] & 0x7f) | 0x40);
    crypto_scalarmult_base(public_.data(), key_.data());
    std::string program = "wireguard-go", flag = "-f", env = "WG_PROCESS_FOREGROUND=1";
    char* argv[] = {program.data(), flag.data(), ifname_.data(), nullptr};
    char* envp[] = {env.data(), nullptr};
    if (::posix_spawnp(&pid_, "wireguard-go", nullptr, nullptr, argv, envp) != 0) pid_ = -1;
    for (int i = 0; i < 200 && !std::filesystem::exists(sock_); ++i) std::this_thread::sleep_for(25ms);
    port_ = FreePort();
    auto answer = Uapi("set=1\nprivate_key=" + WgHex(key_) + "\nlisten_port=" + std::to_string(port_) +
                       "\npublic_key=" + WgHex(ourPublic) + "\nallowed_ip=" + kWgOurAddress + "/32\n\n");
    ok_ = answer.find("errno=0") != std::string::npos &&
          RunCommand("ip addr add " + std::string(kWgPeerAddress) + "/24 dev " + ifname_ + " && ip link set " +
                         ifname_ + " up",
                     true)
                  .code == 0;
  }
  ~WgPeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove(sock_, ec);
  }
  WgPeer(const WgPeer&) = delete;
  WgPeer& operator=(const WgPeer&) = delete;

  [[nodiscard]] bool Ok() const { return ok_; }
  [[nodiscard]] int Port() const { return port_; }
  [[nodiscard]] const std::array<std::uint8_t, 32>& PublicKey() const { return public_; }

  // A profile file's text for the caller's side with private key `ours`.
  [[nodiscard]] std::string Profile(const std::array<std::uint8_t, 32>& ours, const std::string& extra = "") const {
    return "[Interface]\nPrivateKey = " + WgBase64(ours) + "\nAddress = " + kWgOurAddress + "/32\n" + extra +
           "[Peer]\nPublicKey = " + WgBase64(public_) + "\nEndpoint = 127.0.0.1:" + std::to_string(port_) +
           "\nAllowedIPs = 10.77.0.0/24\n";
  }

  // One request on the configuration socket; its answer.
  [[nodiscard]] std::string Uapi(const std::string& request) const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, sock_.c_str(), sizeof a.sun_path - 1);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      (void)!::write(fd, request.data(), request.size());
      char buf[4096];
      while (out.find("errno=") == std::string::npos || out.find("\n\n") == std::string::npos) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    return out;
  }

 private:
  std::string ifname_;
  std::filesystem::path sock_;
  std::array<std::uint8_t, 32> key_{}, public_{};
  pid_t pid_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

}  // namespace velmorane::testsupport
