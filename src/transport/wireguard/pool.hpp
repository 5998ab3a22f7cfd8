#pragma once
// The process's WireGuard tunnels: at most one per private key, started by
// the first connection that needs it, shared by every later connection
// whose profile is identical, and closed shortly after its last connection
// has ended.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "transport/wireguard/device.hpp"
#include "transport/wireguard/profile.hpp"

namespace velmorane::wireguard {

class Network;

// One busy tunnel as the status shows it.
struct TunnelStatus {
  std::vector<std::string> paths;  // sorted by byte value
  int connections = 0;
  std::int64_t lastHandshake = 0;  // Unix seconds; 0: none yet
  std::uint64_t receivedBytes = 0;
  std::uint64_t sentBytes = 0;
};

// One running tunnel: its user-space network and the WireGuard device over
// it.
struct tunnel {
  profile prof;
  std::unique_ptr<Network> network;
  std::unique_ptr<Device> device;
  int users = 0;  // open connections plus dials in progress
  std::map<std::string, int> paths;
  std::optional<std::chrono::steady_clock::time_point> closeTimer;

  ~tunnel();
  // One TCP connection through the tunnel to host:port; `release` runs
  // once when it has ended (not when the dial fails).
  [[nodiscard]] base::Result<int> dial(const base::Context& ctx, const std::string& address,
                                       std::function<void()> release);
  void close();
};

// The configuration text of a new device: the private key, then each
// peer's key, resolved endpoint, preshared key, allowed prefixes and
// keepalive.
[[nodiscard]] base::Result<std::string> deviceSettings(const profile& p, const base::Context& ctx);
// Creates and starts one tunnel.
[[nodiscard]] base::Result<std::unique_ptr<tunnel>> start(const std::string& settings, const profile& p,
                                                          const Clock& clock);

class Pool {
 public:
  // How long an unused tunnel stays up: a connection that follows at once
  // (a reconnect, the next hop of a script) finds it running.
  static constexpr auto kIdleClose = std::chrono::milliseconds(25);

  Pool() = default;
  // Tunnels get `clock` (tests age their sessions through it).
  explicit Pool(const Clock& clock) : clock_(&clock) {}
  // Waits a moment for the connections still closing, then closes every
  // tunnel.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A TCP connection to `address` (host:port, an IPv6 host in brackets)
  // through the tunnel of the profile file at `path`: a connected socket
  // the caller owns; closing it ends the connection and the use.
  [[nodiscard]] base::Result<int> Dial(const base::Context& ctx, const std::string& path, const std::string& address);
  [[nodiscard]] base::Result<int> dial(const base::Context& ctx, const std::string& path, const std::string& address,
                                       const profile& p);

  // The busy tunnels, sorted by their first path.
  [[nodiscard]] std::vector<TunnelStatus> Status();

  // The handshake counters of the tunnel of `identity`, for tests that
  // must see which side started a handshake.
  [[nodiscard]] std::optional<DeviceStats> Stats(const std::array<std::uint8_t, 32>& identity);

 private:
  void release(tunnel* t, const std::string& path, const std::array<std::uint8_t, 32>& identity);
  void runTimers(const std::stop_token& stop);

  const Clock* clock_ = &RealClock();
  std::mutex mu_;
  std::condition_variable_any timerCv_;
  std::map<std::array<std::uint8_t, 32>, std::unique_ptr<tunnel>> active_;
  std::jthread timers_;
};

}  // namespace velmorane::wireguard
