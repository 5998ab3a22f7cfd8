// The SSH road against real OpenSSH servers: connect, host-key questions
// answered by the "page", keepalive loss and shut-down with connects in
// flight.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/app.hpp"
#include "bridge/bindings.hpp"
#include "bridge/common/sshconnect.hpp"
#include "bridge/common/vaultaccess.hpp"
#include "bridge/ssh/sshapi.hpp"
#include "bridge/terminals/terminalsapi.hpp"
#include "bridge/testing_ssh.hpp"
#include "bridge/testing_terminals.hpp"
#include "tests/support/sshd.hpp"
#include "transport/knownhosts/knownhosts.hpp"
#include "transport/sshx/sshx.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::SSHRoadTest;
using testsupport::ReadText;
using testsupport::Sshd;

// The whole road: an unknown key is confirmed by the page and remembered,
// progress is reported, the terminal works through the data plane, and
// the history and session log record it.
TEST_F(SSHRoadTest, ConnectConfirmsKeyAndOpensTerminal) {
  Sshd sshd(dir_ / "sshd", {.authorizedKeys = {Pub()}});
  ASSERT_TRUE(sshd.Running());
  Start();
  // Connect blocks until its host-key question is answered, so the answer has to come from another
  // thread.
  std::thread page([&] {
    auto q = events_.NextQuestion();
    ASSERT_TRUE(q);
    EXPECT_EQ((*q)["hostport"], sshd.Address());
    EXPECT_EQ((*q)["fingerprint"], sshd.Fingerprint());
    EXPECT_EQ((*q)["id"].get<std::string>().size(), 32u);
    // A wrong id reports success but must leave the question open: if this refusal counted, the
    // connect below would fail.
    ASSERT_TRUE(app_->ssh().AnswerHostKey("not-the-id", false));
    ASSERT_TRUE(app_->ssh().AnswerHostKey((*q)["id"], true));
  });
  auto r = app_->ssh().Connect(KeyRequest(sshd, "trace-1"));
  // Joined before the first ASSERT, because returning from the test with a joinable thread would
  // terminate the process.
  page.join();
  ASSERT_TRUE(r) << r.error().message();
  // The order matters as well as the names: "host_key" comes after the handshake and before
  // authentication, so no credentials are offered to an unconfirmed server.
  EXPECT_EQ(events_.Stages("trace-1"),
            (std::vector<std::string>{"resolving", "connecting", "tcp_connected", "ssh_handshake", "host_key",
                                      "authenticating", "authenticated", "opening_session", "session_ready"}));
  // The whole file is compared, so the confirmed key must be stored exactly once and with nothing
  // beside it.
  EXPECT_EQ(ReadText(dir_ / "data" / "known_hosts"), sshd.KnownHostsLine());
  auto path = app_->ssh().KnownHostsPath();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, (dir_ / "data" / "known_hosts").string());
  auto known = app_->ssh().KnownHosts();
  ASSERT_TRUE(known && *known);
  EXPECT_EQ((**known)[0].Fingerprint, sshd.Fingerprint());

  {
    testing::View view(*r);
    // The remote shell works out 6*7, so "road-42" can only come from its output and not from the
    // echo of the typed text.
    view.Type("echo road-$((6*7))\r");
    EXPECT_TRUE(view.WaitFor("road-42")) << view.Output();
  }
  ASSERT_TRUE(app_->terminals().Disconnect(r->SessionID));
  // The session log is read only after the disconnect, since its result is set when the terminal
  // ends.
  auto log = EndedLog(r->SessionID);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->Result, "closed");
  EXPECT_EQ(log->Host, sshd.Host());
  auto store = app_->vaultAccess().vaultStore();
  ASSERT_TRUE(store);
  auto history = (*store)->History();
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0].AuthType, "key");

  // Known now: no second question.
  auto again = app_->ssh().Connect(KeyRequest(sshd));
  ASSERT_TRUE(again) << again.error().message();
  // Still the one question from the first connect.
  EXPECT_EQ(events_.Count("hostkey:confirm"), 1);
  ASSERT_TRUE(app_->terminals().Disconnect(again->SessionID));

  ASSERT_FALSE(app_->ssh().ForgetHost("   "));
  EXPECT_EQ(app_->ssh().ForgetHost("   ").error().message(), "forget host: hostname must not be empty");
  // This was the only entry, so the list goes back to null.
  ASSERT_TRUE(app_->ssh().ForgetHost(sshd.Address()));
  known = app_->ssh().KnownHosts();
  ASSERT_TRUE(known);
  EXPECT_FALSE(known->has_value());
}

TEST_F(SSHRoadTest, RequestsRefusedBeforeAnyConnection) {
  Start();
  // A request that would pass the checks. Each case below breaks it in one way, so the error can
  // only come from that change.
  ConnectRequest base;
  base.Host = "127.0.0.1";
  base.Port = 1;
  base.User = "u";
  base.Password = "p";
  base.Cols = 80;
  base.Rows = 24;
  struct Case {
    std::function<void(ConnectRequest&)> change;
    std::string err;
  } cases[] = {
      {[](ConnectRequest& r) { r.Host = ""; }, "connect: host must not be empty"},
      {[](ConnectRequest& r) { r.User = ""; }, "connect: user must not be empty"},
      {[](ConnectRequest& r) { r.Rows = 0; }, "connect: cols and rows must be positive"},
      {[](ConnectRequest& r) { r.Password = ""; },
       "connect: neither password nor private key nor SSH agent provided"},
      {[&](ConnectRequest& r) { r.PrivateKeyPath = (dir_ / "missing").string(); },
       "read private key: open " + (dir_ / "missing").string() + ": No such file or directory"},
      {[&](ConnectRequest& r) { r.PrivateKeyPEMs = {ReadText(key_)}; r.PrivateKeyPEM = ReadText(key_); },
       "connect: at most three SSH authentication methods are supported (got 4)"},
      {[&](ConnectRequest& r) {
         // The jump host has a name but no credentials; the error must name the hop so it is not
         // taken for the target's.
         ConnectRequest j;
         j.Host = "jump";
         r.jumps.push_back(j);
       },
       "jump host jump auth: connect: neither password nor private key nor SSH agent provided"},
  };
  for (auto& c : cases) {
    ConnectRequest r = base;
    c.change(r);
    // The messages are compared word for word, as the page gets them.
    auto res = app_->ssh().Connect(r);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), c.err);
  }
  EXPECT_EQ(events_.Count("connection:progress"), 0);

  // As the page calls them.
  Bindings b(*app_);
  // Port 0 is let through and the empty user is the first complaint. Fields left out of the JSON
  // take their zero value.
  auto bound = b.Invoke(base::Context::Background(), "Connect",
                        R"([{"host":"h","port":0,"user":"","password":"p","cols":80,"rows":24,"traceId":"t"}])");
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().message(), "connect: user must not be empty");
  auto known = b.Invoke(base::Context::Background(), "KnownHosts", "[]");
  ASSERT_TRUE(known) << known.error().message();
  // With no known hosts the bound call gives null, not [].
  EXPECT_EQ(*known, "null");
  // No question is open here, and an unknown id still succeeds.
  ASSERT_TRUE(b.Invoke(base::Context::Background(), "AnswerHostKey", R"(["stale", true])"));
}

// Rejected, unanswered and queued questions; an answer after the end is
// ignored.
TEST_F(SSHRoadTest, HostKeyQuestions) {
  Sshd a(dir_ / "a", {.authorizedKeys = {Pub()}});
  Sshd b(dir_ / "b", {.authorizedKeys = {Pub()}});
  ASSERT_TRUE(a.Running() && b.Running());
  // Long enough for the answered questions, short enough to wait out in full at the end.
  Start([](Services& s) { s.hostKeyTimeout = 5s; });

  std::thread page([&] {
    auto q = events_.NextQuestion();
    ASSERT_TRUE(q);
    ASSERT_TRUE(app_->ssh().AnswerHostKey((*q)["id"], false));
  });
  auto r = app_->ssh().Connect(KeyRequest(a));
  page.join();
  // The refusal must not be remembered: the next connect to the same server has to ask again.
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), sshx::ErrHostKeyRejected)) << r.error().message();

  // Two at once: the second question is asked only once the first is
  // answered; an answer to the first that comes after it ended is ignored.
  std::optional<base::Result<ConnectResponse>> ra, rb;
  std::thread ta([&] { ra = app_->ssh().Connect(KeyRequest(a)); });
  // Waiting for the first question before starting the second connect fixes which of the two is
  // asked first.
  auto first = events_.NextQuestion();
  ASSERT_TRUE(first);
  std::thread tb([&] { rb = app_->ssh().Connect(KeyRequest(b)); });
  // The second connect is given half a second to ask too early.
  EXPECT_FALSE(events_.NextQuestion(500ms)) << "second question while the first is open";
  ASSERT_TRUE(app_->ssh().AnswerHostKey((*first)["id"], true));
  auto second = events_.NextQuestion();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["hostport"], b.Address());
  // Sent while the second question is open: if this late refusal were applied to it, the second
  // connect would fail.
  ASSERT_TRUE(app_->ssh().AnswerHostKey((*first)["id"], false));
  ASSERT_TRUE(app_->ssh().AnswerHostKey((*second)["id"], true));
  ta.join();
  tb.join();
  // Both optionals are filled by now, since the threads that set them have been joined.
  for (auto* res : {&*ra, &*rb}) {
    ASSERT_TRUE(*res) << res->error().message();
    ASSERT_TRUE(app_->terminals().Disconnect((*res)->SessionID));
  }

  // Nobody answers.
  Sshd c(dir_ / "c", {.authorizedKeys = {Pub()}});
  // No page thread runs here, so this call blocks until the five seconds are over.
  r = app_->ssh().Connect(KeyRequest(c));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), sshx::ErrHostKeyTimeout));
  EXPECT_EQ(r.error().message(), "sshx: host key confirmation timed out after 5s");
}

// A server that stops answering: the watcher ends the terminal and logs
// the connection as lost.
TEST_F(SSHRoadTest, KeepaliveLossEndsTheTerminal) {
  Sshd sshd(dir_ / "sshd", {.authorizedKeys = {Pub()}});
  ASSERT_TRUE(sshd.Running());
  // The key is trusted beforehand because nobody answers questions in this test.
  Trust(sshd);
  // Small values keep the test short: two missed keepalives of 300 ms each are enough to give the
  // server up.
  Start([](Services& s) {
    s.keepaliveInterval = 100ms;
    s.keepaliveTimeout = 300ms;
    s.keepaliveFailures = 2;
  });
  auto r = app_->ssh().Connect(KeyRequest(sshd));
  ASSERT_TRUE(r) << r.error().message();
  // Paused, not stopped: the connection is not closed, so only the missing replies can show the
  // loss.
  sshd.Pause();
  auto log = EndedLog(r->SessionID);
  // Resumed before the check, so a failed ASSERT does not leave the server paused.
  sshd.Resume();
  ASSERT_TRUE(log);
  EXPECT_EQ(log->Result, "connection-lost");
  EXPECT_EQ(app_->terminals().ActiveSessionCount(), 0);
}

// Shut-down while connects are dialling, waiting for a host-key answer or
// opening: none of them leaves a terminal behind.
TEST_F(SSHRoadTest, ShutdownWithConnectsInFlight) {
  Sshd known(dir_ / "known", {.authorizedKeys = {Pub()}});
  Sshd unknown(dir_ / "unknown", {.authorizedKeys = {Pub()}});
  ASSERT_TRUE(known.Running() && unknown.Running());
  Trust(known);
  Start();
  std::vector<std::thread> connects;
  // Atomic because the six threads may count at the same time.
  std::atomic<int> failed{0};
  for (int i = 0; i < 6; ++i) {
    connects.emplace_back([&, i] {
      // Even numbers go to the trusted server and odd ones to the unknown one, three each.
      auto r = app_->ssh().Connect(KeyRequest(i % 2 == 0 ? known : unknown));
      if (!r) ++failed;
    });
  }
  // Makes sure at least one connect is waiting for an answer when the shut-down begins.
  ASSERT_TRUE(events_.NextQuestion());
  app_->Shutdown(base::Context::Background());
  // Nobody answers the questions, so these joins rely on the shut-down to release the waiting
  // connects.
  for (auto& t : connects) t.join();
  // The three connects to the unknown server can never succeed. Those to the trusted one may
  // finish before the shut-down or fail, so only a lower bound holds.
  EXPECT_GE(failed.load(), 3);
  // Connects that succeeded before the shut-down must have been closed by it too.
  EXPECT_EQ(mgr_->Len(), 0);
  EXPECT_EQ(app_->terminals().ActiveSessionCount(), 0);
  // The threads using the app have all been joined, so it can be destroyed here.
  app_.reset();
}

}  // namespace
}  // namespace velmorane::bridge
