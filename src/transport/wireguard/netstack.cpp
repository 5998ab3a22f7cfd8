/*
 * Carries TCP connections and DNS queries over the tunnel with lwIP, giving the caller one end of
 * a socket pair for each connection. Packets from the tunnel enter through Input, and packets lwIP
 * makes leave through emit to the function set with SetOutput; until one is set they are dropped.
 * One bridge thread per network moves bytes between the pairs and lwIP, woken through an eventfd
 * by lwIP's callbacks. The core lock, shared by every network in the process, guards the
 * connections, the interface and the output function. Dials and queries need the interface to be
 * in the stack, which added_ records.
 */
#include "transport/wireguard/netstack.hpp"

#include <arpa/nameser.h>
#include <poll.h>
#include <resolv.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

// The stack's options header declares its lock functions outside any
// C linkage block of its own.
extern "C" {
#include <lwip/ip.h>
#include <lwip/ip_addr.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/tcp.h>
#include <lwip/tcpip.h>
#include <lwip/udp.h>
}

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

namespace velmorane::wireguard {

using base::Fail;
using Mono = std::chrono::steady_clock::time_point;

namespace {

// How long a connection the caller has closed may wait for the server's
// FIN before it is reset: long enough for a round trip through the tunnel,
// short enough that a server that never closes costs only a moment.
constexpr auto kLinger = std::chrono::seconds(2);
// One DNS query's wait per server, and the tries per server.
constexpr auto kDNSWait = std::chrono::milliseconds(1500);
constexpr int kDNSTries = 2;
// Socket pair buffers big enough that a bulk transfer is not throttled by
// the bridge itself.
constexpr int kPairBuffer = 512 * 1024;

// The process's one stack, started on first use; every raw-API call runs
// with its core lock held.
void ensureStack() {
  // tcpip_init also creates the core lock, so this must run before the first CoreLock; start calls
  // it first. The stack then lasts as long as the process, whatever networks come and go.
  static std::once_flag once;
  std::call_once(once, [] {
    // The stack draws local ports from rand().
    std::srand(randombytes_random());
    tcpip_init(nullptr, nullptr);
  });
}

struct CoreLock {
  CoreLock() { LOCK_TCPIP_CORE(); }
  ~CoreLock() { UNLOCK_TCPIP_CORE(); }
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
};

ip_addr_t toLwip(const IPAddr& a) {
  ip_addr_t out{};
  if (a.Is4()) {
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V4);
    std::memcpy(&ip_2_ip4(&out)->addr, a.bytes.data(), 4);
  } else {
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V6);
    std::memcpy(ip_2_ip6(&out)->addr, a.bytes.data(), 16);
  }
  return out;
}

std::optional<IPAddr> fromLwip(const ip_addr_t* a) {
  if (a == nullptr) return std::nullopt;
  if (IP_IS_V4(a)) return IPAddr::From4(reinterpret_cast<const std::uint8_t*>(&ip_2_ip4(a)->addr));
  return IPAddr::From6(reinterpret_cast<const std::uint8_t*>(ip_2_ip6(a)->addr));
}

std::string lwipError(err_t e) {
  switch (e) {
    case ERR_RST:
      return "connection refused";
    case ERR_ABRT:
      return "connection aborted";
    case ERR_CLSD:
      return "connection closed";
    case ERR_TIMEOUT:
      return "i/o timeout";
    case ERR_RTE:
      return "no route to host";
    case ERR_MEM:
    case ERR_BUF:
      return "out of memory";
    default:
      return "error " + std::to_string(static_cast<int>(e));
  }
}

}  // namespace

class Network::Impl {
 public:
  // One dialled connection. lwIP holds a raw pointer to it as callback argument, so it must stay
  // at one address until detach or onErr cuts that link. The core lock guards its state; outcome
  // is written under m as well, so that the dial can wait for it without holding up the stack.
  struct Conn {
    Impl* net = nullptr;
    tcp_pcb* pcb = nullptr;
    int fd = -1;  // our end of the pair
    bool established = false;
    bool failed = false;  // the stack has freed the connection
    err_t error = ERR_OK;
    std::string inbound;  // from the server, not yet written to the pair
    std::string outbound;  // from the pair, not yet taken by the stack
    bool appEOF = false;
    bool appGone = false;  // the caller's end is closed: nothing can be written
    bool finSent = false;
    bool peerFin = false;
    bool pairWriteShut = false;
    std::optional<Mono> lingerUntil;
    std::function<void()> release;
    // The dial waits on these for the handshake's outcome.
    std::mutex m;
    std::condition_variable cv;
    int outcome = 0;  // 0 waiting, 1 established, 2 failed
  };

  Impl(std::vector<IPAddr> addresses, std::vector<IPAddr> dns, int mtu)
      : addresses_(std::move(addresses)), dns_(std::move(dns)), mtu_(mtu) {}
  ~Impl() { close(); }

  base::Status start();
  void close();
  void input(std::span<const std::uint8_t> packet);
  base::Result<std::vector<std::string>> lookup(const base::Context& ctx, const std::string& host);
  base::Result<int> dial(const base::Context& ctx, const IPAddr& addr, std::uint16_t port,
                         std::function<void()> release);

  // Called from emit with the core lock held, so a slow function holds up every network's traffic.
  Output out_;

 private:
  static err_t initNetif(netif* nif);
  static err_t output4(netif* nif, pbuf* p, const ip4_addr_t*);
  static err_t output6(netif* nif, pbuf* p, const ip6_addr_t*);
  static err_t onConnected(void* arg, tcp_pcb* pcb, err_t err);
  static err_t onRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t err);
  static err_t onSent(void* arg, tcp_pcb* pcb, u16_t len);
  static void onErr(void* arg, err_t err);

  void emit(pbuf* p);
  bool ours(const IPAddr& a) const { return std::find(addresses_.begin(), addresses_.end(), a) != addresses_.end(); }
  void wake() const {
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  void run(const std::stop_token& stop);
  // With the core lock held.
  void flushInbound(Conn& c);
  void pumpOutbound(Conn& c);
  void detach(Conn& c);
  bool finished(Conn& c, Mono now);
  std::optional<IPAddr> localFor(const IPAddr& remote) const;

  std::vector<IPAddr> addresses_;
  std::vector<IPAddr> dns_;
  int mtu_;
  netif nif_{};
  bool added_ = false;
  int wake_ = -1;
  std::list<std::unique_ptr<Conn>> conns_;
  std::vector<std::uint8_t> emitBuf_;
  std::jthread thread_;
};

err_t Network::Impl::initNetif(netif* nif) {
  auto* self = static_cast<Impl*>(nif->state);
  nif->name[0] = 'w';
  nif->name[1] = 'g';
  nif->output = output4;
  nif->output_ip6 = output6;
  nif->mtu = static_cast<u16_t>(self->mtu_);
  nif->flags = 0;
  return ERR_OK;
}

err_t Network::Impl::output4(netif* nif, pbuf* p, const ip4_addr_t*) {
  static_cast<Impl*>(nif->state)->emit(p);
  return ERR_OK;
}

err_t Network::Impl::output6(netif* nif, pbuf* p, const ip6_addr_t*) {
  static_cast<Impl*>(nif->state)->emit(p);
  return ERR_OK;
}

void Network::Impl::emit(pbuf* p) {
  emitBuf_.resize(p->tot_len);
  pbuf_copy_partial(p, emitBuf_.data(), p->tot_len, 0);
  std::optional<IPAddr> src;
  // The source sits at byte 12 of an IPv4 header and byte 8 of an IPv6 one. 20 and 40 are the
  // fixed header lengths, so a shorter packet leaves src empty and is dropped.
  if (!emitBuf_.empty() && (emitBuf_[0] >> 4) == 4 && emitBuf_.size() >= 20) src = IPAddr::From4(&emitBuf_[12]);
  if (!emitBuf_.empty() && (emitBuf_[0] >> 4) == 6 && emitBuf_.size() >= 40) src = IPAddr::From6(&emitBuf_[8]);
  // Only what we originate leaves: the stack's own solicitations and
  // anything it would forward stay inside.
  if (!src || !ours(*src) || !out_) return;
  out_(emitBuf_);
}

void Network::Impl::input(std::span<const std::uint8_t> packet) {
  std::optional<IPAddr> dst;
  if (!packet.empty() && (packet[0] >> 4) == 4 && packet.size() >= 20) dst = IPAddr::From4(packet.data() + 16);
  if (!packet.empty() && (packet[0] >> 4) == 6 && packet.size() >= 40) dst = IPAddr::From6(packet.data() + 24);
  if (!dst || !ours(*dst) || packet.size() > 0xffff) return;
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
  if (p == nullptr) return;
  pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
  // The packet is copied before the lock is taken, which keeps the stack held only for its own
  // work. ip_input takes over the pbuf; when the interface is gone it has to be freed here.
  CoreLock lock;
  if (added_) {
    ip_input(p, &nif_);
  } else {
    pbuf_free(p);
  }
}

base::Status Network::Impl::start() {
  ensureStack();
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) return Fail("eventfd");
  std::optional<IPAddr> v4;
  std::vector<IPAddr> v6;
  // Keeps the first IPv4 address and as many IPv6 ones as lwIP has slots for. addresses_ is cut to
  // the same set, so that ours and localFor go by what was chosen here.
  for (const auto& a : addresses_) {
    if (a.Is4() && !v4) v4 = a;
    if (!a.Is4() && v6.size() < LWIP_IPV6_NUM_ADDRESSES) v6.push_back(a);
  }
  // The interface holds one IPv4 address; the others are not ours.
  addresses_.clear();
  if (v4) addresses_.push_back(*v4);
  addresses_.insert(addresses_.end(), v6.begin(), v6.end());
  {
    CoreLock lock;
    ip4_addr_t ip{}, mask{}, gw{};
    if (v4) std::memcpy(&ip.addr, v4->bytes.data(), 4);
    // A mask of all ones, the same in either byte order, claims no neighbours. Connections and
    // queries reach the interface by being bound to it instead.
    mask.addr = 0xffffffffU;
    if (netif_add(&nif_, &ip, &mask, &gw, this, initNetif, ip_input) == nullptr) return Fail("netif_add");
    for (const auto& a : v6) {
      ip_addr_t addr = toLwip(a);
      s8_t index = -1;
      if (netif_add_ip6_address(&nif_, ip_2_ip6(&addr), &index) == ERR_OK && index >= 0) {
        // No duplicate detection: the address is ours on a link of two.
        netif_ip6_addr_set_state(&nif_, index, IP6_ADDR_PREFERRED);
      }
    }
    netif_set_up(&nif_);
    netif_set_link_up(&nif_);
    added_ = true;
  }
  thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
  return base::Ok();
}

void Network::Impl::close() {
  // Joined before the core lock is taken: run takes that lock on every round, so joining while
  // holding it would deadlock. A second call finds nothing left to join, abort, remove or close.
  if (thread_.joinable()) {
    thread_.request_stop();
    wake();
    thread_.join();
  }
  {
    CoreLock lock;
    for (auto& c : conns_) {
      if (c->pcb != nullptr) {
        // detach clears c->pcb, so the pointer is saved first. Without the detach, tcp_abort would
        // call onErr with this connection.
        tcp_pcb* pcb = c->pcb;
        detach(*c);
        tcp_abort(pcb);
      }
      if (c->fd >= 0) ::close(c->fd);
      c->fd = -1;
    }
    conns_.clear();
    if (added_) {
      // Giving up an address makes the stack abort every connection from
      // that address, on whatever interface it runs. Tunnels of other
      // profiles may carry the same address, and this interface's own
      // connections are gone already: it leaves without giving any up.
      ip_addr_set_zero_ip4(&nif_.ip_addr);
      for (auto& state : nif_.ip6_addr_state) state = IP6_ADDR_INVALID;
      netif_remove(&nif_);
    }
    added_ = false;
  }
  if (wake_ >= 0) ::close(wake_);
  wake_ = -1;
}

// Cuts lwIP's links to the connection so that no later callback reaches it. The pcb itself lives
// on: the caller must then close or abort it.
void Network::Impl::detach(Conn& c) {
  if (c.pcb == nullptr) return;
  tcp_arg(c.pcb, nullptr);
  tcp_recv(c.pcb, nullptr);
  tcp_sent(c.pcb, nullptr);
  tcp_err(c.pcb, nullptr);
  c.pcb = nullptr;
}

err_t Network::Impl::onConnected(void* arg, tcp_pcb*, err_t) {
  auto* c = static_cast<Conn*>(arg);
  if (c == nullptr) return ERR_OK;
  // Lets run poll this connection's descriptor; the wake below makes it rebuild its set at once.
  // Failed handshakes arrive in onErr instead.
  c->established = true;
  {
    std::lock_guard lock(c->m);
    c->outcome = 1;
  }
  c->cv.notify_all();
  c->net->wake();
  return ERR_OK;
}

void Network::Impl::onErr(void* arg, err_t err) {
  auto* c = static_cast<Conn*>(arg);
  if (c == nullptr) return;
  // The stack has freed the connection already.
  c->pcb = nullptr;
  // finished reads this and lets run drop the connection. outcome changes only while the dial is
  // undecided, so a reset after the handshake does not rewrite it.
  c->failed = true;
  c->error = err;
  {
    std::lock_guard lock(c->m);
    if (c->outcome == 0) c->outcome = 2;
  }
  c->cv.notify_all();
  c->net->wake();
}

// Returning ERR_OK tells lwIP the pbuf was taken, so each path that gets one frees it. Bytes put
// in inbound do not open the receive window yet; flushInbound does that as the caller's socket
// takes them, which makes a slow reader slow the server. A null pbuf is the server's FIN.
err_t Network::Impl::onRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
  auto* c = static_cast<Conn*>(arg);
  if (c == nullptr) {
    if (p != nullptr) {
      tcp_recved(pcb, p->tot_len);
      pbuf_free(p);
    }
    return ERR_OK;
  }
  if (p == nullptr) {
    c->peerFin = true;
  } else if (c->appGone) {
    tcp_recved(pcb, p->tot_len);
    pbuf_free(p);
  } else {
    std::size_t at = c->inbound.size();
    c->inbound.resize(at + p->tot_len);
    pbuf_copy_partial(p, c->inbound.data() + at, p->tot_len, 0);
    pbuf_free(p);
  }
  c->net->flushInbound(*c);
  c->net->wake();
  return ERR_OK;
}

err_t Network::Impl::onSent(void* arg, tcp_pcb*, u16_t) {
  auto* c = static_cast<Conn*>(arg);
  if (c == nullptr) return ERR_OK;
  // An acknowledgement frees send buffer, so more of outbound, or the FIN waiting behind it, may
  // now go.
  c->net->pumpOutbound(*c);
  c->net->wake();
  return ERR_OK;
}

void Network::Impl::flushInbound(Conn& c) {
  while (!c.inbound.empty() && !c.appGone) {
    // The core lock is held, so the send must not block, and without MSG_NOSIGNAL a closed caller
    // would raise SIGPIPE. What does not fit stays in inbound until poll reports room.
    ssize_t n = ::send(c.fd, c.inbound.data(), c.inbound.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      c.appGone = true;
      break;
    }
    c.inbound.erase(0, static_cast<std::size_t>(n));
    // The window opens by what the caller's socket took.
    for (auto left = static_cast<std::size_t>(n); left > 0 && c.pcb != nullptr;) {
      // tcp_recved takes a 16-bit count: 100000 bytes go as 65535 and 34465.
      auto chunk = static_cast<u16_t>(std::min<std::size_t>(left, 0xffff));
      tcp_recved(c.pcb, chunk);
      left -= chunk;
    }
  }
  // Bytes that a gone caller will not read are dropped but still credited, or the server's window
  // would stay short by that much.
  if (c.appGone && !c.inbound.empty()) {
    if (c.pcb != nullptr) {
      for (auto left = c.inbound.size(); left > 0;) {
        auto chunk = static_cast<u16_t>(std::min<std::size_t>(left, 0xffff));
        tcp_recved(c.pcb, chunk);
        left -= chunk;
      }
    }
    c.inbound.clear();
  }
  // End of stream is passed on only after the last byte; any sooner and the rest of inbound could
  // no longer be written. The other direction stays open.
  if (c.peerFin && c.inbound.empty() && !c.pairWriteShut && !c.appGone) {
    ::shutdown(c.fd, SHUT_WR);
    c.pairWriteShut = true;
  }
}

void Network::Impl::pumpOutbound(Conn& c) {
  if (c.pcb == nullptr) return;
  bool wrote = false;
  while (!c.outbound.empty()) {
    std::size_t room = tcp_sndbuf(c.pcb);
    if (room == 0) break;
    auto len = static_cast<u16_t>(std::min<std::size_t>({room, c.outbound.size(), 0xffff}));
    // lwIP must copy, because the bytes are erased from outbound next. When it refuses them they
    // stay queued for a later call.
    if (tcp_write(c.pcb, c.outbound.data(), len, TCP_WRITE_FLAG_COPY) != ERR_OK) break;
    c.outbound.erase(0, len);
    wrote = true;
  }
  if (wrote) tcp_output(c.pcb);
  // The FIN waits for the caller's queued bytes. Only the sending side is shut, so the server's
  // answer can still arrive; if the shutdown fails, finSent stays false and a later call tries
  // again.
  if (c.appEOF && c.outbound.empty() && !c.finSent && c.pcb != nullptr) {
    if (tcp_shutdown(c.pcb, 0, 1) == ERR_OK) c.finSent = true;
  }
}

// Tells run whether to drop the connection, ending lwIP's side first where it still exists. A
// connection neither failed nor established stays, since its handshake is undecided.
bool Network::Impl::finished(Conn& c, Mono now) {
  if (c.failed) return true;
  if (!c.established) return false;
  if (c.appEOF && c.finSent && c.peerFin) {
    // Both FINs are through and the stack has acknowledged the server's:
    // what is left of the connection is the stack's own waiting state.
    tcp_pcb* pcb = c.pcb;
    detach(c);
    // tcp_close can fail for lack of memory; aborting then keeps the pcb from being left without
    // an owner.
    if (pcb != nullptr && tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
    return true;
  }
  if (c.lingerUntil && now >= *c.lingerUntil && c.pcb != nullptr) {
    tcp_pcb* pcb = c.pcb;
    detach(c);
    tcp_abort(pcb);
    return true;
  }
  return false;
}

void Network::Impl::run(const std::stop_token& stop) {
  std::vector<pollfd> fds;
  // Runs parallel to fds: slot 0 is the eventfd and has no connection. The pointers stay good
  // while poll waits without the lock, because connections are erased only by this thread, or by
  // close after joining it.
  std::vector<Conn*> polled;
  std::vector<char> buf(64 * 1024);
  while (!stop.stop_requested()) {
    fds.assign(1, pollfd{wake_, POLLIN, 0});
    polled.assign(1, nullptr);
    std::optional<Mono> next;
    std::vector<std::function<void()>> releases;
    {
      CoreLock lock;
      Mono now = std::chrono::steady_clock::now();
      for (auto it = conns_.begin(); it != conns_.end();) {
        Conn& c = **it;
        if (finished(c, now)) {
          ::close(c.fd);
          if (c.release) releases.push_back(std::move(c.release));
          it = conns_.erase(it);
          continue;
        }
        short events = 0;
        // The caller's bytes are read only when outbound is empty and lwIP has room; otherwise
        // they wait in the socket pair, which in the end holds back the caller's writes. After end
        // of stream the descriptor stays readable, so asking again would spin.
        if (c.established && !c.appEOF && c.outbound.empty() && c.pcb != nullptr && tcp_sndbuf(c.pcb) > 0) {
          events |= POLLIN;
        }
        if (!c.inbound.empty() && !c.appGone) events |= POLLOUT;
        if (c.lingerUntil && (!next || *c.lingerUntil < *next)) next = c.lingerUntil;
        // poll reports POLLHUP and POLLERR unasked, so a descriptor with nothing to do is left
        // out; a closed one would otherwise make the loop spin.
        if (events != 0) {
          fds.push_back(pollfd{c.fd, events, 0});
          polled.push_back(&c);
        }
        ++it;
      }
    }
    // Releases take the pool's lock: never with the stack's held.
    for (auto& r : releases) r();
    int timeout = 1000;
    if (next) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next - std::chrono::steady_clock::now());
      // The cast drops fractions: 0.4 ms left gives 0, and the added 1 waits a millisecond instead
      // of spinning. A deadline 5 ms past gives -4, clamped to 0. With more than a second left,
      // the loop simply goes round again.
      timeout = static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 1000));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      std::uint64_t v;
      (void)!::read(wake_, &v, sizeof v);
    }
    CoreLock lock;
    for (std::size_t i = 1; i < fds.size(); ++i) {
      Conn& c = *polled[i];
      if (fds[i].revents == 0) continue;
      if (fds[i].revents & (POLLOUT | POLLERR)) flushInbound(c);
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && !c.appEOF && c.pcb != nullptr) {
        // Room is read afresh, since the lock was free during poll. With none, n is -1 without a
        // recv call, and the room test below keeps a stale errno from passing for an error.
        std::size_t room = std::min<std::size_t>(tcp_sndbuf(c.pcb), buf.size());
        ssize_t n = room == 0 ? -1 : ::recv(c.fd, buf.data(), room, MSG_DONTWAIT);
        if (n > 0) {
          c.outbound.assign(buf.data(), static_cast<std::size_t>(n));
        } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && room > 0)) {
          // From here finished resets the connection if both FINs are not through within kLinger;
          // pumpOutbound below sends ours.
          c.appEOF = true;
          c.lingerUntil = std::chrono::steady_clock::now() + kLinger;
        }
        pumpOutbound(c);
      }
    }
  }
}

std::optional<IPAddr> Network::Impl::localFor(const IPAddr& remote) const {
  for (const auto& a : addresses_) {
    if (a.family == remote.family) return a;
  }
  return std::nullopt;
}

// Opens a connection, waits for its handshake and returns one end of a socket pair, a blocking
// descriptor the caller must close. The other end stays with the bridge.
base::Result<int> Network::Impl::dial(const base::Context& ctx, const IPAddr& addr, std::uint16_t port,
                                      std::function<void()> release) {
  auto local = localFor(addr);
  if (!local) return Fail("no local address of the destination's family");
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return Fail(base::Errorf("socketpair: {}", std::strerror(errno)));
  }
  for (int fd : pair) {
    int size = kPairBuffer;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  auto owned = std::make_unique<Conn>();
  Conn* c = owned.get();
  c->net = this;
  c->fd = pair[0];
  // Run by the bridge's thread once it drops the connection; the failing returns below destroy it
  // unrun.
  c->release = std::move(release);
  {
    CoreLock lock;
    if (!added_) {
      ::close(pair[0]);
      ::close(pair[1]);
      return Fail("the tunnel is closed");
    }
    tcp_pcb* pcb = tcp_new_ip_type(addr.Is4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
    if (pcb == nullptr) {
      ::close(pair[0]);
      ::close(pair[1]);
      return Fail("out of memory");
    }
    // Several tunnels may hold the same address, so the connection is tied to this interface
    // rather than left to routing. Port 0 below lets lwIP pick a local port.
    tcp_bind_netif(pcb, &nif_);
    ip_addr_t localAddr = toLwip(*local);
    ip_addr_t remote = toLwip(addr);
    tcp_bind(pcb, &localAddr, 0);
    tcp_nagle_disable(pcb);
    tcp_arg(pcb, c);
    tcp_recv(pcb, onRecv);
    tcp_sent(pcb, onSent);
    tcp_err(pcb, onErr);
    c->pcb = pcb;
    // A refused connect leaves the pcb allocated, so it is aborted here, after detach so that
    // onErr is not called.
    if (err_t e = tcp_connect(pcb, &remote, port, onConnected); e != ERR_OK) {
      detach(*c);
      tcp_abort(pcb);
      ::close(pair[0]);
      ::close(pair[1]);
      return Fail(lwipError(e));
    }
    // Done under the same lock as tcp_connect, so no callback can run before the list owns the
    // connection. Moving the unique_ptr leaves c valid.
    conns_.push_back(std::move(owned));
  }
  wake();
  {
    // The core lock must not be held while waiting, or lwIP could not deliver the handshake's
    // outcome.
    std::unique_lock lock(c->m);
    std::stop_callback onDone(ctx.StopToken(), [c] { c->cv.notify_all(); });
    c->cv.wait(lock, [&] { return c->outcome != 0 || ctx.Done(); });
  }
  std::optional<base::Error> failure;
  {
    CoreLock lock;
    // Both are checked, because a reset can follow the handshake before this thread runs. A
    // completed handshake wins over a context that ended meanwhile.
    if (c->outcome == 1 && !c->failed) {
      // From here the bridge's thread owns the connection.
      return pair[1];
    }
    if (c->failed) {
      failure = base::Error(lwipError(c->error));
    } else {
      failure = ctx.Err().error();
      tcp_pcb* pcb = c->pcb;
      detach(*c);
      if (pcb != nullptr) tcp_abort(pcb);
    }
    // A failed dial's release is the caller's to run.
    c->release = nullptr;
    c->failed = true;
  }
  wake();
  ::close(pair[1]);
  return Fail(*failure);
}

// Asks the DNS servers in turn for A and AAAA records through the tunnel. A literal address comes
// back as it is, without a query.
base::Result<std::vector<std::string>> Network::Impl::lookup(const base::Context& ctx, const std::string& host) {
  if (IPAddr::Parse(host)) return std::vector<std::string>{host};
  struct Query {
    std::mutex m;
    std::condition_variable cv;
    std::array<std::uint16_t, 2> ids{};
    std::array<std::vector<std::uint8_t>, 2> answers;
    IPAddr server;
  };
  std::array<std::vector<std::uint8_t>, 2> queries;
  {
    // The resolver library only builds the two messages; lwIP sends them, so the host's own DNS
    // servers are not asked.
    struct __res_state state {};
    if (res_ninit(&state) != 0) return Fail("lookup " + host + ": resolver unavailable");
    int types[2] = {ns_t_a, ns_t_aaaa};
    for (int i = 0; i < 2; ++i) {
      queries[static_cast<std::size_t>(i)].resize(NS_PACKETSZ);
      int n = res_nmkquery(&state, ns_o_query, host.c_str(), ns_c_in, types[i], nullptr, 0, nullptr,
                           queries[static_cast<std::size_t>(i)].data(), NS_PACKETSZ);
      if (n < 0) {
        res_nclose(&state);
        return Fail("lookup " + host + ": no such host");
      }
      queries[static_cast<std::size_t>(i)].resize(static_cast<std::size_t>(n));
    }
    res_nclose(&state);
  }
  auto recvAnswer = [](void* arg, udp_pcb*, pbuf* p, const ip_addr_t* from, u16_t fromPort) {
    auto* q = static_cast<Query*>(arg);
    auto src = fromLwip(from);
    // Only the server asked, from port 53, may answer. The id needs two bytes, high one first:
    // 0x12 and 0x34 make 0x1234.
    if (p != nullptr && src && *src == q->server && fromPort == 53 && p->tot_len >= 2) {
      std::vector<std::uint8_t> msg(p->tot_len);
      pbuf_copy_partial(p, msg.data(), p->tot_len, 0);
      std::uint16_t id = static_cast<std::uint16_t>(msg[0] << 8 | msg[1]);
      std::lock_guard lock(q->m);
      for (std::size_t i = 0; i < 2; ++i) {
        if (id == q->ids[i] && q->answers[i].empty()) q->answers[i] = std::move(msg);
      }
      q->cv.notify_all();
    }
    if (p != nullptr) pbuf_free(p);
  };
  bool timedOut = false;
  for (const auto& server : dns_) {
    // A silent server costs two waits of 1.5 s, 3 s in all, before the next one is asked.
    for (int attempt = 0; attempt < kDNSTries; ++attempt) {
      if (ctx.Done()) return Fail(ctx.Err().error());
      Query q;
      q.server = server;
      for (std::size_t i = 0; i < 2; ++i) {
        // A fresh id per try: a late answer to the last try is not taken.
        q.ids[i] = static_cast<std::uint16_t>(randombytes_random());
        queries[i][0] = static_cast<std::uint8_t>(q.ids[i] >> 8);
        queries[i][1] = static_cast<std::uint8_t>(q.ids[i]);
      }
      udp_pcb* pcb = nullptr;
      {
        CoreLock lock;
        if (!added_) return Fail("lookup " + host + ": the tunnel is closed");
        pcb = udp_new_ip_type(server.Is4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
        if (pcb == nullptr) return Fail("lookup " + host + ": out of memory");
        udp_bind_netif(pcb, &nif_);
        if (auto local = localFor(server)) {
          ip_addr_t l = toLwip(*local);
          udp_bind(pcb, &l, 0);
        }
        udp_recv(pcb, recvAnswer, &q);
        ip_addr_t to = toLwip(server);
        for (auto& query : queries) {
          pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(query.size()), PBUF_RAM);
          if (p == nullptr) continue;
          pbuf_take(p, query.data(), static_cast<u16_t>(query.size()));
          udp_sendto(pcb, p, &to, 53);
          pbuf_free(p);
        }
      }
      bool both = false;
      {
        std::unique_lock lock(q.m);
        std::stop_callback onDone(ctx.StopToken(), [&q] { q.cv.notify_all(); });
        // Ends early only when both replies are in or the context is done. After a timeout, a
        // single reply is still used.
        both = q.cv.wait_for(lock, kDNSWait, [&] {
          return (!q.answers[0].empty() && !q.answers[1].empty()) || ctx.Done();
        });
      }
      {
        // recvAnswer holds a pointer to q, which lives in this loop's body. Removing the pcb under
        // the core lock makes sure no callback runs once q is gone.
        CoreLock lock;
        udp_remove(pcb);
      }
      if (ctx.Done()) return Fail(ctx.Err().error());
      std::vector<std::string> found;
      bool nxdomain = false;
      bool answered = false;
      for (auto& answer : q.answers) {
        ns_msg msg;
        if (answer.empty() ||
            ns_initparse(answer.data(), static_cast<int>(answer.size()), &msg) != 0) {
          continue;
        }
        answered = true;
        if (ns_msg_getflag(msg, ns_f_rcode) == ns_r_nxdomain) nxdomain = true;
        for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
          ns_rr rr;
          if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) break;
          // The length is checked because From4 and From6 read 4 and 16 bytes whatever the record
          // holds. Other records, such as CNAME, are passed over.
          if (ns_rr_type(rr) == ns_t_a && ns_rr_rdlen(rr) == 4) {
            found.push_back(IPAddr::From4(ns_rr_rdata(rr)).String());
          } else if (ns_rr_type(rr) == ns_t_aaaa && ns_rr_rdlen(rr) == 16) {
            found.push_back(IPAddr::From6(ns_rr_rdata(rr)).String());
          }
        }
      }
      // IPv4 answers first, whichever reply came first.
      std::stable_partition(found.begin(), found.end(), [](const std::string& s) { return s.find(':') == std::string::npos; });
      // One address is enough to end the search. NXDOMAIN, or both replies in without an address,
      // is final and no other server is asked. A single empty reply moves on to the next server;
      // no usable reply means another try.
      if (!found.empty()) return found;
      if (nxdomain) return Fail("lookup " + host + ": no such host");
      if (answered && both) return Fail("lookup " + host + ": no such host");
      timedOut = !answered;
      if (answered) break;
    }
  }
  // timedOut comes from the last try made, so with no servers configured the error is "no such
  // host".
  return Fail("lookup " + host + (timedOut ? ": i/o timeout" : ": no such host"));
}

Network::Network(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Network::~Network() = default;

base::Result<std::unique_ptr<Network>> Network::Create(const std::vector<IPAddr>& addresses,
                                                       const std::vector<IPAddr>& dns, int mtu) {
  auto impl = std::make_unique<Impl>(addresses, dns, mtu);
  if (auto st = impl->start(); !st) return Fail(st.error());
  return std::unique_ptr<Network>(new Network(std::move(impl)));
}

// emit calls the function with this lock held, so once this returns the former one is not running
// and will not be called again.
void Network::SetOutput(Output out) {
  CoreLock lock;
  impl_->out_ = std::move(out);
}

void Network::Input(std::span<const std::uint8_t> packet) { impl_->input(packet); }

base::Result<std::vector<std::string>> Network::LookupHost(const base::Context& ctx, const std::string& host) {
  return impl_->lookup(ctx, host);
}

base::Result<int> Network::DialTCP(const base::Context& ctx, const IPAddr& addr, std::uint16_t port,
                                   std::function<void()> release) {
  return impl_->dial(ctx, addr, port, std::move(release));
}

// Afterwards new dials fail and Input drops its packets.
void Network::Close() { impl_->close(); }

}  // namespace velmorane::wireguard
