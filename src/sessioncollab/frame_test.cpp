// The frames of a shared terminal: what each message looks like, the size
// limit, and the frames that must not open.

#include "sessioncollab/frame.hpp"

#include <gtest/gtest.h>

namespace velmorane::sessioncollab {
namespace {

// Thirty-two bytes is the one length Cipher::New accepts; the value itself is arbitrary.
const std::vector<std::uint8_t> kFrameSecret(32, 0x42);

// Builds a new Cipher on every call, so a frame sealed by one object and opened by another shows
// that the keys depend on the secret alone.
Cipher cipher(const std::vector<std::uint8_t>& secret = kFrameSecret) { return Cipher::New(secret).value(); }

TEST(Frame, MessagesLeaveOutWhatIsEmpty) {
  EXPECT_EQ(EncodeMessage({.Type = "hello"}), R"({"type":"hello"})");
  // A refusal is written without "allowed", since false is left out; the reader has to take its
  // absence as no.
  EXPECT_EQ(EncodeMessage({.Type = "control_decision", .Participant = "p", .Allowed = false}),
            R"({"type":"control_decision","participant":"p"})");
  // Only 0 is left out of waitMillis, so a negative value is written and read back. The two bytes
  // of "hi" need one "=" of padding in standard base64: "aGk=".
  Message all{.Type = "owner_active", .Participant = "p", .Data = {'h', 'i'}, .Allowed = true, .WaitMillis = -3};
  EXPECT_EQ(EncodeMessage(all), R"({"type":"owner_active","participant":"p","data":"aGk=","allowed":true,"waitMillis":-3})");
  auto back = DecodeMessage(EncodeMessage(all));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Data, all.Data);
  EXPECT_EQ(back->WaitMillis, -3);
  EXPECT_TRUE(back->Allowed);
}

TEST(Frame, DecodingRefusesWrongShapes) {
  // Data has to be padded base64, so "aGk" is refused where "aGk=" would pass, and waitMillis has
  // to be a whole number.
  for (const char* text : {"[]", "\"hello\"", "{", R"({"type":1})", R"({"participant":[]})", R"({"data":"@@@"})",
                           R"({"data":"aGk"})", R"({"allowed":"yes"})", R"({"waitMillis":1.5})"}) {
    EXPECT_FALSE(DecodeMessage(text)) << text;
  }
  // A null member counts as absent and an unknown member is ignored; neither makes the message
  // fail.
  auto nulls = DecodeMessage(R"({"type":"input","data":null,"extra":{}})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->Type, "input");
  EXPECT_TRUE(nulls->Data.empty());
}

TEST(Frame, SizeLimitAndRoundTrip) {
  // {"type":"x","participant":""} is 29 bytes.
  Message edge{.Type = "x", .Participant = std::string(49152 - 29, 'p')};
  // 49,123 letters and the 29 bytes around them make exactly kMaxMessageSize, the largest JSON
  // still sealed.
  ASSERT_EQ(EncodeMessage(edge).size(), 49152u);
  auto sealed = cipher().Seal(Direction::OwnerToViewers, 7, edge);
  ASSERT_TRUE(sealed) << sealed.error().message();
  // Nonce, counter, JSON and tag: 36 bytes on top of the JSON, 49,188 in all.
  EXPECT_EQ(sealed->size(), 12u + 8u + 49152u + 16u);
  auto opened = cipher().Open(Direction::OwnerToViewers, *sealed);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->Counter, 7u);
  EXPECT_EQ(opened->Msg.Participant, edge.Participant);

  // One more letter gives 49,153 bytes, the first size refused.
  edge.Participant += 'p';
  auto tooLarge = cipher().Seal(Direction::OwnerToViewers, 8, edge);
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().message(), "shared session: message too large");

  // A full piece of output fits.
  Message piece{.Type = "output", .Data = std::vector<std::uint8_t>(kMaxPieceSize, 0xff)};
  // 32,768 bytes become 43,692 base64 characters; with 27 bytes of JSON around them the message is
  // 43,719 bytes.
  EXPECT_TRUE(cipher().Seal(Direction::OwnerToViewers, 9, piece));
}

TEST(Frame, FramesThatDoNotOpen) {
  auto sealed = cipher().Seal(Direction::OwnerToViewers, 1, {.Type = "output", .Data = {'a'}}).value();
  // Each case changes one thing against a frame that would open: the secret, the direction or the
  // length. The cut frame has 35 bytes, one less than nonce, counter and tag need together.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> frame;
    Direction as;
    std::vector<std::uint8_t> secret;
    std::string error;
  } cases[] = {
      {"another share's secret", sealed, Direction::OwnerToViewers, std::vector<std::uint8_t>(32, 1),
       "shared session: decrypt frame: "},
      // Sent back to the owner it came from, it is no viewer's frame.
      {"reflected", sealed, Direction::ViewerToOwner, kFrameSecret, "shared session: decrypt frame: "},
      {"cut", {sealed.begin(), sealed.begin() + 35}, Direction::OwnerToViewers, kFrameSecret, "shared session: truncated frame"},
  };
  for (auto& c : cases) {
    auto got = cipher(c.secret).Open(c.as, c.frame);
    ASSERT_FALSE(got) << c.name;
    // Only the start is compared, because a decrypt error goes on with the cause from the cipher.
    EXPECT_TRUE(got.error().message().starts_with(c.error)) << c.name << ": " << got.error().message();
  }
  sealed[20] ^= 1;  // inside the counter
  // GCM's tag covers the whole sealed part, so a single changed bit makes the entire frame fail.
  EXPECT_FALSE(cipher().Open(Direction::OwnerToViewers, sealed));
  EXPECT_EQ(Cipher::New(std::vector<std::uint8_t>(31, 1)).error().message(), "shared session: secret must be 32 bytes");
}

TEST(Frame, RelayViewerPrefix) {
  std::vector<std::uint8_t> frame = {'v', 'l', 'r', '1'};
  // Sixteen different bytes, 0xa0 to 0xaf, so that a swapped byte would show in the UUID text
  // below.
  for (int i = 0; i < 16; ++i) frame.push_back(static_cast<std::uint8_t>(0xa0 + i));
  auto bare = UnwrapRelayViewerFrame(frame);  // 20 bytes: nothing sealed behind it
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message(), "shared session: invalid relay viewer frame");

  // With 21 bytes the frame has the least that unwraps: the prefix, the id and one byte behind
  // them.
  frame.push_back(0x01);
  auto one = UnwrapRelayViewerFrame(frame);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->ViewerID, "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
  ASSERT_EQ(one->Sealed.size(), 1u);
  // Unwrapping does not judge what is sealed; the single byte is refused only by Open.
  EXPECT_EQ(cipher().Open(Direction::ViewerToOwner, one->Sealed).error().message(), "shared session: truncated frame");

  frame[3] = '2';
  EXPECT_FALSE(UnwrapRelayViewerFrame(frame));
}

}  // namespace
}  // namespace velmorane::sessioncollab
