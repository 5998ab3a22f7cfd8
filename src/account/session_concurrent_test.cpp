// The account session under tasks that need it at the same time; also run
// under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "account/session.hpp"
#include "account/testing.hpp"
#include "tests/support/wait.hpp"

namespace velmorane::account {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The problem travels as the error's detail, which is where isInvalidRefreshProblem looks; the
// message text alone would not count.
base::Error invalidRefresh() {
  cloudsync::Problem p{401, "invalid_refresh", "the refresh token was already used"};
  return base::Error::WithDetail(p.Error(), p);
}

// The service: counts refreshes and answers forks for one user and device.
struct FakeService final : SessionService {
  // Atomic because several test tasks reach the service at once.
  std::atomic<int> refreshes{0};
  std::atomic<int> forks{0};
  std::atomic<bool> rejectRefresh{false};
  // Long enough for the other tasks to arrive while the first refresh is still running.
  std::chrono::milliseconds latency{20};
  // Runs on another task while a refresh is on the wire.
  std::function<void()> duringRefresh;

  base::Result<cloudsync::RefreshResult> Refresh(const base::Context&, const cloudsync::Client&,
                                                 const std::string&) override {
    // The number goes into the tokens, so a test can tell which refresh a token came from.
    int n = ++refreshes;
    // Waits for the other task, so its change is stored before the reply arrives. The function
    // must not use the session under test, whose lock the refreshing task holds.
    if (duringRefresh) std::async(std::launch::async, duringRefresh).get();
    std::this_thread::sleep_for(latency);
    if (rejectRefresh) return base::Fail(invalidRefresh());
    return cloudsync::RefreshResult{"access-" + std::to_string(n), "refresh-" + std::to_string(n), 900};
  }
  base::Result<cloudsync::Session> ForkSession(const base::Context&, const cloudsync::Client&,
                                               const std::string& token) override {
    int n = ++forks;
    cloudsync::Session s;
    // The same user and device as in the stored profile; recovery would turn down a fork for
    // others.
    s.User.ID = "u1";
    s.Device.ID = "d1";
    // Names its origin: the first fork of the vault's token is "forked-1-of-vault-access".
    s.AccessToken = "forked-" + std::to_string(n) + "-of-" + token;
    s.RefreshToken = "forked-refresh-" + std::to_string(n);
    s.ExpiresIn = 900;
    return s;
  }
};

class SessionConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(dir_);
    Profile p;
    p.ServerURL = "https://sync.example";
    p.UserID = "u1";
    p.DeviceID = "d1";
    p.AccessToken = "old";
    p.RefreshToken = "old-refresh";
    // Ten seconds left is inside the 30-second margin, so the first request of each test has to
    // renew.
    p.AccessExpires = base::UnixSeconds(base::SystemClock().Now()) + 10;
    ASSERT_TRUE(store_.Save(p));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The vault store's sync-profile lock, which a vault's session is read
  // under and which a syncer holds while it calls the recovery hook.
  std::mutex syncProfileLock_;
  base::Result<VaultSession> vaultSession(const base::Context&, const std::string&) {
    std::lock_guard lock(syncProfileLock_);
    // The trailing slash is absent from the profile's address, so recovery works only if the
    // comparison ignores it.
    return VaultSession{cloudsync::Client::New("https://sync.example").value(), "https://sync.example/", "u1", "d1",
                        "vault-access"};
  }

  fs::path dir_ = fs::temp_directory_path() / ("account-concurrent-" + std::to_string(::getpid()));
  // Members are built in the order declared: the store needs dir_, and session_ needs the store
  // and the service.
  Store store_{(dir_ / "account.dat").string(), testing::FixedProtector()};
  std::shared_ptr<FakeService> service_ = std::make_shared<FakeService>();
  AccountSession session_{
      store_, service_,
      VaultSessions{[]() -> base::Result<std::vector<std::string>> { return std::vector<std::string>{"v1"}; },
                    [this](const base::Context& ctx, const std::string& id) { return vaultSession(ctx, id); }}};
};

TEST_F(SessionConcurrency, ManyTasksWithADueTokenRenewItOnce) {
  constexpr int kTasks = 6;
  std::vector<std::future<base::Result<AccountSession::Transport>>> calls;
  for (int i = 0; i < kTasks; ++i) {
    calls.push_back(std::async(std::launch::async, [this] { return session_.transport(base::Context::Background()); }));
  }
  for (auto& call : calls) {
    auto t = call.get();
    ASSERT_TRUE(t) << t.error().message();
    // Tasks that waited for the lock get the first task's token, now valid for 900 seconds, and
    // not one of their own.
    EXPECT_EQ(t->Profile.AccessToken, "access-1");
  }
  EXPECT_EQ(service_->refreshes.load(), 1);
  EXPECT_EQ(store_.Load().value().RefreshToken, "refresh-1");
}

TEST_F(SessionConcurrency, APINSetDuringARenewalStays) {
  // The PIN is stored after transport has loaded its copy of the profile. Saving that whole copy
  // back would erase it.
  service_->duringRefresh = [this] {
    ASSERT_TRUE(store_.Update([](Profile& p) {
      p.Lock.Enabled = true;
      p.Lock.Hash = Blob(32, 1);
      p.Lock.Salt = Blob(16, 2);
      return base::Ok();
    }));
  };
  auto t = session_.transport(base::Context::Background());
  ASSERT_TRUE(t) << t.error().message();
  // The returned profile comes from the update and not from the earlier load, so it shows the PIN
  // as well.
  EXPECT_TRUE(t->Profile.Lock.Enabled);
  Profile stored = store_.Load().value();
  EXPECT_TRUE(stored.Lock.Enabled);
  EXPECT_EQ(stored.Lock.Hash, Blob(32, 1));
  EXPECT_EQ(stored.AccessToken, "access-1");
}

TEST_F(SessionConcurrency, ASignOutDuringARenewalStays) {
  service_->duringRefresh = [this] {
    ASSERT_TRUE(store_.Update([](Profile& p) {
      SignOut(p);
      return base::Ok();
    }));
  };
  auto t = session_.transport(base::Context::Background());
  // The refresh itself succeeded, but its tokens belong to a session the user has ended, so they
  // are dropped.
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "account: sign in before connecting a vault");
  EXPECT_FALSE(store_.Load().value().Connected());
  EXPECT_TRUE(store_.Load().value().AccessToken.empty());
}

TEST_F(SessionConcurrency, RecoveryRacingTheNestedHookEndsForBoth) {
  // Each refresh is now rejected, so only a vault can supply a new account session.
  service_->rejectRefresh = true;
  auto hook = session_.syncerHook();

  // A syncer whose vault session was rejected: it holds the sync-profile
  // lock and asks the hook for a replacement.
  auto nested = std::async(std::launch::async, [&] {
    // Taken before the hook is called, as a syncer does. If the hook went on to the vaults, it
    // would wait for this very lock.
    std::lock_guard lock(syncProfileLock_);
    return hook(base::Context::Background());
  });
  // Meanwhile another task needs the account and recovers through the
  // vaults, which takes that same lock.
  auto direct = std::async(std::launch::async, [&] { return session_.transport(base::Context::Background()); });

  // The waits are bounded so that a deadlock shows up as a failed assertion with its cause.
  ASSERT_EQ(nested.wait_for(testsupport::kWaitLimit), std::future_status::ready) << "the nested hook waited on its own caller";
  ASSERT_EQ(direct.wait_for(testsupport::kWaitLimit), std::future_status::ready) << "recovery waited forever";
  auto hooked = nested.get();
  auto recovered = direct.get();

  ASSERT_TRUE(recovered) << recovered.error().message();
  // rfind with position 0 tests for a prefix: the token must come from a fork, as no refresh
  // succeeded.
  EXPECT_EQ(recovered->Profile.AccessToken.rfind("forked-", 0), 0u);
  // The hook either failed with the account's recovery error, or found the
  // session the other task had recovered and forked it.
  if (!hooked) {
    EXPECT_NE(hooked.error().message().find("account: recover session: "), std::string::npos);
  } else {
    EXPECT_EQ(hooked->User.ID, "u1");
  }
  // The hook's fork is meant for the vault and must not replace the account's own stored session.
  EXPECT_EQ(store_.Load().value().AccessToken, recovered->Profile.AccessToken);
}

TEST_F(SessionConcurrency, ASessionSavedDuringRecoveryWins) {
  service_->rejectRefresh = true;
  std::atomic<bool> inRecovery{false};
  // A second session object over the same store, so that its vault function can write to the store
  // in the middle of a recovery.
  AccountSession slow(store_, service_,
                      VaultSessions{[]() -> base::Result<std::vector<std::string>> { return std::vector<std::string>{"v1"}; },
                                    [&](const base::Context& ctx, const std::string& id) {
                                      inRecovery = true;
                                      // Another task stores a fresh session meanwhile.
                                      EXPECT_TRUE(store_.Update([](Profile& p) {
                                        // This update runs while the session lock is free, between
                                        // the rejected refresh and the second load.
                                        p.AccessToken = "saved-meanwhile";
                                        // Well past the margin, so the second load finds it
                                        // usable.
                                        p.AccessExpires = base::UnixSeconds(base::SystemClock().Now()) + 900;
                                        return base::Ok();
                                      }));
                                      // The vault still answers properly, so recovery does produce
                                      // a fork; the test is that this fork is discarded.
                                      return vaultSession(ctx, id);
                                    }});
  auto t = slow.transport(base::Context::Background());
  ASSERT_TRUE(t) << t.error().message();
  // Shows that the token came by way of a recovery and not from an early return.
  EXPECT_TRUE(inRecovery);
  EXPECT_EQ(t->Profile.AccessToken, "saved-meanwhile");
  EXPECT_EQ(store_.Load().value().AccessToken, "saved-meanwhile");
}

}  // namespace
}  // namespace velmorane::account
