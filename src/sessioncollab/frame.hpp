#pragma once
// The frames of a shared terminal as they cross the account service's relay.
// The relay is not trusted: every frame is sealed end to end, and it can
// neither read nor forge one. Nor can it replay, reflect or reorder them
// unnoticed: each direction seals under its own key derived from the share's
// secret, so a frame sent back to where it came from does not open, and
// every frame carries its sender's counter, which the receiver requires to
// rise.
//
// Frame: a random 12-byte nonce, then AES-256-GCM of the sender's counter
// (8 bytes, big-endian) followed by the JSON of one Message, then the tag.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "synccrypto/primitives.hpp"

namespace velmorane::sessioncollab {

using synccrypto::Blob;
using synccrypto::ByteView;

// The JSON of one message; a larger one is not sealed.
inline constexpr std::size_t kMaxMessageSize = 49152;
// Terminal output goes in pieces of at most this many bytes: its base64
// (43,692 characters) keeps a message below kMaxMessageSize.
inline constexpr std::size_t kMaxPieceSize = 32768;

// JSON members in this order: "type", then "participant", "data" (standard
// base64), "allowed" and "waitMillis", each left out when empty, false or 0.
struct Message {
  std::string Type;
  std::string Participant;
  std::vector<std::uint8_t> Data;
  bool Allowed = false;
  std::int64_t WaitMillis = 0;
};

[[nodiscard]] std::string EncodeMessage(const Message& m);
// Fails when the text is not a JSON object with members of those types.
[[nodiscard]] base::Result<Message> DecodeMessage(std::string_view json);

// Who sealed a frame. Each direction has its own key.
enum class Direction { OwnerToViewers, ViewerToOwner };

struct Opened {
  std::uint64_t Counter = 0;
  Message Msg;
};

// The two keys of one share. Keeps no other state: any number of tasks may
// use one at once.
class Cipher {
 public:
  // "shared session: secret must be 32 bytes" for any other length.
  [[nodiscard]] static base::Result<Cipher> New(ByteView secret);
  // "shared session: message too large" when the JSON is above
  // kMaxMessageSize. `counter` is the sender's, above the one it sent last.
  [[nodiscard]] base::Result<Blob> Seal(Direction from, std::uint64_t counter, const Message& m) const;
  // "shared session: truncated frame", "shared session: decrypt frame: ...",
  // "shared session: decode frame: ...". Whether the counter rose is the
  // caller's to check.
  [[nodiscard]] base::Result<Opened> Open(Direction from, ByteView frame) const;

 private:
  Cipher(synccrypto::AesGcm toViewers, synccrypto::AesGcm toOwner)
      : toViewers_(std::move(toViewers)), toOwner_(std::move(toOwner)) {}
  const synccrypto::AesGcm& key(Direction d) const { return d == Direction::OwnerToViewers ? toViewers_ : toOwner_; }

  synccrypto::AesGcm toViewers_;
  synccrypto::AesGcm toOwner_;
};

// The counters one receiver has seen from one sender: a frame is taken only
// when its counter is above every counter taken before.
class RisingCounter {
 public:
  [[nodiscard]] bool Take(std::uint64_t counter) {
    if (counter <= last_) return false;
    last_ = counter;
    return true;
  }

 private:
  std::uint64_t last_ = 0;
};

// What the relay puts before every frame it passes from a viewer to the
// owner: "vlr1" and the 16 bytes of the viewer's connection id.
struct ViewerFrame {
  std::string ViewerID;  // the connection id as lower-case UUID text
  ByteView Sealed;       // points into the frame given
};
// "shared session: invalid relay viewer frame" for 20 bytes or fewer, or
// another prefix.
[[nodiscard]] base::Result<ViewerFrame> UnwrapRelayViewerFrame(ByteView frame);

}  // namespace velmorane::sessioncollab
