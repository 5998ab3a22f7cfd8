#pragma once
// A WireGuard device in user space: one UDP binding, the peers set through
// WireGuard's cross-platform configuration text, the handshakes and their
// timers, and the encryption of the packets the network stack hands over.
// Decrypted packets go back to the stack through the deliver function,
// never while the device's lock is held.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace velmorane::wireguard {

// The device's sense of time: a monotonic clock for its timers and the
// wall clock for handshake stamps and the last-handshake time.
class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual std::chrono::steady_clock::time_point Mono() const = 0;
  [[nodiscard]] virtual base::WallTime Wall() const = 0;
};

// The real clocks.
const Clock& RealClock();

// The real clocks moved ahead by a settable amount: a peer in another
// process keeps real time while this side's sessions age at once.
class SkewedClock final : public Clock {
 public:
  [[nodiscard]] std::chrono::steady_clock::time_point Mono() const override;
  [[nodiscard]] base::WallTime Wall() const override;
  void Advance(std::chrono::nanoseconds d) { skew_.fetch_add(d.count()); }

 private:
  std::atomic<std::int64_t> skew_{0};
};

// Counts of handshake events, for the status and for tests that must see a
// particular road taken.
struct DeviceStats {
  std::uint64_t initiationsSent = 0;
  std::uint64_t responsesSent = 0;  // answers to a peer's initiation
  std::uint64_t cookieRepliesReceived = 0;
  std::uint64_t cookieRepliesSent = 0;
  std::uint64_t keepalivesReceived = 0;
};

class Device {
 public:
  using Deliver = std::function<void(std::span<const std::uint8_t> packet)>;

  // `mtu` bounds the padding of sealed packets; `deliver` takes each
  // decrypted packet whose source the sending peer may use.
  Device(const Clock& clock, int mtu, Deliver deliver);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies configuration text ("key=value" lines: private_key,
  // listen_port, replace_peers, public_key, preshared_key, endpoint,
  // persistent_keepalive_interval, replace_allowed_ips, allowed_ip,
  // protocol_version). Nothing is applied when a line is refused.
  [[nodiscard]] base::Status IpcSet(std::string_view config);
  // The running device's configuration: listen_port and per peer
  // public_key, endpoint, last_handshake_time_sec and _nsec, rx_bytes,
  // tx_bytes, persistent_keepalive_interval and allowed_ip. Private and
  // preshared keys are left out: nothing that reads this needs them.
  [[nodiscard]] base::Result<std::string> IpcGet() const;
  // Opens the UDP binding and starts the device's thread.
  [[nodiscard]] base::Status Up();
  // Stops the thread, closes the binding and wipes every key. Safe to call
  // more than once.
  void Close();

  // Seals one IP packet from the stack toward the peer whose allowed
  // prefixes hold its destination; queued while a handshake runs. Any
  // thread.
  void Send(std::span<const std::uint8_t> packet);

  [[nodiscard]] DeviceStats Stats() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmorane::wireguard
