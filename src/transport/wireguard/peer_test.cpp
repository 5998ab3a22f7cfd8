// The tunnel pool against another implementation of the protocol:
// wireguard-go with a kernel TUN interface in a network namespace of the
// test's own, an sshd and a small name server behind it. Each test runs
// again inside `unshare -n`; it skips where root, unshare or wireguard-go
// is missing.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.hpp"
#include "tests/support/run.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/wgpeer.hpp"
#include "transport/sshx/sshx.hpp"
#include "transport/knownhosts/knownhosts.hpp"
#include "transport/wireguard/noise.hpp"
#include "transport/wireguard/pool.hpp"

namespace velmorane::wireguard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kNetnsEnv = "VELMORANE_TEST_WG_NETNS";
constexpr const char* kServerAddr = testsupport::kWgPeerAddress;
constexpr const char* kServerName = "ssh.tunnel.test";

bool InPeerNet() { return std::getenv(kNetnsEnv) != nullptr; }

// Runs the current test again in a fresh network namespace and reports its
// result as this test's.
void RerunInPeerNet() {
  if (!testsupport::CanRunWgPeer()) {
    GTEST_SKIP() << "needs root, unshare and wireguard-go for a peer in a network namespace";
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  auto self = fs::read_symlink("/proc/self/exe");
  auto run = testsupport::RunCommand(
      std::string(kNetnsEnv) + "=1 unshare -n '" + self.string() + "' --gtest_filter='" + filter + "'", true);
  EXPECT_EQ(run.code, 0) << run.out;
}

// A name server on the peer's tunnel address that knows one name.
class NameServer {
 public:
  NameServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    ::inet_pton(AF_INET, kServerAddr, &a.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::jthread([this](const std::stop_token& stop) { serve(stop); });
  }
  ~NameServer() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  int queries() const { return queries_; }

 private:
  void serve(const std::stop_token& stop) {
    std::uint8_t q[512];
    while (!stop.stop_requested()) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 17) continue;
      ++queries_;
      // The question ends after the name's zero label and type and class.
      std::size_t end = 12;
      std::string name;
      while (end < static_cast<std::size_t>(n) && q[end] != 0) {
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(q + end + 1), q[end]);
        end += q[end] + 1u;
      }
      end += 5;
      if (end > static_cast<std::size_t>(n)) continue;
      std::uint16_t type = static_cast<std::uint16_t>(q[end - 4] << 8 | q[end - 3]);
      bool answer = name == kServerName && type == 1;
      std::vector<std::uint8_t> r(q, q + end);
      r[2] = 0x81;
      r[3] = answer ? 0x80 : 0x83;  // NXDOMAIN for everything else
      r[6] = 0;
      r[7] = answer ? 1 : 0;
      r[8] = r[9] = r[10] = r[11] = 0;
      if (answer) {
        std::uint8_t rr[] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 77, 0, 1};
        r.insert(r.end(), rr, rr + sizeof rr);
      }
      ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  int fd_ = -1;
  std::atomic<int> queries_{0};
  std::jthread thread_;
};

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InPeerNet()) return;
    dir_ = fs::temp_directory_path() / ("wgpeer-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ourKey_ = NewPrivateKey();
    peer_ = std::make_unique<testsupport::WgPeer>(PublicKey(ourKey_));
    ASSERT_TRUE(peer_->Ok()) << "wireguard-go did not start";

    userKey_ = testsupport::GenerateKey(dir_, "id_user");
    sshd_ = std::make_unique<testsupport::Sshd>(
        dir_ / "sshd",
        testsupport::SshdOptions{.host = kServerAddr,
                                 .authorizedKeys = {testsupport::ReadText(userKey_.string() + ".pub")}});
    ASSERT_TRUE(sshd_->Running()) << sshd_->Log();
    dns_ = std::make_unique<NameServer>();

    profile_ = dir_ / "office.conf";
    std::ofstream(profile_) << peer_->Profile(ourKey_, "DNS = 10.77.0.1\n");
  }
  void TearDown() override {
    dns_.reset();
    sshd_.reset();
    peer_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string sshAddress() const { return std::string(kServerAddr) + ":" + std::to_string(sshd_->Port()); }

  std::array<std::uint8_t, 32> identity() const {
    auto p = readProfile(profile_.string());
    return p ? p->identity : std::array<std::uint8_t, 32>{};
  }

  // Reads the SSH server's greeting off a tunnel connection.
  static std::string greeting(int fd) {
    std::string out;
    char buf[256];
    while (out.find('\n') == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20000) != 1) break;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  base::Context timeout(std::chrono::seconds s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), s);
    cancels_.push_back(cancel);
    return ctx;
  }

  fs::path dir_, profile_, userKey_;
  Key ourKey_{};
  std::unique_ptr<testsupport::WgPeer> peer_;
  std::unique_ptr<testsupport::Sshd> sshd_;
  std::unique_ptr<NameServer> dns_;
  std::vector<base::CancelFunc> cancels_;
};

// A login through the tunnel, a second connection sharing it by name
// through the profile's DNS, and the status of the shared tunnel.
TEST_F(PeerTest, SSHLoginAndSharedTunnelWithStatus) {
  if (!InPeerNet()) return RerunInPeerNet();
  Pool pool;
  sshx::Dialer dialer;
  dialer.KnownHosts = std::make_shared<knownhosts::Store>(dir_ / "known_hosts");
  std::ofstream(dir_ / "known_hosts") << sshd_->KnownHostsLine();
  sshx::Config c;
  c.Host = kServerAddr;
  c.Port = sshd_->Port();
  c.User = testsupport::LoginUser();
  auto auth = sshx::PrivateKeyAuth(testsupport::ReadText(userKey_), "");
  ASSERT_TRUE(auth);
  c.Auth.push_back(*auth);
  c.DialContext = [&](const base::Context& ctx, std::string_view, std::string_view address) {
    return pool.Dial(ctx, profile_.string(), std::string(address));
  };
  auto client = dialer.Dial(timeout(30s), c);
  ASSERT_TRUE(client) << client.error().message() << "\n" << sshd_->Log();
  auto out = (*client)->Run(timeout(30s), "echo through-$((40+2))", "");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "through-42\n");

  // The second connection goes by name, through the tunnel's name server.
  auto fd = pool.Dial(timeout(20s), profile_.string(), std::string(kServerName) + ":" + std::to_string(sshd_->Port()));
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_EQ(greeting(*fd).rfind("SSH-2.0-", 0), 0u);
  EXPECT_GE(dns_->queries(), 1);
  auto missing = pool.Dial(timeout(20s), profile_.string(), "nowhere.tunnel.test:22");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("WireGuard: tunnel DNS lookup failed: ", 0), 0u)
      << missing.error().message();

  auto status = pool.Status();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].paths, std::vector<std::string>{profile_.string()});
  EXPECT_EQ(status[0].connections, 2);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  EXPECT_LE(now.count() - status[0].lastHandshake, 60);
  EXPECT_GT(status[0].receivedBytes, 0u);
  EXPECT_GT(status[0].sentBytes, 0u);
  auto stats = pool.Stats(identity());
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->initiationsSent, 1u);

  ::close(*fd);
  ASSERT_TRUE((*client)->Close());
  // Each closed connection gives its use back once the server has closed
  // its side too; then the tunnel goes.
  for (int i = 0; i < 400 && !pool.Status().empty(); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(pool.Status().empty());
}

// Files with equal contents share one tunnel; the same key with other
// peers is refused while the tunnel is busy and replaces it once idle; the
// dial's own errors come before any connection is tried.
TEST_F(PeerTest, PoolSharesRefusesAndReplacesTunnels) {
  if (!InPeerNet()) return RerunInPeerNet();
  auto twin = dir_ / "twin.conf";
  fs::copy_file(profile_, twin);
  auto edited = dir_ / "edited.conf";
  std::ofstream(edited) << peer_->Profile(ourKey_, "MTU = 1380\n");
  auto noDNS = dir_ / "nodns.conf";
  std::ofstream(noDNS) << peer_->Profile(NewPrivateKey());
  auto lost = dir_ / "lost.conf";
  std::ofstream(lost) << "[Interface]\nPrivateKey = " << testsupport::WgBase64(NewPrivateKey())
                      << "\nAddress = 10.77.0.2/32\n[Peer]\nPublicKey = " << testsupport::WgBase64(peer_->PublicKey())
                      << "\nEndpoint = nowhere.invalid:51820\nAllowedIPs = 10.77.0.0/24\n";

  Pool pool;
  auto a = pool.Dial(timeout(20s), profile_.string(), sshAddress());
  ASSERT_TRUE(a) << a.error().message();
  auto b = pool.Dial(timeout(20s), twin.string(), sshAddress());
  ASSERT_TRUE(b) << b.error().message();
  auto status = pool.Status();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].paths, (std::vector<std::string>{profile_.string(), twin.string()}));
  EXPECT_EQ(status[0].connections, 2);

  struct Case {
    std::string name;
    fs::path path;
    std::string address, err;
  } cases[] = {
      {"same key, other settings, busy", edited, sshAddress(),
       "WireGuard: this private key is already in use by a different Velmorane configuration"},
      {"outside AllowedIPs", profile_, "192.0.2.1:22", "WireGuard: destination is outside the configured AllowedIPs"},
      {"a name without tunnel DNS", noDNS, std::string(kServerName) + ":22",
       "WireGuard: use an IP address or configure a tunnel DNS server"},
      {"an endpoint that does not resolve", lost, sshAddress(), "WireGuard: cannot resolve peer endpoint nowhere.invalid"},
      {"no such file", dir_ / "gone.conf", sshAddress(),
       "WireGuard: configuration file unavailable; select a local .conf file in the host settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pool.Dial(timeout(20s), c.path.string(), c.address);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
  }
  // The tunnel started for the failed dial without DNS has the same
  // interface address; its close must leave this tunnel's connections be.
  auto other = readProfile(noDNS.string());
  ASSERT_TRUE(other);
  for (int i = 0; i < 400 && pool.Stats(other->identity); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_FALSE(pool.Stats(other->identity));
  status = pool.Status();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].connections, 2);
  EXPECT_EQ(greeting(*a).rfind("SSH-2.0-", 0), 0u);

  ::close(*a);
  ::close(*b);
  for (int i = 0; i < 400 && !pool.Status().empty(); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(pool.Status().empty());
  auto c = pool.Dial(timeout(20s), edited.string(), sshAddress());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(greeting(*c).rfind("SSH-2.0-", 0), 0u);
  EXPECT_EQ(pool.Status().at(0).paths, std::vector<std::string>{edited.string()});
  ::close(*c);
}

// After our session has expired, the peer starts the next handshake and
// the tunnel carries connections again with the keys it made.
TEST_F(PeerTest, PeerInitiatesAfterOurSessionExpired) {
  if (!InPeerNet()) return RerunInPeerNet();
  SkewedClock clock;
  Pool pool(clock);
  auto first = pool.Dial(timeout(20s), profile_.string(), sshAddress());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(greeting(*first).rfind("SSH-2.0-", 0), 0u);

  clock.Advance(181s);
  // The peer forgets its session and, with a keepalive to send, must
  // handshake with us first.
  auto peerView = peer_->Uapi("get=1\n\n");
  auto at = peerView.find("endpoint=");
  ASSERT_NE(at, std::string::npos) << peerView;
  std::string endpoint = peerView.substr(at + 9, peerView.find('\n', at) - at - 9);
  std::string pub = KeyHex(PublicKey(ourKey_));
  ASSERT_NE(peer_->Uapi("set=1\npublic_key=" + pub + "\nremove=true\n\n").find("errno=0"), std::string::npos);
  ASSERT_NE(peer_->Uapi("set=1\npublic_key=" + pub + "\nendpoint=" + endpoint +
                            "\npersistent_keepalive_interval=1\nallowed_ip=10.77.0.2/32\n\n")
                .find("errno=0"),
            std::string::npos);
  for (int i = 0; i < 400 && pool.Stats(identity())->keepalivesReceived == 0; ++i) std::this_thread::sleep_for(25ms);
  // A packet of our own stack may start a handshake of ours at the same
  // time; either way the peer's initiation got its answer.
  auto stats = pool.Stats(identity());
  EXPECT_GE(stats->responsesSent, 1u);
  EXPECT_GE(stats->keepalivesReceived, 1u);

  auto second = pool.Dial(timeout(20s), profile_.string(), sshAddress());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(greeting(*second).rfind("SSH-2.0-", 0), 0u);
  ::close(*first);
  ::close(*second);
}

// A peer under load answers our initiation with a cookie; the handshake
// then completes with it.
TEST_F(PeerTest, CookieReplyUnderLoad) {
  if (!InPeerNet()) return RerunInPeerNet();
  // Initiations with a valid mac1 from a key the peer does not know: each
  // costs it a DH computation, so its queue fills.
  StaticIdentity stranger;
  stranger.set(NewPrivateKey());
  PeerKeys target;
  target.set(stranger, peer_->PublicKey(), Key{});
  HandshakeState hs;
  Mac mac1{};
  auto junk = CreateInitiation(stranger, target, hs, std::chrono::system_clock::now(), std::nullopt, mac1);
  int flood = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(peer_->Port()));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  // Flooded until our device has its cookie: the load has done its part,
  // and a machine this busy would otherwise starve the handshake that
  // follows.
  Pool pool;
  auto id = identity();
  std::jthread flooder([&](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      if (auto st = pool.Stats(id); st && st->cookieRepliesReceived > 0) break;
      for (int i = 0; i < 2000; ++i) {
        ::sendto(flood, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  // The peer is under load once it answers the flood with cookies.
  timeval wait{0, 100000};
  ::setsockopt(flood, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  bool loaded = false;
  for (int i = 0; i < 100 && !loaded; ++i) {
    std::uint8_t reply[128];
    loaded = ::recv(flood, reply, sizeof reply, 0) == static_cast<ssize_t>(kCookieReplySize) && reply[0] == kCookieReply;
  }
  ASSERT_TRUE(loaded) << "the peer never came under load";

  auto fd = pool.Dial(timeout(40s), profile_.string(), sshAddress());
  flooder.request_stop();
  flooder.join();
  ::close(flood);
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_EQ(greeting(*fd).rfind("SSH-2.0-", 0), 0u);
  auto stats = pool.Stats(identity());
  ASSERT_TRUE(stats);
  EXPECT_GE(stats->cookieRepliesReceived, 1u);
  EXPECT_GE(stats->initiationsSent, 2u);
  ::close(*fd);
}

}  // namespace
}  // namespace velmorane::wireguard
