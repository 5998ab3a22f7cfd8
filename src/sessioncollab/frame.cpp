/*
 * Turns shared-session messages into encrypted frames and back. Sealing writes the message as
 * JSON, puts an eight-byte counter before it, and encrypts both with AES-GCM under the key of the
 * sending direction; the frame is the nonce followed by the sealed bytes. Opening reverses these
 * steps with the same direction. Frames that the relay has marked with a viewer's id must first be
 * unwrapped, which yields the id and the remaining bytes.
 */
#include "sessioncollab/frame.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/random.hpp"
#include "syncwire/change.hpp"

namespace velmorane::sessioncollab {

namespace {

using ojson = nlohmann::ordered_json;

// Associated data of every frame; both ends of a share must use the same.
constexpr std::string_view kFrameLabel = "vls";
// HKDF info of the two direction keys.
constexpr std::string_view kOwnerKeyLabel = "velmorane-shared-session-owner-v1";
constexpr std::string_view kViewerKeyLabel = "velmorane-shared-session-viewer-v1";

constexpr std::size_t kCounterSize = 8;
// The size of a frame whose JSON is empty. Open relies on this bound when it splits off the nonce
// and reads the counter.
constexpr std::size_t kMinFrame = synccrypto::kGcmNonceSize + kCounterSize + synccrypto::kGcmTagSize;
constexpr std::string_view kViewerPrefix = "vlr1";
constexpr std::size_t kViewerHeader = 4 + 16;

ByteView bytesOf(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Both directions start from the same secret and an empty salt, so the label alone makes their
// keys differ. Changing a label cuts off peers that still use the old one.
base::Result<synccrypto::AesGcm> directionKey(ByteView secret, std::string_view label) {
  auto key = synccrypto::hkdfSha256(secret, {}, bytesOf(label), synccrypto::kGcmKeySize);
  if (!key) return base::Fail(key.error());
  return synccrypto::AesGcm::New(key->view());
}

// A member that is absent or null counts as empty.
template <typename T>
bool member(const nlohmann::json& j, const char* name, T& out) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else {
    // A number written as 1.0 parses as a float and is refused, while 1 passes.
    if (!it->is_number_integer()) return false;
  }
  out = it->get<T>();
  return true;
}

}  // namespace

std::string EncodeMessage(const Message& m) {
  ojson j = {{"type", m.Type}};
  if (!m.Participant.empty()) j["participant"] = m.Participant;
  if (!m.Data.empty()) j["data"] = base::EncodeBase64(m.Data);
  if (m.Allowed) j["allowed"] = true;
  if (m.WaitMillis != 0) j["waitMillis"] = m.WaitMillis;
  // Invalid UTF-8 in a string is replaced; with the default handler dump would throw.
  return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

base::Result<Message> DecodeMessage(std::string_view text) {
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // tests.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail("not a JSON object");
  Message m;
  std::string data;
  if (!member(j, "type", m.Type) || !member(j, "participant", m.Participant) || !member(j, "data", data) ||
      !member(j, "allowed", m.Allowed) || !member(j, "waitMillis", m.WaitMillis)) {
    return base::Fail("a member has the wrong type");
  }
  if (!data.empty()) {
    auto raw = base::DecodeBase64(data);
    if (!raw) return base::Fail(raw.error());
    m.Data = std::move(*raw);
  }
  return m;
}

base::Result<Cipher> Cipher::New(ByteView secret) {
  if (secret.size() != 32) return base::Fail("shared session: secret must be 32 bytes");
  auto toViewers = directionKey(secret, kOwnerKeyLabel);
  if (!toViewers) return base::Fail(toViewers.error());
  auto toOwner = directionKey(secret, kViewerKeyLabel);
  if (!toOwner) return base::Fail(toOwner.error());
  return Cipher(std::move(*toViewers), std::move(*toOwner));
}

base::Result<Blob> Cipher::Seal(Direction from, std::uint64_t counter, const Message& m) const {
  std::string json = EncodeMessage(m);
  // The limit applies to the JSON, where base64 has already grown the data: 300 bytes take 400
  // characters.
  if (json.size() > kMaxMessageSize) return base::Fail("shared session: message too large");
  Blob plain(kCounterSize + json.size());
  // Big-endian, highest byte first: counter 258 is stored as six zero bytes, then 1 and 2.
  for (std::size_t i = 0; i < kCounterSize; ++i) plain[i] = static_cast<std::uint8_t>(counter >> (8 * (7 - i)));
  std::copy(json.begin(), json.end(), plain.begin() + kCounterSize);
  // A GCM nonce must not repeat under one key, so each frame draws a fresh random one and the
  // counter plays no part in it.
  std::array<std::uint8_t, synccrypto::kGcmNonceSize> nonce{};
  if (auto st = base::RandomBytes(nonce); !st) return base::Fail(st.error());
  auto sealed = key(from).Seal(nonce, plain, bytesOf(kFrameLabel));
  // Wiped before the result is tested, so the buffer is cleared on failure too.
  vault::wipe(plain);
  if (!sealed) return base::Fail(sealed.error());
  Blob frame(nonce.begin(), nonce.end());
  frame.insert(frame.end(), sealed->begin(), sealed->end());
  return frame;
}

base::Result<Opened> Cipher::Open(Direction from, ByteView frame) const {
  if (frame.size() < kMinFrame) return base::Fail("shared session: truncated frame");
  auto plain = key(from).Open(frame.first(synccrypto::kGcmNonceSize), frame.subspan(synccrypto::kGcmNonceSize),
                              bytesOf(kFrameLabel));
  if (!plain) return base::Fail(base::Wrap("shared session: decrypt frame: ", plain.error()));
  Opened out;
  // Rebuilds the counter from its highest byte down: final bytes 1 and 2 give 1 * 256 + 2 = 258.
  // It is only reported here, not compared with earlier frames.
  for (std::size_t i = 0; i < kCounterSize; ++i) out.Counter = (out.Counter << 8) | plain->data()[i];
  std::string_view json(reinterpret_cast<const char*>(plain->data()) + kCounterSize, plain->size() - kCounterSize);
  auto msg = DecodeMessage(json);
  if (!msg) return base::Fail(base::Wrap("shared session: decode frame: ", msg.error()));
  out.Msg = std::move(*msg);
  return out;
}

base::Result<ViewerFrame> UnwrapRelayViewerFrame(ByteView frame) {
  // The length is tested first so that the prefix comparison stays within the frame. At least one
  // byte must follow the 20-byte header: 20 bytes are refused, 21 pass.
  if (frame.size() <= kViewerHeader || !std::equal(kViewerPrefix.begin(), kViewerPrefix.end(), frame.begin())) {
    return base::Fail("shared session: invalid relay viewer frame");
  }
  syncwire::UUID id{};
  std::copy_n(frame.begin() + 4, id.size(), id.begin());
  return ViewerFrame{syncwire::FormatUUID(id), frame.subspan(kViewerHeader)};
}

}  // namespace velmorane::sessioncollab
