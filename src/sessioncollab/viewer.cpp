/*
 * Turns a viewer's relay socket into the byte stream of a terminal session. A reader thread opens
 * the owner's sealed frames and sorts them: terminal bytes go into a bounded queue that Read
 * empties, while control decisions and owner activity update the state Write checks under mu_.
 * Outgoing messages, the greeting included, leave through Send, which numbers and seals them.
 * Close ends the reader and must finish before the members it uses are destroyed.
 */
#include "sessioncollab/viewer.hpp"

#include <algorithm>
#include <cstring>

#include "syncwire/change.hpp"

namespace velmorane::sessioncollab {

namespace {

// Owners announce windows of at most their own 5 seconds.
constexpr std::int64_t kMaxOwnerWaitMillis = 5000;

}  // namespace

std::shared_ptr<ViewerStream> ViewerStream::Start(const base::Context& appCtx, std::unique_ptr<RelaySocket> socket,
                                                  Cipher cipher, std::string shareID, std::string participant,
                                                  EventSink emit, const base::Clock& clock) {
  // The thread starts once the object is fully built. It gets a raw pointer because a shared one
  // would keep the stream alive for as long as the loop runs; the destructor joins the thread
  // through Close instead.
  auto s = std::make_shared<ViewerStream>(Private{}, appCtx, std::move(socket), std::move(cipher), std::move(shareID),
                                          std::move(participant), std::move(emit), clock);
  s->reader_ = std::thread([raw = s.get()] { raw->readLoop(); });
  return s;
}

ViewerStream::ViewerStream(Private, const base::Context& appCtx, std::unique_ptr<RelaySocket> socket, Cipher cipher,
                           std::string shareID, std::string participant, EventSink emit, const base::Clock& clock)
    : socket_(std::move(socket)),
      cipher_(std::move(cipher)),
      shareID_(std::move(shareID)),
      participant_(std::move(participant)),
      emit_(std::move(emit)),
      clock_(clock),
      ctx_(base::Context::Background()) {
  std::tie(ctx_, cancel_) = base::WithCancel(appCtx);
}

ViewerStream::~ViewerStream() { Close(); }

void ViewerStream::readLoop() {
  // Reads until the socket closes (Close closes it): a cancelled read would
  // drop the connection before the relay heard why.
  for (;;) {
    auto in = socket_->Read(base::Context::Background());
    if (!in || !in->Binary) break;
    auto opened = cipher_.Open(Direction::OwnerToViewers, in->Data);
    // A frame that does not open, or whose counter Take refuses, is skipped and the stream goes
    // on, whereas a failed read or a non-binary message ends it.
    if (!opened || !fromOwner_.Take(opened->Counter)) continue;
    const Message& m = opened->Msg;
    bool forAll = m.Participant.empty();
    bool forMe = m.Participant == participant_;
    if (m.Type == "output" || m.Type == "snapshot") {
      if ((!forAll && !forMe) || m.Data.empty()) continue;
      if (!chunks_.Push(session::Chunk::CopyOf(std::as_bytes(std::span(m.Data))), ctx_.StopToken())) break;
    } else if (m.Type == "owner_active") {
      // Waits outside 1 to 5000 ms are ignored, so one message can hold back typing for five
      // seconds at most.
      if ((!forAll && !forMe) || m.WaitMillis < 1 || m.WaitMillis > kMaxOwnerWaitMillis) continue;
      {
        std::lock_guard lock(mu_);
        ownerActiveUntil_ = clock_.Now() + std::chrono::milliseconds(m.WaitMillis);
      }
      // Emitted after mu_ is released, so a sink that calls Write does not deadlock.
      emit_(Event{.ShareID = shareID_, .Participant = participant_, .Kind = "owner-active", .WaitMillis = m.WaitMillis});
    } else if (m.Type == "control_decision") {
      if (!forMe) continue;
      {
        std::lock_guard lock(mu_);
        allowed_ = m.Allowed;
      }
      emit_(Event{.ShareID = shareID_, .Participant = participant_, .Kind = "control-decision", .Allowed = m.Allowed});
    }
  }
  chunks_.Close();
}

base::Result<std::size_t> ViewerStream::Read(std::span<std::byte> buf) {
  std::unique_lock lock(mu_);
  // The wait for a chunk happens without mu_, which Write and the reader thread need meanwhile.
  if (!pending_) {
    lock.unlock();
    auto next = chunks_.Pop(ctx_.StopToken());
    if (!next) return base::Fail(session::ErrEOF);
    lock.lock();
    pending_ = std::move(next);
    pendingAt_ = 0;
  }
  // A chunk larger than buf is handed out in pieces: 10 bytes read through a 4-byte buffer come as
  // 4, 4 and 2, and then pending_ is cleared.
  auto rest = pending_->bytes().subspan(pendingAt_);
  std::size_t n = std::min(rest.size(), buf.size());
  std::memcpy(buf.data(), rest.data(), n);
  pendingAt_ += n;
  if (pendingAt_ == pending_->size()) pending_.reset();
  return n;
}

base::Status ViewerStream::Write(std::span<const std::byte> p) {
  bool send = false;
  {
    std::lock_guard lock(mu_);
    // With a 5000 ms wait announced at T, keys are swallowed until T+4999 and sent again from
    // T+5000.
    send = allowed_ && ownerActiveUntil_ <= clock_.Now();
  }
  if (!send || p.empty()) return base::Ok();
  Message m{.Type = "input", .Participant = participant_};
  auto* first = reinterpret_cast<const std::uint8_t*>(p.data());
  m.Data.assign(first, first + p.size());
  return Send(m);
}

base::Status ViewerStream::Send(const Message& m) {
  // Held across numbering and writing, so frames reach the socket in counter order. The first
  // carries 1, and a failed send still uses up its number.
  std::lock_guard lock(writes_);
  auto frame = cipher_.Seal(Direction::ViewerToOwner, ++sent_, m);
  if (!frame) return base::Fail(frame.error());
  return socket_->Write(ctx_, *frame);
}

base::Status ViewerStream::Close() {
  std::call_once(closeOnce_, [this] {
    // Closing comes before cancelling so the relay gets the reason; cancelling then frees a reader
    // waiting on a full queue, which the join depends on.
    socket_->Close(kCloseNormal, "closed");
    cancel_();
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  });
  return closeErr_;
}

base::Result<std::shared_ptr<ViewerStream>> Join(const base::Context& appCtx, const Invitation& invitation,
                                                 ShareService& service, const std::string& displayName,
                                                 EventSink emit, const base::Clock& clock) {
  auto socket = service.Dial(appCtx, invitation.RelayShareID(), "viewer", invitation.RelayToken.view());
  if (!socket) return base::Fail(socket.error());
  auto cipher = Cipher::New(invitation.Secret.view());
  if (!cipher) {
    (*socket)->Close(kCloseInternalError, "cipher");
    return base::Fail(cipher.error());
  }
  auto participant = syncwire::NewUUID();
  if (!participant) {
    (*socket)->Close(kCloseNormal, "closed");
    return base::Fail(participant.error());
  }
  // From here the stream owns the socket, so a failed hello is cleaned up through its Close.
  auto stream = ViewerStream::Start(appCtx, std::move(*socket), std::move(*cipher), invitation.ShareID,
                                    std::move(*participant), std::move(emit), clock);
  Message hello{.Type = "hello", .Participant = stream->Participant()};
  hello.Data.assign(displayName.begin(), displayName.end());
  if (auto st = stream->Send(hello); !st) {
    stream->Close();
    return base::Fail(st.error());
  }
  return stream;
}

}  // namespace velmorane::sessioncollab
