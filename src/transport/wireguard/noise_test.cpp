/*
 * Runs both ends of a handshake in memory, with no socket: the bytes one function returns go
 * straight to the function that opens them. The initiator's message is checked, opened and
 * finished on the responder's side, whose state then yields the response and one set of session
 * keys; consuming the response yields the other set. The remaining tests cover cookie replies, the
 * replay window and timestamps.
 */
#include "transport/wireguard/noise.hpp"

#include <gtest/gtest.h>

namespace velmorane::wireguard {
namespace {

// Both ends of one handshake, built from our own functions: the real peer
// tests cover the wire form against another implementation; this covers
// what a real peer cannot be made to send.
struct Ends {
  StaticIdentity initiator, responder;
  PeerKeys responderAsSeen, initiatorAsSeen;
  explicit Ends(const Key& psk = Key{}) {
    initiator.set(NewPrivateKey());
    responder.set(NewPrivateKey());
    // Both identities must have their keys by now, as each view is made from one side's identity
    // and the other side's public key.
    responderAsSeen.set(initiator, responder.publicKey, psk);
    initiatorAsSeen.set(responder, initiator.publicKey, psk);
  }
};

TEST(NoiseTest, HandshakeGivesBothSidesCrossedKeysAndRefusesTampering) {
  Key psk{};
  psk[0] = 7;
  Ends e(psk);
  HandshakeState ih;
  ih.localIndex = 11;
  Mac mac1{};
  auto init = CreateInitiation(e.initiator, e.responderAsSeen, ih, std::chrono::system_clock::now(), std::nullopt, mac1);
  EXPECT_TRUE(CheckMac1(e.responder.mac1Key, init));
  // mac1 is keyed to the receiver, so the sender's own key does not verify it.
  EXPECT_FALSE(CheckMac1(e.initiator.mac1Key, init));

  auto in = OpenInitiation(e.responder, init);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->initiatorStatic, e.initiator.publicKey);
  ASSERT_TRUE(FinishInitiation(e.initiatorAsSeen, *in, init));
  // Must be set before CreateResponse, which carries it to the initiator, where it turns up as
  // remoteIndex.
  in->state.localIndex = 22;
  SessionKeys rk;
  Mac rmac1{};
  auto resp = CreateResponse(e.initiatorAsSeen, in->state, std::nullopt, rk, rmac1);

  // A flipped bit anywhere in the response leaves the handshake waiting.
  auto bad = resp;
  bad[50] ^= 1;
  // The damaged response is tried on a copy, so ih reaches the genuine one unchanged.
  HandshakeState copy = ih;
  EXPECT_FALSE(ConsumeResponse(e.initiator, e.responderAsSeen, copy, bad));
  auto ik = ConsumeResponse(e.initiator, e.responderAsSeen, ih, resp);
  ASSERT_TRUE(ik);
  EXPECT_EQ(ik->send, rk.recv);
  EXPECT_EQ(ik->recv, rk.send);
  EXPECT_EQ(ih.remoteIndex, 22u);

  // A wrong preshared key on one side fails the response.
  Ends other(psk);
  HandshakeState oh;
  auto oinit = CreateInitiation(other.initiator, other.responderAsSeen, oh, std::chrono::system_clock::now(),
                                std::nullopt, mac1);
  auto oin = OpenInitiation(other.responder, oinit);
  ASSERT_TRUE(oin && FinishInitiation(other.initiatorAsSeen, *oin, oinit));
  // The initiation was finished with the matching key; only the response is made with another, so
  // the mismatch has to surface in ConsumeResponse.
  PeerKeys wrongPsk;
  wrongPsk.set(other.responder, other.initiator.publicKey, Key{});
  SessionKeys ok;
  auto oresp = CreateResponse(wrongPsk, oin->state, std::nullopt, ok, rmac1);
  EXPECT_FALSE(ConsumeResponse(other.initiator, other.responderAsSeen, oh, oresp));

  // Transport data opens only with the matching key and counter.
  std::vector<std::uint8_t> sealed, plain;
  std::vector<std::uint8_t> packet = {0x45, 1, 2, 3};
  SealTransport(ik->send, 22, 5, packet, sealed);
  EXPECT_EQ(ReadLE64(sealed.data() + 8), 5u);
  ASSERT_TRUE(OpenTransport(rk.recv, 5, sealed, plain));
  EXPECT_EQ(plain, packet);
  EXPECT_FALSE(OpenTransport(rk.recv, 6, sealed, plain));
  EXPECT_FALSE(OpenTransport(rk.send, 5, sealed, plain));
}

TEST(NoiseTest, CookieReplyCarriesTheCookieThatMac2Needs) {
  Ends e;
  HandshakeState ih;
  Mac mac1{};
  auto init = CreateInitiation(e.initiator, e.responderAsSeen, ih, std::chrono::system_clock::now(), std::nullopt, mac1);
  Key secret = NewPrivateKey();
  std::vector<std::uint8_t> source = {192, 0, 2, 1, 0xca, 0x6c};
  Mac cookie = MakeCookie(secret, source);
  // The first initiation was made without a cookie, so its mac2 cannot verify.
  EXPECT_FALSE(CheckMac2(cookie, init));
  auto reply = CreateCookieReply(e.responder.cookieKey, ih.localIndex, cookie, mac1);
  // Only the mac1 of the message it answers opens it.
  Mac otherMac1 = mac1;
  otherMac1[0] ^= 1;
  EXPECT_FALSE(OpenCookieReply(e.responderAsSeen.cookieKey, otherMac1, reply));
  auto got = OpenCookieReply(e.responderAsSeen.cookieKey, mac1, reply);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, cookie);
  auto again = CreateInitiation(e.initiator, e.responderAsSeen, ih, std::chrono::system_clock::now(), got, mac1);
  EXPECT_TRUE(CheckMac2(cookie, again));
  EXPECT_TRUE(CheckMac1(e.responder.mac1Key, again));
}

TEST(NoiseTest, ReplayWindowTakesEachCounterOnceWithinTheWindow) {
  ReplayWindow w;
  struct Step {
    std::uint64_t counter;
    bool taken;
  };
  const std::uint64_t n = ReplayWindow::kSize;
  // One window takes the steps in order. Once n + 10 is in, 11 is n - 1 behind and still fits,
  // while 10 is n behind and too old. The jump to 5n moves the edge again: 4n + 1 passes, 4n does
  // not.
  std::vector<Step> steps = {
      {0, true},     {0, false},         {5, true},          {3, true},     {3, false},
      {n + 10, true}, {11, true},        {10, false},        {n + 9, true}, {n + 10, false},
      {5 * n, true}, {4 * n + 1, true},  {4 * n, false},     {5 * n - 1, true},
  };
  for (const auto& s : steps) EXPECT_EQ(w.accept(s.counter), s.taken) << s.counter;
}

TEST(NoiseTest, TimestampsGrowWithTimeAndHideFineTiming) {
  auto t = std::chrono::system_clock::now();
  auto a = TAI64N(t), b = TAI64N(t + std::chrono::milliseconds(1)), c = TAI64N(t + std::chrono::seconds(1));
  // Only "not later" holds for 1 ms, since 2^24 ns is about 16.8 ms and both times may fall in one
  // step. A full second always changes the stamp.
  EXPECT_LE(a, b);
  EXPECT_LT(a, c);
  EXPECT_EQ(a[0], 0x40);  // the label's 2^62
  EXPECT_EQ(a[11], 0);    // nanoseconds coarsened to 2^24
}

}  // namespace
}  // namespace velmorane::wireguard
