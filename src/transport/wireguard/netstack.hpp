#pragma once
// The tunnel's own TCP/IP: one interface of the process's user-space
// stack with the profile's addresses, name look-ups through the tunnel's
// DNS servers, and TCP connections bridged to a socket pair, so that the SSH
// reactor reads a tunnel connection like any socket.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "transport/wireguard/netaddr.hpp"

namespace velmorane::wireguard {

class Network {
 public:
  using Output = std::function<void(std::span<const std::uint8_t> packet)>;

  // An interface with `addresses` (the first IPv4 one and up to six IPv6
  // ones), `dns` for look-ups and `mtu`.
  [[nodiscard]] static base::Result<std::unique_ptr<Network>> Create(const std::vector<IPAddr>& addresses,
                                                                     const std::vector<IPAddr>& dns, int mtu);
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Where the packets the stack sends go (the WireGuard device). Set once,
  // before any traffic. Only packets from one of our own addresses leave.
  void SetOutput(Output out);
  // A decrypted packet for the stack; dropped unless it is addressed to
  // one of our own addresses, so nothing is ever routed on from here.
  void Input(std::span<const std::uint8_t> packet);

  // The addresses of `host` through the tunnel's DNS servers (IPv4 first);
  // an IP literal comes back unchanged.
  [[nodiscard]] base::Result<std::vector<std::string>> LookupHost(const base::Context& ctx, const std::string& host);

  // A TCP connection to addr:port through the stack, bridged to one end of
  // a socket pair that the caller owns from then on. When the caller has
  // closed its end, the connection is closed in order (our FIN, the peer's
  // FIN) or, after a short linger, reset; then `release` runs once, on the
  // stack's own thread. On failure `release` does not run.
  [[nodiscard]] base::Result<int> DialTCP(const base::Context& ctx, const IPAddr& addr, std::uint16_t port,
                                          std::function<void()> release);

  // Resets every connection still open, removes the interface and stops
  // the bridge's thread. The releases of connections reset here do not run.
  void Close();

  class Impl;

 private:
  explicit Network(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmorane::wireguard
