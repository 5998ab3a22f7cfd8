/*
 * Opens TCP connections through WireGuard tunnels and keeps one tunnel per profile identity,
 * shared by the connections that use it. Pool::Dial reads the profile, turns it into device
 * settings, finds or starts the tunnel under mu_, counts itself as a user and then connects
 * outside the lock. Within a tunnel, a userspace network and a device pass packets to each other.
 * Each connection's end goes back through Pool::release; the last one sets closeTimer, and a timer
 * thread closes the tunnel when it expires, unless a new dial has cleared it.
 */
#include "transport/wireguard/pool.hpp"

#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "base/resolve.hpp"
#include "base/strings.hpp"
#include "transport/wireguard/netstack.hpp"

namespace velmorane::wireguard {

using base::Fail;

namespace {

// A resolved endpoint in the form the device reads.
std::optional<std::string> firstAddress(const addrinfo* list, const std::string& port) {
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      return IPAddr::From4(reinterpret_cast<const std::uint8_t*>(&in->sin_addr)).String() + ":" + port;
    }
    if (a->ai_family == AF_INET6) {
      const auto* in = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin6_addr);
      if (IN6_IS_ADDR_V4MAPPED(&in->sin6_addr)) return IPAddr::From4(b + 12).String() + ":" + port;
      return "[" + IPAddr::From6(b).String() + "]:" + port;
    }
  }
  return std::nullopt;
}

// A connection's use of the pool, given back once however often its end is
// reported.
struct Use {
  std::once_flag once;
  std::function<void()> release;
  void operator()() {
    std::call_once(once, [this] { release(); });
  }
};

}  // namespace

// Builds the key=value text for IpcSet: the private key first, then a block per peer that opens
// with public_key. One endpoint that does not resolve fails the whole profile. The result holds
// secrets, so the caller has to wipe it.
base::Result<std::string> deviceSettings(const profile& p, const base::Context& ctx) {
  std::string out = "private_key=" + p.key + "\n";
  for (const auto& peer : p.peers) {
    auto hp = SplitHostPort(peer.endpoint);
    std::string host = hp ? hp->host : peer.endpoint;
    auto deadline = ctx.Deadline().value_or(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    // An endpoint without a port skips the lookup and ends in the same error as a failed one.
    auto list = hp ? base::LookupTCP(ctx, hp->host, hp->port, deadline) : Fail(base::Error("no port"));
    std::optional<std::string> endpoint;
    if (list && *list) endpoint = firstAddress(list->get(), hp->port);
    if (!endpoint) {
      sodium_memzero(out.data(), out.size());
      return Fail("WireGuard: cannot resolve peer endpoint " + host);
    }
    out += "public_key=" + peer.key + "\nendpoint=" + *endpoint + "\n";
    if (!peer.presharedKey.empty()) out += "preshared_key=" + peer.presharedKey + "\n";
    for (const auto& prefix : peer.allowed) out += "allowed_ip=" + prefix.String() + "\n";
    out += "persistent_keepalive_interval=" + std::to_string(peer.keepalive) + "\n";
  }
  return out;
}

// May follow an earlier close() by start or the pool, so closing twice has to be harmless.
tunnel::~tunnel() { close(); }

void tunnel::close() {
  // The network first, while the device can still carry its resets; the
  // device's thread may deliver until it stops, so both objects outlive it.
  if (network) network->Close();
  if (device) device->Close();
}

base::Result<std::unique_ptr<tunnel>> start(const std::string& settings, const profile& p, const Clock& clock) {
  auto net = Network::Create(p.addresses, p.dns, p.mtu);
  if (!net) return Fail("WireGuard: cannot create userspace network");
  auto t = std::make_unique<tunnel>();
  t->prof = p;
  t->network = std::move(*net);
  // The two callbacks hold raw pointers to objects the tunnel owns. Moving the unique_ptr to the
  // tunnel does not move them, but the callbacks must not run after the tunnel is destroyed.
  Network* network = t->network.get();
  t->device = std::make_unique<Device>(clock, p.mtu, [network](std::span<const std::uint8_t> packet) {
    network->Input(packet);
  });
  Device* device = t->device.get();
  network->SetOutput([device](std::span<const std::uint8_t> packet) { device->Send(packet); });
  // Keys and peers go in before Up, so the transport starts with its configuration in place.
  if (auto st = t->device->IpcSet(settings); !st) {
    t->close();
    return Fail("WireGuard: cannot apply peer configuration");
  }
  if (auto st = t->device->Up(); !st) {
    t->close();
    return Fail(base::Wrap("WireGuard: cannot start UDP transport: ", st.error()));
  }
  return t;
}

base::Result<int> tunnel::dial(const base::Context& ctx, const std::string& address, std::function<void()> release) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail("address " + address + ": missing port in address");
  auto port = ParseDecimal(hp->port, 0, 65535);
  if (!port) return Fail("invalid port " + base::Quote(hp->port));
  if (!IPAddr::Parse(hp->host) && prof.dns.empty()) {
    return Fail("WireGuard: use an IP address or configure a tunnel DNS server");
  }
  auto addrs = network->LookupHost(ctx, hp->host);
  if (!addrs) return Fail(base::Wrap("WireGuard: tunnel DNS lookup failed: ", addrs.error()));
  std::optional<base::Error> last;
  for (const auto& text : *addrs) {
    auto ip = IPAddr::Parse(text);
    if (!ip || !prof.allows(*ip)) continue;
    auto fd = network->DialTCP(ctx, *ip, static_cast<std::uint16_t>(*port), release);
    if (fd) return *fd;
    last = base::Wrap("WireGuard: TCP connection through tunnel failed: ", fd.error());
  }
  if (last) return Fail(*last);
  return Fail("WireGuard: destination is outside the configured AllowedIPs");
}

Pool::~Pool() {
  std::unique_lock lock(mu_);
  // Sessions closed just before arrive here still closing; give their
  // connections the linger they would get anyway.
  timerCv_.wait_for(lock, std::chrono::seconds(3), [this] {
    return std::all_of(active_.begin(), active_.end(), [](const auto& e) { return e.second->users == 0; });
  });
  // The timer thread needs mu_ to return from its wait, so joining it with the lock held would
  // deadlock.
  if (timers_.joinable()) {
    timers_.request_stop();
    lock.unlock();
    timers_.join();
    lock.lock();
  }
  for (auto& [id, t] : active_) t->close();
  active_.clear();
}

// Reads the file afresh on each call, so an edit takes effect at the next dial.
base::Result<int> Pool::Dial(const base::Context& ctx, const std::string& path, const std::string& address) {
  auto p = readProfile(path);
  if (!p) return Fail(p.error());
  return dial(ctx, path, address, *p);
}

base::Result<int> Pool::dial(const base::Context& ctx, const std::string& path, const std::string& address,
                             const profile& p) {
  // Done before mu_ is taken, so a slow lookup does not hold up the rest of the pool. The text is
  // used only if a tunnel has to be started.
  auto settings = deviceSettings(p, ctx);
  if (!settings) return Fail(settings.error());
  // Declared after settings and so destroyed before it, which zeroes the text on each way out from
  // here.
  struct WipeText {
    std::string& s;
    ~WipeText() { sodium_memzero(s.data(), s.size()); }
  } wipe{*settings};

  tunnel* t = nullptr;
  {
    std::lock_guard lock(mu_);
    auto it = active_.find(p.identity);
    if (it != active_.end() && it->second->users == 0 && !(it->second->prof == p)) {
      // An idle tunnel of an edited file: replaced at once.
      it->second->close();
      active_.erase(it);
      it = active_.end();
    }
    if (it != active_.end() && !(it->second->prof == p)) {
      return Fail("WireGuard: this private key is already in use by a different Velmorane configuration");
    }
    if (it == active_.end()) {
      if (ctx.Done()) return Fail(ctx.Err().error());
      // Started under mu_, so two dials with one identity cannot both start a tunnel. A failed
      // start leaves nothing in active_.
      auto started = start(*settings, p, *clock_);
      if (!started) return Fail(started.error());
      it = active_.emplace(p.identity, std::move(*started)).first;
    }
    // Counting the user before the lock is dropped is what keeps t alive during the dial below:
    // the timer thread and the replacement above close only tunnels with no users. Clearing
    // closeTimer calls off a pending idle close.
    t = it->second.get();
    t->closeTimer.reset();
    ++t->users;
    ++t->paths[path];
  }
  // Copies of the callback share this one Use, so a failed dial can give its use back here even if
  // the network has already reported the end.
  auto use = std::make_shared<Use>();
  use->release = [this, t, path, identity = p.identity] { release(t, path, identity); };
  auto fd = t->dial(ctx, address, [use] { (*use)(); });
  if (!fd) {
    (*use)();
    return Fail(fd.error());
  }
  return *fd;
}

void Pool::release(tunnel* t, const std::string& path, const std::array<std::uint8_t, 32>& identity) {
  std::lock_guard lock(mu_);
  auto it = active_.find(identity);
  // The tunnel may be gone, or another may have taken its identity, so t is compared before
  // anything is read through it.
  if (it == active_.end() || it->second.get() != t) return;
  --t->users;
  if (auto p = t->paths.find(path); p != t->paths.end() && --p->second <= 0) t->paths.erase(p);
  if (t->users == 0) {
    t->closeTimer = std::chrono::steady_clock::now() + kIdleClose;
    if (!timers_.joinable()) timers_ = std::jthread([this](const std::stop_token& stop) { runTimers(stop); });
  }
  // Wakes the timer thread when it has no timer to wait for, and the destructor, which waits for
  // the user counts to reach zero.
  timerCv_.notify_all();
}

// Holds mu_ except while waiting. Each round closes the expired idle tunnels and finds the
// earliest remaining timer; a stop request ends either wait.
void Pool::runTimers(const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> next;
    for (auto it = active_.begin(); it != active_.end();) {
      tunnel& t = *it->second;
      if (t.closeTimer && *t.closeTimer <= now && t.users == 0) {
        t.close();
        it = active_.erase(it);
        continue;
      }
      if (t.closeTimer && (!next || *t.closeTimer < *next)) next = t.closeTimer;
      ++it;
    }
    if (next) {
      // A release does not cut this wait short and need not: its timer is set to now + kIdleClose,
      // which does not fall before one set earlier.
      timerCv_.wait_until(lock, stop, *next, [] { return false; });
    } else {
      timerCv_.wait(lock, stop, [this] {
        return std::any_of(active_.begin(), active_.end(), [](const auto& e) { return e.second->closeTimer.has_value(); });
      });
    }
  }
}

// Lists only tunnels in use; one waiting out its idle time is left out though it is still open.
std::vector<TunnelStatus> Pool::Status() {
  std::lock_guard lock(mu_);
  std::vector<TunnelStatus> out;
  for (const auto& [id, t] : active_) {
    if (t->users <= 0) continue;
    TunnelStatus s;
    for (const auto& [path, n] : t->paths) s.paths.push_back(path);
    s.connections = t->users;
    if (auto text = t->device->IpcGet()) {
      for (auto line : base::Split(*text, '\n')) {
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        auto key = line.substr(0, eq);
        auto value = line.substr(eq + 1);
        std::uint64_t v = 0;
        // A value with any non-digit counts as 0, so "12a" gives 0, not 12. Only the three keys
        // below are used.
        for (char c : value) {
          if (c < '0' || c > '9') {
            v = 0;
            break;
          }
          v = v * 10 + static_cast<std::uint64_t>(c - '0');
        }
        // Byte counts add up over the peers, so 100 and 50 give 150, while the handshake time
        // keeps the latest.
        if (key == "rx_bytes") s.receivedBytes += v;
        if (key == "tx_bytes") s.sentBytes += v;
        if (key == "last_handshake_time_sec") s.lastHandshake = std::max(s.lastHandshake, static_cast<std::int64_t>(v));
      }
    }
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(), [](const TunnelStatus& a, const TunnelStatus& b) {
    return (a.paths.empty() ? std::string() : a.paths[0]) < (b.paths.empty() ? std::string() : b.paths[0]);
  });
  return out;
}

// Unlike Status, this also answers for an idle tunnel, until it is closed and leaves active_.
std::optional<DeviceStats> Pool::Stats(const std::array<std::uint8_t, 32>& identity) {
  std::lock_guard lock(mu_);
  auto it = active_.find(identity);
  if (it == active_.end()) return std::nullopt;
  return it->second->device->Stats();
}

}  // namespace velmorane::wireguard
