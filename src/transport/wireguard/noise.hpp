#pragma once
// The WireGuard protocol's messages and their cryptography: the Noise
// IKpsk2 handshake from either side, cookie replies, transport data and its
// replay window. Pure functions over explicit state: the device decides
// when to call them and owns the sockets and timers.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.hpp"

namespace velmorane::wireguard {

using Key = std::array<std::uint8_t, 32>;
using Mac = std::array<std::uint8_t, 16>;
using Timestamp = std::array<std::uint8_t, 12>;

enum MessageType : std::uint8_t {
  kInitiation = 1,
  kResponse = 2,
  kCookieReply = 3,
  kTransport = 4,
};
inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kTransportHeaderSize = 16;
inline constexpr std::size_t kTagSize = 16;

// Overwrites a key with zeros.
void Wipe(Key& k);

// X25519 key pair helpers.
[[nodiscard]] Key PublicKey(const Key& privateKey);
[[nodiscard]] Key NewPrivateKey();

// TAI64N of a wall time, its nanoseconds coarsened so that the stamp does
// not tell the peer our clock's fine timing.
[[nodiscard]] Timestamp TAI64N(base::WallTime t);

// What both sides of one handshake carry between its two messages.
struct HandshakeState {
  Key chainKey{};
  Key hash{};
  Key localEphemeral{};   // private
  Key remoteEphemeral{};  // public
  std::uint32_t localIndex = 0;
  std::uint32_t remoteIndex = 0;
  void wipe();
};

// The two transport keys a finished handshake yields.
struct SessionKeys {
  Key send{};
  Key recv{};
  void wipe();
};

// This device's static key and what every message to or from it needs.
struct StaticIdentity {
  Key privateKey{};
  Key publicKey{};
  Key mac1Key{};    // HASH("mac1----" || our public key): checks mac1 of messages to us
  Key cookieKey{};  // HASH("cookie--" || our public key): seals our cookie replies
  void set(const Key& priv);
  void wipe();
};

// What we know of one peer for its handshakes.
struct PeerKeys {
  Key publicKey{};
  Key presharedKey{};
  Key staticShared{};  // DH(our static, their static), precomputed
  Key mac1Key{};       // for messages we send to them
  Key cookieKey{};     // opens their cookie replies
  void set(const StaticIdentity& self, const Key& peerPublic, const Key& psk);
  void wipe();
};

// --- Initiator ---------------------------------------------------------

// A handshake initiation to `peer`; `cookie` (when fresh) fills mac2.
// `sentMac1` receives the message's mac1 for a later cookie reply.
[[nodiscard]] std::array<std::uint8_t, kInitiationSize> CreateInitiation(const StaticIdentity& self,
                                                                         const PeerKeys& peer, HandshakeState& hs,
                                                                         base::WallTime now,
                                                                         const std::optional<Mac>& cookie,
                                                                         Mac& sentMac1);
// Completes our handshake with the peer's response; the keys on success.
[[nodiscard]] std::optional<SessionKeys> ConsumeResponse(const StaticIdentity& self, const PeerKeys& peer,
                                                         HandshakeState& hs, std::span<const std::uint8_t> msg);

// --- Responder ---------------------------------------------------------

// The parts of an initiation that can be read before the peer is known.
struct Initiation {
  Key initiatorStatic{};
  Timestamp timestamp{};
  HandshakeState state;
};
// Opens an initiation sent to us; nothing when it does not decrypt. The
// peer is then looked up by `initiatorStatic`, and FinishInitiation checks
// the timestamp part with that peer's precomputed key.
[[nodiscard]] std::optional<Initiation> OpenInitiation(const StaticIdentity& self, std::span<const std::uint8_t> msg);
[[nodiscard]] bool FinishInitiation(const PeerKeys& peer, Initiation& in, std::span<const std::uint8_t> msg);
// Our response to an opened initiation, and the keys it gives us.
[[nodiscard]] std::array<std::uint8_t, kResponseSize> CreateResponse(const PeerKeys& peer, HandshakeState& hs,
                                                                     const std::optional<Mac>& cookie,
                                                                     SessionKeys& keys, Mac& sentMac1);

// --- Macs and cookies ---------------------------------------------------

// Whether a handshake message carries a valid mac1 for `mac1Key`.
[[nodiscard]] bool CheckMac1(const Key& mac1Key, std::span<const std::uint8_t> msg);
// Whether its mac2 is made with `cookie`.
[[nodiscard]] bool CheckMac2(const Mac& cookie, std::span<const std::uint8_t> msg);
// The cookie of a source address under the current secret.
[[nodiscard]] Mac MakeCookie(const Key& secret, std::span<const std::uint8_t> source);
// A cookie reply to a message whose sender index and mac1 are given.
[[nodiscard]] std::array<std::uint8_t, kCookieReplySize> CreateCookieReply(const Key& cookieKey,
                                                                           std::uint32_t receiverIndex,
                                                                           const Mac& cookie, const Mac& mac1);
// The cookie inside a reply to our message with mac1 `sentMac1`.
[[nodiscard]] std::optional<Mac> OpenCookieReply(const Key& cookieKey, const Mac& sentMac1,
                                                 std::span<const std::uint8_t> msg);

// --- Transport data -------------------------------------------------------

// Seals `packet` (already padded) into a transport message.
void SealTransport(const Key& key, std::uint32_t receiverIndex, std::uint64_t counter,
                   std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& out);
// Opens a transport message's payload into `out`; false when it fails.
[[nodiscard]] bool OpenTransport(const Key& key, std::uint64_t counter, std::span<const std::uint8_t> msg,
                                 std::vector<std::uint8_t>& out);

// Counters seen of one session, a sliding window as in RFC 6479: a counter
// is taken once, and not when it is older than the window.
class ReplayWindow {
 public:
  static constexpr std::uint64_t kSize = 2048;
  // Whether `counter` could still be taken (before decrypting).
  [[nodiscard]] bool mayAccept(std::uint64_t counter) const;
  // Records `counter`; false when it was seen or is too old.
  bool accept(std::uint64_t counter);

 private:
  static constexpr std::size_t kWords = kSize / 64;
  std::array<std::uint64_t, kWords> bits_{};
  std::uint64_t top_ = 0;
  bool any_ = false;
};

[[nodiscard]] std::uint32_t ReadLE32(const std::uint8_t* p);
[[nodiscard]] std::uint64_t ReadLE64(const std::uint8_t* p);

}  // namespace velmorane::wireguard
