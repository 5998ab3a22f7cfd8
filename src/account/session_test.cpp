/*
 * Runs AccountSession against a service double and a real store file, checking when the stored
 * access token is renewed and how a rejected refresh token is replaced by forking a synced vault's
 * session. SetUp signs an account in, saves its profile and forks one vault session from it. The
 * tests then age the token through the profile, fill order_ and vaults_, which the session's
 * callbacks read at call time, or inject faults. Results are judged by the returned value, the
 * stored profile and the requests the service recorded.
 */
#include "account/session.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "account/testing.hpp"
#include "accountservice.hpp"

namespace velmorane::account {
namespace {

namespace fs = std::filesystem;
using accountdouble::AccountService;
using accountdouble::Fault;

constexpr const char* kRefresh = "POST /v1/auth/refresh";
constexpr const char* kFork = "POST /v1/auth/session";

// Members are built in the order they stand in: store_ needs dir_, and session_ takes store_ and
// clock_, so session_ has to stay last. It exists before SetUp saves the profile, which works
// because the session reads the store when it is called.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(dir_);
    ASSERT_TRUE(service_.Start());
    signedIn_ = service_.CreateAccount("ada@example.org", "pw", "laptop", Blob(32, 4));
    Profile p;
    p.ServerURL = service_.URL();
    p.UserID = signedIn_.User.ID;
    p.Email = "ada@example.org";
    p.Name = "Ada";
    p.DeviceID = signedIn_.Device.ID;
    p.DevicePublic = Blob(32, 4);
    p.AccessToken = signedIn_.AccessToken;
    p.RefreshToken = signedIn_.RefreshToken;
    p.AccessExpires = now() + 600;
    p.MasterSecret = SecretBytes(Blob(32, 8));
    p.MasterReady = true;
    p.Lock.Enabled = true;
    ASSERT_TRUE(store_.Save(p));
    // What a synced vault forked from the account when it was connected.
    auto client = cloudsync::Client::New(service_.URL()).value();
    vaultBase_ = client.ForkSession(base::Context::Background(), signedIn_.AccessToken).value();
    service_.ClearRequests();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::int64_t now() const { return base::UnixSeconds(clock_.Now()); }
  // Ages the token by rewriting the stored expiry instead of moving the clock. No test moves
  // clock_, so sums such as now() + 900 can be compared exactly.
  void expiresIn(std::int64_t seconds) {
    ASSERT_TRUE(store_.Update([&](Profile& p) {
      p.AccessExpires = now() + seconds;
      return base::Ok();
    }));
  }
  // Spends the stored refresh token elsewhere, so the service rejects it.
  void spendRefreshToken() {
    auto client = cloudsync::Client::New(service_.URL()).value();
    // The new tokens in the answer are dropped, which leaves the store holding the refresh token
    // that has just been used up.
    ASSERT_TRUE(client.Refresh(base::Context::Background(), store_.Load().value().RefreshToken));
    // With time left the session would go on using its access token and not try the refresh token.
    expiresIn(0);
    service_.ClearRequests();
  }
  // A synced vault whose sync profile was made for `userID` and `deviceID`,
  // with a live session of its own.
  VaultSession vaultOf(const std::string& userID, const std::string& deviceID) {
    auto client = cloudsync::Client::New(service_.URL()).value();
    // The added slash makes this URL differ from the profile's ServerURL, so the two would not
    // match as plain text. The vaults made here all share the one token in vaultBase_.
    return {client, service_.URL() + "/", userID, deviceID, vaultBase_.AccessToken};
  }

  fs::path dir_ = fs::temp_directory_path() / ("account-session-" + std::to_string(::getpid()));
  Store store_{(dir_ / "account.dat").string(), testing::FixedProtector()};
  AccountService service_;
  cloudsync::Session signedIn_;
  cloudsync::Session vaultBase_;
  base::FakeClock clock_{base::SystemClock().Now()};
  std::map<std::string, base::Result<VaultSession>> vaults_;
  // Kept apart from vaults_, because the map sorts by id while the tests decide which vault comes
  // first. Each id listed here needs an entry in vaults_, or at() throws.
  std::vector<std::string> order_;
  AccountSession session_{store_, ClientSessionService(),
                          VaultSessions{[this]() -> base::Result<std::vector<std::string>> { return order_; },
                                        [this](const base::Context&, const std::string& id) { return vaults_.at(id); }},
                          clock_};
};

// The margin is 30 seconds and includes its edge: a token with 31 seconds left is used as it is,
// one with 30 is renewed, and so is one that ran out 5 seconds ago.
TEST_F(SessionTest, RenewsOnlyWithinTheMargin) {
  struct Case {
    std::int64_t left;
    bool renewed;
  };
  for (auto c : {Case{31, false}, Case{30, true}, Case{-5, true}}) {
    expiresIn(c.left);
    service_.ClearRequests();
    std::string before = store_.Load().value().AccessToken;
    auto t = session_.transport(base::Context::Background());
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(service_.Requests(kRefresh).size(), c.renewed ? 1u : 0u) << c.left;
    EXPECT_EQ(t->Profile.AccessToken != before, c.renewed) << c.left;
    if (c.renewed) {
      EXPECT_EQ(t->Profile.AccessExpires, now() + 900);
      EXPECT_EQ(store_.Load().value().AccessToken, t->Profile.AccessToken);
      EXPECT_TRUE(store_.Load().value().Lock.Enabled);
    }
  }
}

TEST_F(SessionTest, SignedOutAndUnconfigured) {
  ASSERT_TRUE(store_.Update([](Profile& p) {
    SignOut(p);
    return base::Ok();
  }));
  auto t = session_.transport(base::Context::Background());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "account: sign in before connecting a vault");

  fs::remove_all(dir_);
  t = session_.transport(base::Context::Background());
  ASSERT_FALSE(t);
  EXPECT_TRUE(base::Is(t.error(), ErrNotConfigured));
}

// Recovery needs a 401 whose type is the word invalid_refresh, alone or as the last part of a
// path. Status 400 with the right word fails, and so does not_invalid_refresh, which would pass a
// plain search for the text. A matching vault is present in each case, so the fault alone decides.
TEST_F(SessionTest, WhichRefreshFailuresAreRecovered) {
  order_ = {"v1"};
  vaults_.emplace("v1", vaultOf(signedIn_.User.ID, signedIn_.Device.ID));
  struct Case {
    const char* name;
    Fault fault;
    bool recovered;
  };
  std::vector<Case> cases = {
      {"type path ending in the word and a slash",
       Fault{.status = 401, .type = "https://errors.example/auth/invalid_refresh/", .detail = "used"}, true},
      {"bare word", Fault{.status = 401, .type = "invalid_refresh", .detail = "used"}, true},
      {"wrong status", Fault{.status = 400, .type = "invalid_refresh", .detail = "bad"}, false},
      {"word inside another", Fault{.status = 401, .type = "not_invalid_refresh", .detail = "no"}, false},
  };
  for (const auto& c : cases) {
    expiresIn(0);
    service_.ClearRequests();
    service_.InjectFault(kRefresh, c.fault);
    auto t = session_.transport(base::Context::Background());
    EXPECT_EQ(t.has_value(), c.recovered) << c.name;
    if (!c.recovered) {
      EXPECT_EQ(t.error().message().rfind("account: refresh session: ", 0), 0u) << c.name;
      EXPECT_TRUE(service_.Requests(kFork).empty()) << c.name;
    }
  }
}

// Walks the vaults in order_: local has no session to give, other-device belongs to another
// device, and mine is used. Neither of the first two ends the search.
TEST_F(SessionTest, RecoversThroughTheFirstHealthyVaultOfThisDevice) {
  spendRefreshToken();
  Profile before = store_.Load().value();
  order_ = {"local", "other-device", "mine"};
  vaults_.emplace("local", base::Fail("sync: no sync profile"));
  vaults_.emplace("other-device", vaultOf(signedIn_.User.ID, "someone-else"));
  vaults_.emplace("mine", vaultOf(signedIn_.User.ID, signedIn_.Device.ID));

  auto t = session_.transport(base::Context::Background());
  ASSERT_TRUE(t) << t.error().message();
  // Only the matching vault's session was forked.
  EXPECT_EQ(service_.Requests(kFork).size(), 1u);
  Profile after = store_.Load().value();
  EXPECT_NE(after.AccessToken, before.AccessToken);
  EXPECT_NE(after.RefreshToken, before.RefreshToken);
  EXPECT_EQ(after.AccessExpires, now() + 900);
  EXPECT_EQ(after.AccessToken, t->Profile.AccessToken);
  // Recovery swaps the tokens and their expiry, while identity, master secret and lock have to
  // come through unchanged.
  EXPECT_EQ(after.UserID, before.UserID);
  EXPECT_EQ(after.DeviceID, before.DeviceID);
  EXPECT_EQ(after.Email, before.Email);
  EXPECT_EQ(after.MasterSecret.copy(), before.MasterSecret.copy());
  EXPECT_TRUE(after.Lock.Enabled);

  // The recovered session renews like any other.
  expiresIn(0);
  EXPECT_TRUE(session_.transport(base::Context::Background()));
}

// A vault of another device counts as no vault at all and gives the general message, while the
// error of a vault that could not give a session is passed on instead.
TEST_F(SessionTest, RecoveryFailures) {
  struct Case {
    const char* name;
    // An empty device makes an entry whose session cannot be had.
    std::vector<std::pair<std::string, std::string>> vaults;  // id, device
    std::string want;
  };
  std::vector<Case> cases = {
      {"no vault", {}, "account: recover session: no healthy synced Vault session is available"},
      {"only another device's vault", {{"v", "someone-else"}},
       "account: recover session: no healthy synced Vault session is available"},
      {"a vault that fails", {{"broken", ""}}, "account: recover session: sync: session rejected"},
  };
  // Once is enough for the whole loop: a failed recovery stores no new tokens, so the next case
  // meets the same spent one.
  spendRefreshToken();
  for (const auto& c : cases) {
    order_.clear();
    vaults_.clear();
    for (const auto& [id, device] : c.vaults) {
      order_.push_back(id);
      if (device.empty()) {
        vaults_.emplace(id, base::Fail("sync: session rejected"));
      } else {
        vaults_.emplace(id, vaultOf(signedIn_.User.ID, device));
      }
    }
    auto t = session_.transport(base::Context::Background());
    ASSERT_FALSE(t) << c.name;
    EXPECT_EQ(t.error().message(), c.want) << c.name;
  }
}

TEST_F(SessionTest, ForkedSessionsMustBelongToTheAccountDevice) {
  spendRefreshToken();
  order_ = {"v"};
  vaults_.emplace("v", vaultOf(signedIn_.User.ID, signedIn_.Device.ID));
  // Status 200 turns the fault into a successful answer with a chosen body. The device id is right
  // and the user is u2, so the wrong user alone must cause the refusal.
  service_.InjectFault(kFork, Fault{.status = 200,
                                    .body = R"({"user":{"id":"u2","email":"x"},"device":{"id":")" +
                                            signedIn_.Device.ID +
                                            R"("},"accessToken":"a","refreshToken":"r","expiresIn":900})"});
  auto t = session_.transport(base::Context::Background());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "account: recover session: replacement session does not match the account device");
}

// The user is taken from the profile, while device and tokens come from the service's answer. That
// answer names a different user in each field, to show that none of it gets through.
TEST_F(SessionTest, VaultSessionTakesTheUserFromTheProfile) {
  service_.InjectFault(kFork, Fault{.status = 200,
                                    .body = R"({"user":{"id":"other","email":"other@example.org","name":"X"},)"
                                            R"("device":{"id":"dev"},"accessToken":"a","refreshToken":"r","expiresIn":900})"});
  auto forked = session_.vaultSession(base::Context::Background());
  ASSERT_TRUE(forked) << forked.error().message();
  EXPECT_EQ(forked->Session.User.ID, signedIn_.User.ID);
  EXPECT_EQ(forked->Session.User.Email, "ada@example.org");
  EXPECT_EQ(forked->Session.User.Name, "Ada");
  EXPECT_EQ(forked->Session.Device.ID, "dev");
  EXPECT_EQ(forked->Session.AccessToken, "a");

  service_.InjectFault(kFork, Fault{.status = 403, .type = "forbidden", .detail = "no"});
  auto refused = session_.vaultSession(base::Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "account: create vault session: no");
}

TEST_F(SessionTest, SyncerHookForksTheAccountSession) {
  auto hook = session_.syncerHook();
  auto s = hook(base::Context::Background());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->User.ID, signedIn_.User.ID);
  EXPECT_EQ(s->Device.ID, signedIn_.Device.ID);
  EXPECT_NE(s->AccessToken, signedIn_.AccessToken);

  // Inside a vault's replacement it never asks the vaults.
  spendRefreshToken();
  order_ = {"v"};
  bool asked = false;
  // Shares store_ with session_ and so meets the same spent token. Both callbacks set asked, so
  // listing the vaults is caught as well as opening one.
  AccountSession nested(store_, ClientSessionService(),
                        VaultSessions{[&]() -> base::Result<std::vector<std::string>> {
                                        asked = true;
                                        return order_;
                                      },
                                      [&](const base::Context&, const std::string&) -> base::Result<VaultSession> {
                                        asked = true;
                                        return base::Fail("locked");
                                      }},
                        clock_);
  auto failed = nested.syncerHook()(base::Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_FALSE(asked);
  EXPECT_NE(failed.error().message().find("account: recover session: "), std::string::npos);
}

}  // namespace
}  // namespace velmorane::account
