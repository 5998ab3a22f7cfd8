/*
 * Drives the sign-in against a local account service that stands in for the real one, and checks
 * the pure limit and address functions with tables. The fixture's openers play the browser: they
 * act on the transaction named in the page address, before the first poll is sent. Injected faults
 * replace single answers of the service to reach the error paths. Time is split between fake
 * clocks, for lifetimes and expiry stamps, and a shortened second, for the waits between polls.
 */
#include "account/login.hpp"

#include <gtest/gtest.h>

#include "accountservice.hpp"
#include "synccrypto/devicekey.hpp"

namespace velmorane::account {
namespace {

using accountdouble::AccountService;
using accountdouble::Fault;

// Skips the 12 characters of "transaction=" and takes all that follows, so it works only while
// that is the last parameter. Without the parameter the result is empty.
std::string transactionOf(const std::string& url) {
  auto at = url.find("transaction=");
  return at == std::string::npos ? "" : url.substr(at + 12);
}

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.Start()); }

  // What a browser and a user who signs in do with the page.
  BrowserOpener approveAs(const std::string& email) {
    // The e-mail is captured by value because the opener outlives the argument it was made from; a
    // reference would dangle once the helper returns.
    return [this, email](const std::string& url) {
      opened_.push_back(url);
      return service_.ApproveSignIn(transactionOf(url), email, "Ada");
    };
  }
  BrowserOpener refuseWith(const std::string& message) {
    return [this, message](const std::string& url) { return service_.FailSignIn(transactionOf(url), message); };
  }

  base::Result<Profile> login(const BrowserOpener& open, const Profile& previous = {},
                              const std::string& server = "") {
    // The name is padded on purpose, so sign-ins through this helper also exercise the trimming;
    // the stored name is expected to be "laptop".
    return Login(base::Context::Background(), server.empty() ? service_.URL() : server, "  laptop ", open,
                 previous, options_);
  }

  // The service has its own clock, so a test can let a transaction expire without moving the clock
  // behind AccessExpires. Both clocks are declared before the members that hold their addresses,
  // so they are destroyed after them.
  base::FakeClock serviceClock_{base::WallTime{} + std::chrono::hours(480'000)};
  AccountService service_{accountdouble::Options{.clock = &serviceClock_}};
  base::FakeClock clock_{base::WallTime{} + std::chrono::hours(480'000)};
  // With a second of 50 ms, even the usual limit of 300 seconds ends after 15 real seconds.
  LoginOptions options_{.clock = &clock_, .second = std::chrono::milliseconds(50)};
  std::vector<std::string> opened_;
};

TEST_F(LoginTest, NewDeviceSignsInAndCarriesTheLocalFieldsOver) {
  Profile previous;
  // The secret and the lock hash get different bytes, so a mix-up of the two fields would fail the
  // checks below.
  previous.MasterSecret = SecretBytes(Blob(32, 5));
  previous.MasterReady = true;
  previous.Lock.Enabled = true;
  previous.Lock.Hash = Blob(32, 6);

  auto p = login(approveAs("ada@example.org"), previous);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(opened_.size(), 1u);
  // Finding the text at position 0 makes this a prefix test; the query after "?" changes with each
  // transaction.
  EXPECT_EQ(opened_[0].rfind(service_.URL() + "/v1/auth/oidc/authorize?", 0), 0u);
  // Approved before the first poll: that poll comes at once and is the only one.
  EXPECT_EQ(service_.Requests("POST /v1/auth/oidc/poll").size(), 1u);

  EXPECT_TRUE(p->Connected());
  EXPECT_EQ(p->ServerURL, service_.URL());
  EXPECT_EQ(p->ProviderName, "Velmorane Test Sign-In");
  EXPECT_EQ(p->Email, "ada@example.org");
  EXPECT_FALSE(p->UserID.empty());
  EXPECT_FALSE(p->DeviceID.empty());
  EXPECT_EQ(p->DeviceName, "laptop");
  EXPECT_EQ(p->DevicePrivate.size(), 32u);
  EXPECT_EQ(p->DevicePublic.size(), 32u);
  // The sum uses the client's clock, which proves that Login stamps the expiry with options.clock;
  // 900 is the session lifetime the test service hands out.
  EXPECT_EQ(p->AccessExpires, base::UnixSeconds(clock_.Now()) + 900);
  EXPECT_EQ(p->MasterSecret.copy(), Blob(32, 5));
  EXPECT_TRUE(p->MasterReady);
  EXPECT_TRUE(p->Lock.Enabled);
  EXPECT_EQ(p->Lock.Hash, Blob(32, 6));
}

TEST_F(LoginTest, ReturningDeviceKeepsItsIdentityEvenWithATrailingSlash) {
  auto first = login(approveAs("ada@example.org"));
  ASSERT_TRUE(first) << first.error().message();

  struct Case {
    const char* name;
    std::string server;
    bool badKey;
    bool sameDevice;
  };
  // The first three rows spell one server differently and must keep the device; the last one keeps
  // the server but spoils the key, so both ID and key pair must change.
  std::vector<Case> cases = {
      {"same server", service_.URL(), false, true},
      {"trailing slash", service_.URL() + "/", false, true},
      {"upper-case host spelling", "HTTP://127.0.0.1:" + std::to_string(service_.Port()), false, true},
      {"stored key of the wrong length", service_.URL(), true, false},
  };
  for (const auto& c : cases) {
    Profile previous = *first;
    // One byte short, 31 instead of 32, is enough for Login to drop the stored pair and the device
    // ID with it.
    if (c.badKey) previous.DevicePublic.pop_back();
    auto again = login(approveAs("ada@example.org"), previous, c.server);
    ASSERT_TRUE(again) << c.name << ": " << again.error().message();
    // Comparing the equality with the expected flag lets one loop check both kept and replaced
    // identities.
    EXPECT_EQ(again->DeviceID == first->DeviceID, c.sameDevice) << c.name;
    EXPECT_EQ(again->DevicePublic == first->DevicePublic, c.sameDevice) << c.name;
    // The profile keeps the address as the caller wrote it; the normal form serves only for the
    // comparison.
    EXPECT_EQ(again->ServerURL, c.server) << c.name;
  }
}

TEST_F(LoginTest, AnotherServerRegistersANewDevice) {
  AccountService other{accountdouble::Options{.clock = &serviceClock_}};
  ASSERT_TRUE(other.Start());
  auto first = login(approveAs("ada@example.org"));
  ASSERT_TRUE(first);
  // Login is called directly because the helper's opener would approve the transaction on the
  // fixture's service, not on this one.
  auto moved = Login(base::Context::Background(), other.URL(), "laptop",
                     [&](const std::string& url) { return other.ApproveSignIn(transactionOf(url), "ada@example.org"); },
                     *first, options_);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_NE(moved->DevicePublic, first->DevicePublic);
  auto starts = other.Requests("POST /v1/auth/oidc/start");
  ASSERT_EQ(starts.size(), 1u);
  // The old device ID must not appear anywhere in the request, so the second server learns nothing
  // of the first registration through it.
  EXPECT_EQ(starts[0].body.find(first->DeviceID), std::string::npos);
}

TEST_F(LoginTest, RefusedSignInsCarryTheServiceMessage) {
  struct Case {
    std::string message;
    std::string want;
  };
  // The first row expects three spaces after the colon: one from the prefix and two from the
  // message, which is not trimmed. The second is blank and gets the fixed text.
  std::vector<Case> cases = {
      {"  Zugang verweigert", "account:   Zugang verweigert"},
      {"   ", "account: Die Anmeldung konnte nicht abgeschlossen werden."},
  };
  for (const auto& c : cases) {
    auto p = login(refuseWith(c.message));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), c.want);
  }
}

TEST_F(LoginTest, ExpiredSignIns) {
  // The service gives up on the transaction.
  auto p = login([this](const std::string&) {
    // The opener runs after the start and before the first poll, so that poll already meets an
    // expired transaction. The expected text has no "poll server login" prefix, so it arrives as a
    // failed status, not as a request error.
    serviceClock_.Advance(std::chrono::seconds(301));
    return base::Ok();
  });
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "account: Die Anmeldung ist abgelaufen.");

  // The service keeps it pending past its own lifetime.
  service_.ClearRequests();
  // The page address must lie on the test service, or the launch check would end the sign-in
  // before any poll. An expiresIn of 2 is within the accepted range and is therefore used instead
  // of 300.
  service_.InjectFault("POST /v1/auth/oidc/start",
                       Fault{.status = 200,
                             .body = R"({"transactionId":"t","pollSecret":"s","authorizationUrl":")" + service_.URL() +
                                     R"(/v1/auth/oidc/authorize?transaction=t","expiresIn":2,"pollInterval":1})"});
  // The answer must repeat for every poll, or the service's real state would end the loop before
  // the deadline does.
  service_.InjectFault("POST /v1/auth/oidc/poll", Fault{.status = 200, .body = R"({"status":"pending"})", .times = 0});
  // Seconds of 200 ms leave room for a slow poll within each one.
  options_.second = std::chrono::milliseconds(200);
  p = login([](const std::string&) { return base::Ok(); });
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "account: login timed out");
  // Polled at once and once per second until the two seconds were up.
  EXPECT_GE(service_.Requests("POST /v1/auth/oidc/poll").size(), 2u);
  // With polls due at 0, 200 and 400 ms and the deadline at 400 ms, the third may or may not be
  // sent, so both counts pass.
  EXPECT_LE(service_.Requests("POST /v1/auth/oidc/poll").size(), 3u);
}

TEST_F(LoginTest, CancelledContextEndsTheWait) {
  // An endless pending answer leaves the cancellation as the only thing that can end this sign-in
  // early.
  service_.InjectFault("POST /v1/auth/oidc/poll", Fault{.status = 200, .body = R"({"status":"pending"})", .times = 0});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto p = Login(ctx, service_.URL(), "laptop",
                 [&](const std::string&) {
                   // The context is already cancelled when the first poll begins. Whether the
                   // request fails or the wait after it stops, Login looks at ctx first and
                   // returns its error.
                   cancel();
                   return base::Ok();
                 },
                 {}, options_);
  ASSERT_FALSE(p);
  EXPECT_TRUE(base::Is(p.error(), base::ErrCanceled));
}

TEST_F(LoginTest, BrokenAnswersAndCallers) {
  struct Case {
    const char* name;
    std::string route;
    Fault fault;
    std::string device = "laptop";
    bool openFails = false;
    std::string want;
  };
  // The rows follow the order of steps in Login, from the name check to the session check. In "no
  // poll secret" the page is on a foreign host too, yet the incomplete transaction is reported,
  // since that check comes first.
  std::vector<Case> cases = {
      {"blank device name", "", {}, "  ", false, "account: device name is required"},
      {"start refused", "POST /v1/auth/oidc/start", Fault{.status = 503, .type = "down", .detail = "later"}, "laptop",
       false, "account: start server login: later"},
      {"no poll secret", "POST /v1/auth/oidc/start",
       Fault{.status = 200, .body = R"({"transactionId":"t","authorizationUrl":"https://x/v1/auth/oidc/authorize"})"},
       "laptop", false, "account: server returned an incomplete login transaction"},
      {"page on another host", "POST /v1/auth/oidc/start",
       Fault{.status = 200,
             .body = R"({"transactionId":"t","pollSecret":"s","authorizationUrl":"https://evil.example/v1/auth/oidc/authorize"})"},
       "laptop", false, "account: login must start on the configured Velmorane server"},
      {"browser fails", "", {}, "laptop", true, "account: open browser: no browser"},
      {"poll refused", "POST /v1/auth/oidc/poll", Fault{.status = 500, .detail = "boom"}, "laptop", false,
       "account: poll server login: boom"},
      {"upper-case status", "POST /v1/auth/oidc/poll", Fault{.status = 200, .body = R"({"status":"READY"})"}, "laptop",
       false, "account: server returned an invalid login state"},
      {"ready without tokens", "POST /v1/auth/oidc/poll",
       Fault{.status = 200, .body = R"({"status":"ready","session":{"user":{"id":"u","email":"e"},"device":{"id":"d"},"accessToken":"a"}})"},
       "laptop", false, "account: server returned an incomplete session"},
  };
  for (const auto& c : cases) {
    // A fault left over from the row before would otherwise change the outcome of this one.
    service_.ClearFaults();
    if (!c.route.empty()) service_.InjectFault(c.route, c.fault);
    auto p = Login(base::Context::Background(), service_.URL(), c.device,
                   [&](const std::string&) -> base::Status {
                     // The other rows report success without approving anything, so those that get
                     // as far as polling depend on their injected answer.
                     if (c.openFails) return base::Fail("no browser");
                     return base::Ok();
                   },
                   {}, options_);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().message(), c.want) << c.name;
  }
}

TEST(LoginLimits, OutOfRangeValuesFallBack) {
  struct Case {
    std::int64_t expiresIn, pollInterval, deadline, interval;
  };
  // The rows sit on both sides of each bound: 600 and 5 are kept, while 601 and 6 fall back to 300
  // and 1, as do zero and negative values.
  for (const auto& c : std::vector<Case>{{0, 0, 300, 1},
                                         {1, 1, 1, 1},
                                         {600, 5, 600, 5},
                                         {601, 6, 300, 1},
                                         {-1, -1, 300, 1},
                                         {std::int64_t{1} << 40, std::int64_t{1} << 40, 300, 1}}) {
    auto got = pollLimits(c.expiresIn, c.pollInterval);
    EXPECT_EQ(got.deadline, c.deadline) << "expiresIn " << c.expiresIn;
    EXPECT_EQ(got.interval, c.interval) << "pollInterval " << c.pollInterval;
  }
}

TEST(LoginURLs, AuthorizationPageMustBeOnTheServer) {
  struct Case {
    std::string server;
    std::string page;
    std::string want;  // empty: accepted
  };
  const std::string foreign = "account: login must start on the configured Velmorane server";
  const std::string https = "account: authorization URL requires HTTPS outside localhost";
  const std::string invalid = "account: server returned an invalid authorization URL";
  std::vector<Case> cases = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/v1/auth/oidc/authorize?transaction=1", ""},
      {"http://LOCALHOST:8080", "http://localhost:8080/v1/auth/oidc/authorize", ""},
      {"http://[::1]:9", "http://[::1]:9/v1/auth/oidc/authorize", ""},
      {"https://sync.example/", "https://SYNC.example/v1/auth/oidc/authorize", ""},
      {"https://sync.example/base/", "https://sync.example/base/v1/auth/oidc/authorize", ""},
      {"https://sync.example/base", "https://sync.example/v1/auth/oidc/authorize", foreign},
      {"http://192.168.1.5:80", "http://192.168.1.5:80/v1/auth/oidc/authorize", https},
      {"https://sync.example", "https://other.example/v1/auth/oidc/authorize", foreign},
      {"https://sync.example", "https://sync.example/v1/auth/oidc/authorize/", foreign},
      {"https://sync.example", "https://sync.example/V1/auth/oidc/authorize", foreign},
      {"https://sync.example", "https://sync.example:444/v1/auth/oidc/authorize", foreign},
      {"https://sync.example", "http://localhost/v1/auth/oidc/authorize", foreign},
      {"https://sync.example", "https://user@sync.example/v1/auth/oidc/authorize", invalid},
      {"https://sync.example", "https://sync.example/v1/auth/oidc/authorize#x", invalid},
      {"https://sync.example", "javascript:alert(1)", invalid},
      {"https://sync.example", "ftp://sync.example/v1/auth/oidc/authorize", https},
  };
  for (const auto& c : cases) {
    auto st = validateServerLaunchURL(c.server, c.page);
    if (c.want.empty()) {
      // The error is read only when the expectation fails, since the streamed message is not
      // evaluated on success.
      EXPECT_TRUE(st) << c.server << " " << c.page << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.server << " " << c.page;
      EXPECT_EQ(st.error().message(), c.want) << c.server << " " << c.page;
    }
  }
}

}  // namespace
}  // namespace velmorane::account
