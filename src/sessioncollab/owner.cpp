/*
 * Runs the owner's side of shared terminals: output goes out sealed to the viewers, and their
 * input comes back under the owner's control. Start registers a share, connects to the relay and
 * leaves the share to a detached thread in run, which starts a second thread that only reads the
 * socket. The reader passes opened messages through a one-place slot to the loop, which also sends
 * output and the owner's activity. Stop, CloseAll, the terminal's end, a closed relay or a failed
 * send of output or activity ends the loop, and remove then takes the share down. Public calls
 * find shares under Owners' mutex and do their network work after releasing it.
 */
#include "sessioncollab/owner.hpp"

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "sessioncollab/frame.hpp"
#include "sessioncollab/invitation.hpp"
#include "session/session.hpp"
#include "vault/crypto.hpp"

namespace velmorane::sessioncollab {

namespace {

using namespace std::chrono_literals;

// Each message to one viewer (a snapshot piece, a decision) gets this long.
constexpr auto kSendTimeout = 5s;

// The relay's reader hands messages over one at a time.
struct Incoming {
  std::string viewerID;
  Opened opened;
};

// Cuts towards zero: 1,999,999 ns gives 1.
std::int64_t millis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Runs on the background context because remove calls it when the share's own context is already
// cancelled. Without a limit the call has no deadline. The result is dropped: the callers are
// cleaning up and have nothing to do with a failure.
void revokeQuietly(ShareService& service, const std::string& shareID, std::optional<std::chrono::seconds> limit) {
  if (!limit) {
    (void)service.Revoke(base::Context::Background(), shareID);
    return;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), *limit);
  (void)service.Revoke(ctx, shareID);
  cancel();
}

}  // namespace

// The state of one share, used by its loop, its reader and the callers of Owners. Three mutexes
// split it: writes_ for sending, mu_ for viewers and the owner's window, wakeMu_ for what wakes
// the threads. No method here holds two of them at once, so there is no lock order to keep; a
// change that nests them would create one.
class OwnerShare {
  Owners& owners_;
  const Cipher cipher_;

 public:
  OwnerShare(Owners& owners, std::string shareID, std::string terminalID, std::shared_ptr<session::Session> term,
             std::unique_ptr<ShareService> svc, std::unique_ptr<RelaySocket> relay, Cipher frames,
             base::Context shareCtx, base::CancelFunc end)
      : owners_(owners),
        cipher_(std::move(frames)),
        id(std::move(shareID)),
        sessionID(std::move(terminalID)),
        terminal(std::move(term)),
        service(std::move(svc)),
        socket(std::move(relay)),
        ctx(std::move(shareCtx)),
        cancel(std::move(end)) {}

  // This and the members down to cancel are set once by the constructor, so threads read them
  // without a lock.
  const std::string id;
  const std::string sessionID;
  const std::shared_ptr<session::Session> terminal;
  const std::unique_ptr<ShareService> service;
  const std::unique_ptr<RelaySocket> socket;
  const base::Context ctx;
  const base::CancelFunc cancel;

  // Seals under the next counter and writes, so that frames leave in the
  // order of their counters.
  base::Status send(const base::Context& within, const Message& m) {
    // Held over both sealing and writing. Answer sends from its caller's thread while the loop
    // sends too; if the lock were released in between, counter 6 could leave before 5, and the
    // receiver would drop 5.
    std::lock_guard lock(writes_);
    // A failed Seal or Write still uses up its counter. The gap does no harm, since receivers ask
    // only that counters rise.
    auto frame = cipher_.Seal(Direction::OwnerToViewers, ++sent_, m);
    if (!frame) return base::Fail(frame.error());
    return socket->Write(within, *frame);
  }
  base::Status sendFor(const Message& m) {
    // The time starts before send takes writes_, so waiting behind another write counts against
    // the 5 seconds. The context comes from the application, not the share, so cancelling the
    // share does not cut off a message under way.
    auto [c, done] = base::WithTimeout(owners_.appContext_(), kSendTimeout);
    auto st = send(c, m);
    done();
    return st;
  }

  void noteOwnerInput(base::WallTime now) {
    {
      std::lock_guard lock(mu_);
      // Set before activity_ is raised below, so that the loop, once woken, reads the new end of
      // the window. Each input moves that end to a full window from now.
      ownerActiveUntil_ = now + owners_.window_;
    }
    std::lock_guard lock(wakeMu_);
    activity_ = true;
    wake_.notify_all();
  }

  std::chrono::nanoseconds ownerWait(base::WallTime now) {
    std::lock_guard lock(mu_);
    return ownerActiveUntil_ > now ? ownerActiveUntil_ - now : std::chrono::nanoseconds(0);
  }

  struct InputRight {
    bool accept = false;
    std::chrono::nanoseconds wait{0};
    std::string participant;
  };
  // Decides whether a viewer may type now. There are three outcomes: no right or no known
  // participant gives accept false and wait 0; a right while the owner is active gives the time
  // left; otherwise accept is true. If the window ends 600 ms from now, wait is 600 ms and handle
  // tells the viewer so, while a viewer without the right gets no answer.
  InputRight viewerInput(const std::string& viewerID, base::WallTime now) {
    std::lock_guard lock(mu_);
    InputRight r;
    if (auto it = participants_.find(viewerID); it != participants_.end()) r.participant = it->second;
    auto granted = allowed_.find(viewerID);
    if (granted == allowed_.end() || !granted->second || r.participant.empty()) return r;
    if (ownerActiveUntil_ > now) {
      r.wait = ownerActiveUntil_ - now;
      return r;
    }
    r.accept = true;
    return r;
  }

  // Records the decision; the participant it goes to, empty when the
  // viewer never said who it is.
  std::string decide(const std::string& viewerID, bool allowed) {
    std::lock_guard lock(mu_);
    allowed_[viewerID] = allowed;
    auto it = participants_.find(viewerID);
    return it == participants_.end() ? "" : it->second;
  }

  // A viewer's frame is taken only from the connection its participant
  // first spoke through, and only with a counter above every earlier one
  // of that participant: a relay that replays, reorders or moves frames
  // between connections gets them dropped.
  bool admit(const std::string& viewerID, const Opened& in) {
    const std::string& p = in.Msg.Participant;
    if (p.empty()) return false;
    std::lock_guard lock(mu_);
    // Together with the next check this keeps participants and connections one to one. A
    // participant that comes back on a new connection needs a new participant id.
    if (auto c = connections_.find(p); c != connections_.end() && c->second != viewerID) return false;
    if (auto v = participants_.find(viewerID); v != participants_.end() && v->second != p) return false;
    // Comes after the two binding checks, so that a frame on the wrong connection cannot raise the
    // counter and get the participant's own later frames dropped. Counters 1, 2, 2, 5 pass as 1, 2
    // and 5; a first counter of 0 is refused.
    if (!counters_[p].Take(in.Counter)) return false;
    connections_[p] = viewerID;
    participants_[viewerID] = p;
    return true;
  }

  // The socket's reader: opened viewer messages, one at a time, to the
  // loop.
  // It reads until the socket closes: the share's end closes it, and a
  // cancelled read would drop the connection before the relay heard why.
  void readRelay() {
    for (;;) {
      auto m = socket->Read(base::Context::Background());
      // A failed read or a message that is not binary ends the reading and with it the share. A
      // frame that does not unwrap or open is merely skipped below.
      if (!m || !m->Binary) break;
      auto frame = UnwrapRelayViewerFrame(m->Data);
      if (!frame) continue;
      auto opened = cipher_.Open(Direction::ViewerToOwner, frame->Sealed);
      if (!opened) continue;
      std::unique_lock lock(wakeMu_);
      // The slot holds one message, so the reader stops reading until the loop has taken it.
      // stopped_ has to be part of the condition: once the loop is gone nobody empties the slot,
      // and the join in run would wait for ever.
      wake_.wait(lock, [&] { return !incoming_ || stopped_; });
      if (stopped_) break;
      incoming_ = Incoming{frame->ViewerID, std::move(*opened)};
      wake_.notify_all();
    }
    std::lock_guard lock(wakeMu_);
    // waitReady reports this as the end, so a relay that closes the connection ends the share.
    readerDone_ = true;
    wake_.notify_all();
  }

  // One viewer message, on the loop: a snapshot is sent whole before any
  // later output, since only the loop sends either.
  void handle(const std::string& viewerID, const Opened& in);

  void stopWaits() {
    std::lock_guard lock(wakeMu_);
    stopped_ = true;
    wake_.notify_all();
  }

  void outputArrived() {
    std::lock_guard lock(wakeMu_);
    output_ = true;
    wake_.notify_all();
  }

  struct Ready {
    bool activity = false, output = false, ended = false;
    std::optional<Incoming> incoming;
  };
  // Blocks until there is something to do, then takes all of it in one turn. The flags are cleared
  // before the loop acts on them, so whatever arrives during the work raises them again for the
  // next turn. stopped_ and readerDone_ are never cleared: an ended share stays ended.
  Ready waitReady() {
    std::unique_lock lock(wakeMu_);
    wake_.wait(lock, [&] { return activity_ || output_ || incoming_ || stopped_ || readerDone_; });
    Ready r;
    r.ended = stopped_ || readerDone_;
    r.activity = std::exchange(activity_, false);
    r.output = std::exchange(output_, false);
    r.incoming = std::move(incoming_);
    // Moving from an optional leaves it holding a value. Without the reset the reader would see
    // the slot as full, and the next turn would handle a moved-from message.
    incoming_.reset();
    // Wakes the reader, which may be waiting for the empty slot.
    wake_.notify_all();
    return r;
  }

 private:
  std::mutex writes_;
  std::uint64_t sent_ = 0;

  std::mutex mu_;  // the viewers and the owner's window
  std::map<std::string, bool> allowed_;              // by viewer (connection) id
  // This map and connections_ mirror each other and are written together, by admit alone. Entries
  // stay until the share ends.
  std::map<std::string, std::string> participants_;  // viewer id -> participant id
  std::map<std::string, std::string> connections_;   // participant id -> viewer id
  std::map<std::string, RisingCounter> counters_;    // by participant id
  base::WallTime ownerActiveUntil_{};

  std::mutex wakeMu_;  // what the loop waits for
  std::condition_variable wake_;
  bool activity_ = false;
  bool output_ = false;
  bool stopped_ = false;
  bool readerDone_ = false;
  std::optional<Incoming> incoming_;
};

Owners::Owners(std::function<base::Context()> appContext, EventSink emit, const base::Clock& clock,
               std::chrono::milliseconds ownerWindow)
    : appContext_(std::move(appContext)), emit_(std::move(emit)), clock_(clock), window_(ownerWindow) {}

// The loops run detached and use this object, so it must not go away before the last of them has
// called Done.
Owners::~Owners() {
  CloseAll();
  loops_.Wait();
}

base::Result<ShareInfo> Owners::Start(const std::string& sessionID, std::shared_ptr<session::Session> terminal,
                                      const Connect& connect) {
  auto inv = NewInvitation();
  if (!inv) return base::Fail(inv.error());
  auto cipher = Cipher::New(inv->Secret.view());
  if (!cipher) return base::Fail(cipher.error());
  auto [ctx, cancel] = base::WithCancel(appContext_());
  auto service = connect(ctx);
  if (!service) {
    cancel();
    return base::Fail(base::Wrap("shared session: ", service.error()));
  }
  auto expires = (*service)->Register(ctx, inv->ShareID, inv->RelayToken.view(), kShareLifetime);
  if (!expires) {
    cancel();
    return base::Fail(expires.error());
  }
  auto socket = (*service)->Dial(ctx, inv->ShareID, "owner", {});
  if (!socket) {
    // From here on the service knows the share, so a failure has to revoke it as well as cancel. A
    // failed Register above only cancels.
    revokeQuietly(**service, inv->ShareID, std::nullopt);
    cancel();
    return base::Fail(socket.error());
  }
  auto share = std::make_shared<OwnerShare>(*this, inv->ShareID, sessionID, std::move(terminal), std::move(*service),
                                            std::move(*socket), std::move(*cipher), ctx, cancel);
  {
    // The check for a second share and the insertion happen under one lock, so two Starts for the
    // same terminal cannot both succeed. The one that comes second has already registered and
    // dialled, and undoes both.
    std::unique_lock lock(mu_);
    bool shared = std::any_of(shares_.begin(), shares_.end(),
                              [&](const auto& entry) { return entry.second->sessionID == sessionID; });
    if (shared) {
      // Released first, so that closing and revoking over the network do not block other calls on
      // Owners.
      lock.unlock();
      share->socket->Close(kCloseNormal, "duplicate");
      revokeQuietly(*share->service, share->id, std::nullopt);
      cancel();
      return base::Fail("shared session: this terminal is already shared");
    }
    shares_[share->id] = share;
    // Counted before the thread starts; otherwise the destructor could find no loops and return
    // while this one is about to run.
    loops_.Add();
  }
  std::thread([this, share] { run(share); }).detach();
  ShareInfo info{inv->ShareID, inv->Code(), *expires};
  return info;
}

void Owners::run(std::shared_ptr<OwnerShare> share) {
  auto sub = share->terminal->SubscribeOutput();
  std::thread reader([share] { share->readRelay(); });
  {
    // Each of these wakes the loop: the share's end, the terminal's, output.
    std::stop_callback onCancel(share->ctx.StopToken(), [&] { share->stopWaits(); });
    std::stop_callback onTerminalDone(share->terminal->Done().Token(), [&] { share->stopWaits(); });
    // When the waker cannot be armed, the output flag is raised directly, so the loop takes a turn
    // and looks at the queue instead of sleeping.
    auto arm = [&] {
      if (!sub.queue->ArmWaker([s = share.get()] { s->outputArrived(); })) share->outputArrived();
    };
    arm();
    for (;;) {
      auto ready = share->waitReady();
      if (ready.ended || share->ctx.Done() || share->terminal->Done().Closed()) break;
      if (ready.activity) {
        auto wait = share->ownerWait(clock_.Now());
        if (wait.count() > 0) {
          Message m{.Type = "owner_active", .WaitMillis = millis(wait)};
          if (!share->send(share->ctx, m)) break;
        }
      }
      // Handled before the output of the same turn. A viewer who says hello therefore gets the
      // snapshot first.
      if (ready.incoming) share->handle(ready.incoming->viewerID, ready.incoming->opened);
      if (ready.output) {
        // One chunk a turn, so that viewers' messages are served beside a
        // stream of output; a full subscription drops chunks, never the
        // terminal's pace.
        bool failed = false;
        if (auto chunk = sub.queue->TryPop()) {
          auto bytes = chunk->bytes();
          // A chunk of 70,000 bytes goes out as pieces of 32,768, 32,768 and 4,464.
          for (std::size_t at = 0; at < bytes.size() && !failed; at += kMaxPieceSize) {
            auto piece = bytes.subspan(at, std::min(kMaxPieceSize, bytes.size() - at));
            Message m{.Type = "output"};
            m.Data.assign(reinterpret_cast<const std::uint8_t*>(piece.data()),
                          reinterpret_cast<const std::uint8_t*>(piece.data()) + piece.size());
            failed = !share->send(share->ctx, m);
          }
        }
        if (failed) break;
        arm();
      }
    }
    sub.queue->DisarmWaker();
  }
  // The order matters: remove closes the socket, which ends the reader's uncancellable Read, and
  // stopWaits frees it if it waits for the slot instead. Only then can the join return. Done comes
  // last because the destructor may finish as soon as it is called.
  remove(share);
  sub.unsubscribe();
  share->stopWaits();
  reader.join();
  loops_.Done();
}

void OwnerShare::handle(const std::string& viewerID, const Opened& in) {
  // Nothing is done for a frame that is not admitted, and the sender gets no answer.
  if (!admit(viewerID, in)) return;
  const Message& m = in.Msg;
  if (m.Type == "hello") {
    owners_.emit_(Event{.ShareID = id, .Participant = viewerID, .Name = text(m.Data), .Kind = "joined"});
    auto history = terminal->Snapshot();
    // Each piece has its own 5 seconds, and the loop sends no output until the last is out or one
    // fails. An empty history sends nothing.
    for (std::size_t at = 0; at < history.size(); at += kMaxPieceSize) {
      std::size_t n = std::min(kMaxPieceSize, history.size() - at);
      Message piece{.Type = "snapshot", .Participant = m.Participant};
      auto* first = reinterpret_cast<const std::uint8_t*>(history.data() + at);
      piece.Data.assign(first, first + n);
      // What did not go out is skipped; the share goes on.
      if (!sendFor(piece)) break;
    }
  } else if (m.Type == "input") {
    auto right = viewerInput(viewerID, owners_.clock_.Now());
    if (right.accept) {
      if (!m.Data.empty()) (void)terminal->Write(std::as_bytes(std::span(m.Data)));
    } else if (right.wait.count() > 0 && !right.participant.empty()) {
      (void)sendFor(Message{.Type = "owner_active", .Participant = right.participant, .WaitMillis = millis(right.wait)});
    }
  } else if (m.Type == "control_request") {
    owners_.emit_(Event{.ShareID = id, .Participant = viewerID, .Name = text(m.Data), .Kind = "control-request"});
  }
}

std::shared_ptr<OwnerShare> Owners::find(const std::string& shareID) {
  std::lock_guard lock(mu_);
  auto it = shares_.find(shareID);
  return it == shares_.end() ? nullptr : it->second;
}

// Takes the share out of the map first, so that no new call finds it while it is closed and
// revoked. "ended" is emitted last, when the share can no longer be looked up.
void Owners::remove(const std::shared_ptr<OwnerShare>& share) {
  {
    std::lock_guard lock(mu_);
    if (auto it = shares_.find(share->id); it != shares_.end() && it->second == share) shares_.erase(it);
  }
  share->socket->Close(kCloseNormal, "closed");
  share->cancel();
  revokeQuietly(*share->service, share->id, kSendTimeout);
  emit_(Event{.ShareID = share->id, .Kind = "ended"});
}

base::Status Owners::Answer(const std::string& shareID, const std::string& viewerID, bool allowed) {
  auto share = find(shareID);
  if (!share || viewerID.empty()) return base::Fail("shared session: request is no longer available");
  // The decision is recorded before it is sent, so the right already holds when the viewer learns
  // of it and starts to type.
  std::string participant = share->decide(viewerID, allowed);
  if (participant.empty()) return base::Fail("shared session: participant is no longer available");
  return share->sendFor(Message{.Type = "control_decision", .Participant = participant, .Allowed = allowed});
}

base::Status Owners::Stop(const std::string& shareID) {
  auto share = find(shareID);
  if (!share) return base::Fail("shared session: share is unavailable");
  // Wakes the loop, which removes and revokes the share on its own thread. The revoke below is a
  // separate one whose result the caller gets; it needs a fresh context because the share's is now
  // cancelled.
  share->cancel();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kSendTimeout);
  auto st = share->service->Revoke(ctx, share->id);
  cancel();
  return st;
}

void Owners::NoteOwnerInput(std::string_view sessionID) {
  // Copied out so that the shares' own locks are taken after Owners' mutex is released; the shared
  // pointers keep them alive if a loop ends meanwhile.
  std::vector<std::shared_ptr<OwnerShare>> hit;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, share] : shares_) {
      if (share->sessionID == sessionID) hit.push_back(share);
    }
  }
  if (hit.empty()) return;
  auto now = clock_.Now();
  for (const auto& share : hit) share->noteOwnerInput(now);
}

void Owners::CloseAll() {
  // Works on a copy, because each loop's remove needs the mutex while this function is still
  // closing the others. It does not wait for the loops; the destructor does.
  std::vector<std::shared_ptr<OwnerShare>> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, share] : shares_) all.push_back(share);
  }
  for (const auto& share : all) {
    // Closed first: the loop's own close, on the cancel, must not get there
    // before this one.
    share->socket->Close(kCloseGoingAway, "application shutdown");
    share->cancel();
    revokeQuietly(*share->service, share->id, kSendTimeout);
  }
}

}  // namespace velmorane::sessioncollab
