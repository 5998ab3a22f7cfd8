/*
 * Builds and opens the four WireGuard message types with OpenSSL's BLAKE2s and libsodium's X25519
 * and ChaCha20-Poly1305. Each handshake function keeps two running values: a chain key, which
 * takes in every Diffie-Hellman result through kdf, and a hash, which takes in what goes over the
 * wire. Both sides must mix the same inputs in the same order, or the next open fails. The
 * initiator calls CreateInitiation and then ConsumeResponse; the responder calls OpenInitiation,
 * FinishInitiation and CreateResponse on one state. The resulting session keys go to SealTransport
 * and OpenTransport, with ReplayWindow tracking the received counters.
 */
#include "transport/wireguard/noise.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstring>
#include <initializer_list>

namespace velmorane::wireguard {

namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr char kLabelMac1[] = "mac1----";
constexpr char kLabelCookie[] = "cookie--";

// The view stops before the terminating NUL, so that byte is never hashed.
Bytes text(const char* s) { return {reinterpret_cast<const std::uint8_t*>(s), std::strlen(s)}; }
Bytes bytes(const Key& k) { return {k.data(), k.size()}; }

// The parts are fed in order with no separators, so hash({a, b}) is the hash of a followed by b.
// The result is built in a separate array, which lets callers assign it to a key that is also one
// of the parts, as the running hash does.
Key hash(std::initializer_list<Bytes> parts) {
  Key out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_blake2s256(), nullptr);
  for (auto p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

// The one-shot HMAC call takes a single buffer, so the parts are joined first. That buffer can
// hold shared secrets and derived keys from kdf and is zeroed before it is freed.
Key hmac(const Key& key, std::initializer_list<Bytes> parts) {
  std::vector<std::uint8_t> data;
  for (auto p : parts) data.insert(data.end(), p.begin(), p.end());
  Key out{};
  unsigned int len = 0;
  HMAC(EVP_blake2s256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  sodium_memzero(data.data(), data.size());
  return out;
}

// Keyed BLAKE2s with a 16-byte output, the protocol's MAC.
Mac mac(Bytes key, Bytes data) {
  // Fetched once on first use and kept for the life of the process, since a fetch per message
  // would be a costly look-up.
  static EVP_MAC* const algorithm = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  Mac out{};
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(algorithm);
  // BLAKE2s mixes the output length into its initial state, so a 16-byte MAC is not a cut-off
  // 32-byte one; the size has to be set before the key is loaded.
  std::size_t size = out.size();
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  std::size_t len = 0;
  EVP_MAC_init(ctx, key.data(), key.size(), params);
  EVP_MAC_update(ctx, data.data(), data.size());
  EVP_MAC_final(ctx, out.data(), &len, out.size());
  EVP_MAC_CTX_free(ctx);
  return out;
}

// HKDF over HMAC-BLAKE2s: the first `n` (1 to 3) outputs.
std::array<Key, 3> kdf(int n, const Key& chainKey, Bytes input) {
  std::array<Key, 3> out{};
  Key t0 = hmac(chainKey, {input});
  const std::uint8_t one = 1;
  out[0] = hmac(t0, {Bytes(&one, 1)});
  for (int i = 1; i < n; ++i) {
    const auto counter = static_cast<std::uint8_t>(i + 1);
    // Each further output is the HMAC of the previous output followed by its own number, so they
    // must be made in order. With n = 3 the counters are 1, 2 and 3; entries from n on stay zero.
    out[static_cast<std::size_t>(i)] = hmac(t0, {bytes(out[static_cast<std::size_t>(i - 1)]), Bytes(&counter, 1)});
  }
  Wipe(t0);
  return out;
}

// X25519; false for a point that gives the all-zero secret.
bool dh(Key& out, const Key& priv, const Key& pub) { return crypto_scalarmult(out.data(), priv.data(), pub.data()) == 0; }

// Four zero bytes, then the counter in little-endian order: counter 258 gives 02 01 in bytes 4 and
// 5 and zeros elsewhere.
void nonceFor(std::uint64_t counter, std::uint8_t nonce[12]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

// `out` needs room for plain.size() + 16 bytes, as the tag follows the ciphertext. A key and
// counter pair must not seal two different messages; the handshake can pass 0 each time because it
// derives a fresh key for each seal.
void seal(const Key& key, std::uint64_t counter, Bytes plain, Bytes ad, std::uint8_t* out) {
  std::uint8_t nonce[12];
  nonceFor(counter, nonce);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out, &len, plain.data(), plain.size(), ad.data(), ad.size(), nullptr,
                                            nonce, key.data());
}

// `out` receives sealed.size() - 16 bytes. False means the tag did not match or the input is
// shorter than a tag, and `out` must then not be used.
bool open(const Key& key, std::uint64_t counter, Bytes sealed, Bytes ad, std::uint8_t* out) {
  std::uint8_t nonce[12];
  nonceFor(counter, nonce);
  unsigned long long len = 0;
  return crypto_aead_chacha20poly1305_ietf_decrypt(out, &len, nullptr, sealed.data(), sealed.size(), ad.data(),
                                                   ad.size(), nonce, key.data()) == 0;
}

void writeLE32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void writeLE64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The starting chain key is the same for every handshake, so it is computed once. The construction
// name has 37 characters, more than a 32-byte key holds, hence the hash.
const Key& initialChainKey() {
  static const Key k = hash({text(kConstruction)});
  return k;
}

const Key& initialHash() {
  static const Key h = hash({bytes(initialChainKey()), text(kIdentifier)});
  return h;
}

// mac1 and mac2 at the end of a handshake message.
template <std::size_t N>
void stampMacs(std::array<std::uint8_t, N>& msg, const Key& mac1Key, const std::optional<Mac>& cookie, Mac& sentMac1) {
  // mac1 covers all but the last 32 bytes and mac2 all but the last 16, mac1 included, so mac1
  // must be in place first. For a 148-byte initiation that is 116 and 132 bytes. Without a cookie,
  // mac2 keeps the zeros the message was created with.
  Mac m1 = mac(bytes(mac1Key), Bytes(msg.data(), N - 32));
  std::memcpy(msg.data() + N - 32, m1.data(), 16);
  sentMac1 = m1;
  if (cookie) {
    Mac m2 = mac(Bytes(cookie->data(), cookie->size()), Bytes(msg.data(), N - 16));
    std::memcpy(msg.data() + N - 16, m2.data(), 16);
  }
}

}  // namespace

// sodium_memzero is used because a plain memset on a key about to go out of scope may be optimised
// away.
void Wipe(Key& k) { sodium_memzero(k.data(), k.size()); }

Key PublicKey(const Key& privateKey) {
  Key pub{};
  crypto_scalarmult_base(pub.data(), privateKey.data());
  return pub;
}

Key NewPrivateKey() {
  Key k{};
  randombytes_buf(k.data(), k.size());
  // X25519 clamping: the low three bits are cleared, so the scalar is a multiple of 8, then the
  // top bit is cleared and the one below it set.
  k[0] &= 0xf8;
  k[31] = static_cast<std::uint8_t>((k[31] & 0x7f) | 0x40);
  return k;
}

Timestamp TAI64N(base::WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::uint64_t secs = (static_cast<std::uint64_t>(ns / 1000000000) + 0x400000000000000aULL);
  // Clearing the low 24 bits leaves steps of 16,777,216 ns, about 17 ms: 500,000,000 ns becomes
  // 486,539,264. Two stamps taken within one step can therefore be equal.
  auto nanos = static_cast<std::uint32_t>(ns % 1000000000) & ~std::uint32_t{0xffffff};
  Timestamp out{};
  // Seconds and nanoseconds are written big-endian, so comparing two stamps byte by byte also
  // orders them in time.
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

// The two indices are left alone; they are not secret.
void HandshakeState::wipe() {
  Wipe(chainKey);
  Wipe(hash);
  Wipe(localEphemeral);
  Wipe(remoteEphemeral);
}

void SessionKeys::wipe() {
  Wipe(send);
  Wipe(recv);
}

// publicKey has to be derived before the two label hashes, which are taken over it.
void StaticIdentity::set(const Key& priv) {
  privateKey = priv;
  publicKey = PublicKey(priv);
  mac1Key = hash({text(kLabelMac1), bytes(publicKey)});
  cookieKey = hash({text(kLabelCookie), bytes(publicKey)});
}

void StaticIdentity::wipe() {
  Wipe(privateKey);
  Wipe(cookieKey);
}

// `self` must already be set, as its private key goes into staticShared; a change of our own key
// makes this value stale until set runs again.
void PeerKeys::set(const StaticIdentity& self, const Key& peerPublic, const Key& psk) {
  publicKey = peerPublic;
  presharedKey = psk;
  if (!dh(staticShared, self.privateKey, peerPublic)) Wipe(staticShared);
  mac1Key = hash({text(kLabelMac1), bytes(peerPublic)});
  cookieKey = hash({text(kLabelCookie), bytes(peerPublic)});
}

void PeerKeys::wipe() {
  Wipe(presharedKey);
  Wipe(staticShared);
}

// The caller sets hs.localIndex beforehand; everything else needed in `hs` is filled here and must
// be kept for ConsumeResponse. The layout is type at 0, sender index at 4, ephemeral key at 8,
// sealed static key at 40, sealed timestamp at 88, mac1 at 116 and mac2 at 132.
std::array<std::uint8_t, kInitiationSize> CreateInitiation(const StaticIdentity& self, const PeerKeys& peer,
                                                           HandshakeState& hs, base::WallTime now,
                                                           const std::optional<Mac>& cookie, Mac& sentMac1) {
  std::array<std::uint8_t, kInitiationSize> msg{};
  msg[0] = kInitiation;
  writeLE32(msg.data() + 4, hs.localIndex);
  hs.chainKey = initialChainKey();
  hs.hash = hash({bytes(initialHash()), bytes(peer.publicKey)});
  hs.localEphemeral = NewPrivateKey();
  Key ephemeral = PublicKey(hs.localEphemeral);
  std::memcpy(msg.data() + 8, ephemeral.data(), 32);
  hs.chainKey = kdf(1, hs.chainKey, bytes(ephemeral))[0];
  hs.hash = hash({bytes(hs.hash), bytes(ephemeral)});

  Key shared{};
  (void)dh(shared, hs.localEphemeral, peer.publicKey);
  auto ck = kdf(2, hs.chainKey, bytes(shared));
  hs.chainKey = ck[0];
  // The 32-byte static key becomes 48 bytes with its tag. The running hash as associated data ties
  // it to the recipient's key and the ephemeral key mixed in so far.
  seal(ck[1], 0, bytes(self.publicKey), bytes(hs.hash), msg.data() + 40);
  // The ciphertext is hashed, not the plain key, so the responder can take the same step from the
  // bytes it received.
  hs.hash = hash({bytes(hs.hash), Bytes(msg.data() + 40, 48)});

  // Only a holder of one of the two static private keys can compute this secret, so a timestamp
  // that opens under the resulting key vouches for the initiator's identity.
  ck = kdf(2, hs.chainKey, bytes(peer.staticShared));
  hs.chainKey = ck[0];
  Timestamp ts = TAI64N(now);
  seal(ck[1], 0, Bytes(ts.data(), ts.size()), bytes(hs.hash), msg.data() + 88);
  hs.hash = hash({bytes(hs.hash), Bytes(msg.data() + 88, 28)});
  Wipe(shared);
  for (auto& k : ck) Wipe(k);
  // Stamped last, because the macs cover all the fields before them.
  stampMacs(msg, peer.mac1Key, cookie, sentMac1);
  return msg;
}

// Replays the steps of CreateResponse from our side. Only the length is checked here; the type and
// the receiver index at bytes 8 to 11 are left to the caller. On success `hs` gains the remote
// index and ephemeral key, while its chain key and hash stay as they were.
std::optional<SessionKeys> ConsumeResponse(const StaticIdentity& self, const PeerKeys& peer, HandshakeState& hs,
                                           std::span<const std::uint8_t> msg) {
  if (msg.size() != kResponseSize) return std::nullopt;
  Key remoteEphemeral{};
  std::memcpy(remoteEphemeral.data(), msg.data() + 12, 32);
  // Worked on copies: a forged response must leave the handshake waiting
  // for the real one.
  Key c = kdf(1, hs.chainKey, bytes(remoteEphemeral))[0];
  Key h = hash({bytes(hs.hash), bytes(remoteEphemeral)});
  Key shared{};
  bool ok = dh(shared, hs.localEphemeral, remoteEphemeral);
  c = kdf(1, c, bytes(shared))[0];
  // dh comes before `ok` in the condition so that it runs even after a failure; `shared` must hold
  // this second secret for the next kdf.
  ok = dh(shared, self.privateKey, remoteEphemeral) && ok;
  c = kdf(1, c, bytes(shared))[0];
  // The three outputs are the next chain key, a value for the hash and the key of the empty
  // payload. A different preshared key on either side makes the open below fail.
  auto ctk = kdf(3, c, bytes(peer.presharedKey));
  h = hash({bytes(h), bytes(ctk[1])});
  // The sealed part is 16 bytes of tag over an empty payload, so nothing is written here; the
  // array only provides a valid pointer.
  std::uint8_t empty[1];
  ok = open(ctk[2], 0, msg.subspan(44, 16), bytes(h), empty) && ok;
  std::optional<SessionKeys> keys;
  if (ok) {
    auto t = kdf(2, ctk[0], Bytes{});
    // The initiator sends with the first key and receives with the second; CreateResponse assigns
    // them the other way round.
    keys = SessionKeys{t[0], t[1]};
    for (auto& k : t) Wipe(k);
    hs.remoteIndex = ReadLE32(msg.data() + 4);
    hs.remoteEphemeral = remoteEphemeral;
  }
  Wipe(c);
  Wipe(h);
  Wipe(shared);
  for (auto& k : ctk) Wipe(k);
  return keys;
}

// Follows CreateInitiation up to the sealed static key, with our private key and the sender's
// ephemeral one giving the same shared secret. The timestamp stays sealed, because its key depends
// on which peer this is.
std::optional<Initiation> OpenInitiation(const StaticIdentity& self, std::span<const std::uint8_t> msg) {
  if (msg.size() != kInitiationSize) return std::nullopt;
  Initiation in;
  auto& hs = in.state;
  hs.remoteIndex = ReadLE32(msg.data() + 4);
  std::memcpy(hs.remoteEphemeral.data(), msg.data() + 8, 32);
  hs.chainKey = kdf(1, initialChainKey(), bytes(hs.remoteEphemeral))[0];
  // The inner hash is a temporary that lives until the end of the full expression, so the view of
  // it stays valid for the outer call.
  hs.hash = hash({bytes(hash({bytes(initialHash()), bytes(self.publicKey)})), bytes(hs.remoteEphemeral)});
  Key shared{};
  if (!dh(shared, self.privateKey, hs.remoteEphemeral)) {
    hs.wipe();
    return std::nullopt;
  }
  auto ck = kdf(2, hs.chainKey, bytes(shared));
  Wipe(shared);
  hs.chainKey = ck[0];
  bool ok = open(ck[1], 0, msg.subspan(40, 48), bytes(hs.hash), in.initiatorStatic.data());
  for (auto& k : ck) Wipe(k);
  if (!ok) {
    hs.wipe();
    return std::nullopt;
  }
  hs.hash = hash({bytes(hs.hash), msg.subspan(40, 48)});
  return in;
}

// Must run once, on the state OpenInitiation left and with the same message. The chain key moves
// on before the tag is checked, so after false `in` cannot be tried again. Whether the timestamp
// is newer than an earlier one is for the caller to compare.
bool FinishInitiation(const PeerKeys& peer, Initiation& in, std::span<const std::uint8_t> msg) {
  auto& hs = in.state;
  auto ck = kdf(2, hs.chainKey, bytes(peer.staticShared));
  hs.chainKey = ck[0];
  bool ok = open(ck[1], 0, msg.subspan(88, 28), bytes(hs.hash), in.timestamp.data());
  for (auto& k : ck) Wipe(k);
  if (!ok) return false;
  hs.hash = hash({bytes(hs.hash), msg.subspan(88, 28)});
  return true;
}

// Needs `hs` as FinishInitiation left it, with localIndex set by the caller. The layout is type at
// 0, our index at 4, theirs at 8, ephemeral key at 12, the empty payload's tag at 44, mac1 at 60
// and mac2 at 76.
std::array<std::uint8_t, kResponseSize> CreateResponse(const PeerKeys& peer, HandshakeState& hs,
                                                       const std::optional<Mac>& cookie, SessionKeys& keys,
                                                       Mac& sentMac1) {
  std::array<std::uint8_t, kResponseSize> msg{};
  msg[0] = kResponse;
  writeLE32(msg.data() + 4, hs.localIndex);
  writeLE32(msg.data() + 8, hs.remoteIndex);
  hs.localEphemeral = NewPrivateKey();
  Key ephemeral = PublicKey(hs.localEphemeral);
  std::memcpy(msg.data() + 12, ephemeral.data(), 32);
  hs.chainKey = kdf(1, hs.chainKey, bytes(ephemeral))[0];
  hs.hash = hash({bytes(hs.hash), bytes(ephemeral)});
  Key shared{};
  (void)dh(shared, hs.localEphemeral, hs.remoteEphemeral);
  hs.chainKey = kdf(1, hs.chainKey, bytes(shared))[0];
  (void)dh(shared, hs.localEphemeral, peer.publicKey);
  hs.chainKey = kdf(1, hs.chainKey, bytes(shared))[0];
  Wipe(shared);
  auto ctk = kdf(3, hs.chainKey, bytes(peer.presharedKey));
  hs.chainKey = ctk[0];
  hs.hash = hash({bytes(hs.hash), bytes(ctk[1])});
  seal(ctk[2], 0, Bytes{}, bytes(hs.hash), msg.data() + 44);
  hs.hash = hash({bytes(hs.hash), Bytes(msg.data() + 44, 16)});
  auto t = kdf(2, hs.chainKey, Bytes{});
  keys.recv = t[0];
  keys.send = t[1];
  for (auto& k : t) Wipe(k);
  for (auto& k : ctk) Wipe(k);
  stampMacs(msg, peer.mac1Key, cookie, sentMac1);
  return msg;
}

bool CheckMac1(const Key& mac1Key, std::span<const std::uint8_t> msg) {
  // Keeps the subtraction below from wrapping around on a short message.
  if (msg.size() < 32) return false;
  Mac m = mac(bytes(mac1Key), msg.first(msg.size() - 32));
  // The comparison takes the same time wherever the bytes differ, so timing does not show how much
  // of a guessed mac was right.
  return sodium_memcmp(m.data(), msg.data() + msg.size() - 32, 16) == 0;
}

bool CheckMac2(const Mac& cookie, std::span<const std::uint8_t> msg) {
  if (msg.size() < 32) return false;
  Mac m = mac(Bytes(cookie.data(), cookie.size()), msg.first(msg.size() - 16));
  return sodium_memcmp(m.data(), msg.data() + msg.size() - 16, 16) == 0;
}

// The same secret and source give the same cookie, so it can be recomputed for a check rather than
// stored per source; a new secret makes the old cookies fail.
Mac MakeCookie(const Key& secret, std::span<const std::uint8_t> source) { return mac(bytes(secret), source); }

std::array<std::uint8_t, kCookieReplySize> CreateCookieReply(const Key& cookieKey, std::uint32_t receiverIndex,
                                                             const Mac& cookie, const Mac& mac1) {
  std::array<std::uint8_t, kCookieReplySize> msg{};
  msg[0] = kCookieReply;
  writeLE32(msg.data() + 4, receiverIndex);
  // The cookie key stays the same across replies, so each needs its own nonce; 24 random bytes
  // make a repeat negligible.
  randombytes_buf(msg.data() + 8, 24);
  unsigned long long len = 0;
  // mac1 is the associated data, so the reply opens only for a sender that still has the mac1 of
  // the message it answers. The 16-byte cookie and its tag fill bytes 32 to 63.
  crypto_aead_xchacha20poly1305_ietf_encrypt(msg.data() + 32, &len, cookie.data(), cookie.size(), mac1.data(),
                                             mac1.size(), nullptr, msg.data() + 8, cookieKey.data());
  return msg;
}

std::optional<Mac> OpenCookieReply(const Key& cookieKey, const Mac& sentMac1, std::span<const std::uint8_t> msg) {
  if (msg.size() != kCookieReplySize) return std::nullopt;
  Mac cookie{};
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(cookie.data(), &len, nullptr, msg.data() + 32, 32, sentMac1.data(),
                                                 sentMac1.size(), msg.data() + 8, cookieKey.data()) != 0) {
    return std::nullopt;
  }
  return cookie;
}

// The caller must not reuse a counter under one key. `packet` must not point into `out`, which is
// resized first. A 64-byte packet gives 16 + 64 + 16 = 96 bytes, and an empty one 32.
void SealTransport(const Key& key, std::uint32_t receiverIndex, std::uint64_t counter,
                   std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& out) {
  out.resize(kTransportHeaderSize + packet.size() + kTagSize);
  out[0] = kTransport;
  out[1] = out[2] = out[3] = 0;
  writeLE32(out.data() + 4, receiverIndex);
  writeLE64(out.data() + 8, counter);
  seal(key, counter, packet, Bytes{}, out.data() + kTransportHeaderSize);
}

// `counter` is the one from the message header; a wrong value changes the nonce and the tag check
// fails. `out` is resized before that check, so its size means nothing after false.
bool OpenTransport(const Key& key, std::uint64_t counter, std::span<const std::uint8_t> msg,
                   std::vector<std::uint8_t>& out) {
  if (msg.size() < kTransportHeaderSize + kTagSize) return false;
  out.resize(msg.size() - kTransportHeaderSize - kTagSize);
  return open(key, counter, msg.subspan(kTransportHeaderSize), Bytes{}, out.data());
}

bool ReplayWindow::mayAccept(std::uint64_t counter) const {
  if (!any_ || counter > top_) return true;
  // The counter is at most top_ here, so the subtraction cannot wrap. With top_ at 5000, 2953 is
  // still inside the window (distance 2047) and 2952 is not.
  if (top_ - counter >= kSize) return false;
  std::uint64_t slot = counter % kSize;
  return (bits_[slot / 64] & (std::uint64_t{1} << (slot % 64))) == 0;
}

// To be called only once the message has decrypted: a forged high counter would otherwise push the
// window past genuine messages.
bool ReplayWindow::accept(std::uint64_t counter) {
  if (!mayAccept(counter)) return false;
  if (!any_ || counter > top_) {
    std::uint64_t from = any_ ? top_ + 1 : counter;
    // After a jump of 2048 or more every slot belongs to a counter now too old, so all are cleared
    // at once, which also bounds the loop below.
    if (!any_ || counter - top_ >= kSize) {
      bits_.fill(0);
    } else {
      // Slots are reused modulo 2048, so those of skipped counters may still hold marks from a
      // round earlier. Going from 10 to 13 clears 11 and 12; the slot of 13 is set below anyway.
      for (std::uint64_t c = from; c < counter; ++c) {
        std::uint64_t slot = c % kSize;
        bits_[slot / 64] &= ~(std::uint64_t{1} << (slot % 64));
      }
    }
    top_ = counter;
    any_ = true;
  }
  std::uint64_t slot = counter % kSize;
  bits_[slot / 64] |= std::uint64_t{1} << (slot % 64);
  return true;
}

std::uint32_t ReadLE32(const std::uint8_t* p) {
  // Each byte is widened before its shift, as a byte of 0x80 or more shifted by 24 would not fit a
  // signed int. Reading bytewise also works at any alignment and host byte order.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t ReadLE64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(ReadLE32(p)) | static_cast<std::uint64_t>(ReadLE32(p + 4)) << 32;
}

}  // namespace velmorane::wireguard
