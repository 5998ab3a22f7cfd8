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
#include "bridge/testing_terminals.hpp"
#include "bridge/wsserver.hpp"
#include "session/manager.hpp"
#include "tests/support/sshd.hpp"
#include "transport/knownhosts/knownhosts.hpp"
#include "transport/sshx/sshx.hpp"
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
  void Add(std::string_view name, std::string payload) {
    std::lock_guard lock(mu_);
    all_.emplace_back(std::string(name), std::move(payload));
    cv_.notify_all();
  }
  // The payload of the next "hostkey:confirm" not taken before.
  std::optional<nlohmann::json> NextQuestion(std::chrono::milliseconds timeout = 20s) {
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
      questionsTaken_ = all_.size();
      return false;
    });
    return out;
  }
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
    dir_ = fs::temp_directory_path() / ("velmorane-ssh-" + base::RandomHex(8).value());
    fs::create_directories(dir_);
    ::setenv("VELMORANE_DATA_DIR", (dir_ / "data").c_str(), 1);
    key_ = testsupport::GenerateKey(dir_, "id_user");
  }
  void TearDown() override {
    if (app_) app_->Shutdown(base::Context::Background());
    app_.reset();
    ::unsetenv("VELMORANE_DATA_DIR");
    fs::remove_all(dir_);
  }

  App& Start(std::function<void(Services&)> tune = nullptr) {
    mgr_ = std::make_shared<session::Manager>(50);
    auto ws = std::make_shared<WSServer>(mgr_);
    Services s;
    s.mgr = mgr_;
    s.ws = ws;
    s.sessions = std::make_shared<testing::Registry>(mgr_);
    s.dataPlane = ws;
    s.openVaultStore = [](const std::string& path) { return vault::OpenStore(path); };
    if (tune) tune(s);
    app_ = std::make_unique<App>(std::move(s), (dir_ / "data").string());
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
    r.User = testsupport::CurrentUser();
    r.PrivateKeyPath = "  " + key_.string() + " ";
    r.Cols = 80;
    r.Rows = 24;
    r.TraceID = trace;
    return r;
  }

  void Trust(const Sshd& sshd) {
    fs::create_directories(dir_ / "data");
    std::ofstream(dir_ / "data" / "known_hosts", std::ios::app) << sshd.KnownHostsLine();
  }

  std::string Pub() { return ReadText(key_.string() + ".pub"); }

  std::optional<vault::SessionLog> EndedLog(const std::string& id) {
    for (int i = 0; i < 2000; ++i) {
      if (auto logs = app_->SessionLogs(); logs) {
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
  Events events_;
};

// The whole road: an unknown key is confirmed by the page and remembered,
// progress is reported, the terminal works through the data plane, and
// the history and session log record it.
TEST_F(SSHRoadTest, ConnectConfirmsKeyAndOpensTerminal) {
  Sshd sshd(dir_ / "sshd", {.authorizedKeys = {Pub()}});
  ASSERT_TRUE(sshd.Running());
  Start();
  std::thread page([&] {
    auto q = events_.NextQuestion();
    ASSERT_TRUE(q);
    EXPECT_EQ((*q)["hostport"], sshd.Address());
    EXPECT_EQ((*q)["fingerprint"], sshd.Fingerprint());
    EXPECT_EQ((*q)["id"].get<std::string>().size(), 32u);
    ASSERT_TRUE(app_->AnswerHostKey("not-the-id", false));
    ASSERT_TRUE(app_->AnswerHostKey((*q)["id"], true));
  });
  auto r = app_->Connect(KeyRequest(sshd, "trace-1"));
  page.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(events_.Stages("trace-1"),
            (std::vector<std::string>{"resolving", "connecting", "tcp_connected", "ssh_handshake", "host_key",
                                      "authenticating", "authenticated", "opening_session", "session_ready"}));
  EXPECT_EQ(ReadText(dir_ / "data" / "known_hosts"), sshd.KnownHostsLine());
  auto known = app_->KnownHosts();
  ASSERT_TRUE(known && *known);
  EXPECT_EQ((**known)[0].Fingerprint, sshd.Fingerprint());

  {
    testing::View view(*r);
    view.Type("echo road-$((6*7))\r");
    EXPECT_TRUE(view.WaitFor("road-42", 20s)) << view.Output();
  }
  ASSERT_TRUE(app_->Disconnect(r->SessionID));
  auto log = EndedLog(r->SessionID);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->Result, "closed");
  EXPECT_EQ(log->Host, sshd.Host());
  auto store = app_->vaultStore();
  ASSERT_TRUE(store);
  auto history = (*store)->History();
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0].AuthType, "key");

  // Known now: no second question.
  auto again = app_->Connect(KeyRequest(sshd));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(events_.Count("hostkey:confirm"), 1);
  ASSERT_TRUE(app_->Disconnect(again->SessionID));

  ASSERT_FALSE(app_->ForgetHost("   "));
  EXPECT_EQ(app_->ForgetHost("   ").error().message(), "forget host: hostname must not be empty");
  ASSERT_TRUE(app_->ForgetHost(sshd.Address()));
  known = app_->KnownHosts();
  ASSERT_TRUE(known);
  EXPECT_FALSE(known->has_value());
}

TEST_F(SSHRoadTest, RequestsRefusedBeforeAnyConnection) {
  Start();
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
         ConnectRequest j;
         j.Host = "jump";
         r.jumps.push_back(j);
       },
       "jump host jump auth: connect: neither password nor private key nor SSH agent provided"},
  };
  for (auto& c : cases) {
    ConnectRequest r = base;
    c.change(r);
    auto res = app_->Connect(r);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), c.err);
  }
  EXPECT_EQ(events_.Count("connection:progress"), 0);

  // As the page calls them.
  Bindings b(*app_);
  auto bound = b.Invoke(base::Context::Background(), "Connect",
                        R"([{"host":"h","port":0,"user":"","password":"p","cols":80,"rows":24,"traceId":"t"}])");
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().message(), "connect: user must not be empty");
  auto known = b.Invoke(base::Context::Background(), "KnownHosts", "[]");
  ASSERT_TRUE(known) << known.error().message();
  EXPECT_EQ(*known, "null");
  ASSERT_TRUE(b.Invoke(base::Context::Background(), "AnswerHostKey", R"(["stale", true])"));
}

// Rejected, unanswered and queued questions; an answer after the end is
// ignored.
TEST_F(SSHRoadTest, HostKeyQuestions) {
  Sshd a(dir_ / "a", {.authorizedKeys = {Pub()}});
  Sshd b(dir_ / "b", {.authorizedKeys = {Pub()}});
  ASSERT_TRUE(a.Running() && b.Running());
  Start([](Services& s) { s.hostKeyTimeout = 5s; });

  std::thread page([&] {
    auto q = events_.NextQuestion();
    ASSERT_TRUE(q);
    ASSERT_TRUE(app_->AnswerHostKey((*q)["id"], false));
  });
  auto r = app_->Connect(KeyRequest(a));
  page.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), sshx::ErrHostKeyRejected)) << r.error().message();

  // Two at once: the second question is asked only once the first is
  // answered; an answer to the first that comes after it ended is ignored.
  std::optional<base::Result<ConnectResponse>> ra, rb;
  std::thread ta([&] { ra = app_->Connect(KeyRequest(a)); });
  auto first = events_.NextQuestion();
  ASSERT_TRUE(first);
  std::thread tb([&] { rb = app_->Connect(KeyRequest(b)); });
  EXPECT_FALSE(events_.NextQuestion(500ms)) << "second question while the first is open";
  ASSERT_TRUE(app_->AnswerHostKey((*first)["id"], true));
  auto second = events_.NextQuestion();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["hostport"], b.Address());
  ASSERT_TRUE(app_->AnswerHostKey((*first)["id"], false));
  ASSERT_TRUE(app_->AnswerHostKey((*second)["id"], true));
  ta.join();
  tb.join();
  for (auto* res : {&*ra, &*rb}) {
    ASSERT_TRUE(*res) << res->error().message();
    ASSERT_TRUE(app_->Disconnect((*res)->SessionID));
  }

  // Nobody answers.
  Sshd c(dir_ / "c", {.authorizedKeys = {Pub()}});
  r = app_->Connect(KeyRequest(c));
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
  Start([](Services& s) {
    s.keepaliveInterval = 100ms;
    s.keepaliveTimeout = 300ms;
    s.keepaliveFailures = 2;
  });
  auto r = app_->Connect(KeyRequest(sshd));
  ASSERT_TRUE(r) << r.error().message();
  sshd.Pause();
  auto log = EndedLog(r->SessionID);
  sshd.Resume();
  ASSERT_TRUE(log);
  EXPECT_EQ(log->Result, "connection-lost");
  EXPECT_EQ(app_->ActiveSessionCount(), 0);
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
  std::atomic<int> failed{0};
  for (int i = 0; i < 6; ++i) {
    connects.emplace_back([&, i] {
      auto r = app_->Connect(KeyRequest(i % 2 == 0 ? known : unknown));
      if (!r) ++failed;
    });
  }
  ASSERT_TRUE(events_.NextQuestion());
  app_->Shutdown(base::Context::Background());
  for (auto& t : connects) t.join();
  EXPECT_GE(failed.load(), 3);
  EXPECT_EQ(mgr_->Len(), 0);
  EXPECT_EQ(app_->ActiveSessionCount(), 0);
  app_.reset();
}

}  // namespace
}  // namespace velmorane::bridge
