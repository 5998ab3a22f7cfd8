#include "transport/sshx/sshx.hpp"

#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "session/session.hpp"
#include "sshkey/sshkey.hpp"
#include "tests/support/silentdns.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/wait.hpp"
#include "transport/knownhosts/knownhosts.hpp"
#include "transport/sshx/connection.hpp"
#include "transport/sshagent/sshagent.hpp"

namespace velmorane::sshx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadText;
using testsupport::Sshd;

int openFds() {
  int n = 0;
  for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

// Output of `s` until `needle` shows up (true) or the wait limit passes.
bool readUntil(session::Session& s, const std::string& needle, std::string* seen = nullptr) {
  std::string all;
  auto deadline = std::chrono::steady_clock::now() + testsupport::kWaitLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto c = s.Output().PopFor(200ms);
    if (c) all.append(c->text());
    if (all.find(needle) != std::string::npos) {
      if (seen) *seen = all;
      return true;
    }
    if (!c && s.Done().Closed() && s.Output().Len() == 0) break;
  }
  if (seen) *seen = all;
  return false;
}

class SshxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("sshx-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    key_ = testsupport::GenerateKey(dir_, "id_user");
    store_ = std::make_shared<knownhosts::Store>(dir_ / "known_hosts");
    dialer_.KnownHosts = store_;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string pub(const fs::path& key) { return ReadText(key.string() + ".pub"); }
  std::string pem(const fs::path& key) { return ReadText(key); }

  // Trusts the server's key in our known_hosts.
  void trust(const Sshd& sshd) {
    std::ofstream(dir_ / "known_hosts", std::ios::app) << sshd.KnownHostsLine();
  }

  Config keyConfig(const Sshd& sshd) {
    Config c;
    c.Host = sshd.Host();
    c.Port = sshd.Port();
    c.User = testsupport::LoginUser();
    auto m = PrivateKeyAuth(pem(key_), "");
    EXPECT_TRUE(m) << (m ? "" : m.error().message());
    if (m) c.Auth.push_back(*m);
    return c;
  }

  fs::path dir_;
  fs::path key_;
  std::shared_ptr<knownhosts::Store> store_;
  Dialer dialer_;
};

// A shell over the real server: output arrives, input reaches it, and the
// end of the remote shell ends the session with the remote-closed error.
TEST_F(SshxTest, ShellSessionOverRealServer) {
  Sshd sshd(dir_ / "sshd", {.authorizedKeys = {pub(key_)}});
  ASSERT_TRUE(sshd.Running()) << sshd.Log();
  trust(sshd);
  auto client = dialer_.Dial(base::Context::Background(), keyConfig(sshd));
  ASSERT_TRUE(client) << client.error().message() << "\n" << sshd.Log();

  session::OpenOptions o;
  o.Client = *client;
  o.OwnsClient = true;
  o.Cols = 100;
  o.Rows = 30;
  o.StartupCommand = "  echo start-$((40+2)); stty size  ";
  auto s = session::Session::Open(base::Context::Background(), o);
  ASSERT_TRUE(s) << s.error().message();
  // Both lines may come in one read.
  std::string seen;
  EXPECT_TRUE(readUntil(**s, "30 100", &seen)) << seen;
  EXPECT_LT(seen.find("start-42"), seen.find("30 100")) << seen;
  ASSERT_TRUE((*s)->Resize(120, 40));
  ASSERT_TRUE((*s)->Write("stty size; exit\r"));
  EXPECT_TRUE(readUntil(**s, "40 120"));
  ASSERT_TRUE((*s)->Done().WaitFor(testsupport::kWaitLimit));
  auto st = (*s)->Close();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), session::ErrRemoteClosed)) << st.error().message();
}

// A session closed while the server still sends leaves the connection
// usable: what arrives for the closed channel before the server's close
// goes nowhere, and the next session on the same connection works.
TEST_F(SshxTest, SessionClosedWhileOutputFlowsLeavesTheConnectionUsable) {
  Sshd sshd(dir_ / "sshd", {.authorizedKeys = {pub(key_)}});
  ASSERT_TRUE(sshd.Running()) << sshd.Log();
  trust(sshd);
  auto client = dialer_.Dial(base::Context::Background(), keyConfig(sshd));
  ASSERT_TRUE(client) << client.error().message() << "\n" << sshd.Log();

  session::OpenOptions o;
  o.Client = *client;
  o.Cols = 80;
  o.Rows = 24;
  for (int round = 0; round < 3; ++round) {
    o.StartupCommand = "yes flowing";
    auto flowing = session::Session::Open(base::Context::Background(), o);
    ASSERT_TRUE(flowing) << flowing.error().message();
    ASSERT_TRUE(readUntil(**flowing, "flowing\r\nflowing"));
    (void)(*flowing)->Close();
  }
  o.StartupCommand = "echo next-$((40+2))";
  auto next = session::Session::Open(base::Context::Background(), o);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_TRUE(readUntil(**next, "next-42"));
  (void)(*next)->Close();
}

// A loop that watches a channel's readiness while several threads post
// news (as the reactor and a closer do): it wakes for every change, and a
// signal whose news it took is spent with it, so it never wakes to find
// nothing (a loop would then spin until the next news, and a close that
// finds the signal set would add none).
TEST(ChannelStateTest, WatcherSeesEveryChangeAndNoSpentSignal) {
  ChannelState st;
  {
    std::lock_guard lock(st.mu);
    ASSERT_TRUE(st.WatchLocked());
    // A new watch is signalled for what came before it: nothing here.
    st.TakenLocked();
  }
  constexpr int kPosters = 4;
  constexpr int kChanges = 50000;
  std::vector<std::thread> posters;
  for (int i = 0; i < kPosters; ++i) {
    posters.emplace_back([&st] {
      for (int n = 0; n < kChanges; ++n) {
        std::unique_lock lock(st.mu);
        st.in.push_back('x');
        st.ChangedLocked(true);
        lock.unlock();
        st.Notify();
      }
    });
  }
  std::size_t taken = 0;
  int emptyWakes = 0;
  bool lost = false;
  while (taken < std::size_t{kPosters} * kChanges) {
    pollfd p{st.readyFd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(testsupport::kWaitLimit).count())) == 0) {
      lost = true;
      break;
    }
    // As a reader under a flood does: take again at once until nothing
    // is left, then wait for the signal.
    for (bool first = true;; first = false) {
      std::lock_guard lock(st.mu);
      if (st.in.empty()) {
        if (first) ++emptyWakes;
        st.TakenLocked();
        break;
      }
      taken += st.in.size();
      st.in.clear();
      st.TakenLocked();
    }
  }
  for (auto& t : posters) t.join();
  EXPECT_FALSE(lost) << "no wake for news after " << taken << " changes";
  EXPECT_EQ(emptyWakes, 0);
}

// Every login method against the real server, with right and wrong
// credentials. Password logins need the test user.
TEST_F(SshxTest, LoginMethods) {
  bool haveUser = testsupport::EnsureTestUser();
  auto encrypted = testsupport::GenerateKey(dir_, "id_enc", "ecdsa", "secret phrase");
  auto other = testsupport::GenerateKey(dir_, "id_other");
  Sshd sshd(dir_ / "sshd", {.authorizedKeys = {pub(key_), pub(encrypted)}, .passwords = haveUser});
  ASSERT_TRUE(sshd.Running()) << sshd.Log();
  trust(sshd);

  testsupport::AgentProcess agentProc(dir_ / "agent.sock");
  ::setenv("SSH_AUTH_SOCK", agentProc.sock().c_str(), 1);
  ASSERT_EQ(testsupport::RunCommand(agentProc.env() + "ssh-add " + other.string() + " " + key_.string(), true).code, 0);
  auto agent = sshagent::Client::Open(base::Context::Background());
  ASSERT_TRUE(agent);
  auto agentAll = (*agent)->AuthMethodForFingerprint("");
  auto keyFp = knownhosts::FingerprintSHA256([&] {
    auto ids = (*agent)->Agent()->List();
    for (auto& id : *ids) {
      if (id.Comment == "id_user") return id.Blob;
    }
    return std::string();
  }());
  auto agentOne = (*agent)->AuthMethodForFingerprint(keyFp);
  auto agentWrong = (*agent)->AuthMethodForFingerprint(knownhosts::FingerprintSHA256([&] {
    auto ids = (*agent)->Agent()->List();
    for (auto& id : *ids) {
      if (id.Comment == "id_other") return id.Blob;
    }
    return std::string();
  }()));
  ASSERT_TRUE(agentAll && agentOne && agentWrong);

  auto encKey = PrivateKeyAuth(pem(encrypted), "secret phrase");
  ASSERT_TRUE(encKey);
  EXPECT_FALSE(PrivateKeyAuth(pem(encrypted), "wrong"));
  auto otherKey = PrivateKeyAuth(pem(other), "");
  auto bothKeys = PrivateKeysAuth({pem(other), pem(key_)});
  ASSERT_TRUE(otherKey && bothKeys);

  struct Case {
    std::string name;
    bool password;  // logs in as the test user
    std::vector<AuthMethod> methods;
    bool ok;
  } cases[] = {
      {"key", false, {*PrivateKeyAuth(pem(key_), "")}, true},
      {"encrypted key", false, {*encKey}, true},
      {"second of two keys", false, {*bothKeys}, true},
      {"wrong key", false, {*otherKey}, false},
      {"agent, every key", false, {AgentAuth(*agentAll)}, true},
      {"agent, chosen key", false, {AgentAuth(*agentOne)}, true},
      {"agent, key the server refuses", false, {AgentAuth(*agentWrong)}, false},
      {"wrong key then agent", false, {*otherKey, AgentAuth(*agentAll)}, true},
      {"password", true, {PasswordAuth(testsupport::kTestPassword)}, true},
      {"keyboard-interactive", true, {KeyboardInteractivePassword(testsupport::kTestPassword)}, true},
      {"wrong password", true,
       {PasswordAuth("nope"), KeyboardInteractivePassword("nope")}, false},
  };
  for (auto& c : cases) {
    if (c.password && !haveUser) continue;
    Config cfg;
    cfg.Host = sshd.Host();
    cfg.Port = sshd.Port();
    cfg.User = c.password ? testsupport::kTestUser : testsupport::LoginUser();
    cfg.Auth = c.methods;
    auto client = dialer_.Dial(base::Context::Background(), cfg);
    EXPECT_EQ(static_cast<bool>(client), c.ok) << c.name << ": " << (client ? "" : client.error().message());
    if (!client) {
      EXPECT_NE(client.error().message().find("ssh handshake with " + sshd.Address() + ": ssh: unable to authenticate"),
                std::string::npos)
          << c.name << ": " << client.error().message();
    }
  }
  if (!haveUser) GTEST_SKIP() << "no test user: password logins not tried";
}

// A key file for the target, whatever wrote it, goes through our own key
// parser: its bounds hold, nothing ever prompts on the terminal the program
// was started from, and a key that needs a passphrase says so.
TEST_F(SshxTest, KeyFilesGoThroughOurParser) {
  const std::string phrase = "secret phrase";
  auto openssh = testsupport::GenerateKey(dir_, "id_openssh", "ed25519", phrase);
  auto pkcs8 = testsupport::GenerateKey(dir_, "id_pkcs8", "rsa -b 2048 -m PKCS8", phrase);
  auto pem1 = testsupport::GenerateKey(dir_, "id_pem", "rsa -b 2048 -m PEM", phrase);
  // The OpenSSH key with its bcrypt rounds raised to 2^31: months of work
  // to derive the key, or an instant refusal.
  std::string slow = [&] {
    std::string text = pem(openssh);
    const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----\n", end = "-----END OPENSSH PRIVATE KEY-----";
    std::string body = text.substr(begin.size(), text.find(end) - begin.size());
    body.erase(std::remove(body.begin(), body.end(), '\n'), body.end());
    std::string raw = sshkey::DecodeBase64(body).value();
    // magic, cipher name, kdf name, then the kdf options: salt, rounds.
    std::size_t at = std::string("openssh-key-v1").size() + 1;
    for (int field = 0; field < 2; ++field) {
      std::uint32_t n = static_cast<std::uint8_t>(raw[at]) << 24 | static_cast<std::uint8_t>(raw[at + 1]) << 16 |
                        static_cast<std::uint8_t>(raw[at + 2]) << 8 | static_cast<std::uint8_t>(raw[at + 3]);
      at += 4 + n;
    }
    at += 4;                                                     // kdf options length
    at += 4 + static_cast<std::uint8_t>(raw[at + 3]);            // salt
    raw.replace(at, 4, std::string("\x80\x00\x00\x00", 4));      // rounds
    return begin + sshkey::EncodeBase64(raw) + "\n" + end + "\n";
  }();
  Sshd sshd(dir_ / "sshd", {.authorizedKeys = {pub(openssh), pub(pkcs8), pub(pem1)}});
  ASSERT_TRUE(sshd.Running()) << sshd.Log();
  trust(sshd);

  struct Case {
    std::string name, key, passphrase, err;  // err empty: logs in
  } cases[] = {
      {"OpenSSH, encrypted", pem(openssh), phrase, ""},
      {"PKCS#8, encrypted", pem(pkcs8), phrase, ""},
      {"PEM, encrypted", pem(pem1), phrase, ""},
      {"OpenSSH without its passphrase", pem(openssh), "", "parse private key: the key is passphrase protected"},
      {"PKCS#8 without its passphrase", pem(pkcs8), "", "parse private key: the key is passphrase protected"},
      {"PEM without its passphrase", pem(pem1), "", "parse private key: the key is passphrase protected"},
      {"2^31 bcrypt rounds", slow, phrase, "parse private key: key derivation rounds exceed 1000"},
  };
  for (const auto& c : cases) {
    auto m = PrivateKeyAuth(c.key, c.passphrase);
    if (!c.err.empty()) {
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.error().message(), c.err) << c.name;
      EXPECT_EQ(PrivateKeysAuth({c.key}).error().message(), c.passphrase.empty() ? c.err : "parse private key: the key is passphrase protected")
          << c.name;
      continue;
    }
    ASSERT_TRUE(m) << c.name << ": " << m.error().message();
    Config cfg;
    cfg.Host = sshd.Host();
    cfg.Port = sshd.Port();
    cfg.User = testsupport::LoginUser();
    cfg.Auth = {*m};
    auto client = dialer_.Dial(base::Context::Background(), cfg);
    EXPECT_TRUE(client) << c.name << ": " << client.error().message();
  }
}

// The name lookup counts inside the dial's time limit: a name server that
// never answers ends the dial at its limit, not after the resolver's own
// waits (30 s here).
TEST(SshxLimits, NameLookupCountsInsideTheDialLimit) {
  if (!testsupport::InSilentDNS()) return testsupport::RerunInSilentDNS();
  Dialer dialer;
  Config cfg;
  cfg.Host = "silent.example";
  cfg.Port = 22;
  cfg.User = "u";
  cfg.Auth = {PasswordAuth("p")};
  cfg.Timeout = 1s;
  auto started = std::chrono::steady_clock::now();
  auto client = dialer.Dial(base::Context::Background(), cfg);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "dial silent.example:22: lookup silent.example: i/o timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  // The context ends a lookup too.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  cfg.Timeout = 0s;
  auto cancelled = dialer.Dial(ctx, cfg);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "dial silent.example:22: lookup silent.example: context deadline exceeded");
  cancel();
}

TEST_F(SshxTest, ConfigurationChecks) {
  Config c;
  c.Host = "127.0.0.1";
  c.Port = 1;
  c.User = "u";
  auto st = dialer_.Dial(base::Context::Background(), c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sshx: no auth methods configured");
  c.Auth.assign(4, PasswordAuth("x"));
  st = dialer_.Dial(base::Context::Background(), c);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrTooManyAuthMethods));
  EXPECT_EQ(st.error().message(), "sshx: too many auth methods configured: 4 configured, at most 3 allowed");
  c.Auth.resize(1);
  c.User = "";
  st = dialer_.Dial(base::Context::Background(), c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sshx: host and user are required");
  c.User = "u";

  std::vector<Config> six(6, c);
  auto chain = dialer_.DialChain(base::Context::Background(), c, six);
  ASSERT_FALSE(chain);
  EXPECT_EQ(chain.error().message(), "sshx: at most five jump hosts are supported");

  Config guarded = c;
  guarded.DialContext = [](const base::Context&, std::string_view, std::string_view) -> base::Result<int> {
    return base::Fail("not dialled");
  };
  chain = dialer_.DialChain(base::Context::Background(), guarded, {c});
  ASSERT_FALSE(chain);
  EXPECT_EQ(chain.error().message(), "sshx: WireGuard must be set on the first host in a jump chain");
  chain = dialer_.DialChain(base::Context::Background(), c, {c, guarded});
  ASSERT_FALSE(chain);
  EXPECT_EQ(chain.error().message(), "sshx: WireGuard must be set on the first host in a jump chain");
  // Without jumps the target's own dial is used.
  chain = dialer_.DialChain(base::Context::Background(), guarded, {});
  ASSERT_FALSE(chain);
  EXPECT_EQ(chain.error().message(), "dial 127.0.0.1:1: not dialled");

  EXPECT_EQ(HostAddress("::1", 2222), "[::1]:2222");
  EXPECT_EQ(HostAddress("example.org", 22), "example.org:22");
  EXPECT_FALSE(PrivateKeysAuth({}));
  EXPECT_EQ(PrivateKeysAuth({}).error().message(), "parse private keys: no keys provided");
}

// An unknown key: refused without a prompt, remembered once accepted,
// refused when rejected, timed out or abandoned; a changed key is refused
// and the file left alone.
TEST_F(SshxTest, HostKeyChecks) {
  Sshd sshd(dir_ / "sshd", {.authorizedKeys = {pub(key_)}});
  ASSERT_TRUE(sshd.Running());
  auto cfg = keyConfig(sshd);
  std::vector<std::string> stages;
  std::mutex mu;
  cfg.Progress = [&](const ProgressEvent& e) {
    std::lock_guard lock(mu);
    stages.push_back(e.Stage + (e.Stage == "host_key" ? "=" + e.Detail : ""));
  };

  auto r = dialer_.Dial(base::Context::Background(), cfg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrHostKeyRejected)) << r.error().message();
  EXPECT_EQ(ReadText(dir_ / "known_hosts"), "");

  int asked = 0;
  dialer_.Prompt = [&](const base::Context&, const std::string& host, const std::string& fp) -> base::Result<bool> {
    ++asked;
    EXPECT_EQ(host, sshd.Address());
    EXPECT_EQ(fp, sshd.Fingerprint());
    return false;
  };
  r = dialer_.Dial(base::Context::Background(), cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sshx: host key rejected by user");
  EXPECT_EQ(asked, 1);

  dialer_.PromptTimeout = 300ms;
  dialer_.Prompt = [&](const base::Context& ctx, const std::string&, const std::string&) -> base::Result<bool> {
    ctx.Wait();
    return base::Fail(ctx.Err().error());
  };
  r = dialer_.Dial(base::Context::Background(), cfg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrHostKeyTimeout));
  EXPECT_EQ(r.error().message(), "sshx: host key confirmation timed out after 300ms");

  // The dial itself is abandoned while the question is open.
  dialer_.PromptTimeout = 0ns;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  dialer_.Prompt = [&, cancel = cancel](const base::Context& pctx, const std::string&,
                                        const std::string&) -> base::Result<bool> {
    cancel();
    pctx.Wait();
    return base::Fail(pctx.Err().error());
  };
  r = dialer_.Dial(ctx, cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sshx: host key confirmation aborted: context canceled");

  asked = 0;
  dialer_.Prompt = [&](const base::Context&, const std::string&, const std::string&) -> base::Result<bool> {
    ++asked;
    return true;
  };
  stages.clear();
  auto c1 = dialer_.Dial(base::Context::Background(), cfg);
  ASSERT_TRUE(c1) << c1.error().message();
  (void)(*c1)->Close();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(stages, (std::vector<std::string>{"resolving", "connecting", "tcp_connected", "ssh_handshake",
                                              "host_key=" + sshd.Fingerprint(), "authenticating", "authenticated"}));
  EXPECT_EQ(ReadText(dir_ / "known_hosts"), sshd.KnownHostsLine());
  auto c2 = dialer_.Dial(base::Context::Background(), cfg);
  ASSERT_TRUE(c2);
  (void)(*c2)->Close();
  EXPECT_EQ(asked, 1);

  // The same address now serves another key.
  Sshd changed(dir_ / "sshd2", {.authorizedKeys = {pub(key_)}});
  cfg.Port = changed.Port();
  std::ofstream(dir_ / "known_hosts", std::ios::app) << "[127.0.0.1]:" << changed.Port() << " " << sshd.HostKey()
                                                     << "\n";
  std::string before = ReadText(dir_ / "known_hosts");
  r = dialer_.Dial(base::Context::Background(), cfg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrHostKeyMismatch));
  EXPECT_EQ(r.error().message(), "sshx: host key does not match known_hosts entry (host " + changed.Address() +
                                     ", offered " + changed.Fingerprint() + ")");
  EXPECT_EQ(ReadText(dir_ / "known_hosts"), before);
  EXPECT_EQ(asked, 1);
}

// Jump chains through several servers on their own loopback addresses.
class ChainTest : public SshxTest {
 protected:
  void start(int n) {
    for (int i = 0; i < n; ++i) {
      servers_.push_back(std::make_unique<Sshd>(
          dir_ / ("sshd" + std::to_string(i)),
          testsupport::SshdOptions{.host = "127.0.0." + std::to_string(i + 2), .authorizedKeys = {pub(key_)}}));
      ASSERT_TRUE(servers_.back()->Running()) << servers_.back()->Log();
      trust(*servers_.back());
    }
  }
  std::vector<std::unique_ptr<Sshd>> servers_;
};

TEST_F(ChainTest, TwoAndFiveJumps) {
  start(6);
  int fdsBefore = openFds();
  for (int jumps : {2, 5}) {
    std::vector<Config> hops;
    for (int i = 0; i < jumps; ++i) hops.push_back(keyConfig(*servers_[static_cast<size_t>(i)]));
    auto target = keyConfig(*servers_[static_cast<size_t>(jumps)]);
    std::vector<std::string> events;
    std::mutex mu;
    target.Progress = [&](const ProgressEvent& e) {
      std::lock_guard lock(mu);
      events.push_back(e.Stage + " " + e.Target + " " + e.Detail);
    };
    auto chain = dialer_.DialChain(base::Context::Background(), target, hops);
    ASSERT_TRUE(chain) << chain.error().message();
    ASSERT_EQ(chain->Parents.size(), static_cast<size_t>(jumps));
    EXPECT_EQ(chain->Parents.front()->Address(), servers_[static_cast<size_t>(jumps - 1)]->Address());
    EXPECT_EQ(chain->Parents.back()->Address(), servers_[0]->Address());
    EXPECT_EQ(events.front(), "connecting " + servers_[static_cast<size_t>(jumps)]->Address() + " via jump host");

    session::OpenOptions o;
    o.Client = chain->Target;
    o.OwnsClient = true;
    o.Parents.assign(chain->Parents.begin(), chain->Parents.end());
    o.Cols = 80;
    o.Rows = 24;
    o.StartupCommand = "echo hop-$SSH_CONNECTION";
    auto s = session::Session::Open(base::Context::Background(), o);
    ASSERT_TRUE(s) << s.error().message();
    // The last server sees the connection come from the hop before it.
    EXPECT_TRUE(readUntil(**s, servers_[static_cast<size_t>(jumps)]->Host() + " " +
                                   std::to_string(servers_[static_cast<size_t>(jumps)]->Port())));
    (void)(*s)->Close();
  }
  EXPECT_EQ(openFds(), fdsBefore);
}

TEST_F(ChainTest, FailureAtThirdHopClosesTheOthers) {
  start(2);
  int fdsBefore = openFds();
  std::vector<Config> hops{keyConfig(*servers_[0]), keyConfig(*servers_[1]), keyConfig(*servers_[1]),
                           keyConfig(*servers_[1]), keyConfig(*servers_[1])};
  hops[2].Port = testsupport::FreePort("127.0.0.9");
  hops[2].Host = "127.0.0.9";
  auto chain = dialer_.DialChain(base::Context::Background(), keyConfig(*servers_[1]), hops);
  ASSERT_FALSE(chain);
  const std::string third = "127.0.0.9:" + std::to_string(hops[2].Port);
  EXPECT_EQ(chain.error().message().rfind("jump host " + third + ": dial to " + third + ": ", 0), 0u)
      << chain.error().message();
  EXPECT_EQ(openFds(), fdsBefore);
  // Both servers saw their connection end.
  for (auto& s : servers_) {
    EXPECT_TRUE(testsupport::WaitUntil([&] {
      return s->Log().find("Disconnected from") != std::string::npos ||
             s->Log().find("Connection closed by") != std::string::npos;
    })) << s->Log();
  }
}

// The forwarded agent answers on the remote side.
TEST_F(SshxTest, AgentForwardingSeenRemotely) {
  Sshd sshd(dir_ / "sshd", {.authorizedKeys = {pub(key_)}});
  ASSERT_TRUE(sshd.Running());
  trust(sshd);
  testsupport::AgentProcess agentProc(dir_ / "agent.sock");
  ::setenv("SSH_AUTH_SOCK", agentProc.sock().c_str(), 1);
  ASSERT_EQ(testsupport::RunCommand(agentProc.env() + "ssh-add " + key_.string(), true).code, 0);
  auto agent = sshagent::Client::Open(base::Context::Background());
  ASSERT_TRUE(agent);
  auto method = (*agent)->AuthMethodForFingerprint("");
  ASSERT_TRUE(method);
  auto cfg = keyConfig(sshd);
  cfg.Auth = {AgentAuth(*method)};
  auto client = dialer_.Dial(base::Context::Background(), cfg);
  ASSERT_TRUE(client) << client.error().message();

  session::OpenOptions o;
  o.Client = *client;
  o.OwnsClient = true;
  o.ForwardAgent = true;
  o.Agent = std::make_shared<AgentRef>((*agent)->Agent());
  o.Cols = 200;
  o.Rows = 24;
  o.StartupCommand = "ssh-add -l; echo listed-$?";
  auto s = session::Session::Open(base::Context::Background(), o);
  ASSERT_TRUE(s) << s.error().message();
  std::string seen;
  EXPECT_TRUE(readUntil(**s, "listed-0", &seen)) << seen;
  EXPECT_NE(seen.find(knownhosts::FingerprintSHA256([&] {
              auto ids = (*agent)->Agent()->List();
              return (*ids)[0].Blob;
            }())),
            std::string::npos)
      << seen;
  (void)(*s)->Close();
}

// A server that stops answering ends the watch with the keepalive error.
TEST_F(SshxTest, KeepaliveNoticesStoppedServer) {
  Sshd sshd(dir_ / "sshd", {.authorizedKeys = {pub(key_)}});
  ASSERT_TRUE(sshd.Running());
  trust(sshd);
  auto client = dialer_.Dial(base::Context::Background(), keyConfig(sshd));
  ASSERT_TRUE(client) << client.error().message();
  KeepaliveOptions opts{.Interval = 100ms, .Timeout = 500ms, .MaxFailures = 3};

  // Alive: the watch runs until stopped.
  std::stop_source stop;
  opts.Stop = stop.get_token();
  std::thread stopper([&] {
    std::this_thread::sleep_for(800ms);
    stop.request_stop();
  });
  EXPECT_TRUE(Watch(base::Context::Background(), **client, opts));
  stopper.join();

  sshd.Pause();
  opts.Stop = {};
  auto st = Watch(base::Context::Background(), **client, opts);
  sshd.Resume();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrKeepaliveLost));
  EXPECT_EQ(st.error().message(),
            "sshx: connection lost, keepalive unanswered after 3 attempts 100ms apart: "
            "keepalive request timed out after 500ms");
  (void)(*client)->Close();
}

}  // namespace
}  // namespace velmorane::sshx
