// The vault methods against a real vault store in a temporary folder. The
// account and teams layers are fakes that answer the way those layers are
// meant to.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/app.hpp"
#include "bridge/common/vaultaccess.hpp"
#include "bridge/services.hpp"
#include "bridge/testing_vaults.hpp"
#include "bridge/vaults/vaultsapi.hpp"
#include "bridge/vaults/vaultsapi_json.hpp"
#include "vault/errors.hpp"
#include "vault/store.hpp"
#include "tests/support/wait.hpp"

namespace velmorane::bridge {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::kSecret;
using testing::kServer;
using testing::VaultAPITest;

// One store holds a local vault, one of the connected account, two of other accounts and a locked
// one. Only the connected case may drop rows, and it drops exactly the two foreign ones.
TEST_F(VaultAPITest, VaultsHideOnlySyncedVaultsOfAnotherAccount) {
  Start();
  std::string local = NewVault("lokal");
  std::string mine = NewVault("meins");
  std::string otherUser = NewVault("anderer Nutzer");
  std::string otherServer = NewVault("anderer Server");
  std::string locked = NewVault("gesperrt");
  // A trailing slash on the server and an empty user ID still count as the connected account: the
  // connected case below expects this vault in the list.
  link_->profiles[mine] = {kServer + "/", "", "r1", ""};
  link_->profiles[otherUser] = {kServer, "u2", "r2", ""};
  // The user ID matches the connected account here, so only the differing server can be what hides
  // this vault.
  link_->profiles[otherServer] = {"https://elsewhere.example", "u1", "r3", ""};
  // The sync profile of a locked vault cannot be read, so its owner is unknown. The list has to
  // keep such a vault instead of hiding it or failing as a whole.
  link_->errors.emplace(locked, vault::ErrLocked);
  store().Lock(locked);
  link_->downloads[mine] = {true, 3, 7, 9, false};
  VaultStatus remote;
  remote.ID = "remote-only";
  remote.RemoteID = "r9";
  remote.MasterBacked = true;
  link_->remote = {remote};

  auto names = [&] {
    std::vector<std::string> out;
    auto rows = app_->vaults().Vaults().value();
    for (const auto& v : rows) out.push_back(v.ID);
    return out;
  };
  struct Case {
    std::string name;
    std::optional<AccountProfile> profile;
    std::vector<std::string> want;
  };
  AccountProfile connected;
  connected.serverURL = kServer;
  connected.userID = "u1";
  connected.deviceID = "d1";
  connected.refreshToken = "t";
  // Without a refresh token the account counts as not connected. There is then no account to
  // compare with, and nothing is filtered.
  AccountProfile signedOut = connected;
  signedOut.refreshToken.clear();
  for (const auto& c : std::vector<Case>{
           {"no account", std::nullopt, {local, mine, otherUser, otherServer, locked, "remote-only"}},
           {"not connected", signedOut, {local, mine, otherUser, otherServer, locked, "remote-only"}},
           {"connected", connected, {local, mine, locked, "remote-only"}},
       }) {
    SCOPED_TRACE(c.name);
    accounts_->profile = c.profile;
    EXPECT_EQ(names(), c.want);
  }

  // The connected profile from the last case is still set, so the rows are local, mine, locked and
  // remote-only, at indexes 0 to 3.
  auto rows = app_->vaults().Vaults().value();
  EXPECT_TRUE(rows[0].Unlocked);
  EXPECT_FALSE(rows[2].Unlocked);  // the locked vault
  ASSERT_TRUE(rows[1].Download);
  EXPECT_EQ(rows[1].Download->head, 9);
  json j = rows[1];
  EXPECT_EQ(j["download"]["cursor"], 7);
  EXPECT_EQ(j["masterBacked"], false);
  EXPECT_FALSE(j.contains("remoteId"));
  EXPECT_EQ(json(rows.back())["remoteId"], "r9");
}

TEST_F(VaultAPITest, MasterUnlocksFromTheAccountOnlyWhenItMay) {
  Start();
  struct Case {
    std::string name;
    std::optional<AccountProfile> profile;
    bool unlocked;
  };
  std::vector<std::uint8_t> secret31(kSecret.begin(), kSecret.end() - 1);
  // The profile's members are the secret, the ready flag, the interface lock and the device unlock
  // method. Each refused profile differs from the last row in just one of them, so a failing case
  // points at the condition that is broken.
  for (const auto& c : std::vector<Case>{
           {"no account", std::nullopt, false},
           {"not ready", AccountProfile{kSecret, false, false, ""}, false},
           {"31-byte secret", AccountProfile{secret31, true, false, ""}, false},
           {"PIN lock", AccountProfile{kSecret, true, true, ""}, false},
           {"device unlock", AccountProfile{kSecret, true, false, "hello"}, false},
           {"ready", AccountProfile{kSecret, true, false, ""}, true},
       }) {
    SCOPED_TRACE(c.name);
    // Every case starts from a locked store, so an unlocked state afterwards can only come from
    // the Master call itself.
    store().LockAll();
    accounts_->profile = c.profile;
    // Counted after LockAll, so that the difference covers the Master call: one event when it
    // unlocked, none when it left the lock alone.
    int before = Events("vaults:changed");
    auto state = app_->vaults().Master();
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_TRUE(state->configured);
    EXPECT_EQ(state->unlocked, c.unlocked);
    EXPECT_EQ(Events("vaults:changed") - before, c.unlocked ? 1 : 0);
  }

  // A wrong stored secret is reported and changes nothing.
  store().LockAll();
  // The secret has the full 32 bytes and the profile is ready, so it passes the conditions tried
  // above and fails only when the store is asked to unlock with it.
  accounts_->profile = AccountProfile{std::vector<std::uint8_t>(32, 'x'), true, false, ""};
  auto wrong = app_->vaults().Master();
  ASSERT_FALSE(wrong);
  // rfind with position 0 can match only at the start, which makes this a prefix check and leaves
  // the wording of the wrapped error open.
  EXPECT_EQ(wrong.error().message().rfind("restore account unlock: ", 0), 0u) << wrong.error().message();

  accounts_->profile.reset();
  // A profile that fails to load is an error of the call, unlike the absent profile above, which
  // is a normal locked state. Its text passes through without a prefix.
  accounts_->loadError = base::Error("account: corrupt profile");
  EXPECT_EQ(app_->vaults().Master().error().message(), "account: corrupt profile");
}

TEST_F(VaultAPITest, MasterCopiesTheAccountStateAsJSON) {
  Start();
  link_->state.configured = true;
  link_->state.interfaceLock = true;
  link_->state.deviceUnlockAvailable = true;
  link_->state.deviceUnlockProvider = "polkit";
  link_->state.migrationRequired = true;
  // The account's configured flag comes back as accountConfigured. Nothing here sets unlocked: it
  // is true because Start leaves the store's master open. The comparison covers the whole object,
  // so an extra key, such as an empty deviceUnlockReason, would fail it.
  json j = app_->vaults().Master().value();
  EXPECT_EQ(j, json::parse(R"({"configured":true,"unlocked":true,"accountConfigured":true,"interfaceLock":true,
    "deviceUnlockEnabled":false,"deviceUnlockAvailable":true,"deviceUnlockProvider":"polkit",
    "migrationRequired":true})"));
  link_->statusError = base::Error("account: status unavailable");
  EXPECT_EQ(app_->vaults().Master().error().message(), "account: status unavailable");
}

TEST_F(VaultAPITest, MethodsAnswerUnavailableWithoutAStore) {
  Services s = services();
  // Startup has to carry on when the store cannot be opened. Later calls then answer with the one
  // fixed text, not with the "disk full" given here.
  s.openVaultStore = [](const std::string&) -> base::Result<std::shared_ptr<vault::Store>> {
    return base::Fail("disk full");
  };
  app_ = std::make_unique<App>(std::move(s), (dir_ / "data").string());
  app_->Startup(base::Context::Background());
  for (const char* method : {"Vaults", "Master", "LockAllVaults", "LockAfterSeconds", "ConnectHistory"}) {
    SCOPED_TRACE(method);
    auto r = Call(method, json::array());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "bridge: vault storage is unavailable");
  }
  // Hosts takes an argument, so it cannot share the loop's empty argument list.
  EXPECT_EQ(Call("Hosts", {"v"}).error().message(), "bridge: vault storage is unavailable");
}

TEST_F(VaultAPITest, CreateRenameDeleteALocalVault) {
  Start();
  auto created = app_->vaults().CreateVault("Arbeit");
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_TRUE(created->Unlocked);
  // A new vault is handed to the sync link exactly once, even though it has no sync profile yet.
  EXPECT_EQ(link_->syncs, std::vector<std::string>{created->ID});

  // The surrounding blanks are cut before the name is stored. The 121 characters tried next are
  // one more than the limit.
  ASSERT_TRUE(app_->vaults().RenameVault(created->ID, "  Büro  "));
  EXPECT_EQ(store().Vaults().value().at(0).Name, "Büro");
  EXPECT_EQ(app_->vaults().RenameVault(created->ID, std::string(121, 'n')).error().message(),
            "vault: name must be between 1 and 120 characters");

  ASSERT_TRUE(app_->vaults().DeleteVault(created->ID));
  EXPECT_TRUE(store().Vaults().value().empty());
  // A vault without a sync profile is renamed and deleted in the store alone, so no call may have
  // reached the account service.
  EXPECT_TRUE(link_->calls.empty());
}

// The page's first start asks for the first vault as often as it polls;
// only a store without any vault gets one.
TEST_F(VaultAPITest, FirstVaultIsMadeOnce) {
  Start();
  auto made = Call("CreateFirstVault", {"Persönlich"});
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, true);
  auto vaults = store().Vaults().value();
  ASSERT_EQ(vaults.size(), 1u);
  EXPECT_EQ(vaults[0].Name, "Persönlich");
  EXPECT_EQ(link_->syncs, std::vector<std::string>{vaults[0].ID});

  // A repeated request succeeds with false instead of failing, so a polling caller needs no error
  // handling for it. It must add neither a vault nor a sync.
  EXPECT_EQ(Call("CreateFirstVault", {"Persönlich"}).value(), false);
  EXPECT_EQ(store().Vaults().value().size(), 1u);
  EXPECT_EQ(link_->syncs.size(), 1u);
}

// Every local condition is checked before the account service changes its
// copy: afterwards nothing could undo the service's change.
TEST_F(VaultAPITest, SyncedVaultIsCheckedLocallyBeforeTheServiceIsCalled) {
  Start();
  std::string v = NewVault("Team");
  link_->profiles[v] = {kServer, "u1", "r1", ""};
  // This ID has a sync profile but no vault in the store. Code that trusted the profile would call
  // the service, so an empty call list proves that the store was asked first.
  link_->profiles["gone"] = {kServer, "u1", "r2", ""};

  struct Case {
    std::string name;
    std::function<base::Status()> call;
    std::string wantError;  // empty: success
    std::vector<std::string> wantCalls;
  };
  std::vector<Case> cases = {
      {"rename to a name too long", [&] { return app_->vaults().RenameVault(v, std::string(121, 'n')); },
       "vault: name must be between 1 and 120 characters", {}},
      {"rename to blanks", [&] { return app_->vaults().RenameVault(v, "   "); },
       "vault: name must be between 1 and 120 characters", {}},
      {"rename a vault that is not here", [&] { return app_->vaults().RenameVault("gone", "Neu"); }, "vault: not found", {}},
      {"delete a vault that is not here", [&] { return app_->vaults().DeleteVault("gone"); }, "vault: not found", {}},
      {"delete with the master locked",
       [&] {
         // The master is opened again inside the case, because the rename that follows on the same
         // store needs it.
         store().LockAll();
         auto st = app_->vaults().DeleteVault(v);
         EXPECT_TRUE(store().UnlockMaster(kSecret));
         return st;
       },
       "vault: master identity is locked", {}},
      {"rename", [&] { return app_->vaults().RenameVault(v, " Neu "); }, "", {"rename " + v + " Neu"}},
  };
  // The cases share one store and run in order. Only the last changes the vault's name, which is
  // checked after the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so that wantCalls describes this case alone.
    link_->calls.clear();
    auto st = c.call();
    EXPECT_EQ(st ? "" : st.error().message(), c.wantError);
    EXPECT_EQ(link_->calls, c.wantCalls);
  }
  EXPECT_EQ(store().Vaults().value().at(0).Name, "Neu");

  // A refusing service leaves the local vault as it was.
  link_->remoteError = base::Error("sync: forbidden");
  EXPECT_EQ(app_->vaults().RenameVault(v, "Anders").error().message(), "sync: forbidden");
  EXPECT_EQ(app_->vaults().DeleteVault(v).error().message(), "sync: forbidden");
  EXPECT_EQ(store().Vaults().value().at(0).Name, "Neu");

  link_->remoteError.reset();
  link_->calls.clear();
  ASSERT_TRUE(app_->vaults().DeleteVault(v));
  EXPECT_EQ(link_->calls, std::vector<std::string>{"delete " + v});
  EXPECT_TRUE(store().Vaults().value().empty());

  // A sync profile that cannot be read stops both before anything changes.
  std::string other = NewVault("Gesperrt");
  link_->errors.emplace(other, base::Error("vault: incomplete sync profile"));
  EXPECT_EQ(app_->vaults().DeleteVault(other).error().message(), "vault: incomplete sync profile");
  EXPECT_EQ(store().Vaults().value().size(), 1u);
}

// A master secret kept in the profile without an interface lock, an
// account's or this device's own, opens the vaults again at once: locking
// them would only flicker.
TEST_F(VaultAPITest, LockAllVaultsKeepsVaultsOpenThatReopenByThemselves) {
  Start();
  std::string v = NewVault();
  // Without a server URL this profile stands for the device's own master. signedIn adds only the
  // server, which must make no difference, while the other three each change one thing that has to
  // bring the lock back.
  AccountProfile kept;
  kept.masterSecret = kSecret;
  kept.masterReady = true;
  AccountProfile pin = kept;
  pin.lockEnabled = true;
  AccountProfile device = kept;
  device.deviceAuth = "polkit";
  AccountProfile notReady = kept;
  notReady.masterReady = false;
  AccountProfile signedIn = kept;
  signedIn.serverURL = kServer;
  struct Case {
    std::string name;
    std::optional<AccountProfile> profile;
    bool locks;
  };
  for (const auto& c : std::vector<Case>{
           {"no profile", std::nullopt, true},
           {"PIN", pin, true},
           {"device unlock", device, true},
           {"secret not ready", notReady, true},
           {"this device's own master", kept, false},
           {"an account's master", signedIn, false},
       }) {
    SCOPED_TRACE(c.name);
    // The case before may have locked the store. Unlocking the master also reopens the vault, so
    // each case begins with both open.
    if (!store().MasterUnlocked()) {
      ASSERT_TRUE(store().UnlockMaster(kSecret));
    }
    accounts_->profile = c.profile;
    ASSERT_TRUE(app_->vaults().LockAllVaults());
    EXPECT_EQ(store().MasterUnlocked(), !c.locks);
    EXPECT_EQ(store().IsUnlocked(v), !c.locks);
  }
  // The signed-in profile is still set and has just kept everything open. Locking one vault by its
  // ID has to work regardless: the exception belongs to LockAllVaults.
  ASSERT_TRUE(app_->vaults().LockVault(v));
  EXPECT_FALSE(store().IsUnlocked(v));
}

TEST_F(VaultAPITest, LockAfterSecondsReachesTheRunningAutoLocker) {
  // Set before Start, so the locker checks every few milliseconds of real time while idle time is
  // moved by hand through clock_.
  tick_ = 5ms;
  Start();
  std::string v = NewVault();
  EXPECT_EQ(app_->vaults().LockAfterSeconds().value(), 300);
  ASSERT_TRUE(app_->vaults().SetLockAfterSeconds(45));
  EXPECT_EQ(app_->vaults().LockAfterSeconds().value(), 45);

  // Refused by the store: the policy and the running locker keep 45 s.
  EXPECT_FALSE(app_->vaults().SetLockAfterSeconds(10));
  EXPECT_FALSE(app_->vaults().SetLockAfterSeconds(-1));
  EXPECT_EQ(app_->vaults().LockAfterSeconds().value(), 45);
  // The touch restarts the idle time. After 20 s a locker running with the refused 10 s would
  // close the vault, while one with 45 s keeps it open; the real 50 ms give it several ticks to
  // get this wrong.
  app_->vaultAccess().touchVaults();
  clock_.Advance(20s);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(store().IsUnlocked(v));

  // Idle time is now 20 + 30 = 50 s, past the 45 s limit. The lock happens on another thread,
  // hence the wait.
  clock_.Advance(30s);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !store().IsUnlocked(v); }));

  // Far out of range saturates instead of overflowing.
  ASSERT_TRUE(app_->vaults().SetLockAfterSeconds(std::numeric_limits<std::int64_t>::max()));
  // The largest int64 count of nanoseconds is about 9,223,372,036 s. A value clamped there passes
  // this bound, and one that wrapped to a negative number fails it.
  EXPECT_GT(app_->vaults().LockAfterSeconds().value(), 9'000'000'000);
  // Zero is accepted although 10 was refused, so the lower limit does not apply to it.
  ASSERT_TRUE(app_->vaults().SetLockAfterSeconds(0));
  EXPECT_EQ(app_->vaults().LockAfterSeconds().value(), 0);
}

TEST_F(VaultAPITest, CreateVaultIsRefusedInQADownloadMode) {
  auto app = App::NewQADownloadApp((dir_ / "qa").string(), services());
  ASSERT_TRUE(app);
  app_ = std::move(*app);
  app_->Startup(base::Context::Background());
  // Both ways of making a vault have to refuse in this mode, or a page's first start could still
  // create one.
  EXPECT_EQ(app_->vaults().CreateVault("x").error().message(), "QA download: creating Vaults is disabled in this test mode");
  EXPECT_EQ(app_->vaults().CreateFirstVault("x").error().message(), "QA download: creating Vaults is disabled in this test mode");
}

}  // namespace
}  // namespace velmorane::bridge
