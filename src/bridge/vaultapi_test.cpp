// The vault, saved-host, portable-record and history methods against a real
// vault store in a temporary folder. The account and teams layers are fakes
// that answer the way those layers are meant to.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/files.hpp"
#include "base/random.hpp"
#include "bridge/app.hpp"
#include "bridge/bindings.hpp"
#include "bridge/common/vaultaccess.hpp"
#include "bridge/hosts/hostsapi.hpp"
#include "bridge/hosts/hostsapi_json.hpp"
#include "bridge/records/recordsapi.hpp"
#include "bridge/records/recordsapi_json.hpp"
#include "bridge/testing_accounts.hpp"
#include "bridge/vaults/vaultsapi.hpp"
#include "bridge/vaults/vaultsapi_json.hpp"
#include "hosts/record.hpp"
#include "hosts/savehost.hpp"
#include "hosts/startup.hpp"
#include "hosts/view.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testfakes::FakeLink;
using testfakes::FakeTeams;

const std::string kServer = "https://sync.example";
// Exactly 32 bytes. The master tests below cut it to 31 bytes, or use 32 other bytes, to get a
// secret of the wrong length or a wrong secret of the right length.
const std::vector<std::uint8_t> kSecret(32, 'k');

// Keeps at most one profile in memory. Tests often assign profile directly, which leaves saves
// alone, so that counter shows only what the App itself wrote through Save.
struct FakeAccounts : AccountStore {
  base::Result<AccountProfile> Load() override {
    std::lock_guard lock(mu);
    // The default error means that no account is set up. A test swaps it to show that other load
    // errors are passed on instead of being taken for a missing account.
    if (!profile) return base::Fail(loadError);
    return *profile;
  }
  base::Status Save(const AccountProfile& p) override {
    std::lock_guard lock(mu);
    profile = p;
    ++saves;
    return base::Ok();
  }
  std::mutex mu;
  std::optional<AccountProfile> profile;
  base::Error loadError = ErrAccountNotConfigured;
  int saves = 0;
};

// Titles ignores both arguments and lists the title of every saved seed, so a caller sees earlier
// chats whichever project it asks about. The fake outlives a restart of the App, which lets the
// seeding test check that two starts leave one chat.
struct FakeChats : ProjectChats {
  base::Result<std::vector<std::string>> Titles(const std::string&, const std::string&) override {
    std::vector<std::string> out;
    for (const auto& s : saved) out.push_back(s.title);
    return out;
  }
  base::Status Save(const ProjectAgentSessionSeed& seed) override {
    saved.push_back(seed);
    return base::Ok();
  }
  std::vector<ProjectAgentSessionSeed> saved;
};

std::string text(const vault::Record& r) { return std::string(r.Data.begin(), r.Data.end()); }

// Sets only the type and the bytes. Tests that need the UUID take it from the record that Put
// returns.
vault::Record record(std::string type, const std::string& data) {
  vault::Record r;
  r.Type = std::move(type);
  r.Data.assign(data.begin(), data.end());
  return r;
}

// Nothing runs after SetUp until a test builds an App, so fakes, tick_ and services can be changed
// first. store(), NewVault and Call reach through app_ and need it set.
class VaultAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velmorane-vaultapi-" + base::RandomHex(8).value());
    ::setenv("VELMORANE_DATA_DIR", (dir_ / "data").c_str(), 1);
    // A fixed start, 2027-01-15 08:00 UTC, that moves only when a test calls Advance, so idle
    // times do not depend on how fast the machine is.
    clock_.Set(base::WallTime(std::chrono::seconds(1'800'000'000)));
  }
  void TearDown() override {
    // The App goes first, since its store lies in the folder removed below. app_ is null when a
    // test built none or has already stopped it.
    if (app_) app_->Shutdown(base::Context::Background());
    app_.reset();
    ::unsetenv("VELMORANE_DATA_DIR");
    fs::remove_all(dir_);
  }

  Services services() {
    Services s;
    s.openVaultStore = [](const std::string& path) { return vault::OpenStore(path); };
    // The opener hands out the same fake each time, so an App started a second time finds the
    // profile and the save count its predecessor left.
    s.openAccountStore = [this](const std::string&) { return accounts_; };
    s.accountLink = link_;
    s.teamHosts = teams_;
    s.projectChats = chats_;
    // A bare pointer: clock_ has to outlive the App, which holds because TearDown resets app_
    // before the members are destroyed.
    s.clock = &clock_;
    s.lockTickInterval = tick_;
    return s;
  }

  // Starts an App over a fresh store whose master is set and unlocked.
  App& Start(bool withMaster = true) {
    app_ = std::make_unique<App>(services(), (dir_ / "data").string());
    // Keeps the event's name and drops its payload. The lock pairs with the one in Events, so a
    // test can count while the App is still running.
    app_->SetEventSink([this](const base::Context&, std::string_view event, std::string) {
      std::lock_guard lock(eventsMu_);
      events_.emplace_back(event);
    });
    app_->Startup(base::Context::Background());
    if (withMaster) {
      // EXPECT instead of ASSERT, because a failing ASSERT returns without a value and this method
      // has to return the App.
      EXPECT_TRUE(store().SetMaster(kSecret));
    }
    return *app_;
  }

  // Takes the value without a check, so it fits only an App whose store did open; the test with
  // the failing opener goes through Call instead.
  vault::Store& store() { return *app_->vaultAccess().vaultStore().value(); }

  std::string NewVault(const std::string& name = "Privat") { return store().CreateVault(name).value().ID; }

  // Counts since the fixture began. To measure a single step, take the count before it and
  // subtract, as the master test does.
  int Events(std::string_view name) {
    std::lock_guard lock(eventsMu_);
    return static_cast<int>(std::count(events_.begin(), events_.end(), name));
  }

  // Runs a method through the bound table as the page does, so the JSON conversions are tested
  // too. The arguments have to form a JSON array: {"v"} becomes ["v"], and a method without
  // arguments gets json::array().
  base::Result<json> Call(std::string_view method, const json& args) {
    Bindings b(*app_);
    auto out = b.Invoke(base::Context::Background(), method, args.dump());
    if (!out) return base::Fail(out.error());
    return json::parse(*out);
  }

  fs::path dir_;
  base::FakeClock clock_;
  std::chrono::milliseconds tick_ = 1h;
  std::shared_ptr<FakeAccounts> accounts_ = std::make_shared<FakeAccounts>();
  std::shared_ptr<FakeLink> link_ = std::make_shared<FakeLink>();
  std::shared_ptr<FakeTeams> teams_ = std::make_shared<FakeTeams>();
  std::shared_ptr<FakeChats> chats_ = std::make_shared<FakeChats>();
  std::unique_ptr<App> app_;
  std::mutex eventsMu_;
  std::vector<std::string> events_;
};

// ---- vaults ----

TEST_F(VaultAPITest, VaultsHideOnlySyncedVaultsOfAnotherAccount) {
  Start();
  std::string local = NewVault("lokal");
  std::string mine = NewVault("meins");
  std::string otherUser = NewVault("anderer Nutzer");
  std::string otherServer = NewVault("anderer Server");
  std::string locked = NewVault("gesperrt");
  // The address ends in a slash and the user is empty, yet the connected account u1 must still see
  // this vault. The next two differ in the user or in the server and must vanish from its list.
  link_->profiles[mine] = {kServer + "/", "", "r1", ""};
  link_->profiles[otherUser] = {kServer, "u2", "r2", ""};
  link_->profiles[otherServer] = {"https://elsewhere.example", "u1", "r3", ""};
  // The link of a locked vault cannot be read, so nothing shows that it belongs to somebody else;
  // it has to stay visible.
  link_->errors.emplace(locked, vault::ErrLocked);
  store().Lock(locked);
  link_->downloads[mine] = {true, 3, 7, 9, false};
  VaultStatus remote;
  remote.ID = "remote-only";
  remote.RemoteID = "r9";
  remote.MasterBacked = true;
  // A vault known only to the account's side. It is expected after all the local ones, hence
  // rows.back() at the end.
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
  AccountProfile signedOut = connected;
  // Differs from the connected profile only in the missing refresh token, which is enough to turn
  // the filter off: every vault is listed again.
  signedOut.refreshToken.clear();
  for (const auto& c : std::vector<Case>{
           {"no account", std::nullopt, {local, mine, otherUser, otherServer, locked, "remote-only"}},
           {"not connected", signedOut, {local, mine, otherUser, otherServer, locked, "remote-only"}},
           {"connected", connected, {local, mine, locked, "remote-only"}},
       }) {
    SCOPED_TRACE(c.name);
    // The App keeps running between the cases, so the list has to follow the profile as it stands
    // at each call.
    accounts_->profile = c.profile;
    EXPECT_EQ(names(), c.want);
  }

  // The last case left the connected profile in place, so the rows are local, mine, locked and
  // remote-only, at 0 to 3.
  auto rows = app_->vaults().Vaults().value();
  EXPECT_TRUE(rows[0].Unlocked);
  EXPECT_FALSE(rows[2].Unlocked);  // the locked vault
  ASSERT_TRUE(rows[1].Download);
  EXPECT_EQ(rows[1].Download->head, 9);
  json j = rows[1];
  EXPECT_EQ(j["download"]["cursor"], 7);
  EXPECT_EQ(j["masterBacked"], false);
  // The link knows this vault as r1, but the row does not say so; only the remote-only vault
  // carries its remote id to the page.
  EXPECT_FALSE(j.contains("remoteId"));
  EXPECT_EQ(json(rows.back())["remoteId"], "r9");
}

// Each refused case differs from the accepted last one in a single respect, so each condition is
// shown to block the unlock by itself. Refusal is quiet: the call succeeds and reports unlocked as
// false.
TEST_F(VaultAPITest, MasterUnlocksFromTheAccountOnlyWhenItMay) {
  Start();
  struct Case {
    std::string name;
    std::optional<AccountProfile> profile;
    bool unlocked;
  };
  std::vector<std::uint8_t> secret31(kSecret.begin(), kSecret.end() - 1);
  for (const auto& c : std::vector<Case>{
           {"no account", std::nullopt, false},
           {"not ready", AccountProfile{kSecret, false, false, ""}, false},
           {"31-byte secret", AccountProfile{secret31, true, false, ""}, false},
           {"PIN lock", AccountProfile{kSecret, true, true, ""}, false},
           {"device unlock", AccountProfile{kSecret, true, false, "hello"}, false},
           {"ready", AccountProfile{kSecret, true, false, ""}, true},
       }) {
    SCOPED_TRACE(c.name);
    // Start leaves the master open, and so does a case that unlocks; without this line a refused
    // case would find it unlocked already.
    store().LockAll();
    accounts_->profile = c.profile;
    // Events pile up over the cases, so only the difference counts: one event for an unlock, none
    // for a refusal.
    int before = Events("vaults:changed");
    auto state = app_->vaults().Master();
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_TRUE(state->configured);
    EXPECT_EQ(state->unlocked, c.unlocked);
    EXPECT_EQ(Events("vaults:changed") - before, c.unlocked ? 1 : 0);
  }

  // A wrong stored secret is reported and changes nothing.
  store().LockAll();
  // The length is right and the account is ready, so the unlock is really tried and fails against
  // the master made from kSecret.
  accounts_->profile = AccountProfile{std::vector<std::uint8_t>(32, 'x'), true, false, ""};
  auto wrong = app_->vaults().Master();
  ASSERT_FALSE(wrong);
  // rfind with position 0 asks whether the message starts with this text; the reason that follows
  // it is left open.
  EXPECT_EQ(wrong.error().message().rfind("restore account unlock: ", 0), 0u) << wrong.error().message();

  // An empty profile makes the fake answer with loadError. An error other than the missing account
  // has to reach the caller word for word.
  accounts_->profile.reset();
  accounts_->loadError = base::Error("account: corrupt profile");
  EXPECT_EQ(app_->vaults().Master().error().message(), "account: corrupt profile");
}

TEST_F(VaultAPITest, MasterCopiesTheAccountStateAsJSON) {
  Start();
  // The link's configured appears as accountConfigured in the JSON, whereas configured and
  // unlocked there describe the vault store's master, which Start has set and opened.
  link_->state.configured = true;
  link_->state.interfaceLock = true;
  link_->state.deviceUnlockAvailable = true;
  link_->state.deviceUnlockProvider = "polkit";
  link_->state.migrationRequired = true;
  json j = app_->vaults().Master().value();
  EXPECT_EQ(j, json::parse(R"({"configured":true,"unlocked":true,"accountConfigured":true,"interfaceLock":true,
    "deviceUnlockEnabled":false,"deviceUnlockAvailable":true,"deviceUnlockProvider":"polkit",
    "migrationRequired":true})"));
  link_->statusError = base::Error("account: status unavailable");
  EXPECT_EQ(app_->vaults().Master().error().message(), "account: status unavailable");
}

TEST_F(VaultAPITest, MethodsAnswerUnavailableWithoutAStore) {
  Services s = services();
  s.openVaultStore = [](const std::string&) -> base::Result<std::shared_ptr<vault::Store>> {
    return base::Fail("disk full");
  };
  // Built by hand because Start would use the unchanged services and then set a master in a store
  // that does not exist here. Startup still goes through; only the methods that need the store
  // fail, and "disk full" does not reach the page.
  app_ = std::make_unique<App>(std::move(s), (dir_ / "data").string());
  app_->Startup(base::Context::Background());
  for (const char* method : {"Vaults", "Master", "LockAllVaults", "LockAfterSeconds", "ConnectHistory"}) {
    SCOPED_TRACE(method);
    auto r = Call(method, json::array());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "bridge: vault storage is unavailable");
  }
  EXPECT_EQ(Call("Hosts", {"v"}).error().message(), "bridge: vault storage is unavailable");
}

TEST_F(VaultAPITest, CreateRenameDeleteALocalVault) {
  Start();
  auto created = app_->vaults().CreateVault("Arbeit");
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_TRUE(created->Unlocked);
  // Creating a vault asks for exactly one sync of it, even while no account is set up.
  EXPECT_EQ(link_->syncs, std::vector<std::string>{created->ID});

  ASSERT_TRUE(app_->vaults().RenameVault(created->ID, "  Büro  "));
  EXPECT_EQ(store().Vaults().value().at(0).Name, "Büro");
  // 121 characters is one more than the limit allows.
  EXPECT_EQ(app_->vaults().RenameVault(created->ID, std::string(121, 'n')).error().message(),
            "vault: name must be between 1 and 120 characters");

  ASSERT_TRUE(app_->vaults().DeleteVault(created->ID));
  EXPECT_TRUE(store().Vaults().value().empty());
  // The vault has no sync profile, so neither the rename nor the delete may reach the service.
  EXPECT_TRUE(link_->calls.empty());
}

// Every local condition is checked before the account service changes its
// copy: afterwards nothing could undo the service's change.
TEST_F(VaultAPITest, SyncedVaultIsCheckedLocallyBeforeTheServiceIsCalled) {
  Start();
  std::string v = NewVault("Team");
  link_->profiles[v] = {kServer, "u1", "r1", ""};
  // A sync profile without a vault behind it. Going by the profile alone, the service would be
  // called; the look-up in the store has to refuse first.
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
         // The master is locked only around this one call and opened again before the status is
         // returned, so the rename in the last case finds it open.
         store().LockAll();
         auto st = app_->vaults().DeleteVault(v);
         EXPECT_TRUE(store().UnlockMaster(kSecret));
         return st;
       },
       "vault: master identity is locked", {}},
      {"rename", [&] { return app_->vaults().RenameVault(v, " Neu "); }, "", {"rename " + v + " Neu"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so an empty wantCalls proves that the refusal came before any word to
    // the service.
    link_->calls.clear();
    auto st = c.call();
    EXPECT_EQ(st ? "" : st.error().message(), c.wantError);
    EXPECT_EQ(link_->calls, c.wantCalls);
  }
  // Only the last case changed anything. The blanks around " Neu " are gone here as well as in the
  // call the service received.
  EXPECT_EQ(store().Vaults().value().at(0).Name, "Neu");

  // A refusing service leaves the local vault as it was.
  link_->remoteError = base::Error("sync: forbidden");
  EXPECT_EQ(app_->vaults().RenameVault(v, "Anders").error().message(), "sync: forbidden");
  EXPECT_EQ(app_->vaults().DeleteVault(v).error().message(), "sync: forbidden");
  // The service is asked first, and its refusal ends both methods before the store is touched: the
  // name is unchanged and the vault still exists.
  EXPECT_EQ(store().Vaults().value().at(0).Name, "Neu");

  link_->remoteError.reset();
  link_->calls.clear();
  ASSERT_TRUE(app_->vaults().DeleteVault(v));
  EXPECT_EQ(link_->calls, std::vector<std::string>{"delete " + v});
  EXPECT_TRUE(store().Vaults().value().empty());

  // A sync profile that cannot be read stops both before anything changes.
  std::string other = NewVault("Gesperrt");
  // Without a readable profile it is unknown whether the service holds a copy, so the vault may
  // not be deleted here alone.
  link_->errors.emplace(other, base::Error("vault: incomplete sync profile"));
  EXPECT_EQ(app_->vaults().DeleteVault(other).error().message(), "vault: incomplete sync profile");
  EXPECT_EQ(store().Vaults().value().size(), 1u);
}

TEST_F(VaultAPITest, LockAllVaultsKeepsAnOpenAccountsVaultsOpen) {
  Start();
  std::string v = NewVault();
  struct Case {
    std::string name;
    std::optional<base::Error> statusError;
    bool configured, interfaceLock, locks;
  };
  for (const auto& c : std::vector<Case>{
           {"status fails", base::Error("account: broken"), true, false, true},
           {"no account", std::nullopt, false, false, true},
           {"interface lock", std::nullopt, true, true, true},
           {"account without interface lock", std::nullopt, true, false, false},
       }) {
    SCOPED_TRACE(c.name);
    // A case before this one may have locked the master, and each case has to begin with
    // everything open to show whether LockAllVaults closes it.
    if (!store().MasterUnlocked()) {
      ASSERT_TRUE(store().UnlockMaster(kSecret));
    }
    link_->statusError = c.statusError;
    link_->state.configured = c.configured;
    link_->state.interfaceLock = c.interfaceLock;
    ASSERT_TRUE(app_->vaults().LockAllVaults());
    // The vault follows the master both ways. Only an account without interface lock keeps them
    // open; a failing status counts as a reason to lock.
    EXPECT_EQ(store().MasterUnlocked(), !c.locks);
    EXPECT_EQ(store().IsUnlocked(v), !c.locks);
  }
  // The last case left the vault open. Locking it by name works even though the account keeps
  // LockAllVaults from doing so.
  ASSERT_TRUE(app_->vaults().LockVault(v));
  EXPECT_FALSE(store().IsUnlocked(v));
}

TEST_F(VaultAPITest, LockAfterSecondsReachesTheRunningAutoLocker) {
  // Has to come before Start, which copies the value into the Services. The locker then looks at
  // the fake clock every 5 ms of real time.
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
  // Marks the vaults as used at the present fake time, so the 45 s are counted from here.
  app_->vaultAccess().touchVaults();
  clock_.Advance(20s);
  // Time for several ticks. Only 20 of the 45 s have passed on the fake clock, so none of them may
  // lock the vault.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(store().IsUnlocked(v));

  clock_.Advance(30s);
  // Now 20 + 30 = 50 s have passed, more than 45. The lock falls on a later tick of another
  // thread, so the loop polls for up to 1000 times 5 ms and stops as soon as it sees it.
  for (int i = 0; i < 1000 && store().IsUnlocked(v); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(store().IsUnlocked(v));

  // Far out of range saturates instead of overflowing.
  ASSERT_TRUE(app_->vaults().SetLockAfterSeconds(std::numeric_limits<std::int64_t>::max()));
  // A signed 64-bit count of nanoseconds ends at about 9,223,372,036 s. The bound lies just below
  // that, so a wrapped or negative value would fail.
  EXPECT_GT(app_->vaults().LockAfterSeconds().value(), 9'000'000'000);
  // Zero is accepted although 10 is refused as too short, so the lower limit does not apply to it.
  ASSERT_TRUE(app_->vaults().SetLockAfterSeconds(0));
  EXPECT_EQ(app_->vaults().LockAfterSeconds().value(), 0);
}

TEST_F(VaultAPITest, CreateVaultIsRefusedInQADownloadMode) {
  auto app = App::NewQADownloadApp((dir_ / "qa").string(), services());
  ASSERT_TRUE(app);
  app_ = std::move(*app);
  app_->Startup(base::Context::Background());
  EXPECT_EQ(app_->vaults().CreateVault("x").error().message(), "QA download: creating Vaults is disabled in this test mode");
}

// ---- saved hosts ----

class HostTest : public VaultAPITest {
 protected:
  // The App is already running when a test body begins, so tick_ and the services can no longer be
  // changed in these tests.
  void SetUp() override {
    VaultAPITest::SetUp();
    Start();
    vault_ = NewVault();
    wgFile_ = dir_ / "wg0.conf";
    // The temporary stream closes at the end of the statement, so the whole profile is on disk
    // before a host refers to it.
    std::ofstream(wgFile_) << "[Interface]\nPrivateKey = x\n";
  }

  // A request that can be saved as it stands. Tests change one thing in it, so a refusal can be
  // put down to that change.
  hosts::SaveHostRequest Req() {
    hosts::SaveHostRequest r;
    r.VaultID = vault_;
    r.Host = "db1";
    r.User = "root";
    r.AuthType = "password";
    r.Password = "pw";
    return r;
  }

  hosts::StoredHost Stored(const std::string& uuid) { return hosts::loadSecret(store(), vault_, uuid).value(); }

  // Writes straight to the store, past the checks of the API and without a sync request. That
  // allows broken records and keeps link_->syncs to what the API asked for.
  std::string Put(const std::string& type, const std::string& data) {
    return store().Put(vault_, record(type, data)).value().UUID;
  }

  // A chain of `n` hosts, each jumping through the one before; the last
  // one's uuid is answered.
  std::string Chain(int n) {
    // With n = 3, hop0 has no jump host, hop1 goes through hop0 and hop2 through hop1. A host that
    // jumps through the returned hop2 thus has three hops before it.
    std::string prev;
    for (int i = 0; i < n; ++i) {
      auto r = Req();
      r.Host = "hop" + std::to_string(i);
      r.JumpHostUUID = prev;
      prev = app_->hosts().SaveHost(r).value().UUID;
    }
    return prev;
  }

  std::string vault_;
  fs::path wgFile_;
};

TEST_F(HostTest, SaveHostRefusesInvalidRequestsAndStoresNothing) {
  // A record that exists but is no key, which sets the "not a key" case apart from the case of an
  // unknown uuid.
  std::string keyless = Put("note", "{}");
  struct Case {
    std::string name;
    std::function<void(hosts::SaveHostRequest&)> edit;
    std::string want;  // exact text, or a prefix ending in ": "
  };
  std::vector<Case> cases = {
      {"long tag", [](auto& r) { r.Tags = {std::string(65, 't')}; }, "save host: tags may contain at most 64 characters"},
      {"21 tags",
       [](auto& r) {
         // All 21 tags differ. The limit counts distinct tags: the next test stores 25 entries of
         // 20 kinds.
         for (int i = 0; i < 21; ++i) r.Tags.push_back("t" + std::to_string(i));
       },
       "save host: at most 20 tags are supported"},
      {"connection type", [](auto& r) { r.ConnectionType = "telnet"; }, "save host: unsupported connection type"},
      {"long snippet id", [](auto& r) { r.StartupSnippetID = std::string(101, 's'); }, "save host: invalid startup snippet"},
      {"snippet id with NUL", [](auto& r) { r.StartupSnippetID = std::string("a\0b", 3); },
       "save host: invalid startup snippet"},
      {"long startup command", [](auto& r) { r.StartupCommand = std::string(8193, 'c'); },
       "save host: startup command is too long"},
      {"theme", [](auto& r) { r.TerminalTheme = "1dark"; }, "save host: invalid terminal theme"},
      {"33 variables",
       [](auto& r) {
         for (int i = 0; i < 33; ++i) r.Environment["V" + std::to_string(i)] = "x";
       },
       "save host: at most 32 environment variables are supported"},
      {"variable name", [](auto& r) { r.Environment["A-B"] = "x"; }, "save host: invalid environment variable name \"A-B\""},
      {"variable value", [](auto& r) { r.Environment["BIG"] = std::string(4097, 'x'); },
       "save host: environment variable BIG is too long"},
      {"unknown shell", [](auto& r) { r.ConnectionType = "local", r.LocalShell = "fish"; }, "save host: "},
      {"no host", [](auto& r) { r.Host = "  "; }, "save host: host is required"},
      {"no user", [](auto& r) { r.User = ""; }, "save host: user is required"},
      {"unknown identity", [](auto& r) { r.AuthType = "identity", r.IdentityUUID = "nope"; },
       "save host: identity: vault: not found: "},
      {"no key", [](auto& r) { r.AuthType = "key"; }, "save host: select a keychain key or enable the SSH agent"},
      {"unknown key", [](auto& r) { r.AuthType = "key", r.KeyUUID = "nope"; }, "save host: keychain key: vault: not found: "},
      {"not a key", [&](auto& r) { r.AuthType = "key", r.KeyUUID = keyless; },
       "save host: keychain key: record " + keyless + " is not a key"},
      {"no local key path", [](auto& r) { r.AuthType = "key", r.UseLocalKeyPath = true; },
       "save host: local key path is required"},
      {"routing mode", [](auto& r) { r.WireGuardMode = "tunnel"; }, "WireGuard: invalid host routing mode"},
      {"file mode without a file", [](auto& r) { r.WireGuardMode = "file"; }, "WireGuard: select a configuration file"},
      {"unreadable profile", [](auto& r) { r.WireGuardPath = "/nonexistent/wg0.conf"; }, "open "},
      {"WireGuard behind a jump host",
       [&](auto& r) { r.WireGuardPath = wgFile_.string(), r.JumpHostUUID = "x"; },
       "WireGuard: set the routing mode on the first jump host"},
      {"direct behind a jump host", [](auto& r) { r.WireGuardMode = "direct", r.JumpHostUUID = "x"; },
       "WireGuard: set the routing mode on the first jump host"},
      {"missing jump host", [](auto& r) { r.JumpHostUUID = "gone"; }, "save host: jump host: vault: not found: "},
      {"unknown uuid", [](auto& r) { r.UUID = "gone"; }, "vault: not found: "},
      // Each of these would end up in a generated OpenSSH file.
      {"host with a line break", [](auto& r) { r.Host = "db1\nProxyCommand touch /tmp/x"; },
       "save host: host must not contain control characters"},
      {"user with a line break", [](auto& r) { r.User = "ro\not"; }, "save host: user must not contain control characters"},
      {"label with an escape", [](auto& r) { r.Label = "a\x1b[31m"; }, "save host: label must not contain control characters"},
      {"key path with a line break",
       [](auto& r) { r.AuthType = "key", r.UseLocalKeyPath = true, r.KeyPath = "/k\nHost *"; },
       "save host: key path must not contain control characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh request for each case, or the edits would add up and an earlier fault would hide the
    // one being tried.
    auto r = Req();
    c.edit(r);
    auto saved = app_->hosts().SaveHost(r);
    ASSERT_FALSE(saved);
    // A wanted text that ends in a blank is only the start of the message; what follows comes from
    // the layer below, such as the store or the file system.
    if (c.want.back() == ' ') {
      EXPECT_EQ(saved.error().message().rfind(c.want, 0), 0u) << saved.error().message();
    } else {
      EXPECT_EQ(saved.error().message(), c.want);
    }
  }
  // Nothing was stored by any case, not even partly, and no sync was asked for. The note put in at
  // the start has another type and does not show up here.
  EXPECT_TRUE(store().ListTypes(vault_, {"host"}).value().empty());
  EXPECT_TRUE(link_->syncs.empty());
}

TEST_F(HostTest, SaveHostNormalisesWhatItStores) {
  struct Case {
    std::string name;
    std::function<void(hosts::SaveHostRequest&)> edit;
    std::function<void(const hosts::SavedHost&, const hosts::StoredHost&)> check;
  };
  // Connection type and local shell are matched without regard to case, the auth type is not:
  // "Key" counts as unknown and is stored as "password" instead of being refused.
  std::vector<Case> cases = {
      {"tags",
       [](auto& r) { r.Tags = {"Prod", " prod ", "PROD", "", "test"}; },
       [](auto& v, auto& h) {
         // Five entries become two. " prod " and "PROD" equal "Prod" once blanks and case are
         // ignored, the first spelling is kept, and the empty entry is dropped.
         EXPECT_EQ(h.Tags, (std::vector<std::string>{"Prod", "test"}));
         EXPECT_EQ(v.Tags, h.Tags);
       }},
      {"25 tags of 20 kinds",
       [](auto& r) {
         for (int i = 0; i < 25; ++i) r.Tags.push_back("t" + std::to_string(i % 20));
       },
       [](auto&, auto& h) { EXPECT_EQ(h.Tags.size(), 20u); }},
      {"default label and port",
       [](auto& r) { r.Host = " db1 ", r.User = "root"; },
       [](auto& v, auto& h) {
         // Req sets neither label nor port, so the label is made of user and trimmed host and the
         // port falls back to 22.
         EXPECT_EQ(h.Label, "root@db1");
         EXPECT_EQ(h.Port, 22);
         EXPECT_EQ(v.ConnectionType, "ssh");
         EXPECT_TRUE(v.HasSecret);
       }},
      {"default local shell",
       [](auto& r) { r.ConnectionType = " Local ", r.Password = "dropped", r.Environment["A"] = "1"; },
       [](auto& v, auto& h) {
         // A local shell has no login, so the host, password and environment from the request are
         // thrown away and the fixed values below take their place.
         EXPECT_EQ(h.LocalShell, "default");
         EXPECT_EQ(h.Label, "Lokale Shell");
         EXPECT_EQ(h.Host, "");
         EXPECT_EQ(h.Port, 0);
         EXPECT_EQ(h.User, "local");
         EXPECT_EQ(h.AuthType, "local");
         EXPECT_EQ(h.Password, "");
         EXPECT_TRUE(h.Environment.empty());
         // True although the password was dropped: a local shell has nothing left to ask the user
         // for.
         EXPECT_TRUE(v.HasSecret);
       }},
      {"PowerShell 7", [](auto& r) { r.ConnectionType = "local", r.LocalShell = "PWSH"; },
       [](auto&, auto& h) {
         EXPECT_EQ(h.LocalShell, "pwsh");
         EXPECT_EQ(h.Label, "PowerShell 7");
       }},
      {"auth type in capitals", [](auto& r) { r.AuthType = "Key"; },
       [](auto&, auto& h) { EXPECT_EQ(h.AuthType, "password"); }},
      {"forward agent implies the agent", [](auto& r) { r.ForwardAgent = true; },
       [](auto& v, auto& h) {
         // Forwarding needs an agent to forward, so UseAgent is switched on even though the
         // request left it off.
         EXPECT_TRUE(h.UseAgent);
         EXPECT_TRUE(v.UseAgent);
       }},
      {"agent drops stored secrets",
       [](auto& r) { r.AuthType = "agent", r.Passphrase = "pp", r.AgentFingerprint = " SHA256:abc "; },
       [](auto&, auto& h) {
         // The request still carries the password from Req and a passphrase. With the agent as the
         // login neither is kept, and the fingerprint is stored trimmed.
         EXPECT_EQ(h.Password, "");
         EXPECT_EQ(h.Passphrase, "");
         EXPECT_EQ(h.AgentFingerprint, "SHA256:abc");
         EXPECT_TRUE(h.UseAgent);
       }},
      {"local key path left to the agent",
       [](auto& r) { r.AuthType = "key", r.UseLocalKeyPath = true, r.ForwardAgent = true; },
       [](auto& v, auto&) { EXPECT_EQ(v.KeyPath, ""); }},
      {"local key path on this device only",
       [](auto& r) { r.AuthType = "key", r.UseLocalKeyPath = true, r.KeyPath = " /home/u/.ssh/id "; },
       [&](auto& v, auto& h) {
         EXPECT_EQ(v.KeyPath, "/home/u/.ssh/id");
         EXPECT_TRUE(v.UseLocalKeyPath);
         EXPECT_EQ(h.KeyPath, "/home/u/.ssh/id");  // from the device-local map
         // The record itself must not hold the path, since the record is what gets synced and the
         // path has a meaning only on this machine.
         EXPECT_EQ(text(store().Get(vault_, v.UUID).value()).find("keyPath"), std::string::npos);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Req();
    c.edit(r);
    auto saved = app_->hosts().SaveHost(r);
    ASSERT_TRUE(saved) << saved.error().message();
    c.check(*saved, Stored(saved->UUID));
  }
  // Each case saved once, so there is one sync request for each save.
  EXPECT_EQ(link_->syncs.size(), cases.size());
}

TEST_F(HostTest, EditingKeepsStoredSecretsAndEnvironmentUnlessTold) {
  auto r = Req();
  r.Passphrase = "pp";
  r.Environment = {{"LANG", "de_DE.UTF-8"}, {"A", "1"}};
  auto first = app_->hosts().SaveHost(r).value();
  EXPECT_EQ(first.EnvironmentKeys, (std::vector<std::string>{"A", "LANG"}));

  // With a UUID in the request the save edits that host instead of creating another.
  r.UUID = first.UUID;
  // An empty password, passphrase or environment means "unchanged" in an edit. The page is never
  // shown the stored secrets, so it could not send them back.
  r.Password.clear();
  r.Passphrase.clear();
  r.Environment.clear();
  ASSERT_TRUE(app_->hosts().SaveHost(r));
  auto kept = Stored(first.UUID);
  EXPECT_EQ(kept.Password, "pw");
  EXPECT_EQ(kept.Passphrase, "pp");
  EXPECT_EQ(kept.Environment.size(), 2u);

  // As an empty environment keeps the stored one, removing it takes this flag. The change to the
  // agent deletes both secrets although their fields are blank.
  r.ClearEnvironment = true;
  r.AuthType = "agent";
  ASSERT_TRUE(app_->hosts().SaveHost(r));
  auto cleared = Stored(first.UUID);
  EXPECT_TRUE(cleared.Environment.empty());
  EXPECT_EQ(cleared.Password, "");
  EXPECT_EQ(cleared.Passphrase, "");
  // One create and two edits make three versions of a single record.
  EXPECT_EQ(store().Get(vault_, first.UUID).value().Version, 3u);
}

TEST_F(HostTest, JumpChainsAreAtMostFiveHopsAndNeverCircular) {
  // Jumping through the last of five hosts gives exactly five hops, the most that is allowed.
  std::string five = Chain(5);
  auto r = Req();
  r.JumpHostUUID = five;
  EXPECT_TRUE(app_->hosts().SaveHost(r));
  auto six = Req();
  // Chain(6) can still be built, because its last host has only five hops before it. The host that
  // would jump through that one has six and is refused.
  six.JumpHostUUID = Chain(6);
  EXPECT_EQ(app_->hosts().SaveHost(six).error().message(), "save host: at most five jump hosts are supported");

  std::string a = Chain(1);
  auto b = Req();
  b.JumpHostUUID = a;
  std::string bID = app_->hosts().SaveHost(b).value().UUID;
  // b already jumps through a. Editing a to jump through b would close the ring a, b, a; below, a
  // is pointed at itself, the shortest ring there is.
  auto loop = Req();
  loop.UUID = a;
  loop.JumpHostUUID = bID;
  EXPECT_EQ(app_->hosts().SaveHost(loop).error().message(), "save host: jump host chain contains a cycle");
  loop.JumpHostUUID = a;
  EXPECT_EQ(app_->hosts().SaveHost(loop).error().message(), "save host: jump host chain contains a cycle");

  auto shell = Req();
  shell.ConnectionType = "local";
  auto viaShell = Req();
  viaShell.JumpHostUUID = app_->hosts().SaveHost(shell).value().UUID;
  EXPECT_EQ(app_->hosts().SaveHost(viaShell).error().message(), "save host: a local shell cannot be used as a jump host");
}

TEST_F(HostTest, WireGuardRoutingFollowsModeAndPath) {
  auto r = Req();
  r.WireGuardPath = " " + wgFile_.string() + " ";
  auto saved = app_->hosts().SaveHost(r).value();
  EXPECT_TRUE(saved.WireGuardEnabled);
  EXPECT_EQ(saved.WireGuardPath, wgFile_.string());
  // From here on each case edits the same host and starts from the routing the case before it left
  // behind.
  r.UUID = saved.UUID;

  struct Case {
    std::string name;
    std::string mode;
    std::optional<std::string> path;
    bool enabled, direct;
    std::string devicePath;
  };
  // The order matters. "direct" clears the device's path, "path again" puts it back, and only then
  // can "inherit" show that it removes a stored path even when the request carries one. An absent
  // path leaves the routing alone, while an empty one stands for none.
  for (const auto& c : std::vector<Case>{
           {"no path sent keeps the routing", "", std::nullopt, true, false, wgFile_.string()},
           {"file mode keeps a stored file", "file", std::nullopt, true, false, wgFile_.string()},
           {"direct", "direct", std::nullopt, false, true, ""},
           {"path again", "file", wgFile_.string(), true, false, wgFile_.string()},
           {"inherit", "inherit", wgFile_.string(), false, false, ""},
           {"empty path", "", "", false, false, ""},
       }) {
    SCOPED_TRACE(c.name);
    r.WireGuardMode = c.mode;
    r.WireGuardPath = c.path;
    auto v = app_->hosts().SaveHost(r);
    ASSERT_TRUE(v) << v.error().message();
    auto h = Stored(r.UUID);
    EXPECT_EQ(h.WireGuardEnabled, c.enabled);
    EXPECT_EQ(h.WireGuardDirect, c.direct);
    // The path is read from the store's own entry for the host, apart from the host record that
    // Stored returned.
    EXPECT_EQ(store().HostWireGuardPath(r.UUID).value(), c.devicePath);
  }
}

TEST_F(HostTest, HostsShowsNamesSecretsAndDeviceState) {
  std::string key = Put("key", R"({"name":"Laptop","keyType":"ED25519","privatePem":"cGVt","publicKey":"ssh-ed25519 AAAA"})");
  std::string pwIdentity = Put("identity", R"({"name":"Ops","user":"ops","authType":"password","password":"s"})");
  std::string keyIdentity = Put("identity", R"({"name":"Deploy","user":"deploy","authType":"key","keyUuid":")" + key + R"("})");
  std::string bareIdentity = Put("identity", R"({"name":"Leer","user":"nobody","authType":"password"})");
  // A host record that cannot be decoded. It must not make the whole list fail.
  Put("host", "{not json");

  // Answers an empty uuid when a save fails, so the failure is noted here and the other hosts are
  // still created.
  auto save = [&](std::function<void(hosts::SaveHostRequest&)> edit) {
    auto r = Req();
    edit(r);
    auto v = app_->hosts().SaveHost(r);
    EXPECT_TRUE(v) << v.error().message();
    return v ? v->UUID : "";
  };
  // The password from Req is removed, so HasSecret can only come from the key the host refers to.
  std::string keyHost = save([&](auto& r) { r.AuthType = "key", r.KeyUUID = key, r.Password.clear(); });
  std::string opsHost = save([&](auto& r) { r.AuthType = "identity", r.IdentityUUID = pwIdentity; });
  std::string deployHost = save([&](auto& r) { r.AuthType = "identity", r.IdentityUUID = keyIdentity; });
  // Neither the host nor its identity holds a password, which makes this the one host where
  // HasSecret has to be false.
  std::string bareHost = save([&](auto& r) { r.AuthType = "identity", r.IdentityUUID = bareIdentity, r.Password.clear(); });
  std::string fileHost = save([](auto& r) { r.AuthType = "key", r.UseLocalKeyPath = true, r.KeyPath = "/k/id"; });
  ASSERT_TRUE(store().TouchHostUsed(keyHost, base::WallTime(std::chrono::seconds(1'700'000'000))));

  auto hosts = app_->hosts().Hosts(vault_);
  ASSERT_TRUE(hosts) << hosts.error().message();
  ASSERT_EQ(hosts->size(), 5u);  // the undecodable record is skipped
  std::map<std::string, hosts::SavedHost> byID;
  for (const auto& h : *hosts) byID[h.UUID] = h;

  EXPECT_EQ(byID[keyHost].KeyName, "Laptop");
  EXPECT_TRUE(byID[keyHost].HasSecret);
  EXPECT_EQ(json(byID[keyHost])["lastUsed"], "2023-11-14T22:13:20Z");
  // The request said "root"; the list shows the user of the identity instead.
  EXPECT_EQ(byID[opsHost].User, "ops");
  EXPECT_EQ(byID[opsHost].IdentityName, "Ops");
  EXPECT_TRUE(byID[opsHost].HasSecret);
  EXPECT_EQ(byID[deployHost].User, "deploy");
  EXPECT_TRUE(byID[deployHost].HasSecret);
  EXPECT_FALSE(byID[bareHost].HasSecret);
  EXPECT_EQ(byID[fileHost].KeyPath, "/k/id");
  EXPECT_TRUE(byID[fileHost].UseLocalKeyPath);

  for (const auto& h : *hosts) {
    std::string shown = json(h).dump();
    // With its quotes this would also match an auth type of "password". None of the five hosts has
    // that type, so a host with a password login cannot simply be added here.
    EXPECT_EQ(shown.find("\"password\""), std::string::npos);
    EXPECT_EQ(shown.find("\"pw\""), std::string::npos);
  }
}

TEST_F(HostTest, DeleteHostTakesItsDeviceStateAlong) {
  auto r = Req();
  r.AuthType = "key";
  r.UseLocalKeyPath = true;
  r.KeyPath = "/k/id";
  r.WireGuardPath = wgFile_.string();
  std::string id = app_->hosts().SaveHost(r).value().UUID;
  // Drops the sync request of the save, so the last check sees only the one made by the delete.
  link_->syncs.clear();
  ASSERT_TRUE(app_->hosts().DeleteHost(vault_, id));
  // The WireGuard path and the key path are kept by host uuid outside the record. Deleting the
  // record alone would leave both behind.
  EXPECT_EQ(store().HostWireGuardPath(id).value(), "");
  EXPECT_EQ(store().HostLocalKeyPaths().value().count(id), 0u);
  EXPECT_TRUE(app_->hosts().Hosts(vault_).value().empty());
  EXPECT_EQ(link_->syncs, std::vector<std::string>{vault_});
}

TEST_F(HostTest, TeamVaultKeepsLoginsInThePersonalVault) {
  std::string team = NewVault("Team");
  // Names the vault that takes the personal logins; without it the fake teams layer would have no
  // place for them.
  teams_->personal = vault_;
  link_->profiles[team] = {kServer, "u1", "r-team", "t1"};

  auto r = Req();
  r.VaultID = team;
  auto saved = app_->hosts().SaveHost(r);
  ASSERT_TRUE(saved) << saved.error().message();
  auto shared = hosts::loadSecret(store(), team, saved->UUID).value();
  // The team's record is shared with others, so it holds no password and only says "automatic".
  // The user name stays in it, and the password goes to the personal login checked below.
  EXPECT_EQ(shared.AuthType, "automatic");
  EXPECT_EQ(shared.Password, "");
  EXPECT_EQ(shared.User, "root");
  ASSERT_EQ(teams_->logins.count(saved->UUID), 1u);
  EXPECT_EQ(teams_->logins[saved->UUID].vaultID, vault_);
  EXPECT_EQ(teams_->logins[saved->UUID].password, "pw");
  EXPECT_EQ(saved->AuthType, "password");  // the personal login laid over the view

  auto listed = app_->hosts().Hosts(team).value();
  ASSERT_EQ(listed.size(), 1u);
  // The stored record says "automatic"; the list lays the personal login over it, just as the save
  // did.
  EXPECT_EQ(listed[0].AuthType, "password");
  EXPECT_TRUE(listed[0].HasSecret);

  r.UUID = saved->UUID;
  // Going back to "automatic" has to delete the personal login as well, or it would still be laid
  // over the shared host.
  r.AuthType = "automatic";
  ASSERT_TRUE(app_->hosts().SaveHost(r));
  EXPECT_EQ(teams_->logins.count(saved->UUID), 0u);

  r.AuthType = "key";
  r.UseLocalKeyPath = true;
  r.KeyPath = "/k/id";
  // Personal logins are synced, and a path on this machine would be of no use on another, so the
  // save is refused.
  EXPECT_EQ(app_->hosts().SaveHost(r).error().message(),
            "save host: lokale Schlüsselpfade können nicht als persönliche Team-Anmeldung synchronisiert werden");
}

TEST_F(HostTest, SaveHostThroughThePage) {
  // The outer braces form the argument array and the inner ones its single element, the request. A
  // null wireGuardPath is accepted like an absent one.
  auto saved = Call("SaveHost", {{{"vaultId", vault_},
                                  {"host", "db1"},
                                  {"user", "root"},
                                  {"password", "pw"},
                                  {"wireGuardPath", nullptr},
                                  {"environment", {{"B", "2"}, {"A", "1"}}}}});
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ((*saved)["label"], "root@db1");
  EXPECT_EQ((*saved)["group"], "");
  EXPECT_EQ((*saved)["hasSecret"], true);
  // The page learns the names of the variables in sorted order, not their values.
  EXPECT_EQ((*saved)["environmentKeys"], json({"A", "B"}));
  EXPECT_FALSE(saved->contains("password"));
  auto listed = Call("Hosts", {vault_});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_TRUE(Call("DeleteHost", {vault_, (*saved)["uuid"]}));
}

// ---- portable records and history ----

class PortableTest : public VaultAPITest {
 protected:
  void SetUp() override {
    VaultAPITest::SetUp();
    Start();
    vault_ = NewVault();
  }
  // Reads the raw texts from the store, so broken records and blanks in an id show up here
  // although PortableRecords would skip or trim them.
  std::vector<std::string> Stored(const std::string& type = "portable:snippet") {
    std::vector<std::string> out;
    auto records = store().ListTypes(vault_, {type}).value();
    for (const auto& r : records) out.push_back(text(r));
    return out;
  }
  std::string vault_;
};

TEST_F(PortableTest, SaveChecksKindPayloadAndID) {
  // A payload of exactly the limit: {"id":"a","p":"xxx…"}.
  std::string prefix = R"({"id":"a","p":")";
  // The prefix has 15 characters and the ending 2, so 262144 - 15 - 2 = 262127 letters fill the
  // payload to the limit. The next one takes one letter more and reaches 262145.
  std::string atLimit = prefix + std::string(262144 - prefix.size() - 2, 'x') + "\"}";
  ASSERT_EQ(atLimit.size(), 262144u);
  std::string overLimit = prefix + std::string(262144 - prefix.size() - 1, 'x') + "\"}";

  struct Case {
    std::string name, kind, id, payload, want;
  };
  for (const auto& c : std::vector<Case>{
           {"unknown kind", "macro", "a", R"({"id":"a"})", "portable data: unsupported kind"},
           {"empty payload", "snippet", "a", "", "portable data: invalid JSON payload"},
           {"not JSON", "snippet", "a", "{", "portable data: invalid JSON payload"},
           {"not an object", "snippet", "a", R"(["a"])", "portable data: invalid JSON payload"},
           {"over the limit", "snippet", "a", overLimit, "portable data: invalid JSON payload"},
           {"no id", "snippet", "a", R"({"name":"x"})", "portable data: invalid item id"},
           {"numeric id", "snippet", "1", R"({"id":1})", "portable data: invalid item id"},
           {"blank id", "snippet", "", R"({"id":"  "})", "portable data: invalid item id"},
           {"id too long", "snippet", std::string(121, 'i'), R"({"id":")" + std::string(121, 'i') + "\"}",
            "portable data: invalid item id"},
           {"id with a line break", "snippet", "a\nb", R"({"id":"a\nb"})", "portable data: invalid item id"},
           {"other id", "snippet", "b", R"({"id":"a"})", "portable data: item id does not match payload"},
           {"at the limit", " snippet ", "a", atLimit, ""},
           {"blanks around the id", "workspace", "w1", R"({"id":" w1 ","hosts":[]})", ""},
       }) {
    SCOPED_TRACE(c.name);
    auto st = app_->records().SavePortableRecord(vault_, c.kind, c.id, c.payload);
    // An empty want stands for success, which applies only to the last two cases.
    EXPECT_EQ(st ? "" : st.error().message(), c.want);
  }
  // Only the accepted payloads are there, byte for byte as they were sent: the kind " snippet "
  // was trimmed to choose the type, but the id " w1 " keeps its blanks in the stored text.
  EXPECT_EQ(Stored(), std::vector<std::string>{atLimit});
  EXPECT_EQ(Stored("portable:workspace"), std::vector<std::string>{R"({"id":" w1 ","hosts":[]})"});
  EXPECT_EQ(app_->records().PortableRecords(vault_, "other").error().message(), "portable data: unsupported kind");
}

TEST_F(PortableTest, SavingAnItemTwiceUpdatesItsRecord) {
  ASSERT_TRUE(app_->records().SavePortableRecord(vault_, "snippet", "s1", R"({"id":"s1","command":"ls"})"));
  // The id matches the first record once its blanks are cut, so that record is rewritten and no
  // second one is added.
  ASSERT_TRUE(app_->records().SavePortableRecord(vault_, "snippet", " s1 ", R"({"id":"s1","command":"ls -l"})"));
  ASSERT_TRUE(store().Put(vault_, record("portable:snippet", "broken")));
  // The updated item and the broken record, which was put in past the API.
  EXPECT_EQ(Stored().size(), 2u);

  auto listed = app_->records().PortableRecords(vault_, "snippet");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);  // the broken record is skipped
  // The field data holds the payload as a string and not as a nested object, hence the escaped
  // quotes.
  EXPECT_EQ(json(listed->at(0)), json::parse(R"({"id":"s1","data":"{\"id\":\"s1\",\"command\":\"ls -l\"}"})"));
  EXPECT_EQ(link_->syncs, (std::vector<std::string>{vault_, vault_}));
}

// Two devices that create the same item before they sync leave two records
// with one id; deleting the item must remove both.
TEST_F(PortableTest, DeleteRemovesEveryCopy) {
  // Put directly, because SavePortableRecord would update the first copy instead of adding a
  // second. The blank in the second id shows that stored ids are trimmed for the comparison too.
  ASSERT_TRUE(store().Put(vault_, record("portable:snippet", R"({"id":"s1","command":"a"})")));
  ASSERT_TRUE(store().Put(vault_, record("portable:snippet", R"({"id":" s1","command":"b"})")));
  ASSERT_TRUE(store().Put(vault_, record("portable:snippet", R"({"id":"s2","command":"c"})")));

  // Deleting an unknown item counts as success, but since nothing changed no sync is asked for.
  ASSERT_TRUE(app_->records().DeletePortableRecord(vault_, "snippet", "nope"));
  EXPECT_TRUE(link_->syncs.empty());
  ASSERT_TRUE(app_->records().DeletePortableRecord(vault_, "snippet", " s1 "));
  EXPECT_EQ(Stored(), std::vector<std::string>{R"({"id":"s2","command":"c"})"});
  // One tombstone for each removed copy, so the deletion of both can reach other devices, and
  // still a single sync request for the whole call.
  EXPECT_EQ(store().Tombstones(vault_).value().size(), 2u);
  EXPECT_EQ(link_->syncs, std::vector<std::string>{vault_});
}

TEST_F(PortableTest, ConnectHistoryListsAndForgetsTargets) {
  auto none = Call("ConnectHistory", json::array());
  ASSERT_TRUE(none);
  // With no entries the page gets null and not an empty array.
  EXPECT_TRUE(none->is_null());

  auto add = [&](std::string host, std::string user, int port) {
    vault::HistoryEntry e;
    e.Host = std::move(host);
    e.User = std::move(user);
    e.Port = port;
    e.AuthType = "password";
    e.LastUsed = base::WallTime(std::chrono::seconds(1'700'000'000));
    ASSERT_TRUE(store().RecordHistory(e));
  };
  add("db1.example", "root", 22);
  // Differs from the first entry only in the case of the user name and still counts as a target of
  // its own, as does the other port on the next line.
  add("db1.example", "Root", 22);
  add("db1.example", "root", 2222);
  add("web", "www", 22);

  auto listed = Call("ConnectHistory", json::array());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 4u);
  // All four entries carry the same time, so this fixes the order among equals: the one recorded
  // last comes first.
  EXPECT_EQ((*listed)[0]["host"], "web");
  EXPECT_EQ((*listed)[0]["lastUsed"], "2023-11-14T22:13:20Z");
  EXPECT_FALSE((*listed)[0].contains("keyPath"));

  // The host is matched without regard to case or outer blanks, the user exactly. Of the three
  // entries for db1.example only "root" on port 22 goes, and "Root" stays.
  ASSERT_TRUE(app_->records().DeleteHistoryEntry("DB1.Example ", "root", 22));
  // The first value() opens the result, the second the list in it, which is absent when there is
  // no history.
  auto left = app_->records().ConnectHistory().value().value();
  std::vector<std::string> targets;
  for (const auto& e : left) targets.push_back(e.Host + " " + e.User + " " + std::to_string(e.Port));
  EXPECT_EQ(targets, (std::vector<std::string>{"web www 22", "db1.example root 2222", "db1.example Root 22"}));
}

// ---- the QA fixture ----

class QAFixtureTest : public VaultAPITest {
 protected:
  // Every call uses the same data folder, so a start after Stop opens the store that the previous
  // App has written.
  App& StartQA(bool live = false) {
    auto app = live ? App::NewQALiveApp(qaDir().string(), services()) : App::NewQAApp(qaDir().string(), services());
    EXPECT_TRUE(app);
    app_ = std::move(*app);
    app_->Startup(base::Context::Background());
    return *app_;
  }
  // Has to run before another StartQA on the same folder, so that two Apps never share one store.
  // The fakes live on in the fixture.
  void Stop() {
    app_->Shutdown(base::Context::Background());
    app_.reset();
  }
  fs::path qaDir() const { return dir_ / "data"; }
  fs::path projectDir() const { return qaDir() / "qa-projects" / "velmorane-designlabor"; }

  // Everything the fixture is made of, as comparable text.
  std::string Snapshot() {
    std::string out;
    auto vaults = store().Vaults().value();
    for (const auto& v : vaults) {
      out += "vault " + v.Name + "\n";
      auto records = store().List(v.ID).value();
      // The version is part of the text, so a second start that rewrote a record with the same
      // content would still be noticed.
      for (const auto& r : records) out += "  " + r.Type + " v" + std::to_string(r.Version) + " " + text(r) + "\n";
    }
    for (const char* name : {"README.md", "preview.html"}) {
      // A file that is not there becomes a marker in the text instead of failing the read.
      out += std::string(name) + ": " + base::ReadFile(projectDir() / name).value_or("<missing>") + "\n";
    }
    for (const auto& chat : chats_->saved) out += "chat " + chat.title + " " + chat.transcript + "\n";
    return out;
  }
};

TEST_F(QAFixtureTest, SeedingTwiceGivesTheSameContent) {
  StartQA();
  // StartQA sets no master itself; the App's start in QA mode has to create and unlock it.
  ASSERT_TRUE(store().MasterUnlocked());
  std::string first = Snapshot();
  Stop();
  StartQA();
  EXPECT_EQ(Snapshot(), first);

  auto vaults = store().Vaults().value();
  ASSERT_EQ(vaults.size(), 1u);
  EXPECT_EQ(vaults[0].Name, "QA-Projektlabor");
  auto projects = store().ListTypes(vaults[0].ID, {"agent-project"}).value();
  ASSERT_EQ(projects.size(), 1u);
  auto project = json::parse(text(projects[0]));
  EXPECT_EQ(project["name"], "Velmorane Designlabor");
  // The paths are kept by device id, so each device can have the project in a folder of its own.
  EXPECT_EQ(project["paths"][store().DeviceID()], projectDir().string());
  EXPECT_EQ(project["syncMode"], "manual");

  EXPECT_EQ(base::ReadFile(projectDir() / "README.md").value().size(), 102u);
  EXPECT_EQ(base::ReadFile(projectDir() / "preview.html").value().size(), 195u);
  // The mask leaves only the nine permission bits. The owner may read and write, and nobody else
  // has access.
  EXPECT_EQ(fs::status(projectDir() / "README.md").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  ASSERT_EQ(chats_->saved.size(), 1u);
  const auto& chat = chats_->saved[0];
  EXPECT_EQ(chat.projectUUID, projects[0].UUID);
  EXPECT_EQ(chat.providerSessionID, "qa-prompt-navigation");
  auto transcript = json::parse(chat.transcript);
  // Twelve prompts, each followed by its answer, make 24 entries; index 0 is prompt 01 and index
  // 23 is answer 12.
  ASSERT_EQ(transcript.size(), 24u);
  EXPECT_EQ(transcript[0]["text"], "QA-Prompt 01: Prüfe den Abschnitt der Projektansicht.");
  EXPECT_EQ(transcript[23]["role"], "assistant");
  EXPECT_EQ(transcript[23]["text"],
            "QA-Antwort 12: Dieser Eintrag dient ausschließlich zum Testen der Prompt-Navigation.");
}

TEST_F(QAFixtureTest, KeepsWhatTheTesterChanged) {
  fs::create_directories(projectDir());
  // Written before the first start, so the fixture finds a README of the tester's and has to leave
  // it as it is.
  std::ofstream(projectDir() / "README.md") << "eigene Notizen\n";
  StartQA();
  EXPECT_EQ(base::ReadFile(projectDir() / "README.md").value(), "eigene Notizen\n");
  std::string vault = store().Vaults().value().at(0).ID;
  ASSERT_TRUE(store().RenameVault(vault, "Umbenannt"));
  Stop();

  StartQA();
  auto vaults = store().Vaults().value();
  // The fixture knows its vault by name. After the rename it finds none and creates a new one
  // beside it, leaving the renamed vault alone.
  ASSERT_EQ(vaults.size(), 2u);
  EXPECT_EQ(vaults[1].Name, "QA-Projektlabor");
}

TEST_F(QAFixtureTest, ResetsAnIncompleteAccount) {
  AccountProfile incomplete;
  incomplete.serverURL = kServer;
  incomplete.userID = "u1";
  incomplete.deviceID = "d1";
  incomplete.refreshToken = "t";
  // Everything for a connection is there except masterReady. The fake gets a copy, so the local
  // profile can be completed and used again below.
  accounts_->profile = incomplete;
  StartQA();
  EXPECT_EQ(accounts_->saves, 1);
  EXPECT_FALSE(accounts_->profile->connected());

  // A complete one is left alone.
  Stop();
  incomplete.masterReady = true;
  accounts_->profile = incomplete;
  StartQA();
  // Still the one save from the first start, since a complete account is not written again.
  EXPECT_EQ(accounts_->saves, 1);
}

TEST_F(QAFixtureTest, DoesNothingOutsidePlainQAMode) {
  // The live variant uses the same folder and services as the plain QA mode, so only the mode can
  // explain that nothing is seeded.
  StartQA(/*live=*/true);
  EXPECT_FALSE(store().HasMaster().value());
  EXPECT_FALSE(fs::exists(projectDir()));
  Stop();

  // Start must not set a master here, or the check below would find one that did not come from the
  // fixture.
  Start(/*withMaster=*/false);
  EXPECT_FALSE(store().HasMaster().value());
  EXPECT_FALSE(fs::exists(projectDir()));
}

TEST_F(QAFixtureTest, TheMasterSecretIsASetting) {
  StartQA();
  // Remembered before the App goes, since the second one is asked about this very vault.
  std::string seeded = store().Vaults().value().at(0).ID;
  Stop();

  // Another secret cannot open the store seeded with the default one; the
  // fixture then stops at the unlock.
  Services s = services();
  s.qaMasterSecret = "another-secret-for-this-store1";
  app_ = std::move(App::NewQAApp(qaDir().string(), std::move(s)).value());
  app_->Startup(base::Context::Background());
  // The start itself does not fail over the wrong secret; the store just stays locked, and with it
  // the seeded vault.
  EXPECT_FALSE(store().MasterUnlocked());
  EXPECT_FALSE(store().IsUnlocked(seeded));
}

}  // namespace
}  // namespace velmorane::bridge
