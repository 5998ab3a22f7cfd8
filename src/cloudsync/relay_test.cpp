// The relay WebSocket of a shared session, against the service double's
// relay: how it is dialled, what each side receives, and how it fails.

#include <gtest/gtest.h>

#include "base/context.hpp"
#include "cloudsync/client.hpp"
#include "cloudsync/testing.hpp"
#include "cloudsync/websocket.hpp"
#include "localterm/testing_env.hpp"
#include "tests/accountservice/accountservice.hpp"
#include "tests/accountservice/testpki.hpp"

namespace velmorane::cloudsync {
namespace {

using accountdouble::AccountService;
using base::Context;
using Type = WebSocket::MessageType;
using namespace std::chrono_literals;

using namespace testing;

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t fill) { return std::vector<std::uint8_t>(n, fill); }

struct Sides {
  std::unique_ptr<WebSocket> owner, viewer;
};

// Each test calls start() first, because client() and join() read the service and sessions it
// fills in. The service is a fixture member and the Sides are locals of a test, so the sockets are
// destroyed before the service.
class RelayTest : public ::testing::Test {
 protected:
  void start(accountdouble::Options options = {}) {
    service.emplace(std::move(options));
    ASSERT_TRUE(service->Start());
    ownerSession = service->CreateAccount("ada@example.test", "correct horse", "laptop", kDeviceKey);
    viewerSession = service->CreateAccount("bob@example.test", "battery staple", "pc", kDeviceKey);
  }
  Client client(const std::string& url = "") const { return Client::New(url.empty() ? service->URL() : url).value(); }
  // gtest's fatal assertions need a function returning void, so join() reports trouble as a null
  // side and its callers assert both pointers. If creating the share fails, both stay null. The
  // owner dials first, which fixes the order of the recorded requests.
  Sides join(const Client& c) {
    Sides s;
    if (!c.CreateSessionShare(ctx, ownerSession.AccessToken, kShareID, kRelayToken, 2h)) return s;
    auto owner = c.DialSessionShare(ctx, ownerSession.AccessToken, kShareID, "owner", kRelayToken);
    auto viewer = c.DialSessionShare(ctx, viewerSession.AccessToken, kShareID, "viewer", kRelayToken);
    if (owner) s.owner = std::move(*owner);
    if (viewer) s.viewer = std::move(*viewer);
    return s;
  }

  std::optional<AccountService> service;
  Session ownerSession, viewerSession;
  Context ctx = Context::Background();
};

TEST_F(RelayTest, DialsAndRelays) {
  start();
  Sides s = join(client());
  ASSERT_TRUE(s.owner && s.viewer);
  auto dials = service->Requests("GET /v1/session-shares/{shareID}/connect");
  ASSERT_EQ(dials.size(), 2u);
  EXPECT_EQ(dials[0].target, "/v1/session-shares/" + kShareID + "/connect?role=owner");
  EXPECT_EQ(dials[0].header("authorization"), "Bearer " + ownerSession.AccessToken);
  EXPECT_EQ(dials[0].header("user-agent"), "Velmorane-Desktop/1");
  // Both sides hand the relay token to DialSessionShare, yet only the viewer's target carries it;
  // the owner's names the role alone.
  EXPECT_EQ(dials[1].target, "/v1/session-shares/" + kShareID + "/connect?role=viewer&token=" + kRelayTokenText);

  // A viewer's frame reaches the owner behind the relay's prefix and the
  // viewer's connection id; text messages are not passed on.
  ASSERT_TRUE(s.viewer->Write(ctx, Type::Text, bytes(3, 't')));
  ASSERT_TRUE(s.viewer->Write(ctx, Type::Binary, bytes(5, 'v')));
  // One connection delivers messages in order, so had the text message been passed on, this first
  // read would return it instead of the binary frame.
  auto atOwner = s.owner->Read(ctx);
  ASSERT_TRUE(atOwner) << atOwner.error().message();
  EXPECT_EQ(atOwner->Type, Type::Binary);
  // 4 bytes of "vlr1", 16 of connection id and 5 of payload make 25, so the payload starts at
  // offset 20.
  ASSERT_EQ(atOwner->Data.size(), 25u);
  EXPECT_EQ(std::string(atOwner->Data.begin(), atOwner->Data.begin() + 4), "vlr1");
  EXPECT_EQ(std::vector(atOwner->Data.begin() + 20, atOwner->Data.end()), bytes(5, 'v'));
  // The owner's frames reach the viewer unchanged.
  ASSERT_TRUE(s.owner->Write(ctx, Type::Binary, bytes(7, 'o')));
  auto atViewer = s.viewer->Read(ctx);
  ASSERT_TRUE(atViewer) << atViewer.error().message();
  EXPECT_EQ(atViewer->Data, bytes(7, 'o'));

  // Revoking the share ends both connections.
  ASSERT_TRUE(client().RevokeSessionShare(ctx, ownerSession.AccessToken, kShareID));
  EXPECT_FALSE(s.owner->Read(ctx));
  EXPECT_FALSE(s.viewer->Read(ctx));
}

TEST_F(RelayTest, ReadLimit) {
  start();
  Sides s = join(client());
  ASSERT_TRUE(s.owner && s.viewer);
  // With its 20-byte prefix a viewer's frame of 65,516 bytes is exactly the
  // 65,536 an owner reads; one byte more ends the owner's connection.
  ASSERT_TRUE(s.viewer->Write(ctx, Type::Binary, bytes(65516, 1)));
  auto fits = s.owner->Read(ctx);
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->Data.size(), 65536u);
  // The write itself succeeds, because the limit applies where the owner reads: 65,517 + 20 =
  // 65,537.
  ASSERT_TRUE(s.viewer->Write(ctx, Type::Binary, bytes(65517, 1)));
  EXPECT_FALSE(s.owner->Read(ctx));
}

TEST_F(RelayTest, Failures) {
  start();
  auto c = client();
  ASSERT_TRUE(c.CreateSessionShare(ctx, ownerSession.AccessToken, kShareID, kRelayToken, 2h));
  struct Case {
    const char* name;
    std::string token, share, role;
    std::vector<std::uint8_t> relayToken;
    std::string error;
  };
  // The share exists and only the dial varies: a valid session with an unknown share gives 404, a
  // valid session with the wrong relay token or role gives 403, and an empty session token gives
  // 401.
  const Case cases[] = {
      {"unknown share", ownerSession.AccessToken, "3d6e2b5c-2f1f-4a9b-8c1e-6a7b8c9d0e1f", "owner", {},
       "sync: shared session connect returned status 404: "},
      {"wrong relay token", viewerSession.AccessToken, kShareID, "viewer", bytes(32, 1),
       "sync: shared session connect returned status 403: "},
      {"viewer as owner", viewerSession.AccessToken, kShareID, "owner", {},
       "sync: shared session connect returned status 403: "},
      {"no session", "", kShareID, "owner", {}, "sync: shared session connect returned status 401: "},
  };
  for (const auto& k : cases) {
    auto ws = c.DialSessionShare(ctx, k.token, k.share, k.role, k.relayToken);
    // Fatal, because the next line reads error(), which only a failed result has.
    ASSERT_FALSE(ws) << k.name;
    EXPECT_TRUE(ws.error().message().starts_with(k.error)) << k.name << ": " << ws.error().message();
  }
  // Nobody answers at all.
  std::string url = service->URL();
  // Stopped only after its URL was taken, so the dial goes to an address that no longer answers.
  // Without an HTTP answer there is no status to report, hence "connect failed" instead of
  // "returned status".
  service->Stop();
  auto gone = Client::New(url).value().DialSessionShare(ctx, ownerSession.AccessToken, kShareID, "owner", {});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("sync: shared session connect failed: ")) << gone.error().message();
}

TEST_F(RelayTest, EndedContextDropsTheConnection) {
  start();
  Sides s = join(client());
  ASSERT_TRUE(s.owner && s.viewer);
  auto [c, cancel] = base::WithTimeout(ctx, 100ms);
  // Nobody writes to the owner here, so the 100 ms deadline is what ends the read.
  auto got = s.owner->Read(c);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrDeadlineExceeded));
  cancel();
  // Uses the parent ctx, which has no deadline, so this failure shows that the connection itself
  // is gone and not merely that a context ended.
  EXPECT_FALSE(s.owner->Write(ctx, Type::Binary, bytes(1, 1)));
}

TEST_F(RelayTest, SecureServiceDialsWSS) {
  auto ca = accountdouble::TestCA::New().value();
  auto cert = ca.Issue("DNS:localhost").value();
  TempFile caFile("relay-ca.pem", ca.PEM());
  // Set before the client dials, so that its TLS handshake accepts the test CA. caFile is declared
  // earlier and therefore outlives the variable that points to it.
  localterm::testing::ScopedEnv trust("SSL_CERT_FILE", caFile.path());
  start({.certificatePEM = cert.certificatePEM, .privateKeyPEM = cert.privateKeyPEM});
  // Dialled by host name because the certificate is issued for DNS:localhost; the same name is
  // expected as the SNI below.
  Sides s = join(client("https://localhost:" + std::to_string(service->Port())));
  ASSERT_TRUE(s.owner && s.viewer);
  auto dials = service->Requests("GET /v1/session-shares/{shareID}/connect");
  ASSERT_EQ(dials.size(), 2u);
  EXPECT_EQ(dials[0].sni, "localhost");
  ASSERT_TRUE(s.owner->Write(ctx, Type::Binary, bytes(9, 'o')));
  auto atViewer = s.viewer->Read(ctx);
  ASSERT_TRUE(atViewer) << atViewer.error().message();
  EXPECT_EQ(atViewer->Data, bytes(9, 'o'));
}

}  // namespace
}  // namespace velmorane::cloudsync
