// A shared terminal end to end in one process: the owner's side over a real
// pseudo-terminal, viewers joined through the service double's relay, and
// a relay that misbehaves on request.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/clock.hpp"
#include "cloudsync/client.hpp"
#include "cloudsync/testing.hpp"
#include "localterm/localterm.hpp"
#include "session/session.hpp"
#include "sessioncollab/accountrelay.hpp"
#include "sessioncollab/invitation.hpp"
#include "sessioncollab/owner.hpp"
#include "sessioncollab/viewer.hpp"
#include "tests/accountservice/accountservice.hpp"

namespace velmorane::sessioncollab {
namespace {

using accountdouble::RelayTamper;
using base::Context;
using namespace std::chrono_literals;
using Mode = RelayTamper::Mode;

constexpr auto kPatience = 20s;

// The events one side emitted, for tests to wait on.
class Events {
 public:
  EventSink sink() {
    return [this](const Event& e) {
      std::lock_guard lock(mu_);
      seen_.push_back(e);
      cv_.notify_all();
    };
  }
  // The first event of `kind` after the `skip` earlier ones of that kind.
  std::optional<Event> wait(const std::string& kind, std::size_t skip = 0) {
    std::unique_lock lock(mu_);
    std::optional<Event> found;
    cv_.wait_for(lock, kPatience, [&] {
      std::size_t n = 0;
      for (const auto& e : seen_) {
        if (e.Kind == kind && n++ == skip) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::size_t count(const std::string& kind) {
    std::lock_guard lock(mu_);
    return std::count_if(seen_.begin(), seen_.end(), [&](const Event& e) { return e.Kind == kind; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> seen_;
};

std::string text(const session::Session& s) {
  auto b = s.Snapshot();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::size_t occurrences(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Waits, without a fixed pause, until the terminal's history holds `needle`.
bool shows(const session::Session& s, const std::string& needle) {
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < until) {
    if (text(s).find(needle) != std::string::npos) return true;
    if (s.Done().WaitFor(10ms)) return text(s).find(needle) != std::string::npos;
  }
  return false;
}

bool waitFor(const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Keystrokes as the viewer's terminal hands them to its stream.
void type(ViewerStream& s, std::string_view keys) { ASSERT_TRUE(s.Write(std::as_bytes(std::span(keys)))); }

Message input(const std::string& participant, const std::string& keys) {
  Message m{.Type = "input", .Participant = participant};
  m.Data.assign(keys.begin(), keys.end());
  return m;
}

class ShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.Start());
    owner = service.CreateAccount("ada@example.test", "correct horse", "laptop", cloudsync::testing::kDeviceKey);
    viewer = service.CreateAccount("bob@example.test", "battery staple", "pc", cloudsync::testing::kDeviceKey);
    client.emplace(cloudsync::Client::New(service.URL()).value());
    owners = std::make_unique<Owners>([] { return Context::Background(); }, ownerEvents.sink(), clock);
  }
  void TearDown() override {
    for (auto& v : viewers) (void)v->Close();
    owners.reset();
    for (auto& t : terminals) (void)t->Close();
  }

  // A pseudo-terminal that says `banner` and then hands back, without echo,
  // whatever is typed into it.
  std::shared_ptr<session::Session> terminal(const std::string& banner) {
    std::vector<std::string> args = {"-c", "stty -echo; " + banner + "; printf '[ready]'; exec cat"};
    auto started = localterm::StartProgramAt(Context::Background(), "/bin/sh", args, "/", 80, 24);
    EXPECT_TRUE(started) << started.error().message();
    if (!started) return nullptr;
    auto s = session::OpenStream(Context::Background(), started->stream, 80, 24);
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return nullptr;
    terminals.push_back(*s);
    EXPECT_TRUE(shows(**s, "[ready]"));
    return *s;
  }

  base::Result<ShareInfo> share(const std::string& sessionID, std::shared_ptr<session::Session> t) {
    return owners->Start(sessionID, std::move(t),
                         [this](const Context&) { return NewAccountShareService(*client, owner.AccessToken); });
  }

  struct Joined {
    std::shared_ptr<ViewerStream> stream;
    std::shared_ptr<session::Session> terminal;
  };
  Joined join(const std::string& code, const std::string& name) {
    auto inv = ParseInvitation(code);
    EXPECT_TRUE(inv) << inv.error().message();
    auto svc = NewAccountShareService(*client, viewer.AccessToken);
    auto stream = Join(Context::Background(), *inv, *svc, name, viewerEvents.sink(), clock);
    EXPECT_TRUE(stream) << stream.error().message();
    if (!stream) return {};
    auto s = session::OpenStream(Context::Background(), *stream, 80, 24);
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return {};
    viewers.push_back(*s);
    return {*stream, *s};
  }

  std::vector<accountdouble::RelayClose> closes(const std::string& role) {
    std::vector<accountdouble::RelayClose> out;
    for (auto& c : service.RelayCloses()) {
      if (c.role == role) out.push_back(c);
    }
    return out;
  }

  accountdouble::AccountService service;
  cloudsync::Session owner, viewer;
  std::optional<cloudsync::Client> client;
  base::FakeClock clock{base::WallTime(std::chrono::hours(500000))};
  Events ownerEvents, viewerEvents;
  std::unique_ptr<Owners> owners;
  std::vector<std::shared_ptr<session::Session>> terminals, viewers;
};

TEST_F(ShareTest, ViewersWatchAndTypeOnlyWhenAllowed) {
  // More history than one message carries.
  auto t = terminal("head -c 70000 /dev/zero | tr '\\0' x");
  ASSERT_TRUE(t);
  auto info = share("s1", t);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Code.size(), 128u);
  EXPECT_GT(info->ExpiresAt, base::WallTime{});

  // The code as another mail program might have rewritten it: the share id
  // in capitals still finds the share, and the viewer keeps it as written.
  std::string code = info->Code;
  std::transform(code.begin() + 4, code.begin() + 40, code.begin() + 4, ::toupper);
  auto v = join(code + "\n", "Bob <b>");
  ASSERT_TRUE(v.stream);
  EXPECT_NE(v.stream->ShareID(), info->ShareID);

  auto joined = ownerEvents.wait("joined");
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->Name, "Bob <b>");
  EXPECT_EQ(joined->ShareID, info->ShareID);
  std::string viewerID = joined->Participant;
  EXPECT_EQ(viewerID.size(), 36u);
  ASSERT_TRUE(shows(*v.terminal, "[ready]"));
  EXPECT_EQ(text(*v.terminal), text(*t));

  // Nothing typed reaches the terminal before a grant: the viewer swallows
  // its keystrokes, and the owner drops input sent past that.
  type(*v.stream, "early\n");
  ASSERT_TRUE(v.stream->Send(input(v.stream->Participant(), "forged\n")));
  Message ask{.Type = "control_request", .Participant = v.stream->Participant()};
  ask.Data = {'B', 'o', 'b'};
  ASSERT_TRUE(v.stream->Send(ask));
  auto request = ownerEvents.wait("control-request");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->Participant, viewerID);
  EXPECT_EQ(request->Name, "Bob");

  ASSERT_TRUE(owners->Answer(info->ShareID, viewerID, true));
  auto granted = viewerEvents.wait("control-decision");
  ASSERT_TRUE(granted);
  EXPECT_TRUE(granted->Allowed);
  EXPECT_EQ(granted->Participant, v.stream->Participant());
  ASSERT_TRUE(v.terminal->Write("granted\n"));
  ASSERT_TRUE(shows(*t, "granted"));
  // The terminal's answer is live output for the viewer.
  ASSERT_TRUE(shows(*v.terminal, "granted"));

  // The owner types: viewers wait out the window. Input sent inside it is
  // dropped and answered with the time left to that viewer alone.
  owners->NoteOwnerInput("s1");
  owners->NoteOwnerInput("not-shared");
  auto active = viewerEvents.wait("owner-active");
  ASSERT_TRUE(active);
  EXPECT_EQ(active->WaitMillis, 5000);
  type(*v.stream, "swallowed\n");
  ASSERT_TRUE(v.stream->Send(input(v.stream->Participant(), "inwindow\n")));
  auto told = viewerEvents.wait("owner-active", 1);
  ASSERT_TRUE(told);
  EXPECT_EQ(told->WaitMillis, 5000);
  clock.Advance(5s);
  ASSERT_TRUE(v.terminal->Write("after\n"));
  ASSERT_TRUE(shows(*t, "after"));

  // Withdrawn control blocks input again.
  ASSERT_TRUE(owners->Answer(info->ShareID, viewerID, false));
  auto withdrawn = viewerEvents.wait("control-decision", 1);
  ASSERT_TRUE(withdrawn);
  EXPECT_FALSE(withdrawn->Allowed);
  ASSERT_TRUE(v.stream->Send(input(v.stream->Participant(), "revoked\n")));
  ASSERT_TRUE(v.stream->Send(ask));
  ASSERT_TRUE(ownerEvents.wait("control-request", 1));

  std::string typed = text(*t);
  for (const char* dropped : {"early", "forged", "swallowed", "inwindow", "revoked"}) {
    EXPECT_EQ(typed.find(dropped), std::string::npos) << dropped;
  }

  // A second viewer gets an id of its own and no control from the first's.
  auto w = join(info->Code, "Carol");
  ASSERT_TRUE(w.stream);
  EXPECT_NE(w.stream->Participant(), v.stream->Participant());
  auto second = ownerEvents.wait("joined", 1);
  ASSERT_TRUE(second);
  EXPECT_NE(second->Participant, viewerID);
  ASSERT_TRUE(owners->Answer(info->ShareID, viewerID, true));
  ASSERT_TRUE(viewerEvents.wait("control-decision", 2));
  // Carol's frames that name Bob as their participant are not Bob's, even
  // when her counter has run ahead of his.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(w.stream->Send(Message{.Type = "noise", .Participant = w.stream->Participant()}));
  }
  ASSERT_TRUE(w.stream->Send(input(v.stream->Participant(), "impostor\n")));
  ASSERT_TRUE(v.terminal->Write("bob-again\n"));
  ASSERT_TRUE(shows(*t, "bob-again"));
  ASSERT_TRUE(w.stream->Send(Message{.Type = "control_request", .Participant = w.stream->Participant()}));
  ASSERT_TRUE(ownerEvents.wait("control-request", 2));
  EXPECT_EQ(text(*t).find("impostor"), std::string::npos);
}

TEST_F(ShareTest, FramesTheRelayTampersWithAreDropped) {
  auto t = terminal("true");
  ASSERT_TRUE(t);
  auto info = share("s1", t);
  ASSERT_TRUE(info) << info.error().message();
  auto v = join(info->Code, "Bob");
  ASSERT_TRUE(v.stream);
  auto joined = ownerEvents.wait("joined");
  ASSERT_TRUE(joined);
  ASSERT_TRUE(shows(*v.terminal, "[ready]"));
  ASSERT_TRUE(owners->Answer(info->ShareID, joined->Participant, true));
  ASSERT_TRUE(viewerEvents.wait("control-decision"));
  const std::string& me = v.stream->Participant();

  // Each tamper is spent before the next is asked for: the relay passes
  // frames on its own time.
  auto spoil = [&](RelayTamper how, const std::function<void()>& send) {
    service.TamperRelay(how);
    send();
    ASSERT_TRUE(waitFor([&] { return !service.RelayTamperPending(); }));
  };
  auto keys = [&](const std::string& text) { ASSERT_TRUE(v.stream->Send(input(me, text))); };
  auto print = [&](const std::string& text) { ASSERT_TRUE(t->Write(text)); };

  // Keystrokes toward the owner.
  spoil({.mode = Mode::Replay, .toOwner = true}, [&] { keys("once\n"); });
  spoil({.mode = Mode::Reorder, .toOwner = true}, [&] { keys("overtaken\n"); });
  keys("overtaking\n");
  ASSERT_TRUE(shows(*t, "overtaking"));
  spoil({.mode = Mode::Reflect, .toOwner = true}, [&] { keys("reflected\n"); });
  keys("sync-1\n");
  ASSERT_TRUE(shows(*t, "sync-1"));
  std::string typed = text(*t);
  EXPECT_EQ(occurrences(typed, "once"), 1u) << typed;
  EXPECT_NE(typed.find("overtaking"), std::string::npos) << typed;
  EXPECT_EQ(typed.find("overtaken"), std::string::npos) << typed;
  EXPECT_EQ(typed.find("reflected"), std::string::npos) << typed;

  // Output toward the viewers; reflected, the owner's frame comes back to
  // it as though a viewer had sent it, and must not count as one.
  ASSERT_TRUE(shows(*v.terminal, "sync-1"));
  spoil({.mode = Mode::Replay, .toOwner = false}, [&] { print("shown-once\n"); });
  ASSERT_TRUE(shows(*v.terminal, "shown-once"));
  spoil({.mode = Mode::Reorder, .toOwner = false}, [&] { print("held-back\n"); });
  print("went-ahead\n");
  ASSERT_TRUE(shows(*v.terminal, "went-ahead"));
  spoil({.mode = Mode::Reflect, .toOwner = false}, [&] { print("bounced\n"); });
  print("sync-2\n");
  ASSERT_TRUE(shows(*v.terminal, "sync-2"));
  std::string seen = text(*v.terminal);
  EXPECT_EQ(occurrences(seen, "shown-once"), 1u) << seen;
  EXPECT_EQ(seen.find("held-back"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("bounced"), std::string::npos) << seen;
  EXPECT_EQ(ownerEvents.count("joined"), 1u);
  EXPECT_EQ(occurrences(text(*t), "bounced"), 1u);
}

TEST_F(ShareTest, SharesEndWithTheirTerminalStopOrShutDown) {
  auto t = terminal("true");
  ASSERT_TRUE(t);
  auto first = share("s1", t);
  ASSERT_TRUE(first) << first.error().message();

  // A second share of the same terminal is registered, refused and
  // revoked; the first goes on.
  auto again = share("s1", t);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "shared session: this terminal is already shared");
  ASSERT_TRUE(waitFor([&] { return !closes("owner").empty(); }));
  EXPECT_EQ(closes("owner")[0].code, 1000u);
  EXPECT_EQ(closes("owner")[0].reason, "duplicate");
  auto revokes = service.Requests("DELETE /v1/session-shares/{shareID}");
  ASSERT_EQ(revokes.size(), 1u);
  EXPECT_EQ(revokes[0].path.find(first->ShareID), std::string::npos);

  // Questions about what is not there.
  struct Case {
    base::Status got;
    std::string error;
  } refused[] = {
      {owners->Stop("nope"), "shared session: share is unavailable"},
      {owners->Answer("nope", "v", true), "shared session: request is no longer available"},
      {owners->Answer(first->ShareID, "", true), "shared session: request is no longer available"},
      {owners->Answer(first->ShareID, "00000000-0000-0000-0000-000000000001", true),
       "shared session: participant is no longer available"},
  };
  for (const auto& c : refused) {
    ASSERT_FALSE(c.got) << c.error;
    EXPECT_EQ(c.got.error().message(), c.error);
  }

  // The shared terminal ends: so does the share, and its viewers' terminals.
  auto v = join(first->Code, "Bob");
  ASSERT_TRUE(v.stream);
  ASSERT_TRUE(ownerEvents.wait("joined"));
  (void)t->Close();
  auto ended = ownerEvents.wait("ended");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->ShareID, first->ShareID);
  EXPECT_TRUE(ended->Participant.empty());
  ASSERT_TRUE(v.terminal->Done().WaitFor(kPatience));
  ASSERT_TRUE(waitFor([&] { return closes("owner").size() == 2; }));
  EXPECT_EQ(closes("owner")[1].code, 1000u);
  EXPECT_EQ(closes("owner")[1].reason, "closed");
  EXPECT_EQ(service.Requests("DELETE /v1/session-shares/{shareID}").size(), 2u);
  EXPECT_FALSE(owners->Stop(first->ShareID));

  // Stopping revokes the share and ends it.
  auto u = terminal("true");
  auto stopped = share("s2", u);
  ASSERT_TRUE(stopped) << stopped.error().message();
  auto w = join(stopped->Code, "Bob");
  ASSERT_TRUE(w.stream);
  // Counting joins below needs this one seen before the share stops.
  ASSERT_TRUE(ownerEvents.wait("joined", 1));
  ASSERT_TRUE(owners->Stop(stopped->ShareID));
  ASSERT_TRUE(ownerEvents.wait("ended", 1));
  ASSERT_TRUE(w.terminal->Done().WaitFor(kPatience));

  // Shut-down says so to the relay.
  auto x = terminal("true");
  auto last = share("s3", x);
  ASSERT_TRUE(last) << last.error().message();
  owners->CloseAll();
  ASSERT_TRUE(ownerEvents.wait("ended", 2));
  ASSERT_TRUE(waitFor([&] { return closes("owner").size() == 4; }));
  EXPECT_EQ(closes("owner")[3].code, 1001u);
  EXPECT_EQ(closes("owner")[3].reason, "application shutdown");
  EXPECT_FALSE(x->Done().Closed());

  // A viewer that leaves says it closed.
  (void)w.terminal->Close();
  auto u2 = terminal("true");
  auto fourth = share("s4", u2);
  ASSERT_TRUE(fourth);
  auto y = join(fourth->Code, "Bob");
  ASSERT_TRUE(y.stream);
  ASSERT_TRUE(ownerEvents.wait("joined", 2));
  (void)y.terminal->Close();
  ASSERT_TRUE(waitFor([&] { return !closes("viewer").empty(); }));
  EXPECT_EQ(closes("viewer").back().code, 1000u);
  EXPECT_EQ(closes("viewer").back().reason, "closed");
}

}  // namespace
}  // namespace velmorane::sessioncollab
