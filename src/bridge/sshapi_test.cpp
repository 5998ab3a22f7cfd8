// The SSH road against real OpenSSH servers: connect, host-key questions
// answered by the "page", keepalive loss and shut-down with connects in
// flight.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/random.hpp"
#include "bridge/app.hpp"
#include "bridge/bindings.hpp"
#include "bridge/common/sshconnect.hpp"
#include "bridge/common/vaultaccess.hpp"
#include "bridge/hosts/hostsapi.hpp"
#include "bridge/keychain/keychainapi.hpp"
#include "bridge/records/recordsapi.hpp"
#include "bridge/ssh/sshapi.hpp"
#include "bridge/terminals/terminalsapi.hpp"
#include "bridge/testing_accounts.hpp"
#include "bridge/testing_terminals.hpp"
#include "dataplane/wsserver.hpp"
#include "hosts/record.hpp"
#include "hosts/savehost.hpp"
#include "hosts/startup.hpp"
#include "hosts/view.hpp"
#include "session/manager.hpp"
#include "tests/support/agent.hpp"
#include "tests/support/run.hpp"
#include "tests/support/sshd.hpp"
#include "transport/knownhosts/knownhosts.hpp"
#include "transport/sshx/sshx.hpp"
#include "vault/errors.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadText;
using testsupport::Sshd;

// What the page receives.
class Events {
 public:
  // Runs on whichever thread emits the event, while the test reads from another, so everything
  // here goes through mu_. The wake-up makes a waiting NextQuestion look again.
  void Add(std::string_view name, std::string payload) {
    std::lock_guard lock(mu_);
    all_.emplace_back(std::string(name), std::move(payload));
    cv_.notify_all();
  }
  // The payload of the next "hostkey:confirm" not taken before.
  std::optional<nlohmann::json> NextQuestion(std::chrono::milliseconds timeout = 20s) {
    // Looks through the stored events from questionsTaken_ on and waits for more if none is a
    // question. With progress, confirm, progress stored, the first call takes index 1 and sets the
    // cursor to 2; the next starts there, finds nothing and waits. Running out of time gives
    // nullopt.
    std::unique_lock lock(mu_);
    std::optional<nlohmann::json> out;
    cv_.wait_for(lock, timeout, [&] {
      for (std::size_t i = questionsTaken_; i < all_.size(); ++i) {
        if (all_[i].first == "hostkey:confirm") {
          questionsTaken_ = i + 1;
          out = nlohmann::json::parse(all_[i].second);
          return true;
        }
      }
      // Everything up to here is known to hold no question, so the next wake-up looks only at
      // newer events.
      questionsTaken_ = all_.size();
      return false;
    });
    return out;
  }
  // Gives the stages of one connect in order of arrival. Filtering by trace ID keeps connects that
  // run side by side apart.
  std::vector<std::string> Stages(const std::string& trace) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& [name, payload] : all_) {
      if (name != "connection:progress") continue;
      auto j = nlohmann::json::parse(payload);
      if (j.value("traceId", "") == trace) out.push_back(j.value("stage", ""));
    }
    return out;
  }
  int Count(const std::string& name) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& e : all_) n += e.first == name ? 1 : 0;
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> all_;
  std::size_t questionsTaken_ = 0;
};

class SSHRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix gives each test its own directory, so keys, known_hosts and vault of one
    // run do not leak into another.
    dir_ = fs::temp_directory_path() / ("velmorane-ssh-" + base::RandomHex(8).value());
    fs::create_directories(dir_);
    ::setenv("VELMORANE_DATA_DIR", (dir_ / "data").c_str(), 1);
    key_ = testsupport::GenerateKey(dir_, "id_user");
  }
  void TearDown() override {
    // The app goes before its directory, since it keeps its data in there. app_ is null when a
    // test has already shut it down and dropped it, or was skipped before Start.
    if (app_) app_->Shutdown(base::Context::Background());
    app_.reset();
    ::unsetenv("VELMORANE_DATA_DIR");
    fs::remove_all(dir_);
  }

  // Builds and starts the app around a real session manager and data-plane server. The tune
  // callback runs before the App is constructed, so it can still replace timeouts and services.
  App& Start(std::function<void(Services&)> tune = nullptr) {
    mgr_ = std::make_shared<session::Manager>(50);
    auto ws = std::make_shared<dataplane::WSServer>(mgr_);
    Services s;
    s.mgr = mgr_;
    s.ws = ws;
    s.sessions = std::make_shared<testing::Registry>(mgr_);
    s.dataPlane = ws;
    s.openVaultStore = [](const std::string& path) { return vault::OpenStore(path); };
    if (tune) tune(s);
    app_ = std::make_unique<App>(std::move(s), (dir_ / "data").string());
    // Set before Startup, so that no event from the start onwards is missed.
    app_->SetEventSink([this](const base::Context&, std::string_view name, std::string payload) {
      events_.Add(name, std::move(payload));
    });
    app_->Startup(base::Context::Background());
    return *app_;
  }

  ConnectRequest KeyRequest(const Sshd& sshd, const std::string& trace = "") {
    ConnectRequest r;
    r.Host = sshd.Host();
    r.Port = sshd.Port();
    r.User = testsupport::LoginUser();
    // buildAuth has to trim the blanks around the path; without that, every connect made from this
    // request would fail to read the key.
    r.PrivateKeyPath = "  " + key_.string() + " ";
    r.Cols = 80;
    r.Rows = 24;
    r.TraceID = trace;
    return r;
  }

  void Trust(const Sshd& sshd) {
    // Tests call this before Start, when the data directory may not exist yet. Appending lets
    // several servers be trusted one after the other.
    fs::create_directories(dir_ / "data");
    std::ofstream(dir_ / "data" / "known_hosts", std::ios::app) << sshd.KnownHostsLine();
  }

  std::string Pub() { return ReadText(key_.string() + ".pub"); }

  std::optional<vault::SessionLog> EndedLog(const std::string& id) {
    // The end of a session is polled for: 2000 rounds of 10 ms give it about 20 seconds. An entry
    // whose EndedAt is still the default time belongs to a running session and is passed over.
    for (int i = 0; i < 2000; ++i) {
      if (auto logs = app_->records().SessionLogs(); logs) {
        for (const auto& l : *logs) {
          if (l.SessionID == id && l.EndedAt != base::WallTime{}) return l;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  fs::path dir_;
  fs::path key_;
  std::shared_ptr<session::Manager> mgr_;
  std::unique_ptr<App> app_;
  // As the later member it would be destroyed before app_, whose event sink writes to it; TearDown
  // therefore drops the app explicitly while this still exists.
  Events events_;
};

// The whole road: an unknown key is confirmed by the page and remembered,
// progress is reported, the terminal works through the data plane, and
// the history and session log record it.
TEST_F(SSHRoadTest, ConnectConfirmsKeyAndOpensTerminal) {
  Sshd sshd(dir_ / "sshd", {.authorizedKeys = {Pub()}});
  ASSERT_TRUE(sshd.Running());
  Start();
  // Connect blocks until the host key is decided, so the page has to answer from a second thread.
  // An ASSERT that fails in here leaves only this lambda, not the test.
  std::thread page([&] {
    auto q = events_.NextQuestion();
    ASSERT_TRUE(q);
    EXPECT_EQ((*q)["hostport"], sshd.Address());
    EXPECT_EQ((*q)["fingerprint"], sshd.Fingerprint());
    EXPECT_EQ((*q)["id"].get<std::string>().size(), 32u);
    // An answer with a foreign ID must be ignored. If it counted, it would be the first answer,
    // the key would be rejected and the connect below would fail.
    ASSERT_TRUE(app_->ssh().AnswerHostKey("not-the-id", false));
    ASSERT_TRUE(app_->ssh().AnswerHostKey((*q)["id"], true));
  });
  auto r = app_->ssh().Connect(KeyRequest(sshd, "trace-1"));
  // Joined before the first ASSERT, because returning from the test with a joinable thread would
  // terminate the process.
  page.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(events_.Stages("trace-1"),
            (std::vector<std::string>{"resolving", "connecting", "tcp_connected", "ssh_handshake", "host_key",
                                      "authenticating", "authenticated", "opening_session", "session_ready"}));
  // The confirmed key is written as exactly the line the server's own helper produces, and nothing
  // else is in the file.
  EXPECT_EQ(ReadText(dir_ / "data" / "known_hosts"), sshd.KnownHostsLine());
  auto known = app_->ssh().KnownHosts();
  // Two checks in one: the call succeeded, and the optional inside it is filled.
  ASSERT_TRUE(known && *known);
  EXPECT_EQ((**known)[0].Fingerprint, sshd.Fingerprint());

  {
    testing::View view(*r);
    // The terminal echoes what is typed, but the typed text holds the formula, not its result.
    // Only a shell that really ran the command can print road-42.
    view.Type("echo road-$((6*7))\r");
    EXPECT_TRUE(view.WaitFor("road-42", 20s)) << view.Output();
  }
  ASSERT_TRUE(app_->terminals().Disconnect(r->SessionID));
  auto log = EndedLog(r->SessionID);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->Result, "closed");
  EXPECT_EQ(log->Host, sshd.Host());
  auto store = app_->vaultAccess().vaultStore();
  ASSERT_TRUE(store);
  auto history = (*store)->History();
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 1u);
  // The request named a key path, which connect records as key.
  EXPECT_EQ((*history)[0].AuthType, "key");

  // Known now: no second question.
  auto again = app_->ssh().Connect(KeyRequest(sshd));
  ASSERT_TRUE(again) << again.error().message();
  // Still the one question from the first connect: the second found the key in known_hosts.
  EXPECT_EQ(events_.Count("hostkey:confirm"), 1);
  ASSERT_TRUE(app_->terminals().Disconnect(again->SessionID));

  ASSERT_FALSE(app_->ssh().ForgetHost("   "));
  EXPECT_EQ(app_->ssh().ForgetHost("   ").error().message(), "forget host: hostname must not be empty");
  ASSERT_TRUE(app_->ssh().ForgetHost(sshd.Address()));
  // With its only entry removed the list is empty, and KnownHosts reports that as an empty
  // optional rather than an empty vector.
  known = app_->ssh().KnownHosts();
  ASSERT_TRUE(known);
  EXPECT_FALSE(known->has_value());
}

TEST_F(SSHRoadTest, RequestsRefusedBeforeAnyConnection) {
  Start();
  // A request that passes all checks as it stands. Each case changes a copy of it in one respect,
  // so the error can come only from that change.
  ConnectRequest base;
  base.Host = "127.0.0.1";
  base.Port = 1;
  base.User = "u";
  base.Password = "p";
  base.Cols = 80;
  base.Rows = 24;
  // Each err is the full message. In the case with both key fields set, the password of the base
  // request is still there, so 1 + 1 + 2 = 4 methods are counted.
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
         // This jump host carries no credentials. The target's login methods are built first and
         // are valid, so the error names the jump host.
         ConnectRequest j;
         j.Host = "jump";
         r.jumps.push_back(j);
       },
       "jump host jump auth: connect: neither password nor private key nor SSH agent provided"},
  };
  for (auto& c : cases) {
    ConnectRequest r = base;
    c.change(r);
    auto res = app_->ssh().Connect(r);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), c.err);
  }
  // Progress is first reported while dialling, so a count of zero shows that no refused request
  // got that far.
  EXPECT_EQ(events_.Count("connection:progress"), 0);

  // As the page calls them.
  Bindings b(*app_);
  // Port 0 is accepted and stands for 22, so the empty user is the first thing wrong with this
  // request.
  auto bound = b.Invoke(base::Context::Background(), "Connect",
                        R"([{"host":"h","port":0,"user":"","password":"p","cols":80,"rows":24,"traceId":"t"}])");
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().message(), "connect: user must not be empty");
  auto known = b.Invoke(base::Context::Background(), "KnownHosts", "[]");
  ASSERT_TRUE(known) << known.error().message();
  EXPECT_EQ(*known, "null");
  // With no question open the answer is dropped, yet the call still succeeds.
  ASSERT_TRUE(b.Invoke(base::Context::Background(), "AnswerHostKey", R"(["stale", true])"));
}

// Rejected, unanswered and queued questions; an answer after the end is
// ignored.
TEST_F(SSHRoadTest, HostKeyQuestions) {
  Sshd a(dir_ / "a", {.authorizedKeys = {Pub()}});
  Sshd b(dir_ / "b", {.authorizedKeys = {Pub()}});
  ASSERT_TRUE(a.Running() && b.Running());
  // The short limit serves the last part of this test, where Connect has to wait it out in full.
  Start([](Services& s) { s.hostKeyTimeout = 5s; });

  std::thread page([&] {
    auto q = events_.NextQuestion();
    ASSERT_TRUE(q);
    ASSERT_TRUE(app_->ssh().AnswerHostKey((*q)["id"], false));
  });
  auto r = app_->ssh().Connect(KeyRequest(a));
  page.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), sshx::ErrHostKeyRejected)) << r.error().message();

  // Two at once: the second question is asked only once the first is
  // answered; an answer to the first that comes after it ended is ignored.
  std::optional<base::Result<ConnectResponse>> ra, rb;
  // The threads write ra and rb, which may be read only after both joins below.
  std::thread ta([&] { ra = app_->ssh().Connect(KeyRequest(a)); });
  // The first question is taken before the second connect starts, so it is certain to belong to
  // server a.
  auto first = events_.NextQuestion();
  ASSERT_TRUE(first);
  std::thread tb([&] { rb = app_->ssh().Connect(KeyRequest(b)); });
  // The second connect is held in acquireDialog, so no event may appear in this half second.
  EXPECT_FALSE(events_.NextQuestion(500ms)) << "second question while the first is open";
  ASSERT_TRUE(app_->ssh().AnswerHostKey((*first)["id"], true));
  auto second = events_.NextQuestion();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["hostport"], b.Address());
  // By now the second question is the open one. The old ID does not match it, so this refusal
  // touches neither the first connect, which stays accepted, nor the second.
  ASSERT_TRUE(app_->ssh().AnswerHostKey((*first)["id"], false));
  ASSERT_TRUE(app_->ssh().AnswerHostKey((*second)["id"], true));
  ta.join();
  tb.join();
  for (auto* res : {&*ra, &*rb}) {
    ASSERT_TRUE(*res) << res->error().message();
    ASSERT_TRUE(app_->terminals().Disconnect((*res)->SessionID));
  }

  // Nobody answers.
  Sshd c(dir_ / "c", {.authorizedKeys = {Pub()}});
  // Connect runs on the test's own thread here, and it returns only once the five seconds are
  // over. The error must be the timeout, not a rejection.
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
  Trust(sshd);
  // With these small values the loss is noticed long before the roughly 20 seconds of EndedLog are
  // up.
  Start([](Services& s) {
    s.keepaliveInterval = 100ms;
    s.keepaliveTimeout = 300ms;
    s.keepaliveFailures = 2;
  });
  auto r = app_->ssh().Connect(KeyRequest(sshd));
  ASSERT_TRUE(r) << r.error().message();
  sshd.Pause();
  auto log = EndedLog(r->SessionID);
  // Resumed before the result is checked, so that a failed ASSERT does not leave the server
  // paused.
  sshd.Resume();
  ASSERT_TRUE(log);
  // The end did not come from a Disconnect call, which would be logged as closed.
  EXPECT_EQ(log->Result, "connection-lost");
  EXPECT_EQ(app_->terminals().ActiveSessionCount(), 0);
}

// Shut-down while connects are dialling, waiting for a host-key answer or
// opening: none of them leaves a terminal behind.
TEST_F(SSHRoadTest, ShutdownWithConnectsInFlight) {
  Sshd known(dir_ / "known", {.authorizedKeys = {Pub()}});
  Sshd unknown(dir_ / "unknown", {.authorizedKeys = {Pub()}});
  ASSERT_TRUE(known.Running() && unknown.Running());
  // Only one of the two servers is trusted, so connects to the other one stop at the host-key
  // question.
  Trust(known);
  Start();
  std::vector<std::thread> connects;
  std::atomic<int> failed{0};
  for (int i = 0; i < 6; ++i) {
    // The loop counter is captured by value, as it moves on while the threads run. Connects 0, 2
    // and 4 go to the trusted server, 1, 3 and 5 to the unknown one.
    connects.emplace_back([&, i] {
      auto r = app_->ssh().Connect(KeyRequest(i % 2 == 0 ? known : unknown));
      if (!r) ++failed;
    });
  }
  // Waits until one connect really sits in its question before shutting down. Nobody ever answers
  // it, and the other connects to that server can only queue behind it.
  ASSERT_TRUE(events_.NextQuestion());
  app_->Shutdown(base::Context::Background());
  for (auto& t : connects) t.join();
  // The three connects to the unknown server cannot succeed without an answer. The other three may
  // finish before the shut-down or be cut off by it, so only a lower bound is certain.
  EXPECT_GE(failed.load(), 3);
  // Holds for the connects that succeeded too: their sessions must be gone after the shut-down.
  EXPECT_EQ(mgr_->Len(), 0);
  EXPECT_EQ(app_->terminals().ActiveSessionCount(), 0);
  // Dropped only after all threads are joined, since they call into the app. TearDown then finds a
  // null pointer and does not shut down again.
  app_.reset();
}


// Saved hosts open through their stored jump hosts; every credential kind
// is the only way in, and each sshd of the chain must accept it.
class SavedHostTest : public SSHRoadTest {
 protected:
  // Needs a started app. It sets the master password of the store, creates one vault and returns
  // its ID for saving hosts and keys.
  std::string OpenVault() {
    auto store = app_->vaultAccess().vaultStore().value();
    const std::string secret = "master secret";
    EXPECT_TRUE(store->SetMaster(vault::ByteView(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size())));
    return store->CreateVault("Hosts").value().ID;
  }
  std::string Save(hosts::SaveHostRequest req) {
    auto saved = app_->hosts().SaveHost(std::move(req));
    EXPECT_TRUE(saved) << saved.error().message();
    // A failed save is recorded as a test failure but does not stop the test; the caller gets an
    // empty ID.
    return saved ? saved->UUID : "";
  }
  // Rewrites a stored host's jump link past the checks of saving.
  void Relink(const std::string& vaultID, const std::string& uuid, const std::string& jump) {
    // Reads the stored record, changes one JSON field and writes the record back, so label,
    // address and credentials stay as they were saved.
    auto store = app_->vaultAccess().vaultStore().value();
    auto r = store->Get(vaultID, uuid).value();
    auto j = nlohmann::json::parse(r.Data.begin(), r.Data.end());
    j["jumpHostUuid"] = jump;
    std::string data = j.dump();
    r.Data.assign(data.begin(), data.end());
    ASSERT_TRUE(store->Put(vaultID, r));
  }
};

TEST_F(SavedHostTest, ConnectsThroughTwoJumpHostsWithEveryCredentialKind) {
  // Each server listens on its own loopback address, so the hops can be told apart in known_hosts
  // and in the output of the shell.
  Sshd outer(dir_ / "outer", {.host = "127.0.0.2", .authorizedKeys = {Pub()}});
  Sshd inner(dir_ / "inner", {.host = "127.0.0.3", .authorizedKeys = {Pub()}});
  Sshd target(dir_ / "target", {.host = "127.0.0.4", .authorizedKeys = {Pub()}});
  ASSERT_TRUE(outer.Running() && inner.Running() && target.Running());
  for (auto* s : {&outer, &inner, &target}) Trust(*s);
  Start();
  auto vaultID = OpenVault();
  auto key = app_->keychain().ImportKey({vaultID, "chain key", key_.string(), ""});
  ASSERT_TRUE(key) << key.error().message();
  auto identity = app_->keychain().SaveIdentity({"", vaultID, "chain login", testsupport::LoginUser(), "key", "", key->UUID});
  ASSERT_TRUE(identity) << identity.error().message();
  testsupport::AgentProcess agent(dir_ / "agent.sock");
  ASSERT_TRUE(agent.ready());
  // The agent holds the same key that was imported into the keychain, so all four cases end in a
  // public-key login to the same servers.
  testsupport::RunCommand(agent.env() + "ssh-add -q " + key_.string(), false);
  auto store = app_->vaultAccess().vaultStore().value();

  // The agent flag decides whether the case can see the agent at all. The keychain and identity
  // cases run without one, so a login there must come from the stored credential.
  struct Case {
    std::string name;
    std::function<void(hosts::SaveHostRequest&)> login;
    bool agent;
  } cases[] = {
      {"keychain key", [&](hosts::SaveHostRequest& r) { r.AuthType = "key"; r.KeyUUID = key->UUID; }, false},
      {"identity", [&](hosts::SaveHostRequest& r) { r.AuthType = "identity"; r.IdentityUUID = identity->UUID; }, false},
      {"agent", [](hosts::SaveHostRequest& r) { r.AuthType = "agent"; }, true},
      {"automatic login through the agent", [](hosts::SaveHostRequest& r) { r.AuthType = "automatic"; }, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.agent) {
      ::setenv("SSH_AUTH_SOCK", agent.sock().c_str(), 1);
    } else {
      ::unsetenv("SSH_AUTH_SOCK");
    }
    auto host = [&](const Sshd& s, const std::string& jump) {
      hosts::SaveHostRequest r;
      r.VaultID = vaultID;
      r.Label = c.name + " " + s.Host();
      r.Host = s.Host();
      r.Port = s.Port();
      // In the identity case the host's own user is wrong on purpose: the login works only if the
      // identity's user takes its place.
      r.User = c.name == "identity" ? "someone-else" : testsupport::LoginUser();
      r.JumpHostUUID = jump;
      c.login(r);
      return Save(r);
    };
    // Saved from the outside in, because each host needs the ID of the one it jumps through. The
    // route is outer, then inner, then target.
    auto outerID = host(outer, "");
    auto innerID = host(inner, outerID);
    auto targetID = host(target, innerID);
    ASSERT_FALSE(targetID.empty());

    auto r = app_->hosts().ConnectSavedWithStartupTraced(vaultID, targetID, "echo saved-$((6*7))\r\n", 80, 24, "t-" + c.name);
    ASSERT_TRUE(r) << r.error().message();
    {
      testing::View view(*r);
      EXPECT_TRUE(view.WaitFor("saved-42", 20s)) << view.Output();
      // The last two fields of this variable are the server's address and port, so the output
      // proves that the terminal runs on the target and not on one of the jump hosts.
      view.Type("echo $SSH_CONNECTION\r");
      EXPECT_TRUE(view.WaitFor(" 127.0.0.4 " + std::to_string(target.Port()), 20s)) << view.Output();
    }
    ASSERT_TRUE(app_->terminals().Disconnect(r->SessionID));
    EXPECT_EQ(events_.Stages("t-" + c.name).back(), "session_ready");
    auto used = store->HostLastUsed().value();
    // Only the host that was opened counts as used, not the ones it was reached through.
    EXPECT_EQ(used.count(targetID), 1u);
    EXPECT_EQ(used.count(innerID), 0u);
  }
  ::unsetenv("SSH_AUTH_SOCK");
  // Every hop was logged into once per case.
  for (auto* s : {&outer, &inner, &target}) {
    // Each case logs in to each server once, so the four cases must leave four accepted logins in
    // every log. More would mean extra connections, fewer a skipped hop.
    auto log = s->Log();
    std::size_t logins = 0;
    for (auto at = log.find("Accepted publickey"); at != std::string::npos; at = log.find("Accepted publickey", at + 1)) {
      ++logins;
    }
    EXPECT_EQ(logins, 4u) << log;
  }
  // Saved hosts never enter the connection history.
  EXPECT_TRUE(store->History().value().empty());
}

TEST_F(SavedHostTest, JumpChainsWithACycleOrASixthHopAreRefused) {
  Start();
  auto vaultID = OpenVault();
  auto host = [&](const std::string& name, const std::string& jump) {
    hosts::SaveHostRequest r;
    r.VaultID = vaultID;
    r.Label = name;
    r.Host = name + ".invalid";
    r.User = "u";
    r.AuthType = "password";
    r.Password = "p";
    r.JumpHostUUID = jump;
    return Save(r);
  };
  std::vector<std::string> chain;  // hop1 to hop6, each jumping through the next
  std::string next;
  // Built backwards, since a host can only be saved with the ID of the next one at hand. Inserting
  // at the front puts hop1 at chain[0] and hop6 at chain[5].
  for (int i = 6; i >= 1; --i) {
    next = host("hop" + std::to_string(i), next);
    chain.insert(chain.begin(), next);
  }
  auto target = host("target", "");
  auto loop = host("loop", "");

  // The cases build on each other and must keep this order. The first links target to hop1, giving
  // six hops. The second sends hop2 back to target, which closes a ring only through that first
  // link. The third makes hop3 its own jump host, and the fourth removes hop5 and enters at hop4,
  // which still points to it.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string err;
  } cases[] = {
      {"sixth hop", [&] { Relink(vaultID, target, chain[0]); }, "connect saved: at most five jump hosts are supported"},
      {"cycle through the target", [&] { Relink(vaultID, chain[1], target); },
       "connect saved: jump host chain contains a cycle"},
      {"hop that jumps through itself", [&] { Relink(vaultID, loop, chain[2]); Relink(vaultID, chain[2], chain[2]); },
       "connect saved: jump host chain contains a cycle"},
      {"deleted hop", [&] { ASSERT_TRUE(app_->hosts().DeleteHost(vaultID, chain[4])); Relink(vaultID, loop, chain[3]); },
       "connect saved: jump host: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto& uuid = c.name == "sixth hop" || c.name == "cycle through the target" ? target : loop;
    auto r = app_->hosts().ConnectSaved(vaultID, uuid, 80, 24);
    ASSERT_FALSE(r);
    // Only the beginning is compared, because the error for a deleted hop goes on with the reason
    // from the store.
    EXPECT_EQ(r.error().message().substr(0, c.err.size()), c.err);
  }
  // Refused chains leave no trace: no host is marked as used and no server was asked for its key.
  EXPECT_TRUE(app_->vaultAccess().vaultStore().value()->HostLastUsed().value().empty());
  EXPECT_EQ(events_.Count("hostkey:confirm"), 0);
}

TEST_F(SavedHostTest, StartupTextsAndSnippetLimits) {
  // Both texts are joined with a carriage return, and each line break inside them becomes one as
  // well. Breaks at the end are dropped, and a blank text adds nothing, not even a separator.
  EXPECT_EQ(hosts::combineStartupCommands("cd /srv\n", "ls\r\nuptime"), "cd /srv\rls\ruptime");
  EXPECT_EQ(hosts::combineStartupCommands("top\r\r\n", "   "), "top");
  EXPECT_EQ(hosts::combineStartupCommands(" \n", "\r\n"), "");
  EXPECT_EQ(hosts::combineStartupCommands("", "a\rb"), "a\rb");

  Start();
  auto vaultID = OpenVault();
  std::string umlauts;
  for (int i = 0; i < 8192; ++i) umlauts += "\u00e4";  // 8192 letters, 16384 bytes
  // The first text is one byte over the limit. The second holds a zero byte, which needs the
  // explicit length 5 to get into the string. The third has only 8193 letters but 16385 bytes, so
  // it is refused only if bytes are counted.
  for (const auto& bad : {std::string(16385, 'x'), std::string("ls\0rm", 5), umlauts + "a"}) {
    auto r = app_->hosts().ConnectSavedWithStartup(vaultID, "no-such-host", bad, 80, 24);
    ASSERT_FALSE(r);
    // The host does not exist either, so this message also shows that the snippet is checked
    // before the host is looked up.
    EXPECT_EQ(r.error().message(), "connect saved: invalid startup snippet");
  }
  // Within the limit the host is read (and here not found).
  auto r = app_->hosts().ConnectSavedWithStartup(vaultID, "no-such-host", umlauts, 80, 24);
  ASSERT_FALSE(r);
  // Exactly 16384 bytes are allowed, so the call gets past the snippet check and fails later for
  // another reason.
  EXPECT_NE(r.error().message(), "connect saved: invalid startup snippet");
}

// An ad-hoc connection as an identity is remembered with the identity.
TEST_F(SavedHostTest, IdentityConnectionsEnterTheHistory) {
  Sshd sshd(dir_ / "sshd", {.authorizedKeys = {Pub()}});
  ASSERT_TRUE(sshd.Running());
  Trust(sshd);
  Start();
  auto vaultID = OpenVault();
  auto key = app_->keychain().ImportKey({vaultID, "k", key_.string(), ""});
  ASSERT_TRUE(key) << key.error().message();
  auto identity = app_->keychain().SaveIdentity({"", vaultID, "me", testsupport::LoginUser(), "key", "", key->UUID});
  ASSERT_TRUE(identity) << identity.error().message();
  Bindings b(*app_);
  // Called the way the page does, with the arguments as a JSON array in the order of the method's
  // parameters.
  auto bound = b.Invoke(base::Context::Background(), "ConnectIdentityTraced",
                        nlohmann::json::array({vaultID, identity->UUID, sshd.Host(), sshd.Port(), 80, 24, "id-trace"})
                            .dump());
  ASSERT_TRUE(bound) << bound.error().message();
  ASSERT_TRUE(app_->terminals().Disconnect(nlohmann::json::parse(*bound)["sessionId"].get<std::string>()));
  EXPECT_EQ(events_.Stages("id-trace").back(), "session_ready");
  auto history = app_->vaultAccess().vaultStore().value()->History().value();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].AuthType, "identity");
  EXPECT_EQ(history[0].IdentityUUID, identity->UUID);
  EXPECT_EQ(history[0].VaultID, vaultID);
  // The call names no user, so this one can only come from the identity.
  EXPECT_EQ(history[0].User, testsupport::LoginUser());
  EXPECT_EQ(history[0].Port, sshd.Port());
}


// The key installer works on the open terminal's connection: the key lands
// once, with private modes, and a longer key that merely starts with it
// does not count as present.
TEST_F(SavedHostTest, InstallPublicKeyAddsTheKeyOnce) {
  // The key is not on the server yet, so the terminal has to be opened with a password, and that
  // needs a real account.
  if (!testsupport::EnsureTestUser()) GTEST_SKIP() << "no test user: password logins not tried";
  Sshd sshd(dir_ / "sshd", {.passwords = true});
  ASSERT_TRUE(sshd.Running());
  Trust(sshd);
  Start();
  auto vaultID = OpenVault();
  auto key = app_->keychain().GenerateKey(vaultID, "deploy");
  ASSERT_TRUE(key) << key.error().message();

  fs::path home = std::string("/home/") + testsupport::kTestUser;
  fs::remove_all(home / ".ssh");
  fs::create_directories(home / ".ssh");
  // Deliberately wider than the installer leaves it, so that the check for 0700 below shows a real
  // change.
  fs::permissions(home / ".ssh", fs::perms(0755));
  // A plain substring search would find the new key inside this longer one and answer already. The
  // installer compares whole fields, so its first answer must be added.
  std::ofstream(home / ".ssh" / "authorized_keys") << key->PublicKey << "AAAA\n";
  // The test created these files as its own user, but the installer runs in the account of the
  // test user and has to write to them.
  testsupport::RunCommand(std::string("chown -R ") + testsupport::kTestUser + " " + (home / ".ssh").string(), false);

  // The key is loaded and checked before the session is looked up, so this error also shows that
  // the key itself was accepted.
  EXPECT_EQ(app_->keychain().InstallPublicKey("no-such-session", vaultID, key->UUID).error().message(),
            "SSH-Verbindung ist nicht mehr aktiv");
  ConnectRequest r;
  r.Host = sshd.Host();
  r.Port = sshd.Port();
  r.User = testsupport::kTestUser;
  r.Password = testsupport::kTestPassword;
  r.Cols = 80;
  r.Rows = 24;
  auto term = app_->ssh().Connect(r);
  ASSERT_TRUE(term) << term.error().message();

  Bindings b(*app_);
  auto args = nlohmann::json::array({term->SessionID, vaultID, key->UUID}).dump();
  auto first = b.Invoke(base::Context::Background(), "InstallPublicKey", args);
  ASSERT_TRUE(first) << first.error().message();
  // The bindings return JSON, hence the quotes around the word; the direct call below gives the
  // bare string.
  EXPECT_EQ(*first, R"("added")");
  auto second = app_->keychain().InstallPublicKey(term->SessionID, vaultID, key->UUID);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, "already");

  std::istringstream lines(ReadText(home / ".ssh" / "authorized_keys"));
  // Counts lines equal to the whole key. The longer line from above does not match, so one hit
  // means the key was appended once and on a line of its own.
  int exact = 0;
  for (std::string line; std::getline(lines, line);) exact += line == key->PublicKey ? 1 : 0;
  EXPECT_EQ(exact, 1) << ReadText(home / ".ssh" / "authorized_keys");
  EXPECT_EQ(fs::status(home / ".ssh").permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(fs::status(home / ".ssh" / "authorized_keys").permissions() & fs::perms::all, fs::perms(0600));

  // The terminal itself carries on.
  {
    // The installer ran its command over the same connection, and the shell that was already open
    // must still take input and compute.
    testing::View view(*term);
    view.Type("echo still-$((6*7))\r");
    EXPECT_TRUE(view.WaitFor("still-42", 20s)) << view.Output();
  }
  ASSERT_TRUE(app_->terminals().Disconnect(term->SessionID));
  // This directory lies outside dir_, so TearDown would not remove it.
  fs::remove_all(home / ".ssh");
}


TEST_F(SavedHostTest, TeamHostsUseTheMembersOwnLogin) {
  Sshd sshd(dir_ / "sshd", {.authorizedKeys = {Pub()}});
  ASSERT_TRUE(sshd.Running());
  Trust(sshd);
  // A team vault whose hosts log in with the member's own login or the
  // automatic one over the member's personal vault.
  auto link = std::make_shared<testfakes::FakeLink>();
  auto team = std::make_shared<testfakes::FakeTeams>();
  // The test keeps its own pointers to both fakes, so the profiles and logins filled in further
  // down are seen by the running app.
  Start([&](Services& s) {
    s.accountLink = link;
    s.teamHosts = team;
  });
  auto teamID = OpenVault();
  auto store = app_->vaultAccess().vaultStore().value();
  team->personal = store->CreateVault("Personal").value().ID;
  // The key goes into the personal vault, so a team host can use it only through the member's own
  // login.
  auto key = app_->keychain().ImportKey({team->personal, "mine", key_.string(), ""});
  ASSERT_TRUE(key) << key.error().message();
  auto host = [&](const std::string& auth) {
    hosts::SaveHostRequest r;
    r.VaultID = teamID;
    r.Label = auth;
    r.Host = sshd.Host();
    r.Port = sshd.Port();
    // All three hosts carry a user the server does not know, so a login can succeed only with the
    // member's own user name.
    r.User = "someone-else";
    r.AuthType = auth;
    r.Password = "shared";
    return Save(r);
  };
  // Saved before the vault became a team vault.
  auto legacy = host("password");
  auto own = host("automatic");
  // Saved with the same settings as the host before it. The two differ only in that the first gets
  // an entry in team->logins below.
  auto automatic = host("automatic");
  // This entry turns the vault into a team vault, so it may come only after the host with a shared
  // password has been saved.
  link->profiles[teamID] = {"https://sync.invalid", "u1", "r1", "t1"};
  team->logins[own] = TeamHostLogin{.vaultID = team->personal,
                                    .user = testsupport::LoginUser(),
                                    .authType = "key",
                                    .keyUUID = key->UUID};
  ::unsetenv("SSH_AUTH_SOCK");

  // The password is still stored with the host, but connecting must stop with this message instead
  // of using it.
  auto refused = app_->hosts().ConnectSaved(teamID, legacy, 80, 24);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "team host: gemeinsam gespeicherte Legacy-Anmeldung ist deaktiviert; Host bearbeiten und eigene "
            "Anmeldung speichern");
  // Works only if both user and key come from the member's login, because the host itself offers
  // an unknown user and a shared password.
  auto r = app_->hosts().ConnectSaved(teamID, own, 80, 24);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(app_->terminals().Disconnect(r->SessionID));
  // Without an own login and without an agent, the personal vault's keys
  // are offered; the host's user stays.
  auto a = app_->hosts().ConnectSaved(teamID, automatic, 80, 24);
  // The connect fails because the server does not know the user. The name in the server's log
  // proves that the host's user was kept and that the attempt reached the login.
  ASSERT_FALSE(a);
  EXPECT_NE(sshd.Log().find("Invalid user someone-else"), std::string::npos) << sshd.Log();
}

}  // namespace
}  // namespace velmorane::bridge
