/*
 * Tests the account session against a local service double, with a temporary data folder for each
 * test. SetUp creates the account at the service, but the local profile only learns of it when a
 * test calls signIn. The App and the test work on the same profile store object, so a test can
 * change the profile under a running App. To force a recovery, tests spend the refresh token and
 * set the expiry to zero, then check the saved profile and the requests the service received.
 */
#include "bridge/account/accountsessions.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "account/store.hpp"
#include "account/testing.hpp"
#include "accountservice.hpp"
#include "base/random.hpp"
#include "bridge/account/profilestore.hpp"
#include "bridge/app.hpp"
#include "bridge/common/syncslots.hpp"
#include "bridge/common/vaultaccess.hpp"
#include "bridge/common/vaultdownloads.hpp"
#include "bridge/common/vaultsync.hpp"
#include "cloudsync/syncer.hpp"
#include "synccrypto/devicekey.hpp"
#include "vault/errors.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {
namespace {

namespace fs = std::filesystem;

// The functions set up in services() capture this fixture, so TearDown shuts the App down and
// destroys it while the members are still alive.
class AccountSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The App finds its data folder here, never in the home folder.
    ::setenv("VELMORANE_DATA_DIR", (dir_ / "data").c_str(), 1);
    ASSERT_TRUE(service_.Start());
    signedIn_ = service_.CreateAccount("ada@example.org", "pw", "laptop", std::vector<std::uint8_t>(32, 4),
                                       accountdouble::SessionKind::Account);
    auto client = cloudsync::Client::New(service_.URL()).value();
    // This session has tokens of its own, so it still works after a test has spent the account's
    // refresh token.
    vaultBase_ = client.ForkSession(base::Context::Background(), signedIn_.AccessToken).value();
  }
  void TearDown() override {
    // The App has to stop before the folder is removed, since its stores live there. Tests that
    // never start one leave app_ null.
    if (app_) app_->Shutdown(base::Context::Background());
    app_.reset();
    ::unsetenv("VELMORANE_DATA_DIR");
    fs::remove_all(dir_);
  }

  Services services() {
    Services s;
    // A build with a service to sign in to: start-up makes no master of its own.
    s.accountServerURL = service_.URL();
    s.openVaultStore = [](const std::string& path) { return vault::OpenStore(path); };
    // The path is ignored on purpose: the App gets the test's own store object, so an Update
    // through profiles_ is seen without opening the file again.
    s.openAccountStore = [this](const std::string&) { return ProfileStoreOver(profiles_); };
    s.vaultServiceSession = [this](const base::Context&, vault::Store&,
                                   const std::string& id) -> base::Result<account::VaultSession> {
      // Recorded before the answer is chosen, so asked_ also shows the vaults that were refused,
      // in the order they were tried.
      asked_.push_back(id);
      // Only the vault named in synced_ yields a session; the error for another one makes the
      // recovery go on to the next vault.
      if (id != synced_) return base::Fail("sync: vault is not synced");
      return account::VaultSession{cloudsync::Client::New(service_.URL()).value(), service_.URL(),
                                   signedIn_.User.ID, signedIn_.Device.ID, vaultBase_.AccessToken};
    };
    return s;
  }

  // The application's own vault sessions, over a store with its master
  // key set.
  vault::Store& startWithSyncedVaultSessions() {
    Services s = services();
    s.vaultServiceSession = SyncedVaultSession;
    app_ = std::make_unique<App>(s, (dir_ / "data").string());
    app_->Startup(base::Context::Background());
    auto& store = *app_->vaultAccess().vaultStore().value();
    // EXPECT is used because ASSERT returns without a value and so does not compile in a function
    // that returns a reference.
    EXPECT_TRUE(store.SetMaster(std::vector<std::uint8_t>(32, 'k')));
    return store;
  }

  // The background sync task is counted with the runs, so wait for the
  // vault's slot rather than for every counted task.
  void waitForRun(const std::string& id) {
    while (!app_->syncSlots().beginSync(id)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop ends by taking the slot, so it must be given back or the vault's next run would
    // find it occupied.
    app_->syncSlots().endSync(id);
  }

  App& start() {
    app_ = std::make_unique<App>(services(), (dir_ / "data").string());
    app_->Startup(base::Context::Background());
    return *app_;
  }

  // The lifetime is in seconds from now: 600 puts the expiry ten minutes ahead, well past the 30
  // seconds accountTransport asks for. The device's name and keys are not set, so a test that
  // connects a vault has to add them.
  void signIn(std::int64_t expiresIn) {
    account::Profile p;
    p.ServerURL = service_.URL();
    p.UserID = signedIn_.User.ID;
    p.Email = "ada@example.org";
    p.DeviceID = signedIn_.Device.ID;
    p.AccessToken = signedIn_.AccessToken;
    p.RefreshToken = signedIn_.RefreshToken;
    p.AccessExpires = base::UnixSeconds(base::SystemClock().Now()) + expiresIn;
    ASSERT_TRUE(profiles_->Save(p));
  }

  fs::path dir_ = fs::temp_directory_path() / ("velmorane-accountsessions-" + base::RandomHex(8).value());
  // Members are initialised in the order of their declaration, and this one reads dir_, so it has
  // to stay below it.
  std::shared_ptr<account::Store> profiles_ =
      std::make_shared<account::Store>((dir_ / "data" / "account.dat").string(), account::testing::FixedProtector());
  accountdouble::AccountService service_;
  cloudsync::Session signedIn_;
  cloudsync::Session vaultBase_;
  std::string synced_;
  std::vector<std::string> asked_;
  std::unique_ptr<App> app_;
};

// Checks the port in both directions: a missing profile gives the bridge's own error, and changes
// made through the account store show up in the port's Load.
TEST_F(AccountSessionsTest, PortReadsAndResetsTheSealedProfile) {
  auto port = ProfileStoreOver(profiles_);
  auto missing = port->Load();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrAccountNotConfigured));

  signIn(600);
  ASSERT_TRUE(profiles_->Update([](account::Profile& p) {
    p.MasterSecret = account::SecretBytes(account::Blob(32, 1));
    p.MasterReady = true;
    p.Lock.DeviceAuth = "polkit";
    return base::Ok();
  }));
  auto loaded = port->Load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(loaded->connected());
  EXPECT_EQ(loaded->masterSecret, std::vector<std::uint8_t>(32, 1));
  EXPECT_EQ(loaded->deviceAuth, "polkit");

  // Save writes a whole profile, so an empty one acts as a reset and not as a merge: connection
  // and master secret are both gone afterwards.
  ASSERT_TRUE(port->Save(AccountProfile{}));
  auto empty = profiles_->Load();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->Connected());
  EXPECT_TRUE(empty->MasterSecret.empty());
}

TEST_F(AccountSessionsTest, AppRenewsAndRecoversTheAccountSession) {
  signIn(600);
  App& app = start();
  auto& sessions = app.accountSessions();
  auto fresh = sessions.accountTransport(base::Context::Background());
  ASSERT_TRUE(fresh) << fresh.error().message();
  // The token still has 600 seconds left, so the transport is handed out without a refresh.
  EXPECT_TRUE(service_.Requests("POST /v1/auth/refresh").empty());

  // The account's refresh token is spent elsewhere; the second of two
  // local vaults still has a live session of this device.
  auto client = cloudsync::Client::New(service_.URL()).value();
  // The new tokens are deliberately not saved, which leaves the profile holding a refresh token
  // that has already been used.
  ASSERT_TRUE(client.Refresh(base::Context::Background(), signedIn_.RefreshToken));
  ASSERT_TRUE(profiles_->Update([](account::Profile& p) {
    // An expiry of 0 lies in the past, so the stored access token cannot be used and the session
    // has to be renewed.
    p.AccessExpires = 0;
    return base::Ok();
  }));
  auto& store = *app.vaultAccess().vaultStore().value();
  auto master = store.SetMaster(std::vector<std::uint8_t>(32, 'k'));
  ASSERT_TRUE(master) << master.error().message();
  // This vault gets no session from the service function, so the recovery must survive one refusal
  // before it reaches the second vault.
  std::string first = store.CreateVault("Privat").value().ID;
  synced_ = store.CreateVault("Arbeit").value().ID;

  auto recovered = sessions.accountTransport(base::Context::Background());
  ASSERT_TRUE(recovered) << recovered.error().message();
  // Both vaults were asked once and in order of creation: the first refused, and the second ended
  // the search.
  EXPECT_EQ(asked_, (std::vector<std::string>{first, synced_}));
  // The recovered session must also be in the saved profile, or the next start would try the spent
  // token again.
  EXPECT_EQ(profiles_->Load().value().AccessToken, recovered->Profile.AccessToken);
  EXPECT_NE(recovered->Profile.RefreshToken, signedIn_.RefreshToken);

  auto forked = sessions.accountSyncer()(base::Context::Background());
  ASSERT_TRUE(forked) << forked.error().message();
  EXPECT_EQ(forked->User.Email, "ada@example.org");
}

// The application's own vault session: a vault connected through the
// syncer carries the account session over a spent refresh token.
TEST_F(AccountSessionsTest, RecoversFromASyncedVaultsOwnSession) {
  signIn(600);
  vault::Store& store = startWithSyncedVaultSessions();
  std::string unsynced = store.CreateVault("Privat").value().ID;
  std::string synced = store.CreateVault("Arbeit").value().ID;
  auto keys = synccrypto::Generate().value();
  // Connecting with the session forked in SetUp gives the vault tokens that do not depend on the
  // account's refresh token, which is spent further down.
  auto connected = cloudsync::Syncer(store).ConnectVault(base::Context::Background(), synced, service_.URL(),
                                                         "laptop", keys.Private.view(), keys.Public, vaultBase_);
  ASSERT_TRUE(connected) << connected.error().message();
  // A vault that was never connected has no sync profile, so the lookup ends in ErrNotFound. The
  // recovery below meets the same error and has to step over it.
  auto unconnected = SyncedVaultSession(base::Context::Background(), store, unsynced);
  ASSERT_FALSE(unconnected);
  EXPECT_TRUE(base::Is(unconnected.error(), vault::ErrNotFound)) << unconnected.error().message();

  auto client = cloudsync::Client::New(service_.URL()).value();
  ASSERT_TRUE(client.Refresh(base::Context::Background(), signedIn_.RefreshToken));
  ASSERT_TRUE(profiles_->Update([](account::Profile& p) {
    p.AccessExpires = 0;
    return base::Ok();
  }));
  // Earlier steps may have sent such requests too, so the test compares with this count and
  // expects exactly one more.
  const auto forksBefore = service_.Requests("POST /v1/auth/session").size();
  auto recovered = app_->accountSessions().accountTransport(base::Context::Background());
  ASSERT_TRUE(recovered) << recovered.error().message();
  EXPECT_EQ(profiles_->Load().value().AccessToken, recovered->Profile.AccessToken);
  EXPECT_NE(recovered->Profile.RefreshToken, signedIn_.RefreshToken);
  EXPECT_EQ(service_.Requests("POST /v1/auth/session").size(), forksBefore + 1) << "forked from the vault's session";
}

// A vault without a sync profile is connected through the signed-in
// account by its first run; before sign-in the run fails and leaves the
// download progress alone.
TEST_F(AccountSessionsTest, SyncVaultConnectsThroughTheAccount) {
  vault::Store& store = startWithSyncedVaultSessions();
  std::string id = store.CreateVault("Privat").value().ID;
  VaultSync& sync = app_->vaultSync();
  account::Profile signedOutProfile;
  // With only a server address the profile exists but has no user and no tokens, so the run below
  // fails for want of a sign-in and not for want of a profile.
  signedOutProfile.ServerURL = service_.URL();
  ASSERT_TRUE(profiles_->Save(signedOutProfile));

  auto signedOut = sync.syncVault(base::Context::Background(), store, id);
  ASSERT_FALSE(signedOut.Status);
  EXPECT_EQ(signedOut.Status.error().message(), "account: sign in before connecting a vault");
  EXPECT_FALSE(app_->vaultDownloads().vaultDownload(id));
  // Signed out, a change starts no run at all.
  sync.triggerVaultSync(id);
  waitForRun(id);
  // The sync profile is still missing, which shows that the trigger did not connect the vault.
  EXPECT_TRUE(base::Is(store.SyncProfile(id).error(), vault::ErrNotFound));

  signIn(600);
  auto keys = synccrypto::Generate().value();
  // Connecting needs the device's name and key pair, which signIn leaves out. The name set here is
  // expected again in the vault's sync profile.
  ASSERT_TRUE(profiles_->Update([&](account::Profile& p) {
    p.DeviceName = "laptop";
    p.DevicePrivate = account::SecretBytes(account::Blob(keys.Private.view().begin(), keys.Private.view().end()));
    p.DevicePublic = keys.Public;
    return base::Ok();
  }));
  // This one call both connects the vault and syncs it, so a sync profile and a finished download
  // progress must exist afterwards.
  auto first = sync.syncVault(base::Context::Background(), store, id);
  ASSERT_TRUE(first.Status) << first.Status.error().message();
  auto profile = store.SyncProfile(id);
  ASSERT_TRUE(profile) << profile.error().message();
  EXPECT_EQ(profile->DeviceName, "laptop");
  auto progress = app_->vaultDownloads().vaultDownload(id);
  ASSERT_TRUE(progress);
  EXPECT_FALSE(progress->failed);
  EXPECT_FALSE(progress->active);

  // A record written now goes out with a background run the change starts.
  vault::Record r;
  r.Type = "host";
  r.Data = {'{', '}'};
  ASSERT_TRUE(store.Put(id, r));
  // Counted after the first run, so only pushes caused by the new record can raise it.
  const auto pushesBefore = service_.Requests("POST /v1/vaults/{id}/changes").size();
  sync.triggerVaultSync(id);
  waitForRun(id);
  EXPECT_GT(service_.Requests("POST /v1/vaults/{id}/changes").size(), pushesBefore);
  // A push that was sent could still have been refused, so the store must also report that nothing
  // is left to send.
  EXPECT_EQ(store.SyncLocalState(id).value().Pending, 0);
}

TEST_F(AccountSessionsTest, WithoutAnAccountStore) {
  Services s = services();
  // There is no profile store behind this port, so session() stops at ErrAccountUnavailable and
  // the transport passes that error on.
  s.openAccountStore = [](const std::string&) { return NoAccountStore(); };
  app_ = std::make_unique<App>(s, (dir_ / "data").string());
  app_->Startup(base::Context::Background());
  auto t = app_->accountSessions().accountTransport(base::Context::Background());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "bridge: account storage is unavailable");
}

}  // namespace
}  // namespace velmorane::bridge
