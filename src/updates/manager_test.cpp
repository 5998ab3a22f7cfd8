/*
 * Runs Manager against a real HTTPS server on loopback and checks states, error texts, request
 * counts and the files left on disk. For each test the fixture makes a folder, a certificate
 * authority and a signing key derived from seed_; publish signs a manifest with that seed and puts
 * it and the installer on UpdateServer, and manager() builds a client that knows the matching
 * public key. Tests then change a route, field or file and look at the outcome. The authority
 * reaches the client through SSL_CERT_FILE, so that is set before the first request.
 */
#include "updates/manager.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/base64.hpp"
#include "testpki.hpp"

namespace velmorane::updates {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace http = boost::beast::http;
using net::ip::tcp;

// The update service on loopback, over TLS with a certificate of the test's
// own authority.
class UpdateServer {
 public:
  struct Reply {
    unsigned status = 200;
    std::string body;
    std::string location;
  };

  // Port 0 lets the system choose a free port, which origin() reads back. The thread starts in the
  // body, not in the initializer list, because it uses members declared after thread_, such as
  // stopping_ and mu_.
  explicit UpdateServer(const accountdouble::Certificate& cert) : tls_(net::ssl::context::tls_server) {
    tls_.use_certificate_chain(net::buffer(cert.certificatePEM));
    tls_.use_private_key(net::buffer(cert.privateKeyPEM), net::ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.bind({net::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }

  // The order matters: stopping_ is set first, then a throwaway connection wakes the blocking
  // accept, and the loop sees the flag and ends. Without the connection, join could wait forever.
  ~UpdateServer() {
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket poke(ioc_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

  void set(const std::string& path, Reply reply) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(reply);
  }

  int hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }

 private:
  // Handles one connection at a time and one request per connection. A client that breaks off the
  // handshake, as in the certificate test, only ends its own turn.
  void serve() {
    while (!stopping_) {
      tcp::socket socket(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) continue;
      net::ssl::stream<tcp::socket> stream(std::move(socket), tls_);
      stream.handshake(net::ssl::stream_base::server, ec);
      if (ec) continue;
      boost::beast::flat_buffer buffer;
      http::request<http::empty_body> req;
      http::read(stream, buffer, req, ec);
      if (ec) continue;
      // Stays in force when no route matches. The route is copied under the lock, so a test may
      // call set while the answer is being written.
      Reply reply{404, "", ""};
      {
        std::lock_guard lock(mu_);
        std::string path(req.target());
        ++hits_[path];
        if (auto it = routes_.find(path); it != routes_.end()) reply = it->second;
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
      if (!reply.location.empty()) res.set(http::field::location, reply.location);
      res.body() = reply.body;
      res.prepare_payload();
      http::write(stream, res, ec);
      stream.shutdown(ec);
    }
  }

  net::io_context ioc_;
  net::ssl::context tls_;
  tcp::acceptor acceptor_{ioc_};
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::map<std::string, Reply> routes_;
  std::map<std::string, int> hits_;
};

// Two lower-case digits per byte, high half first: 0xAF becomes "af".
std::string sha256Hex(const std::string& data) {
  unsigned char md[32];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velmorane-updates-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto ca = accountdouble::TestCA::New();
    ASSERT_TRUE(ca);
    std::ofstream(dir_ / "ca.pem") << ca->PEM();
    ::setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
    // Names the address that UpdateServer::origin() puts into its URL, so that the client can
    // match the certificate to the host.
    auto cert = ca->Issue("IP:127.0.0.1");
    ASSERT_TRUE(cert);
    server_ = std::make_unique<UpdateServer>(*cert);
    std::vector<std::uint8_t> pk(32), sk(64);
    // Derives the public key from the same seed that publish passes to Sign, so the two halves
    // match.
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed_.data());
    publicKey_ = base::EncodeBase64(pk);
  }

  void TearDown() override {
    server_.reset();
    ::unsetenv("SSL_CERT_FILE");
    fs::remove_all(dir_);
  }

  // The added "/" also exercises ParseOrigin's trimming. The "updates" folder is not created here,
  // so the first Download has to make it. publicKey_ is copied at the call; a test that changes it
  // needs a new manager.
  std::unique_ptr<Manager> manager(std::string current = "v0.2.85") {
    auto m = Manager::New(server_->origin() + "/", (dir_ / "updates").string(),
                          {.platform = "linux-amd64", .currentVersion = current, .currentCommit = "0123456789ab",
                           .publicKey = publicKey_});
    EXPECT_TRUE(m);
    return std::move(*m);
  }

  // Publishes a signed manifest for `installer` and the installer itself.
  Manifest publish(const std::string& installer, const std::string& version = "v0.3.0") {
    Manifest m;
    m.version = version;
    m.channel = "stable";
    m.platform = "linux-amd64";
    m.url = "/downloads/updates/velmorane-linux.tar.gz";
    m.sha256 = sha256Hex(installer);
    m.size = static_cast<std::int64_t>(installer.size());
    m.publishedAt = "2026-05-04T10:00:00.250+02:00";
    m.notes = "- <b>Neu</b>";
    // Signs last, since the signature covers the fields above; a field changed later needs another
    // Sign unless the test wants a bad signature.
    EXPECT_TRUE(m.Sign(seed_));
    serveManifest(m);
    server_->set(m.url, {200, installer, ""});
    return m;
  }

  // Sends m.signature as it stands, so a field altered after signing yields a manifest that fails
  // verification. `extra` is raw JSON with its leading comma, placed before the closing brace.
  void serveManifest(const Manifest& m, const std::string& extra = "") {
    std::string body = R"({"version":)" + QuoteJSON(m.version) + R"(,"channel":)" + QuoteJSON(m.channel) +
                       R"(,"platform":)" + QuoteJSON(m.platform) + R"(,"url":)" + QuoteJSON(m.url) +
                       R"(,"sha256":)" + QuoteJSON(m.sha256) + R"(,"size":)" + std::to_string(m.size) +
                       R"(,"publishedAt":)" + QuoteJSON(m.publishedAt) + R"(,"notes":)" + QuoteJSON(m.notes) +
                       R"(,"signature":)" + QuoteJSON(m.signature) + extra + "}";
    server_->set("/v1/updates/linux-amd64", {200, body, ""});
  }

  std::vector<std::string> files() {
    std::vector<std::string> out;
    if (!fs::exists(dir_ / "updates")) return out;
    for (const auto& e : fs::directory_iterator(dir_ / "updates")) out.push_back(e.path().filename().string());
    return out;
  }

  fs::path dir_;
  std::unique_ptr<UpdateServer> server_;
  // 32 bytes, the length Sign takes as a seed rather than as a full secret key.
  std::vector<std::uint8_t> seed_ = std::vector<std::uint8_t>(32, 9);
  std::string publicKey_;
};

TEST_F(ManagerTest, OriginMustBeABareHttpsOrigin) {
  for (const char* bad : {"http://example.org", "https://", "https://u:p@example.org", "https://example.org/path",
                          "https://example.org?q", "example.org", ""}) {
    auto m = Manager::New(bad, "/tmp/x", {});
    ASSERT_FALSE(m) << bad;
    EXPECT_EQ(m.error().message(), "update: invalid server origin");
  }
  EXPECT_TRUE(Manager::New("https://updates.example.org:8443//", "/tmp/x", {}));
}

TEST_F(ManagerTest, NoContentMeansNoUpdateAndDropsAnAdoptedOne) {
  publish("installer bytes");
  auto m = manager();
  // This check has to adopt a release first, or the empty state after the 204 would prove nothing.
  ASSERT_FALSE(m->Check(base::Context::Background()).error);
  EXPECT_TRUE(m->Status().available);

  server_->set("/v1/updates/linux-amd64", {204, "", ""});
  auto out = m->Check(base::Context::Background());
  EXPECT_FALSE(out.error);
  EXPECT_FALSE(out.state.available);
  EXPECT_TRUE(out.state.availableVersion.empty());
  EXPECT_EQ(out.state.currentVersion, "v0.2.85");
  EXPECT_EQ(out.state.currentCommit, "0123456789ab");
}

TEST_F(ManagerTest, CheckAdoptsOnlyANewerSignedManifestForThisPlatform) {
  Manifest published = publish("installer bytes");
  auto m = manager();
  auto out = m->Check(base::Context::Background());
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_TRUE(out.state.available);
  EXPECT_FALSE(out.state.downloaded);
  EXPECT_EQ(out.state.availableVersion, "v0.3.0");
  EXPECT_EQ(out.state.notes, "- <b>Neu</b>");
  EXPECT_EQ(out.state.size, 15);
  EXPECT_EQ(out.state.publishedAt, "2026-05-04T10:00:00+02:00");

  // Equal version: nothing to offer, the adopted one is dropped.
  auto same = manager("v0.3.0");
  ASSERT_TRUE(same->Check(base::Context::Background()).state.currentVersion == "v0.3.0");
  EXPECT_FALSE(same->Status().available);

  // A failed check keeps what an earlier one adopted and reports the state.
  Manifest tampered = published;
  // The signature still belongs to size 15, so the payload rebuilt with 16 no longer fits it.
  tampered.size += 1;
  serveManifest(tampered);
  auto failed = m->Check(base::Context::Background());
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->message(), "update: manifest signature verification failed");
  EXPECT_TRUE(failed.state.available);

  Manifest other = published;
  other.platform = "darwin-universal";
  // Signed again, so that verification passes and the platform comparison is what refuses it.
  ASSERT_TRUE(other.Sign(seed_));
  serveManifest(other);
  EXPECT_EQ(m->Check(base::Context::Background()).error->message(), "update: manifest targets another platform");

  // Unknown members change nothing; a body over 65,537 bytes is cut and
  // fails to decode.
  serveManifest(published, R"(,"mirror":"https://elsewhere")");
  // The signature is checked over a payload rebuilt from the known fields, not over the body, so
  // the extra member does not disturb it.
  EXPECT_FALSE(m->Check(base::Context::Background()).error);
  // The padding alone is longer than the limit, so the cut falls inside its string and the JSON is
  // left unterminated.
  serveManifest(published, R"(,"pad":")" + std::string(65538, 'x') + "\"");
  auto big = m->Check(base::Context::Background());
  ASSERT_TRUE(big.error);
  EXPECT_NE(big.error->message().find("update: decode manifest"), std::string::npos);
}

TEST_F(ManagerTest, RedirectsAndOtherStatusesAreRefused) {
  server_->set("/v1/updates/linux-amd64", {302, "", "https://elsewhere.example/v1/updates/linux-amd64"});
  auto m = manager();
  auto out = m->Check(base::Context::Background());
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "update: server returned 302 Found");
  server_->set("/v1/updates/linux-amd64", {503, "", ""});
  EXPECT_EQ(m->Check(base::Context::Background()).error->message(), "update: server returned 503 Service Unavailable");
}

TEST_F(ManagerTest, KeyThatIsNotConfiguredFailsTheCheck) {
  publish("x");
  // Valid base64 of 31 bytes, one short of a key: the length is what fails. The manifest itself is
  // good, so the check gets as far as the key.
  publicKey_ = base::EncodeBase64(std::vector<std::uint8_t>(31, 1));
  EXPECT_EQ(manager()->Check(base::Context::Background()).error->message(), "update: release public key is not configured");
  publicKey_.clear();
  EXPECT_EQ(manager()->Check(base::Context::Background()).error->message(), "update: release public key is not configured");
}

TEST_F(ManagerTest, UntrustedCertificateFails) {
  publish("x");
  ::unsetenv("SSL_CERT_FILE");
  ::setenv("SSL_CERT_FILE", "/nonexistent", 1);
  auto out = manager()->Check(base::Context::Background());
  ASSERT_TRUE(out.error);
  EXPECT_NE(out.error->message().find("tls handshake"), std::string::npos) << out.error->message();
}

TEST_F(ManagerTest, DownloadVerifiesAndARestartFindsTheInstaller) {
  // Larger than CheckInstaller's 65,536-byte buffer: with full reads it takes three of 65,536, one
  // of 3,392 and a last one that returns 0.
  const std::string installer(200000, 'i');
  publish(installer);
  auto m = manager();
  EXPECT_EQ(m->Download(base::Context::Background()).error->message(), "update: no newer release is available");
  ASSERT_FALSE(m->Check(base::Context::Background()).error);
  auto out = m->Download(base::Context::Background());
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_TRUE(out.state.downloaded);
  EXPECT_EQ(files(), std::vector<std::string>{"velmorane-linux.tar.gz"});
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "updates").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto path = m->InstallerPath();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, (dir_ / "updates" / "velmorane-linux.tar.gz").string());

  // Once verified, nothing is fetched again.
  EXPECT_FALSE(m->Download(base::Context::Background()).error);
  EXPECT_EQ(server_->hits("/downloads/updates/velmorane-linux.tar.gz"), 1);

  // A new Manager starts with nothing in memory, so Check must find the file on disk by hashing
  // it; the request count stays at 1.
  auto restarted = manager();
  auto again = restarted->Check(base::Context::Background());
  ASSERT_FALSE(again.error);
  EXPECT_TRUE(again.state.downloaded);
  EXPECT_FALSE(restarted->Download(base::Context::Background()).error);
  EXPECT_EQ(server_->hits("/downloads/updates/velmorane-linux.tar.gz"), 1);

  // Changed on disk after the download: refused.
  std::ofstream(dir_ / "updates" / "velmorane-linux.tar.gz", std::ios::binary) << std::string(200000, 'j');
  // The new content has the same length, so only the digest can tell it apart.
  EXPECT_EQ(restarted->InstallerPath().error().message(),
            "update: downloaded installer no longer matches the signed manifest");
}

TEST_F(ManagerTest, AnInstallerOffByOneLeavesNoFile) {
  const std::string installer = "exactly these bytes";
  Manifest m = publish(installer);
  // Each body differs from the signed 19 bytes in one way. The read limit of 20 lets the extra
  // byte through to be counted, 18 bytes fail on size as well, and the third body gets past the
  // size and fails on the digest.
  struct Case {
    const char* name;
    std::string served;
  } cases[] = {
      {"one byte more", installer + "!"},
      {"one byte less", installer.substr(0, installer.size() - 1)},
      {"same size, other bytes", "exactly these byteZ"},
  };
  for (const auto& c : cases) {
    server_->set(m.url, {200, c.served, ""});
    auto mgr = manager();
    ASSERT_FALSE(mgr->Check(base::Context::Background()).error);
    auto out = mgr->Download(base::Context::Background());
    ASSERT_TRUE(out.error) << c.name;
    EXPECT_EQ(out.error->message(), "update: downloaded installer failed verification") << c.name;
    EXPECT_FALSE(out.state.downloaded) << c.name;
    // The folder exists by now, so an empty list shows that the temporary file was removed.
    EXPECT_TRUE(files().empty()) << c.name;
    EXPECT_EQ(mgr->InstallerPath().error().message(), "update: installer has not been downloaded");
  }
  // The temporary file is created before the request, so a 404 has to clean it up too.
  server_->set(m.url, {404, "", ""});
  auto mgr = manager();
  ASSERT_FALSE(mgr->Check(base::Context::Background()).error);
  EXPECT_EQ(mgr->Download(base::Context::Background()).error->message(), "update: download returned 404 Not Found");
  EXPECT_TRUE(files().empty());
}

}  // namespace
}  // namespace velmorane::updates
