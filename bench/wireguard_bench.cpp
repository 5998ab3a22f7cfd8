// Bulk SSH output through a user-space WireGuard tunnel beside the same
// transfer over plain loopback, in the same run and to the same sshd: the
// peer is wireguard-go with a kernel TUN interface, all inside a network
// namespace the benchmark makes for itself (`unshare -n`, as root).
// Usage: wireguard_bench [megabytes, default 100] [rounds, default 3]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/wgpeer.hpp"
#include "transport/knownhosts/knownhosts.hpp"
#include "transport/sshx/sshx.hpp"
#include "transport/wireguard/noise.hpp"
#include "transport/wireguard/pool.hpp"

namespace {

namespace fs = std::filesystem;
namespace ts = velmorane::testsupport;
namespace wg = velmorane::wireguard;
namespace sshx = velmorane::sshx;
namespace base = velmorane::base;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "wireguard_bench: %s\n", what.c_str());
  std::exit(1);
}

// Seconds for `cat`-like output of `bytes` through one SSH connection.
double transfer(sshx::Dialer& dialer, const sshx::Config& config, long long bytes) {
  // One five-minute limit covers the dial and the command together. The clock starts only after
  // the dial has succeeded, so connection setup stays out of the result.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(5));
  auto client = dialer.Dial(ctx, config);
  if (!client) die("dial: " + client.error().message());
  auto start = Clock::now();
  auto out = (*client)->Run(ctx, "head -c " + std::to_string(bytes) + " /dev/zero", "");
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // The whole output is held in memory, and a run counts only when every requested byte arrived; a
  // short one would otherwise look like a fast one.
  if (!out || static_cast<long long>(out->size()) != bytes) die("transfer: " + (out ? "short output" : out.error().message()));
  (void)(*client)->Close();
  cancel();
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  long long megabytes = argc > 1 ? std::atoll(argv[1]) : 100;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // The variable marks the child process. Without it the program starts itself again under unshare
  // and turns the child's status into 0 or 1; with it the child goes on below instead of starting
  // another.
  if (std::getenv("WIREGUARD_BENCH_NETNS") == nullptr) {
    if (!ts::CanRunWgPeer()) die("needs root, unshare and wireguard-go");
    // Resolved here because, inside the command, /proc/self/exe would name the program reading it,
    // not this one.
    auto self = fs::read_symlink("/proc/self/exe").string();
    std::string cmd = "WIREGUARD_BENCH_NETNS=1 unshare -n '" + self + "' " + std::to_string(megabytes) + " " +
                      std::to_string(rounds);
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
  }

  auto dir = fs::temp_directory_path() / ("wgbench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto ours = wg::NewPrivateKey();
  ts::WgPeer peer(wg::PublicKey(ours));
  if (!peer.Ok()) die("wireguard-go did not start");
  auto key = ts::GenerateKey(dir, "id_user");
  // The server listens on the peer's address, so the direct and the tunnelled connection reach the
  // same sshd.
  ts::Sshd sshd(dir / "sshd", {.host = ts::kWgPeerAddress, .authorizedKeys = {ts::ReadText(key.string() + ".pub")}});
  if (!sshd.Running()) die("sshd did not start: " + sshd.Log());
  auto profile = dir / "bench.conf";
  std::ofstream(profile) << peer.Profile(ours);
  std::ofstream(dir / "known_hosts") << sshd.KnownHostsLine();

  wg::Pool pool;
  sshx::Dialer dialer;
  dialer.KnownHosts = std::make_shared<velmorane::knownhosts::Store>(dir / "known_hosts");
  sshx::Config direct;
  direct.Host = ts::kWgPeerAddress;
  direct.Port = sshd.Port();
  direct.User = ts::LoginUser();
  auto auth = sshx::PrivateKeyAuth(ts::ReadText(key), "");
  if (!auth) die("key: " + auth.error().message());
  direct.Auth.push_back(*auth);
  // Copied once host, port, user and key are set, so the two configurations differ only in how
  // they connect.
  sshx::Config tunnelled = direct;
  tunnelled.DialContext = [&](const base::Context& ctx, std::string_view, std::string_view address) {
    return pool.Dial(ctx, profile.string(), std::string(address));
  };

  long long bytes = megabytes * 1024 * 1024;
  std::vector<double> loop, tunnel;
  for (int i = 0; i < rounds; ++i) {
    // Both ways run in each round, so a slow phase of the machine tends to touch both lists, not
    // just one.
    loop.push_back(transfer(dialer, direct, bytes));
    tunnel.push_back(transfer(dialer, tunnelled, bytes));
  }
  std::sort(loop.begin(), loop.end());
  std::sort(tunnel.begin(), tunnel.end());
  // The middle of the sorted times: index 1 of 3 rounds, and for an even count the upper middle,
  // index 2 of 4.
  double l = loop[loop.size() / 2], t = tunnel[tunnel.size() / 2];
  std::printf("bulk SSH output, %lld MiB, median of %d rounds:\n", megabytes, rounds);
  std::printf("  plain loopback     %8.1f MiB/s\n", static_cast<double>(megabytes) / l);
  std::printf("  WireGuard tunnel   %8.1f MiB/s\n", static_cast<double>(megabytes) / t);
  // These are seconds for equal amounts of data, so the speed ratio is the inverse: 1 s on
  // loopback and 4 s in the tunnel print 0.25.
  std::printf("  tunnel / loopback  %8.2f\n", l / t);
  fs::remove_all(dir);
  return 0;
}
