/*
 * Runs WireGuard in user space: outgoing IP packets are matched to a peer by destination, sealed
 * and sent over UDP, and incoming datagrams are verified, opened and handed to the deliver
 * callback. One device thread takes turns between the peers' timers and the sockets, while packets
 * and configuration come in from callers' threads; one mutex guards the shared state. A packet
 * without a usable session is queued and starts a handshake, and the queue goes out once the
 * session stands. Closing stops the thread and drops keys and peers, so the device must then be
 * configured anew.
 */
#include "transport/wireguard/device.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/strings.hpp"
#include "transport/wireguard/netaddr.hpp"
#include "transport/wireguard/noise.hpp"
#include "transport/wireguard/profile.hpp"

namespace velmorane::wireguard {

using base::Fail;
using Mono = std::chrono::steady_clock::time_point;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// The protocol's timing constants.
constexpr auto kRekeyAfterTime = seconds(120);
constexpr auto kRejectAfterTime = seconds(180);
constexpr auto kRekeyAttemptTime = seconds(90);
constexpr auto kRekeyTimeout = seconds(5);
constexpr auto kKeepaliveTimeout = seconds(10);
constexpr auto kCookieLifetime = seconds(120);
constexpr std::uint64_t kRekeyAfterMessages = std::uint64_t{1} << 60;
// 2^64 - 2^13 - 1: no more packets are sealed from this counter on, far enough below the top that
// it never wraps and reuses a nonce.
constexpr std::uint64_t kRejectAfterMessages = ~std::uint64_t{0} - (std::uint64_t{1} << 13);
// 90 s / 5 s = 18: one initiation and up to 17 retransmissions go out, and the 18th timeout gives
// up.
constexpr int kMaxHandshakeAttempts = static_cast<int>(kRekeyAttemptTime / kRekeyTimeout);
// Packets held per peer while its handshake runs; the stack retransmits
// what is dropped beyond this.
constexpr std::size_t kMaxQueued = 1024;
// A peer may not make us compute more than this many responses a second.
constexpr auto kMinInitiationInterval = milliseconds(20);
// More initiations than this within a second put the device under load:
// initiations then need a cookie's mac2 before any DH is computed.
constexpr int kLoadThreshold = 64;
constexpr auto kLoadHold = seconds(1);

// A UDP address of either family; len is 0 while none is known, and nothing can then be sent to
// the peer.
struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  [[nodiscard]] bool set() const { return len != 0; }
  [[nodiscard]] std::string String() const {
    char host[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
      ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
      return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
    }
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  // The address and port bytes a cookie is bound to.
  [[nodiscard]] std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> out;
    if (addr.ss_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
      const auto* p = reinterpret_cast<const std::uint8_t*>(&a->sin_addr);
      out.assign(p, p + 4);
      const auto* port = reinterpret_cast<const std::uint8_t*>(&a->sin_port);
      out.insert(out.end(), port, port + 2);
    } else {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
      const auto* p = reinterpret_cast<const std::uint8_t*>(&a->sin6_addr);
      out.assign(p, p + 16);
      const auto* port = reinterpret_cast<const std::uint8_t*>(&a->sin6_port);
      out.insert(out.end(), port, port + 2);
    }
    return out;
  }
};

std::optional<Endpoint> parseEndpoint(std::string_view text) {
  auto hp = SplitHostPort(text);
  if (!hp) return std::nullopt;
  auto ip = IPAddr::Parse(hp->host);
  auto port = ParseDecimal(hp->port, 1, 65535);
  if (!ip || !port) return std::nullopt;
  Endpoint e;
  if (ip->Is4()) {
    auto* a = reinterpret_cast<sockaddr_in*>(&e.addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(*port));
    std::memcpy(&a->sin_addr, ip->bytes.data(), 4);
    e.len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&e.addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(*port));
    std::memcpy(&a->sin6_addr, ip->bytes.data(), 16);
    e.len = sizeof(sockaddr_in6);
  }
  return e;
}

// The keys of one session. localIndex is the number the peer writes into its packets to us, and a
// key of indices_; remoteIndex is the one we write into ours. initiator decides who renews: only
// the side that started the session replaces it by age, so both ends do not do so at once. The
// keys are wiped when the pair is destroyed.
struct Keypair {
  SessionKeys keys;
  std::uint32_t localIndex = 0;
  std::uint32_t remoteIndex = 0;
  bool initiator = false;
  Mono created;
  std::uint64_t sendCounter = 0;
  ReplayWindow replay;
  bool rekeyAsked = false;
  ~Keypair() { keys.wipe(); }
};

enum class HandshakeStep { None, InitiationSent };

struct Peer {
  PeerKeys keys;
  std::vector<IPPrefix> allowed;
  Endpoint endpoint;
  std::uint16_t keepalive = 0;

  HandshakeState hs;
  HandshakeStep step = HandshakeStep::None;
  std::optional<Mono> lastInitiationSent;
  int attempts = 0;
  Mac lastSentMac1{};
  std::optional<Mac> cookie;
  Mono cookieAt;
  // The newest timestamp accepted; an initiation must be strictly newer, which stops replays.
  Timestamp lastTimestamp{};
  std::optional<Mono> lastInitiationConsumed;

  // current seals what we send; previous still opens packets that were under way at a switch; next
  // holds a responder's new keys until the initiator's first packet. They are discarded through
  // dropKeypair, which also frees the index.
  std::unique_ptr<Keypair> previous, current, next;
  std::deque<std::vector<std::uint8_t>> queue;

  // An empty value is a timer that is not set; tick clears one before acting on it, and answers
  // the earliest that remains.
  std::optional<Mono> retransmitAt, newHandshakeAt, sendKeepaliveAt, persistentAt, zeroKeysAt;

  std::optional<base::WallTime> lastHandshake;
  std::uint64_t rxBytes = 0;
  std::uint64_t txBytes = 0;

  ~Peer() {
    keys.wipe();
    hs.wipe();
  }
};

// Whether a keypair may still seal or open packets.
bool usable(const Keypair* kp, Mono now) {
  return kp != nullptr && now - kp->created < kRejectAfterTime && kp->sendCounter < kRejectAfterMessages;
}

}  // namespace

// ---- clocks ----

namespace {
class RealClockImpl final : public Clock {
 public:
  std::chrono::steady_clock::time_point Mono() const override { return std::chrono::steady_clock::now(); }
  base::WallTime Wall() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

const Clock& RealClock() {
  static const RealClockImpl clock;
  return clock;
}

Mono SkewedClock::Mono() const { return std::chrono::steady_clock::now() + std::chrono::nanoseconds(skew_.load()); }

base::WallTime SkewedClock::Wall() const {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<base::WallTime::duration>(std::chrono::nanoseconds(skew_.load()));
}

// ---- the device ----

class Device::Impl {
 public:
  Impl(const Clock& clock, int mtu, Deliver deliver) : clock_(clock), mtu_(mtu), deliver_(std::move(deliver)) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    randombytes_buf(cookieSecret_.data(), cookieSecret_.size());
  }
  ~Impl() {
    // The thread polls wake_, so it has to be joined in close before the descriptor goes.
    close();
    if (wake_ >= 0) ::close(wake_);
  }

  base::Status set(std::string_view config);
  base::Result<std::string> get() const;
  base::Status up();
  void close();
  void send(std::span<const std::uint8_t> packet);
  DeviceStats stats() const {
    std::lock_guard lock(mu_);
    return stats_;
  }

 private:
  void run(const std::stop_token& stop);
  void wakeUp() const {
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  // All below run with mu_ held.
  Peer* route(const IPAddr& dst);
  std::uint32_t newIndex(Peer* p);
  void forgetIndex(std::uint32_t index) { indices_.erase(index); }
  void sendTo(Peer& p, std::span<const std::uint8_t> msg);
  void sendInitiation(Peer& p, bool retry, Mono now);
  void sendSealed(Peer& p, std::span<const std::uint8_t> packet, Mono now);
  void flushQueue(Peer& p, Mono now);
  void sendKeepalive(Peer& p, Mono now) { sendSealed(p, {}, now); }
  // The index goes with its pair; left behind, it would stay in indices_ for good.
  void dropKeypair(std::unique_ptr<Keypair>& kp) {
    if (kp) forgetIndex(kp->localIndex);
    kp.reset();
  }
  void clearSessions(Peer& p) {
    dropKeypair(p.previous);
    dropKeypair(p.current);
    dropKeypair(p.next);
    if (p.step != HandshakeStep::None) forgetIndex(p.hs.localIndex);
    p.step = HandshakeStep::None;
    p.hs.wipe();
    p.retransmitAt.reset();
  }
  bool underLoad(Mono now);
  // Answers false when a message must be dropped because we are under load
  // and it carries no valid mac2; sends the cookie reply then.
  bool passesLoadCheck(std::span<const std::uint8_t> msg, const Endpoint& from, Mono now);
  std::optional<std::vector<std::uint8_t>> receive(std::span<const std::uint8_t> msg, const Endpoint& from);
  void onInitiation(std::span<const std::uint8_t> msg, const Endpoint& from, Mono now);
  void onResponse(std::span<const std::uint8_t> msg, const Endpoint& from, Mono now);
  void onCookieReply(std::span<const std::uint8_t> msg);
  std::optional<std::vector<std::uint8_t>> onTransport(std::span<const std::uint8_t> msg, const Endpoint& from,
                                                       Mono now);
  // Any verified packet shows the peer is alive: the handshake planned for an unanswered send is
  // called off, and the persistent keepalive starts its interval again.
  void authenticatedReceived(Peer& p, Mono now) {
    p.newHandshakeAt.reset();
    if (p.keepalive > 0) p.persistentAt = now + seconds(p.keepalive);
  }
  std::optional<Mono> tick(Mono now);

  const Clock& clock_;
  const int mtu_;
  const Deliver deliver_;
  mutable std::mutex mu_;
  StaticIdentity self_;
  bool haveKey_ = false;
  std::vector<std::unique_ptr<Peer>> peers_;
  // Maps the local index of each keypair and of an open initiation to its peer. The pointers do
  // not own, so entries must go when peers_ is cleared.
  std::unordered_map<std::uint32_t, Peer*> indices_;
  int sock4_ = -1;
  int sock6_ = -1;
  int wake_ = -1;
  std::uint16_t port_ = 0;
  std::jthread thread_;
  DeviceStats stats_;
  Key cookieSecret_{};
  Mono cookieSecretAt{};
  std::deque<Mono> recentInitiations_;
  std::optional<Mono> loadUntil_;
  std::vector<std::uint8_t> sealBuf_;
};

// The longest matching prefix wins: if one peer has a /8 and another a /16 inside it, an address
// in both goes to the second. Starting at -1 lets a /0 match, and between equal prefixes the peer
// listed first wins.
Peer* Device::Impl::route(const IPAddr& dst) {
  Peer* best = nullptr;
  int bestBits = -1;
  for (auto& p : peers_) {
    for (const auto& prefix : p->allowed) {
      if (prefix.bits > bestBits && prefix.Contains(dst)) {
        best = p.get();
        bestBits = prefix.bits;
      }
    }
  }
  return best;
}

std::uint32_t Device::Impl::newIndex(Peer* p) {
  for (;;) {
    std::uint32_t i = randombytes_random();
    if (indices_.emplace(i, p).second) return i;
  }
}

// A datagram is simply lost when the peer has no endpoint, its family has no socket or the kernel
// refuses it; initiations are repeated by timer, and data is left to the layers above.
void Device::Impl::sendTo(Peer& p, std::span<const std::uint8_t> msg) {
  if (!p.endpoint.set()) return;
  int fd = p.endpoint.addr.ss_family == AF_INET ? sock4_ : sock6_;
  if (fd < 0) return;
  ssize_t n = ::sendto(fd, msg.data(), msg.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&p.endpoint.addr),
                       p.endpoint.len);
  if (n > 0) p.txBytes += static_cast<std::uint64_t>(n);
}

// retry is true only for the retransmit timer and keeps the attempt count. A fresh start is
// dropped within 5 s of the last initiation and otherwise sets the count to 0, so callers may ask
// on each packet.
void Device::Impl::sendInitiation(Peer& p, bool retry, Mono now) {
  if (!retry) {
    // One initiation per rekey timeout; the retransmit timer does the rest.
    if (p.lastInitiationSent && now - *p.lastInitiationSent < kRekeyTimeout) return;
    p.attempts = 0;
  }
  if (!p.endpoint.set()) return;
  // hs.localIndex is ours to erase only while our initiation is open; once answered, the number
  // belongs to a keypair and erasing it would cut that session off. With the old index gone, a
  // late response to the earlier initiation is not found.
  if (p.step != HandshakeStep::None) forgetIndex(p.hs.localIndex);
  p.hs.wipe();
  p.hs.localIndex = newIndex(&p);
  std::optional<Mac> cookie;
  if (p.cookie && now - p.cookieAt < kCookieLifetime) cookie = p.cookie;
  auto msg = CreateInitiation(self_, p.keys, p.hs, clock_.Wall(), cookie, p.lastSentMac1);
  p.step = HandshakeStep::InitiationSent;
  p.lastInitiationSent = now;
  sendTo(p, msg);
  ++stats_.initiationsSent;
  // Jitter keeps two peers that started together from colliding again.
  p.retransmitAt = now + kRekeyTimeout + milliseconds(randombytes_uniform(334));
}

// An empty packet is a keepalive. Data without a usable session waits in the queue, where the
// oldest gives way at 1024, and a handshake is asked for; flushQueue sends it later through here.
void Device::Impl::sendSealed(Peer& p, std::span<const std::uint8_t> packet, Mono now) {
  Keypair* kp = p.current.get();
  if (!usable(kp, now)) {
    // A keepalive only confirms a session; without one there is nothing to
    // confirm, and a peer that has data will start the handshake itself.
    if (packet.empty() && p.keepalive == 0) return;
    if (!packet.empty()) {
      if (p.queue.size() >= kMaxQueued) p.queue.pop_front();
      p.queue.emplace_back(packet.begin(), packet.end());
    }
    sendInitiation(p, false, now);
    return;
  }
  // Pads to a multiple of 16, but not past the MTU nor below the packet's own size: 100 bytes
  // become 112, and with an MTU of 1420 a packet of 1418 becomes 1420, not 1424. The receiver cuts
  // the zeros by the length in the IP header.
  std::size_t padded = packet.empty() ? 0 : std::min<std::size_t>((packet.size() + 15) & ~std::size_t{15},
                                                                   std::max<std::size_t>(packet.size(), mtu_));
  std::vector<std::uint8_t> plain(packet.begin(), packet.end());
  plain.resize(padded, 0);
  // The counter is the nonce, so it moves on with each packet, sent or lost; a value used twice
  // under one key would break the encryption.
  SealTransport(kp->keys.send, kp->remoteIndex, kp->sendCounter++, plain, sealBuf_);
  sendTo(p, sealBuf_);
  p.sendKeepaliveAt.reset();
  // Counts from the first unanswered packet: later ones leave the time alone, and any verified
  // packet from the peer clears it. After 10 + 5 = 15 s of silence tick starts a new handshake.
  if (!packet.empty() && !p.newHandshakeAt) p.newHandshakeAt = now + kKeepaliveTimeout + kRekeyTimeout;
  if (p.keepalive > 0) p.persistentAt = now + seconds(p.keepalive);
  // From 120 s on the initiator asks for a new session while the old one still carries packets
  // until 180 s, so traffic need not stop.
  if (kp->initiator && (now - kp->created >= kRekeyAfterTime || kp->sendCounter >= kRekeyAfterMessages)) {
    sendInitiation(p, false, now);
  }
}

// With nothing queued a keepalive goes instead: the responder may not send until it has a first
// packet from us.
void Device::Impl::flushQueue(Peer& p, Mono now) {
  if (p.queue.empty()) {
    sendKeepalive(p, now);
    return;
  }
  // Moved out first, because sendSealed may put packets back into p.queue while this loop runs.
  auto queued = std::move(p.queue);
  p.queue.clear();
  for (auto& packet : queued) sendSealed(p, packet, now);
}

void Device::Impl::send(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return;
  std::optional<IPAddr> dst;
  // The destination is at byte 16 of an IPv4 header and byte 24 of an IPv6 one; packets too short
  // for their header, or of another version, are dropped.
  if ((packet[0] >> 4) == 4 && packet.size() >= 20) dst = IPAddr::From4(packet.data() + 16);
  if ((packet[0] >> 4) == 6 && packet.size() >= 40) dst = IPAddr::From6(packet.data() + 24);
  if (!dst) return;
  bool startedHandshake = false;
  {
    std::lock_guard lock(mu_);
    if (!haveKey_) return;
    Peer* p = route(*dst);
    if (p == nullptr) return;
    auto before = stats_.initiationsSent;
    sendSealed(*p, packet, clock_.Mono());
    startedHandshake = stats_.initiationsSent != before;
  }
  // The retransmit timer is new: the device thread must wait for it.
  if (startedHandshake) wakeUp();
}

// At 64 messages within a second the state is set to last one more second, and each call at that
// rate extends it, so it does not flicker around the threshold.
bool Device::Impl::underLoad(Mono now) {
  while (!recentInitiations_.empty() && now - recentInitiations_.front() > seconds(1)) recentInitiations_.pop_front();
  if (static_cast<int>(recentInitiations_.size()) >= kLoadThreshold) loadUntil_ = now + kLoadHold;
  return loadUntil_ && now < *loadUntil_;
}

bool Device::Impl::passesLoadCheck(std::span<const std::uint8_t> msg, const Endpoint& from, Mono now) {
  // Responses are counted as well, since onResponse also comes here. The cap of 4 * 64 = 256
  // entries bounds memory in a flood.
  recentInitiations_.push_back(now);
  if (recentInitiations_.size() > 4 * kLoadThreshold) recentInitiations_.pop_front();
  if (!underLoad(now)) return true;
  if (now - cookieSecretAt > kCookieLifetime) {
    randombytes_buf(cookieSecret_.data(), cookieSecret_.size());
    cookieSecretAt = now;
  }
  auto source = from.bytes();
  Mac cookie = MakeCookie(cookieSecret_, source);
  if (CheckMac2(cookie, msg)) return true;
  Mac mac1{};
  // The message ends in mac1 and mac2 of 16 bytes each, so mac1 starts 32 before the end. Byte 4
  // holds the sender's index, which lets the sender match the reply to its handshake.
  std::memcpy(mac1.data(), msg.data() + msg.size() - 32, 16);
  auto reply = CreateCookieReply(self_.cookieKey, ReadLE32(msg.data() + 4), cookie, mac1);
  int fd = from.addr.ss_family == AF_INET ? sock4_ : sock6_;
  (void)::sendto(fd, reply.data(), reply.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&from.addr),
                 from.len);
  ++stats_.cookieRepliesSent;
  return false;
}

void Device::Impl::onInitiation(std::span<const std::uint8_t> msg, const Endpoint& from, Mono now) {
  // Cheapest checks first: mac1 shows that the sender knows our public key, the load check may ask
  // for a cookie, and only then is the costly key exchange done.
  if (!CheckMac1(self_.mac1Key, msg) || !passesLoadCheck(msg, from, now)) return;
  auto in = OpenInitiation(self_, msg);
  if (!in) return;
  Peer* p = nullptr;
  for (auto& candidate : peers_) {
    if (sodium_memcmp(candidate->keys.publicKey.data(), in->initiatorStatic.data(), 32) == 0) p = candidate.get();
  }
  if (p == nullptr || !FinishInitiation(p->keys, *in, msg)) {
    in->state.wipe();
    return;
  }
  // Replayed or flooded initiations cost no response.
  bool replay = std::memcmp(in->timestamp.data(), p->lastTimestamp.data(), in->timestamp.size()) <= 0;
  bool flood = p->lastInitiationConsumed && now - *p->lastInitiationConsumed < kMinInitiationInterval;
  if (replay || flood) {
    in->state.wipe();
    return;
  }
  // Stored only once FinishInitiation has passed, so a forged initiation cannot push the time
  // ahead and lock the peer out.
  p->lastTimestamp = in->timestamp;
  p->lastInitiationConsumed = now;

  if (p->step != HandshakeStep::None) forgetIndex(p->hs.localIndex);
  p->step = HandshakeStep::None;
  p->retransmitAt.reset();
  p->hs.wipe();
  p->hs = in->state;
  in->state.wipe();
  p->hs.localIndex = newIndex(p);
  std::optional<Mac> cookie;
  if (p->cookie && now - p->cookieAt < kCookieLifetime) cookie = p->cookie;
  auto kp = std::make_unique<Keypair>();
  auto reply = CreateResponse(p->keys, p->hs, cookie, kp->keys, p->lastSentMac1);
  kp->localIndex = p->hs.localIndex;
  kp->remoteIndex = p->hs.remoteIndex;
  kp->initiator = false;
  kp->created = now;
  p->hs.wipe();
  // The responder's keys wait for the initiator's first packet before we
  // send with them: only that proves the initiator holds them too.
  dropKeypair(p->next);
  p->next = std::move(kp);
  p->endpoint = from;
  sendTo(*p, reply);
  ++stats_.responsesSent;
}

void Device::Impl::onResponse(std::span<const std::uint8_t> msg, const Endpoint& from, Mono now) {
  if (!CheckMac1(self_.mac1Key, msg) || !passesLoadCheck(msg, from, now)) return;
  auto it = indices_.find(ReadLE32(msg.data() + 8));
  if (it == indices_.end()) return;
  Peer& p = *it->second;
  if (p.step != HandshakeStep::InitiationSent || p.hs.localIndex != it->first) return;
  auto keys = ConsumeResponse(self_, p.keys, p.hs, msg);
  if (!keys) return;
  auto kp = std::make_unique<Keypair>();
  kp->keys = *keys;
  keys->wipe();
  kp->localIndex = p.hs.localIndex;
  kp->remoteIndex = p.hs.remoteIndex;
  kp->initiator = true;
  kp->created = now;
  p.hs.wipe();
  p.step = HandshakeStep::None;
  p.retransmitAt.reset();
  p.attempts = 0;
  // Dropped before the move below: assigning over previous would free the pair but leave its
  // index. The initiator uses the new keys at once, since the response proves the peer has them.
  dropKeypair(p.previous);
  dropKeypair(p.next);
  p.previous = std::move(p.current);
  p.current = std::move(kp);
  p.endpoint = from;
  p.lastHandshake = clock_.Wall();
  // Each new session moves this on; after 3 * 180 = 540 s without one, tick clears the peer's
  // keys.
  p.zeroKeysAt = now + 3 * kRejectAfterTime;
  p.rxBytes += msg.size();
  authenticatedReceived(p, now);
  flushQueue(p, now);
}

void Device::Impl::onCookieReply(std::span<const std::uint8_t> msg) {
  auto it = indices_.find(ReadLE32(msg.data() + 4));
  if (it == indices_.end()) return;
  Peer& p = *it->second;
  auto cookie = OpenCookieReply(p.keys.cookieKey, p.lastSentMac1, msg);
  if (!cookie) return;
  // Used from the next retransmission on; the initiation is not sent again
  // at once, so a flood of replies cannot make us flood in turn.
  p.cookie = *cookie;
  p.cookieAt = clock_.Mono();
  ++stats_.cookieRepliesReceived;
}

std::optional<std::vector<std::uint8_t>> Device::Impl::onTransport(std::span<const std::uint8_t> msg,
                                                                   const Endpoint& from, Mono now) {
  auto it = indices_.find(ReadLE32(msg.data() + 4));
  if (it == indices_.end()) return std::nullopt;
  Peer& p = *it->second;
  std::unique_ptr<Keypair>* slot = nullptr;
  // The index leads to the peer; which of its three pairs it names is found here. None fits when
  // it belongs to an open initiation.
  for (auto* s : {&p.current, &p.previous, &p.next}) {
    if (*s && (*s)->localIndex == it->first) slot = s;
  }
  if (slot == nullptr) return std::nullopt;
  Keypair& kp = **slot;
  std::uint64_t counter = ReadLE64(msg.data() + 8);
  // mayAccept turns repeats away before the costly decryption; accept records the number only
  // after the tag holds, so forged packets cannot use up counters.
  if (now - kp.created >= kRejectAfterTime || counter >= kRejectAfterMessages || !kp.replay.mayAccept(counter)) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> plain;
  if (!OpenTransport(kp.keys.recv, counter, msg, plain) || !kp.replay.accept(counter)) return std::nullopt;
  // Taken only from a verified packet: the peer may change its address, but a forged datagram
  // cannot redirect our traffic.
  p.endpoint = from;
  p.rxBytes += msg.size();
  // First packet under the responder's new keys: the initiator has them, so they become current
  // and waiting packets go out. No keepalive is needed when the queue is empty.
  if (slot == &p.next) {
    dropKeypair(p.previous);
    p.previous = std::move(p.current);
    p.current = std::move(p.next);
    p.lastHandshake = clock_.Wall();
    p.zeroKeysAt = now + 3 * kRejectAfterTime;
    p.retransmitAt.reset();
    if (!p.queue.empty()) flushQueue(p, now);
  }
  authenticatedReceived(p, now);
  Keypair* cur = p.current.get();
  // Covers an initiator that mostly receives: from 180 - 10 - 5 = 165 s it asks for a new session,
  // once per pair.
  if (cur != nullptr && cur->initiator && !cur->rekeyAsked &&
      now - cur->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
    cur->rekeyAsked = true;
    sendInitiation(p, false, now);
  }
  // Leaves before the timer below, so keepalives are not answered with keepalives back and forth.
  if (plain.empty()) {
    ++stats_.keepalivesReceived;
    return std::nullopt;
  }
  if (!p.sendKeepaliveAt) p.sendKeepaliveAt = now + kKeepaliveTimeout;
  // The padding goes; a source the peer may not use is dropped.
  std::optional<IPAddr> src;
  if ((plain[0] >> 4) == 4 && plain.size() >= 20) {
    // Total length from the IPv4 header: 0 and 84 give 84, so a packet padded to 96 is cut back to
    // 84. For IPv6 the field leaves out the header, hence the 40 added.
    std::size_t len = static_cast<std::size_t>(plain[2]) << 8 | plain[3];
    if (len < 20 || len > plain.size()) return std::nullopt;
    plain.resize(len);
    src = IPAddr::From4(plain.data() + 12);
  } else if ((plain[0] >> 4) == 6 && plain.size() >= 40) {
    std::size_t len = (static_cast<std::size_t>(plain[4]) << 8 | plain[5]) + 40;
    if (len > plain.size()) return std::nullopt;
    plain.resize(len);
    src = IPAddr::From6(plain.data() + 8);
  }
  if (!src) return std::nullopt;
  bool allowed = std::any_of(p.allowed.begin(), p.allowed.end(), [&](const IPPrefix& x) { return x.Contains(*src); });
  if (!allowed) return std::nullopt;
  return plain;
}

std::optional<std::vector<std::uint8_t>> Device::Impl::receive(std::span<const std::uint8_t> msg,
                                                               const Endpoint& from) {
  if (msg.size() < 4 || msg[1] != 0 || msg[2] != 0 || msg[3] != 0) return std::nullopt;
  std::lock_guard lock(mu_);
  if (!haveKey_) return std::nullopt;
  Mono now = clock_.Mono();
  // Sizes are checked here, so the handlers read fixed offsets without checks of their own.
  switch (msg[0]) {
    case kInitiation:
      if (msg.size() == kInitiationSize) onInitiation(msg, from, now);
      break;
    case kResponse:
      if (msg.size() == kResponseSize) onResponse(msg, from, now);
      break;
    case kCookieReply:
      if (msg.size() == kCookieReplySize) onCookieReply(msg);
      break;
    case kTransport:
      if (msg.size() >= kTransportHeaderSize + kTagSize) return onTransport(msg, from, now);
      break;
    default:
      break;
  }
  return std::nullopt;
}

std::optional<Mono> Device::Impl::tick(Mono now) {
  std::optional<Mono> next;
  // Clears the timer before the caller acts, so that the action can set it again.
  auto due = [&](std::optional<Mono>& t) {
    if (t && now >= *t) {
      t.reset();
      return true;
    }
    return false;
  };
  for (auto& pp : peers_) {
    Peer& p = *pp;
    if (due(p.zeroKeysAt)) clearSessions(p);
    if (due(p.retransmitAt)) {
      if (p.step == HandshakeStep::InitiationSent && ++p.attempts < kMaxHandshakeAttempts) {
        sendInitiation(p, true, now);
      } else {
        // Given up: what waited for the session goes, and the next packet
        // starts over.
        p.step = HandshakeStep::None;
        forgetIndex(p.hs.localIndex);
        p.hs.wipe();
        p.queue.clear();
        p.newHandshakeAt.reset();
      }
    }
    if (due(p.newHandshakeAt)) sendInitiation(p, false, now);
    if (due(p.sendKeepaliveAt)) sendKeepalive(p, now);
    if (due(p.persistentAt)) {
      sendKeepalive(p, now);
      // Sealing sets this timer again, but without a session nothing is sealed; this keeps the
      // attempts coming.
      if (p.keepalive > 0 && !p.persistentAt) p.persistentAt = now + seconds(p.keepalive);
    }
    for (auto* t : {&p.zeroKeysAt, &p.retransmitAt, &p.newHandshakeAt, &p.sendKeepaliveAt, &p.persistentAt}) {
      if (*t && (!next || **t < *next)) next = **t;
    }
  }
  return next;
}

void Device::Impl::run(const std::stop_token& stop) {
  std::vector<std::uint8_t> buf(65536);
  while (!stop.stop_requested()) {
    std::optional<Mono> next;
    {
      std::lock_guard lock(mu_);
      next = tick(clock_.Mono());
    }
    int timeout = 1000;
    if (next) {
      // The cast drops fractions, so 2.7 ms would become 2 and wake too early; adding 1 gives 3.
      // The cap of 1 s also makes a jump of a skewed clock show within about a second.
      auto left = std::chrono::duration_cast<milliseconds>(*next - clock_.Mono()).count() + 1;
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 1000));
    }
    // poll ignores a negative descriptor, so a missing IPv6 socket needs no special case. The
    // sockets are read without mu_: they are set before the thread starts and closed after it is
    // joined.
    pollfd fds[3] = {{wake_, POLLIN, 0}, {sock4_, POLLIN, 0}, {sock6_, POLLIN, 0}};
    if (::poll(fds, 3, timeout) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      std::uint64_t v;
      (void)!::read(wake_, &v, sizeof v);
    }
    for (int i = 1; i < 3; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & POLLIN)) continue;
      // Drain what is there, but give timers and the other socket a turn.
      for (int round = 0; round < 256; ++round) {
        Endpoint from;
        from.len = sizeof from.addr;
        ssize_t n = ::recvfrom(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from.addr), &from.len);
        if (n <= 0) break;
        if (from.addr.ss_family == AF_INET6) {
          // A v4-mapped source is a v4 peer seen through the v6 socket.
          const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&from.addr);
          if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
            sockaddr_in a4{};
            a4.sin_family = AF_INET;
            a4.sin_port = a6->sin6_port;
            std::memcpy(&a4.sin_addr, a6->sin6_addr.s6_addr + 12, 4);
            std::memcpy(&from.addr, &a4, sizeof a4);
            from.len = sizeof a4;
          }
        }
        auto packet = receive(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)), from);
        // mu_ is free again here, so the callback may call Send; it must not call Close, which
        // would join its own thread.
        if (packet) deliver_(*packet);
      }
    }
  }
}

// Takes key=value lines. The device's keys must stand before the first public_key; each public_key
// opens a peer, to which the lines after it belong.
base::Status Device::Impl::set(std::string_view config) {
  std::lock_guard lock(mu_);
  // Checked whole first, then applied: a refused line changes nothing.
  struct PeerChange {
    Key publicKey{};
    std::optional<Key> psk;
    std::optional<Endpoint> endpoint;
    std::optional<std::uint16_t> keepalive;
    bool replaceAllowed = false;
    std::vector<IPPrefix> allowed;
  };
  std::optional<Key> privateKey;
  bool replacePeers = false;
  std::vector<PeerChange> changes;
  // Wipes the secrets parsed so far and names only the part before '=', so a key's value does not
  // reach the message.
  auto refuse = [&](std::string_view line) {
    if (privateKey) Wipe(*privateKey);
    for (auto& c : changes) {
      if (c.psk) Wipe(*c.psk);
    }
    return Fail(base::Errorf("WireGuard: refused configuration line {}", base::Quote(line.substr(0, line.find('=')))));
  };
  for (auto raw : base::Split(config, '\n')) {
    auto line = base::TrimSpace(raw);
    if (line.empty()) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return refuse(line);
    auto key = line.substr(0, eq);
    auto value = line.substr(eq + 1);
    if (key == "private_key" && changes.empty()) {
      privateKey = KeyFromHex(value);
      if (!privateKey) return refuse(line);
    } else if (key == "listen_port" && changes.empty()) {
      if (!ParseDecimal(value, 0, 65535)) return refuse(line);
    } else if (key == "replace_peers" && changes.empty()) {
      replacePeers = value == "true";
    } else if (key == "public_key") {
      auto k = KeyFromHex(value);
      if (!k) return refuse(line);
      changes.push_back(PeerChange{*k});
    } else if (changes.empty()) {
      return refuse(line);
    } else if (key == "preshared_key") {
      changes.back().psk = KeyFromHex(value);
      if (!changes.back().psk) return refuse(line);
    } else if (key == "endpoint") {
      changes.back().endpoint = parseEndpoint(value);
      if (!changes.back().endpoint) return refuse(line);
    } else if (key == "persistent_keepalive_interval") {
      auto n = ParseDecimal(value, 0, 65535);
      if (!n) return refuse(line);
      changes.back().keepalive = static_cast<std::uint16_t>(*n);
    } else if (key == "replace_allowed_ips") {
      changes.back().replaceAllowed = value == "true";
    } else if (key == "allowed_ip") {
      auto prefix = IPPrefix::Parse(value);
      if (!prefix) return refuse(line);
      changes.back().allowed.push_back(prefix->Masked());
    } else if (key == "protocol_version") {
      if (value != "1") return refuse(line);
    } else {
      return refuse(line);
    }
  }
  if (privateKey) {
    self_.set(*privateKey);
    Wipe(*privateKey);
    haveKey_ = true;
    // Peer keys are set up from our identity, so the peers already present are done again with the
    // new one.
    for (auto& p : peers_) p->keys.set(self_, p->keys.publicKey, p->keys.presharedKey);
  }
  if (replacePeers) {
    indices_.clear();
    peers_.clear();
  }
  for (auto& c : changes) {
    auto found = std::find_if(peers_.begin(), peers_.end(), [&](const auto& p) {
      return sodium_memcmp(p->keys.publicKey.data(), c.publicKey.data(), 32) == 0;
    });
    // A known public key updates the peer and keeps its sessions and counters; a new one adds a
    // peer. Without a preshared_key line the present one stays.
    Peer* p = found == peers_.end() ? peers_.emplace_back(std::make_unique<Peer>()).get() : found->get();
    Key psk = c.psk ? *c.psk : p->keys.presharedKey;
    p->keys.set(self_, c.publicKey, psk);
    Wipe(psk);
    if (c.psk) Wipe(*c.psk);
    if (c.endpoint) p->endpoint = *c.endpoint;
    if (c.keepalive) p->keepalive = *c.keepalive;
    if (c.replaceAllowed) p->allowed.clear();
    p->allowed.insert(p->allowed.end(), c.allowed.begin(), c.allowed.end());
  }
  return base::Ok();
}

base::Result<std::string> Device::Impl::get() const {
  std::lock_guard lock(mu_);
  std::string out = "listen_port=" + std::to_string(port_) + "\n";
  for (const auto& p : peers_) {
    out += "public_key=" + KeyHex(p->keys.publicKey) + "\n";
    if (p->endpoint.set()) out += "endpoint=" + p->endpoint.String() + "\n";
    std::int64_t sec = 0, nsec = 0;
    if (p->lastHandshake) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(p->lastHandshake->time_since_epoch()).count();
      sec = ns / 1000000000;
      nsec = ns % 1000000000;
    }
    out += "last_handshake_time_sec=" + std::to_string(sec) + "\n";
    out += "last_handshake_time_nsec=" + std::to_string(nsec) + "\n";
    out += "tx_bytes=" + std::to_string(p->txBytes) + "\n";
    out += "rx_bytes=" + std::to_string(p->rxBytes) + "\n";
    out += "persistent_keepalive_interval=" + std::to_string(p->keepalive) + "\n";
    for (const auto& a : p->allowed) out += "allowed_ip=" + a.String() + "\n";
  }
  return out;
}

base::Status Device::Impl::up() {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) return base::Ok();
  sock4_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sock4_ < 0) return Fail(base::Errorf("udp socket: {}", std::strerror(errno)));
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  if (::bind(sock4_, reinterpret_cast<sockaddr*>(&a4), sizeof a4) != 0) {
    // Built before ::close, which may change errno.
    auto e = base::Errorf("listen udp: {}", std::strerror(errno));
    ::close(sock4_);
    sock4_ = -1;
    return Fail(e);
  }
  socklen_t len = sizeof a4;
  ::getsockname(sock4_, reinterpret_cast<sockaddr*>(&a4), &len);
  port_ = ntohs(a4.sin_port);
  // Bulk transfers arrive in bursts faster than one thread drains them.
  int size = 4 << 20;
  ::setsockopt(sock4_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  // The same port for IPv6 where the machine has it; without it, IPv4 only.
  sock6_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sock6_ >= 0) {
    // Without this the socket could claim IPv4 too, and its bind would then clash with the one
    // above.
    int one = 1;
    ::setsockopt(sock6_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(port_);
    if (::bind(sock6_, reinterpret_cast<sockaddr*>(&a6), sizeof a6) != 0) {
      ::close(sock6_);
      sock6_ = -1;
    } else {
      ::setsockopt(sock6_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
  }
  thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
  return base::Ok();
}

void Device::Impl::close() {
  // Joined before mu_ is taken: the thread needs the lock to finish its round. A second call finds
  // nothing to join and no open sockets, and does no harm.
  if (thread_.joinable()) {
    thread_.request_stop();
    wakeUp();
    thread_.join();
  }
  std::lock_guard lock(mu_);
  for (int* fd : {&sock4_, &sock6_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  indices_.clear();
  peers_.clear();
  self_.wipe();
  haveKey_ = false;
}

Device::Device(const Clock& clock, int mtu, Deliver deliver)
    : impl_(std::make_unique<Impl>(clock, mtu, std::move(deliver))) {}
// Defined here, where Impl is complete, as unique_ptr needs for the deletion.
Device::~Device() = default;
base::Status Device::IpcSet(std::string_view config) { return impl_->set(config); }
base::Result<std::string> Device::IpcGet() const { return impl_->get(); }
base::Status Device::Up() { return impl_->up(); }
void Device::Close() { impl_->close(); }
void Device::Send(std::span<const std::uint8_t> packet) { impl_->send(packet); }
DeviceStats Device::Stats() const { return impl_->stats(); }

}  // namespace velmorane::wireguard
