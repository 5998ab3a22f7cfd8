/*
 * Checks the agent client and its filter against OpenSSH's tools, an sshd and libssh, with a
 * hand-made peer for the oversized reply. The suite starts one agent, loads three generated keys
 * and shares it among the tests, so a test must leave those keys in place. Tests that use the
 * shared agent connect through open(), then call the protocol client or obtain an AuthMethod.
 * OpenSSH's tools want a socket path while the filter serves a socket pair, so FilterBridge
 * listens on a path and copies bytes between the two.
 */
#include "transport/sshagent/sshagent.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <pwd.h>

#include "base/strings.hpp"
#include "transport/sshagent/wire.hpp"
#include "base/files.hpp"
#include "tests/support/agent.hpp"
#include "tests/support/run.hpp"
#include "tests/support/sshd.hpp"

extern char** environ;

namespace velmorane::sshagent {
namespace {

namespace fs = std::filesystem;

using testsupport::Run;

Run run(const std::string& cmd) { return testsupport::RunCommand(cmd, true); }

// A missing file reads as empty.
std::string slurp(const fs::path& p) { return base::ReadFile(p).value_or(""); }

using testsupport::AgentProcess;
using testsupport::waitForListener;

// Puts an in-process filter agent behind a socket path, so that OpenSSH's
// own tools can talk to it: each accepted connection gets a fresh filter.
class FilterBridge {
 public:
  // Binds and listens before the thread starts, so a tool may connect as soon as the constructor
  // returns and wait in the backlog.
  FilterBridge(fs::path path, AuthMethod method) : path_(std::move(path)), method_(std::move(method)) {
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listenFd_, 4), 0);
    thread_ = std::thread([this] { loop(); });
  }
  // The thread leaves once it sees the flag, within about 50 ms when idle. The join comes before
  // the close because the thread still polls and accepts on listenFd_.
  ~FilterBridge() {
    stop_ = true;
    thread_.join();
    ::close(listenFd_);
    fs::remove(path_);
  }
  std::string env() const { return "SSH_AUTH_SOCK=" + path_.string() + " "; }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{listenFd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int conn = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      auto filter = method_.Serve();
      EXPECT_TRUE(filter);
      // pump owns the taken socket and closes it. The filter lives to the end of this iteration,
      // so its thread answers for as long as bytes are copied.
      if (filter) pump(conn, (*filter)->TakeSocket());
      ::close(conn);
    }
  }
  // Copies bytes both ways until either side closes; bounded by the tools'
  // own lifetimes and the stop flag.
  void pump(int a, int b) {
    std::array<char, 8192> buf{};
    while (!stop_) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        // Hang-ups and errors go on to the read as well, which then returns 0 or less and ends the
        // copying; skipping them would spin, as poll reports them again at once.
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p[i].fd, buf.data(), buf.size());
        // p[1 - i] is the opposite side: bytes read from a go to b and the reverse. A partial
        // write ends the copying.
        if (n <= 0 || ::write(p[1 - i].fd, buf.data(), static_cast<size_t>(n)) != n) {
          ::close(b);
          return;
        }
      }
    }
    ::close(b);
  }

  fs::path path_;
  AuthMethod method_;
  int listenFd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class SshAgentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("sshagent-" + std::to_string(::getpid())));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_);
    agent_ = new AgentProcess(*dir_ / "agent.sock");
    // Tests rely on this order and these types: List returns k1, k2, k3 at indexes 0 to 2, and the
    // signature test needs an Ed25519 key at index 0.
    const char* keys[][2] = {{"k1", "ed25519"}, {"k2", "ecdsa"}, {"k3", "ed25519"}};
    for (auto& k : keys) {
      fs::path p = *dir_ / k[0];
      // The empty passphrase spares ssh-add a prompt, and -C makes the key's name its comment,
      // which the listing test compares.
      ASSERT_EQ(run("ssh-keygen -q -t " + std::string(k[1]) + " -N '' -C " + k[0] + " -f " + p.string()).code, 0);
      ASSERT_EQ(run(agent_->env() + "ssh-add " + p.string()).code, 0);
      // Only the agent holds the private half, so no tool can sign
      // around it.
      fs::remove(p);
    }
  }
  static void TearDownTestSuite() {
    delete agent_;
    fs::remove_all(*dir_);
    delete dir_;
  }

  // ssh-keygen -l prints the bit size and then the fingerprint, so the second word is the one
  // wanted. The value is computed independently of Identity::Fingerprint, which makes it fit to
  // check against.
  static std::string fingerprint(const std::string& key) {
    auto r = run("ssh-keygen -E sha256 -lf " + (*dir_ / (key + ".pub")).string());
    std::istringstream in(r.out);
    std::string bits, fp;
    in >> bits >> fp;
    return fp;
  }

  // Sets the variable on each call, because other tests point it elsewhere or unset it. Returns
  // null after recording the failure, so callers assert on the result before using it.
  std::unique_ptr<Client> open() {
    ::setenv("SSH_AUTH_SOCK", agent_->sock().c_str(), 1);
    auto c = Client::Open(base::Context::Background());
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? std::move(*c) : nullptr;
  }

  static fs::path* dir_;
  static AgentProcess* agent_;
};

fs::path* SshAgentTest::dir_;
AgentProcess* SshAgentTest::agent_;

TEST_F(SshAgentTest, ListsKeysInAgentOrderWithOpenSSHFingerprints) {
  auto client = open();
  ASSERT_TRUE(client);
  auto ids = client->Agent()->List();
  ASSERT_TRUE(ids) << ids.error().message();
  ASSERT_EQ(ids->size(), 3u);
  const char* names[] = {"k1", "k2", "k3"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*ids)[i].Fingerprint(), fingerprint(names[i]));
    EXPECT_EQ((*ids)[i].Comment, names[i]);
  }
  EXPECT_EQ((*ids)[0].Type(), "ssh-ed25519");
  EXPECT_EQ((*ids)[1].Type(), "ecdsa-sha2-nistp256");
}

// The agent's Ed25519 signature verifies with OpenSSL against the public
// key that ssh-keygen wrote.
TEST_F(SshAgentTest, SignatureVerifies) {
  auto client = open();
  ASSERT_TRUE(client);
  auto ids = client->Agent()->List();
  ASSERT_TRUE(ids);
  const std::string data = "session id and userauth request";
  auto sig = client->Agent()->Sign((*ids)[0].Blob, data);
  ASSERT_TRUE(sig) << sig.error().message();

  // Both blobs are runs of length-prefixed strings, and getString moves the view past each. The
  // signature holds the name and 64 raw bytes, 4 + 11 + 4 + 64 = 83 in all; the key holds the name
  // and 32, so 51.
  std::string_view s = *sig, k = (*ids)[0].Blob;
  ASSERT_EQ(*wire::getString(s), "ssh-ed25519");
  auto raw = wire::getString(s);
  ASSERT_TRUE(wire::getString(k));
  auto pub = wire::getString(k);
  ASSERT_TRUE(raw && pub && raw->size() == 64 && pub->size() == 32);
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(pub->data()), 32);
  ASSERT_NE(pkey, nullptr);
  auto verify = [&](std::string_view msg) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // No digest is named because Ed25519 does its own hashing; OpenSSL offers it only through the
    // one-shot EVP_DigestVerify.
    EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey);
    int ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(raw->data()), raw->size(),
                              reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(ctx);
    return ok == 1;
  };
  EXPECT_TRUE(verify(data));
  EXPECT_FALSE(verify("something else"));
  EVP_PKEY_free(pkey);

  EXPECT_FALSE(client->Agent()->Sign("not a key the agent holds", data));
}

TEST_F(SshAgentTest, FingerprintSelection) {
  auto client = open();
  ASSERT_TRUE(client);
  const std::string fp2 = fingerprint("k2");
  // Surrounding blanks are trimmed, and text that is blank throughout means every key. substr(7)
  // skips "SHA256:" so that only the base64 part is lowercased; the lookup must miss it, because
  // base64 is case-sensitive.
  struct Case {
    std::string fp;
    std::string wantErr;  // empty: a method
    bool selects;
  } cases[] = {
      {"  " + fp2 + "\t", "", true},
      {"", "", false},
      {"   ", "", false},
      {"SHA256:" + base::ToLower(fp2.substr(7)), "selected SSH agent key SHA256:" + base::ToLower(fp2.substr(7)) + " is no longer available", false},
      {"SHA256:gone", "selected SSH agent key SHA256:gone is no longer available", false},
  };
  for (const auto& c : cases) {
    auto m = client->AuthMethodForFingerprint(c.fp);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(m) << c.fp;
      EXPECT_EQ(m.error().message(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(m) << c.fp;
    if (c.selects) {
      // Hashes the stored blob again to prove it is k2's, as a method does not keep the
      // fingerprint.
      EXPECT_EQ((Identity{m->SelectedBlob(), ""}.Fingerprint()), fp2);
    } else {
      EXPECT_TRUE(m->SelectedBlob().empty());
    }
  }
  // Closing twice has to succeed both times. A non-empty fingerprint is used afterwards, since
  // only that makes the lookup call the agent and notice the closed connection.
  ASSERT_TRUE(client->Close());
  ASSERT_TRUE(client->Close());
  auto closed = client->AuthMethodForFingerprint(fp2);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "list SSH agent signers: ssh agent is unavailable");
}

// OpenSSH's own tools, pointed at the filter agent, see only the chosen key,
// can sign with it and with nothing else, and cannot change the agent.
TEST_F(SshAgentTest, FilterAgentOffersOnlyTheChosenKey) {
  auto client = open();
  ASSERT_TRUE(client);
  auto method = client->AuthMethodForFingerprint(fingerprint("k2"));
  ASSERT_TRUE(method);
  FilterBridge bridge(*dir_ / "filter.sock", *method);

  auto listed = run(bridge.env() + "ssh-add -l");
  EXPECT_EQ(listed.code, 0) << listed.out;
  EXPECT_NE(listed.out.find(fingerprint("k2")), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find(fingerprint("k1")), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find(fingerprint("k3")), std::string::npos) << listed.out;

  fs::path data = *dir_ / "data.txt";
  std::ofstream(data) << "signed through the filter\n";
  fs::remove(data.string() + ".sig");
  auto signedOk = run(bridge.env() + "ssh-keygen -Y sign -n file -f " + (*dir_ / "k2.pub").string() + " " + data.string());
  ASSERT_EQ(signedOk.code, 0) << signedOk.out;
  // check-novalidate tests the signature itself without needing a list of allowed signers.
  auto check = run("ssh-keygen -Y check-novalidate -n file -f " + (*dir_ / "k2.pub").string() + " -s " +
                   data.string() + ".sig < " + data.string());
  EXPECT_EQ(check.code, 0) << check.out;

  fs::remove(data.string() + ".sig");
  // The real agent does hold k1, so a failure here comes from the filter and not from a missing
  // key.
  auto other = run(bridge.env() + "ssh-keygen -Y sign -n file -f " + (*dir_ / "k1.pub").string() + " " + data.string());
  EXPECT_NE(other.code, 0) << other.out;

  // Refused requests: removing all keys and locking.
  EXPECT_NE(run(bridge.env() + "ssh-add -D").code, 0);
  EXPECT_NE(run(bridge.env() + "echo pw | ssh-add -x").code, 0);
  auto all = client->Agent()->List();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
}

// With no chosen blob the filter passes the list request on unchanged, so the reply is the agent's
// own.
TEST_F(SshAgentTest, FilterAgentWithoutChoiceOffersEveryKey) {
  auto client = open();
  ASSERT_TRUE(client);
  auto method = client->AuthMethod();
  ASSERT_TRUE(method);
  FilterBridge bridge(*dir_ / "all.sock", *method);
  auto listed = run(bridge.env() + "ssh-add -l");
  ASSERT_EQ(listed.code, 0) << listed.out;
  for (const char* k : {"k1", "k2", "k3"}) EXPECT_NE(listed.out.find(fingerprint(k)), std::string::npos) << k;
}

// An agent holding nothing gives a method that offers nothing, so the
// SSH layer falls through to the hop's other methods.
TEST_F(SshAgentTest, EmptyAgentOffersNothing) {
  AgentProcess empty(*dir_ / "empty.sock");
  ::setenv("SSH_AUTH_SOCK", empty.sock().c_str(), 1);
  auto client = Client::Open(base::Context::Background());
  ASSERT_TRUE(client);
  auto method = (*client)->AuthMethodForFingerprint("");
  ASSERT_TRUE(method);
  FilterBridge bridge(*dir_ / "empty-filter.sock", *method);
  auto listed = run(bridge.env() + "ssh-add -l");
  // ssh-add exits with 2 when it cannot reach an agent, so 1 shows that the filter did answer,
  // with an empty list.
  EXPECT_EQ(listed.code, 1) << listed.out;  // "The agent has no identities."
}

TEST_F(SshAgentTest, OpenNeedsAReachableSocket) {
  struct Case {
    const char* env;  // nullptr: unset
    std::string wantPrefix;
  } cases[] = {
      {nullptr, "SSH_AUTH_SOCK is not set"},
      {"   ", "SSH_AUTH_SOCK is not set"},
      {"/nonexistent/agent.sock", "dial unix /nonexistent/agent.sock: connect: "},
  };
  for (const auto& c : cases) {
    if (c.env == nullptr) {
      ::unsetenv("SSH_AUTH_SOCK");
    } else {
      ::setenv("SSH_AUTH_SOCK", c.env, 1);
    }
    auto client = Client::Open(base::Context::Background());
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message().substr(0, c.wantPrefix.size()), c.wantPrefix);
  }
}

// A peer that announces a 4 GiB reply is refused before anything is
// allocated, and the client does not hang on it.
TEST_F(SshAgentTest, OversizedReplyIsRefused) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::thread peer([fd = fds[1]] {
    char buf[5];
    ssize_t n = ::read(fd, buf, sizeof buf);
    EXPECT_EQ(n, 5);
    // The length bytes read as 4294967295, far above kMaxMessage's 262144. The fifth byte is not
    // reached, as the refusal comes before the body is read.
    const unsigned char huge[] = {0xff, 0xff, 0xff, 0xff, 12};
    EXPECT_EQ(::write(fd, huge, sizeof huge), 5);
    ::close(fd);
  });
  Agent agent(fds[0]);
  auto ids = agent.List();
  // Joined before the ASSERT below, which returns from the test on failure; destroying a thread
  // that is still joinable would end the process.
  peer.join();
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().message(), "ssh agent: message of 4294967295 bytes refused");
}

// The plug-in point of the dialer: libssh authenticates through the filter
// agent's socket, and the server sees only the chosen key.
TEST_F(SshAgentTest, LibsshAuthenticatesThroughFilterAgent) {
  fs::path sshdDir = *dir_ / "sshd";
  fs::create_directories(sshdDir);
  // The server accepts k2 alone, so the outcome depends on whether the filter offers it: yes for
  // k2 and for no choice, no for k1 and k3.
  testsupport::Sshd sshd(sshdDir, {.authorizedKeys = {slurp(*dir_ / "k2.pub")}});
  auto client = open();
  ASSERT_TRUE(client);
  const std::string user = ::getpwuid(::geteuid())->pw_name;

  struct Case {
    std::string fingerprint;
    int want;
  } cases[] = {
      {fingerprint("k2"), SSH_AUTH_SUCCESS},
      {"", SSH_AUTH_SUCCESS},
      {fingerprint("k1"), SSH_AUTH_DENIED},
      {fingerprint("k3"), SSH_AUTH_DENIED},
  };
  for (const auto& c : cases) {
    auto method = client->AuthMethodForFingerprint(c.fingerprint);
    ASSERT_TRUE(method);
    auto filter = method->Serve();
    ASSERT_TRUE(filter);
    ssh_session s = ssh_new();
    int port = sshd.Port();
    int off = 0;
    ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(s, SSH_OPTIONS_PORT, &port);
    ssh_options_set(s, SSH_OPTIONS_USER, user.c_str());
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &off);
    ASSERT_EQ(ssh_connect(s), SSH_OK) << ssh_get_error(s) << "\n" << slurp(sshdDir / "sshd.log");
    // Each session needs a fresh filter, because TakeSocket gives its socket away once and libssh
    // closes it with the session.
    ASSERT_EQ(ssh_set_agent_socket(s, (*filter)->TakeSocket()), SSH_OK);
    EXPECT_EQ(ssh_userauth_agent(s, nullptr), c.want) << c.fingerprint << ": " << ssh_get_error(s);
    ssh_disconnect(s);
    ssh_free(s);
  }
}

// One connection serves several users at once; requests never interleave
// on the socket.
TEST_F(SshAgentTest, ConcurrentListAndSign) {
  auto client = open();
  ASSERT_TRUE(client);
  auto ids = client->Agent()->List();
  ASSERT_TRUE(ids);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto l = client->Agent()->List();
        // t % 3 spreads the threads over the keys: 0, 3 and 6 sign with k1, 1, 4 and 7 with k2, 2
        // and 5 with k3.
        auto s = client->Agent()->Sign((*ids)[static_cast<size_t>(t % 3)].Blob, "data");
        // If two exchanges mixed, List or Sign could get a reply of the wrong type and fail, and
        // the round would not count. All 8 * 10 = 80 rounds must pass.
        if (l && l->size() == 3 && s) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 80);
}

}  // namespace
}  // namespace velmorane::sshagent
