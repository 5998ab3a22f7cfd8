#include "bridge/account/accountapi.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "account/pin.hpp"
#include "account/store.hpp"
#include "account/testing.hpp"
#include "accountservice.hpp"
#include "base/random.hpp"
#include "bridge/account/profilestore.hpp"
#include "bridge/app.hpp"
#include "bridge/bindings.hpp"
#include "bridge/common/accountvaults.hpp"
#include "bridge/common/remotevaults.hpp"
#include "bridge/common/syncslots.hpp"
#include "bridge/common/vaultaccess.hpp"
#include "bridge/common/vaultsync.hpp"
#include "bridge/json.hpp"
#include "bridge/testing_shell.hpp"
#include "cloudsync/client.hpp"
#include "deviceauth/authenticator.hpp"
#include "synccrypto/devicekey.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const std::vector<std::uint8_t> kSecret(32, 's');

// The browser the user signs in with: opening the service's page approves
// the waiting sign-in, as a user already signed in to the provider would.
class SigningInShell : public testfakes::QuietShell {
 public:
  explicit SigningInShell(accountdouble::AccountService& service) : service_(service) {}
  base::Status OpenURL(std::string_view url) override {
    opened.emplace_back(url);
    if (noBrowser) return base::Fail(base::Error("no handler for https"));
    for (const auto& id : service_.PendingSignIns()) (void)service_.ApproveSignIn(id, "ada@example.org", "Ada");
    return base::Ok();
  }
  std::vector<std::string> opened;
  // A desktop without a browser handler: opening fails and nobody signs in.
  bool noBrowser = false;

 private:
  accountdouble::AccountService& service_;
};

struct FakeDevice : deviceauth::Authenticator {
  deviceauth::Status status() override { return state; }
  base::Status Verify(const std::string& message) override {
    asked.push_back(message);
    return base::Ok();
  }
  deviceauth::Status state{deviceauth::kProvider, deviceauth::kLabel, true, ""};
  std::vector<std::string> asked;
};

class AccountAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VELMORANE_DATA_DIR", (dir_ / "data").c_str(), 1);
    clock_.Set(base::SystemClock().Now());
    ASSERT_TRUE(service_.Start());
  }
  void TearDown() override {
    if (app_) app_->Shutdown(base::Context::Background());
    app_.reset();
    ::unsetenv("VELMORANE_DATA_DIR");
    fs::remove_all(dir_);
  }

  App& start() {
    Services s;
    s.openVaultStore = [](const std::string& path) { return vault::OpenStore(path); };
    s.openAccountStore = [this](const std::string&) { return ProfileStoreOver(profiles_); };
    s.vaultServiceSession = SyncedVaultSession;
    s.deviceAuth = device_;
    s.clock = &clock_;
    // Pending rows set by a test stay until the test replaces them.
    s.cloudImportInterval = std::chrono::hours(1);
    s.accountServerURL = serviceSetting_ ? service_.URL() : "";
    s.formerAccountServerURL = "https://old.example/";
    s.avatarBaseURL = "https://avatars.example";
    app_ = std::make_unique<App>(s, (dir_ / "data").string());
    app_->SetShell(&shell_);
    if (sink_) app_->SetEventSink(sink_);
    app_->Startup(base::Context::Background());
    return *app_;
  }

  vault::Store& store() { return *app_->vaultAccess().vaultStore().value(); }

  base::Result<json> call(std::string_view method, const json& args = json::array()) {
    auto out = Bindings(*app_).Invoke(base::Context::Background(), method, args.dump());
    if (!out) return base::Fail(out.error());
    return json::parse(*out);
  }

  account::Profile profile() { return profiles_->Load().value(); }

  void restart() {
    app_->Shutdown(base::Context::Background());
    app_.reset();
    start();
  }

  std::string profileFile() {
    std::ifstream in(dir_ / "data" / "account.dat", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // A signed-in device whose master is keyed to kSecret and unlocked.
  void signedInWithMaster() {
    saveSignedInProfile();
    start();
    ASSERT_TRUE(store().MasterUnlocked()) << "start-up unlocks from the stored secret";
  }

  void saveSignedInProfile() {
    auto session = service_.CreateAccount("ada@example.org", "pw", "laptop", std::vector<std::uint8_t>(32, 4),
                                          accountdouble::SessionKind::Account);
    account::Profile p;
    p.ServerURL = service_.URL();
    p.UserID = session.User.ID;
    p.Email = "ada@example.org";
    p.DeviceID = session.Device.ID;
    p.DeviceName = "laptop";
    p.AccessToken = session.AccessToken;
    p.RefreshToken = session.RefreshToken;
    p.AccessExpires = base::UnixSeconds(clock_.Now()) + 900;
    p.MasterSecret = account::SecretBytes(account::Blob(kSecret));
    p.MasterReady = true;
    ASSERT_TRUE(profiles_->Save(p));
  }

  fs::path dir_ = fs::temp_directory_path() / ("velmorane-accountapi-" + base::RandomHex(8).value());
  std::shared_ptr<account::Store> profiles_ =
      std::make_shared<account::Store>((dir_ / "data" / "account.dat").string(), account::testing::FixedProtector());
  accountdouble::AccountService service_;
  SigningInShell shell_{service_};
  std::shared_ptr<FakeDevice> device_ = std::make_shared<FakeDevice>();
  base::FakeClock clock_;
  std::unique_ptr<App> app_;
  // Whether the build (or the environment) names the double as its
  // account service.
  bool serviceSetting_ = true;
  Emitter sink_;
};

TEST_F(AccountAPITest, FirstSignInCreatesTheMasterAndUnlocks) {
  start();
  auto before = call("AccountStatus");
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_FALSE((*before)["configured"]);
  // A data folder of the user's choice is no QA mode: the device keeps its
  // own name.
  std::string device = (*before)["deviceName"];
  EXPECT_FALSE(device.empty());
  EXPECT_EQ(device.find("\u00b7 QA"), std::string::npos) << device;
  EXPECT_FALSE(before->contains("serverUrl"));

  // An empty server field signs in at the default service address.
  auto state = call("LoginWithOIDC", {" ", " laptop "});
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(shell_.opened.size(), 1u);
  EXPECT_EQ((*state)["serverUrl"], service_.URL());
  EXPECT_EQ((*state)["deviceName"], "laptop");
  EXPECT_EQ((*state)["providerName"], "Velmorane Test Sign-In");
  EXPECT_TRUE((*state)["connected"]);
  EXPECT_FALSE((*state)["locked"]);
  EXPECT_FALSE((*state)["migrationRequired"]);
  EXPECT_FALSE((*state)["interfaceLock"]);

  account::Profile p = profile();
  EXPECT_EQ(p.MasterSecret.size(), 32u);
  EXPECT_TRUE(p.MasterReady);
  EXPECT_TRUE(store().HasMaster().value());
  EXPECT_TRUE(store().MasterUnlocked());
  EXPECT_EQ(store().LockAfter().value, 0s) << "without an interface lock nothing locks by itself";

  auto id = call("CurrentAccountIdentity");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ((*id)["email"], "ada@example.org");
  EXPECT_EQ((*id)["name"], "Ada");
  EXPECT_TRUE((*id)["connected"]);
  EXPECT_TRUE((*id)["avatarUrl"].get<std::string>().starts_with("https://avatars.example/avatar/"));
}

// The profile keeps a new secret before the store is keyed to it: a store
// that fails to take it leaves the secret stored, and the next sign-in keys
// the store to that very secret.
TEST_F(AccountAPITest, NewSecretIsStoredBeforeTheStoreIsKeyed) {
  start();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "data" / "vaults.db").c_str(), &db), SQLITE_OK);
  auto exec = [db](const char* sql) { ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; };
  exec("CREATE TRIGGER fail_master BEFORE INSERT ON meta WHEN NEW.key = 'master_kdf' "
       "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;");

  auto failed = call("LoginWithOIDC", {service_.URL(), "laptop"});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("disk I/O error"), std::string::npos) << failed.error().message();
  account::Profile kept = profile();
  ASSERT_EQ(kept.MasterSecret.size(), 32u);
  EXPECT_FALSE(kept.MasterReady);
  EXPECT_FALSE(store().HasMaster().value());

  exec("DROP TRIGGER fail_master;");
  sqlite3_close(db);
  auto again = call("LoginWithOIDC", {service_.URL(), "laptop"});
  ASSERT_TRUE(again) << again.error().message();
  account::Profile done = profile();
  EXPECT_TRUE(done.MasterReady);
  EXPECT_TRUE(done.MasterSecret.Equal(kept.MasterSecret.view()));
  store().LockAll();
  EXPECT_TRUE(store().UnlockMaster(kept.MasterSecret.view()));
}

// An address typed without a scheme is the service's https address, or its
// http one on this machine; a service that does not answer is named with
// the address tried, not with the transport's words.
TEST_F(AccountAPITest, ATypedAddressNeedsNoSchemeAndAnUnreachableOneIsNamed) {
  start();
  const struct {
    std::string typed;
    std::string want;
  } unreachable[] = {
      {"127.0.0.1:1", "Der Account-Dienst unter http://127.0.0.1:1 ist nicht erreichbar."},
      {"[::1]:1/id", "Der Account-Dienst unter http://[::1]:1/id ist nicht erreichbar."},
      {"http://127.0.0.1:1", "Der Account-Dienst unter http://127.0.0.1:1 ist nicht erreichbar."},
      {"sync.invalid:1", "Der Account-Dienst unter https://sync.invalid:1 ist nicht erreichbar."},
  };
  for (const auto& c : unreachable) {
    SCOPED_TRACE(c.typed);
    auto out = call("LoginWithOIDC", {c.typed, "laptop"});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.want);
  }
  EXPECT_FALSE(call("AccountStatus").value()["connected"]);

  const std::string url = service_.URL();
  const std::string typed = url.substr(url.find("://") + 3);
  auto state = call("LoginWithOIDC", {" " + typed + " ", "laptop"});
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ((*state)["serverUrl"], url);
  EXPECT_TRUE((*state)["connected"]);
}

// Without a browser the page is told the address to open elsewhere and why
// the browser did not open; the sign-in waits for the user to finish it
// there, or ends quietly on Cancel.
TEST_F(AccountAPITest, WithoutABrowserThePageGetsTheAddressAndMayCancel) {
  shell_.noBrowser = true;
  bool finishElsewhere = true;
  std::vector<json> told;
  sink_ = [&](const base::Context&, std::string_view name, std::string payload) {
    if (name != "account:browser-failed") return;
    told.push_back(json::parse(payload));
    if (finishElsewhere) {
      for (const auto& id : service_.PendingSignIns()) (void)service_.ApproveSignIn(id, "ada@example.org", "Ada");
    } else {
      ASSERT_TRUE(call("CancelLogin"));
    }
  };
  start();

  auto state = call("LoginWithOIDC", {service_.URL(), "laptop"});
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_TRUE((*state)["connected"]);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0]["url"], shell_.opened.at(0));
  EXPECT_TRUE(told[0]["url"].get<std::string>().starts_with(service_.URL() + "/v1/auth/oidc/authorize")) << told[0];
  EXPECT_EQ(told[0]["error"], "account: open browser: no handler for https");

  ASSERT_TRUE(call("LogoutAccount"));
  finishElsewhere = false;
  auto cancelled = call("LoginWithOIDC", {service_.URL(), "laptop"});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), ErrLoginCancelled.message());
  EXPECT_EQ(told.size(), 2u);
  EXPECT_FALSE(call("AccountStatus").value()["connected"]);
  // Nothing left to cancel: a late Cancel is no error.
  EXPECT_TRUE(call("CancelLogin"));
}

TEST_F(AccountAPITest, StatusReportsStoredAddressAndProvider) {
  struct Case {
    std::string storedURL;
    std::string storedProvider;
    std::string wantURL;  // empty: the service's own address
    std::string wantProvider;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:18080/", "authentik", "", "SSO"},
      {"  https://old.example// ", "AuthEntik", "", "SSO"},
      {"https://sync.example", "Keycloak", "https://sync.example", "Keycloak"},
      {"https://sync.example", "", "https://sync.example", ""},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.storedURL + " " + c.storedProvider);
    account::Profile p;
    p.ServerURL = c.storedURL;
    p.ProviderName = c.storedProvider;
    ASSERT_TRUE(profiles_->Save(p));
    auto state = call("AccountStatus");
    ASSERT_TRUE(state) << state.error().message();
    std::string want = c.wantURL.empty() ? service_.URL() : c.wantURL;
    EXPECT_EQ((*state)["serverUrl"], want);
    EXPECT_EQ(profile().ServerURL, want) << "saved";
    EXPECT_EQ(state->value("providerName", ""), c.wantProvider);
    EXPECT_TRUE((*state)["configured"]);
    EXPECT_FALSE((*state)["connected"]);
  }
}

// A new PIN keeps a lock policy that is set, gives one that is off 300
// seconds, and always leaves device unlock off.
TEST_F(AccountAPITest, NewPINSetsPolicyAndTurnsDeviceUnlockOff) {
  struct Case {
    std::chrono::seconds policy;
    std::string deviceAuth;
    std::chrono::seconds want;
  };
  const std::vector<Case> cases = {{900s, "", 900s}, {0s, "", 300s}, {900s, deviceauth::kProvider, 900s}};
  signedInWithMaster();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy.count());
    ASSERT_TRUE(store().SetLockAfter(c.policy));
    ASSERT_TRUE(profiles_->Update([&](account::Profile& p) {
      p.Lock = account::NewLock("1111").value();
      p.Lock.DeviceAuth = c.deviceAuth;
      return base::Ok();
    }));
    auto set = call("SetInterfaceLock", {true, "2468", ""});
    ASSERT_TRUE(set) << set.error().message();
    EXPECT_EQ(store().LockAfter().value, c.want);
    account::Lock lock = profile().Lock;
    EXPECT_TRUE(lock.Enabled);
    EXPECT_TRUE(lock.DeviceAuth.empty());
    EXPECT_TRUE(lock.Verify("2468"));
  }

  auto tooShort = call("SetInterfaceLock", {true, "123", ""});
  ASSERT_FALSE(tooShort);
  EXPECT_EQ(tooShort.error().message(), "account: interface PIN must contain at least 4 characters");

  store().LockAll();
  ASSERT_TRUE(call("UnlockInterface", {"2468"}));
  auto off = call("SetInterfaceLock", {false, "", ""});
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_FALSE(profile().Lock.Active());
  EXPECT_TRUE(store().MasterUnlocked());
  EXPECT_EQ(store().LockAfter().value, 0s);
}

// A page showing the lock screen cannot take the lock away or change it,
// not even with the PIN: the lock changes only from an unlocked interface.
// The account methods check it themselves too, for whatever calls them
// past the page's door.
TEST_F(AccountAPITest, TheLockChangesOnlyFromAnUnlockedInterface) {
  signedInWithMaster();
  ASSERT_TRUE(call("SetInterfaceLock", {true, "2468", ""}));
  ASSERT_TRUE(call("SetDeviceUnlock", {true, ""}));
  ASSERT_TRUE(call("SetLockAfterSeconds", {900}));
  // Unlocked, but idle past the lock delay: the lock screen is due.
  clock_.Advance(901s);
  auto due = call("SetDeviceUnlock", {false, ""});
  ASSERT_FALSE(due);
  EXPECT_EQ(due.error().message(), "account: interface is locked");
  store().LockAll();

  struct Refused {
    std::string method;
    json args;
  };
  const std::vector<Refused> refused = {
      {"SetInterfaceLock", {false, "", ""}},      {"SetInterfaceLock", {true, "0000", "2468"}},
      {"SetDeviceUnlock", {false, "2468"}},       {"SetLockAfterSeconds", {0}},
      {"LogoutAccount", json::array()},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.method + r.args.dump());
    auto out = call(r.method, r.args);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "account: interface is locked");
  }
  account::Lock lock = profile().Lock;
  EXPECT_TRUE(lock.Verify("2468"));
  EXPECT_EQ(lock.DeviceAuth, deviceauth::kProvider);
  EXPECT_EQ(store().LockAfter().value, 900s);
  EXPECT_TRUE(profile().Connected());
  EXPECT_FALSE(store().MasterUnlocked());

  auto direct = app_->account().SetInterfaceLock(false, "", "");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), "account: current interface PIN required");
  auto wrong = app_->account().SetInterfaceLock(false, "", "9999");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "account: invalid interface PIN");
  // The lock screen reads how long the next try waits, to count it down:
  // 1 s after the first wrong PIN.
  EXPECT_EQ(call("AccountStatus").value()["pinRetrySeconds"], 1);

  ASSERT_TRUE(call("UnlockInterface", {"2468"}));
  auto removed = call("SetInterfaceLock", {false, "", ""});
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(profile().Lock.Active());
  EXPECT_TRUE(store().MasterUnlocked());
  EXPECT_EQ(call("AccountStatus").value()["pinRetrySeconds"], 0);
}

// While the interface is locked only the lock screen's own methods, status
// and platform basics answer; every other bound method, the ones added
// later included, answers "account: interface is locked" before it looks
// at its arguments. Unlocked, the same calls go through.
TEST_F(AccountAPITest, OnlyTheLockScreensMethodsAnswerWhileLocked) {
  const std::set<std::string> answering = {
      "Master",   "AccountStatus", "UnlockInterface", "UnlockInterfaceWithDevice", "MigrateAccountUnlock",
      "LoginWithOIDC", "CancelLogin", "Vaults", "Platform", "SetLocale", "PublishActivityOverlay", "UpdateStatus",
      "CheckForUpdates", "Resize"};
  signedInWithMaster();
  ASSERT_TRUE(call("SetInterfaceLock", {true, "2468", ""}));
  store().LockAll();
  std::size_t refusedCount = 0;
  for (const auto& m : Bindings::Methods()) {
    SCOPED_TRACE(std::string(m.name));
    // No arguments: a method that runs at all fails on them, or answers.
    auto out = call(m.name);
    bool locked = !out && out.error().message() == "account: interface is locked";
    EXPECT_EQ(locked, answering.count(std::string(m.name)) == 0) << (out ? out->dump() : out.error().message());
    refusedCount += locked ? 1 : 0;
  }
  EXPECT_EQ(refusedCount, Bindings::Methods().size() - answering.size()) << "every name above is bound";
  EXPECT_FALSE(store().MasterUnlocked());

  ASSERT_TRUE(call("UnlockInterface", {"2468"}));
  for (const auto* name : {"KnownHosts", "SessionLogs", "ConnectLocal", "LockAfterSeconds"}) {
    auto out = call(name);
    EXPECT_TRUE(out || out.error().message() != "account: interface is locked") << name;
  }
}

TEST_F(AccountAPITest, DeviceUnlock) {
  signedInWithMaster();
  auto noPIN = call("SetDeviceUnlock", {true, ""});
  ASSERT_FALSE(noPIN);
  EXPECT_EQ(noPIN.error().message(), "Für den Recovery-Fall zuerst eine lokale Interface-PIN aktivieren.");
  auto notSetUp = call("UnlockInterfaceWithDevice");
  ASSERT_FALSE(notSetUp);
  EXPECT_EQ(notSetUp.error().message(), "Geräteentsperrung ist für Velmorane nicht aktiviert");

  ASSERT_TRUE(call("SetInterfaceLock", {true, "2468", ""}));
  device_->state.Available = false;
  device_->state.Reason = "Kein Polkit-Agent aktiv.";
  auto unavailable = call("SetDeviceUnlock", {true, ""});
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().message(), "Kein Polkit-Agent aktiv.");
  auto status = call("AccountStatus").value();
  EXPECT_FALSE(status["deviceUnlockAvailable"]);
  EXPECT_EQ(status["deviceUnlockReason"], "Kein Polkit-Agent aktiv.");

  device_->state.Available = true;
  device_->state.Reason.clear();
  ASSERT_TRUE(call("SetDeviceUnlock", {true, ""}));
  EXPECT_EQ(device_->asked.size(), 1u);
  status = call("AccountStatus").value();
  EXPECT_TRUE(status["deviceUnlockEnabled"]);
  EXPECT_TRUE(status["pinLock"]);
  EXPECT_TRUE(status["interfaceLock"]);

  store().LockAll();
  EXPECT_TRUE(call("AccountStatus").value()["locked"]);
  auto unlocked = call("UnlockInterfaceWithDevice");
  ASSERT_TRUE(unlocked) << unlocked.error().message();
  EXPECT_TRUE(store().MasterUnlocked());
  EXPECT_EQ(device_->asked.size(), 2u);
}

// An installation whose master was made with a password moves onto the
// account's secret once the old password is given; a move that re-keyed but
// was not recorded finishes with any password.
TEST_F(AccountAPITest, MigratesAPasswordProtectedMaster) {
  const std::string password = "alt-passwort";
  signedInWithMaster();
  // Start over with a store keyed to the old password.
  app_->Shutdown(base::Context::Background());
  app_.reset();
  for (const char* name : {"vaults.db", "vaults.db-wal", "vaults.db-shm"}) fs::remove(dir_ / "data" / name);
  {
    auto old = vault::OpenStore((dir_ / "data" / "vaults.db").string()).value();
    ASSERT_TRUE(old->SetMaster(vault::ByteView(reinterpret_cast<const std::uint8_t*>(password.data()), password.size())));
    (void)old->Close();
  }
  ASSERT_TRUE(profiles_->Update([](account::Profile& p) {
    p.MasterReady = false;
    return base::Ok();
  }));
  start();
  EXPECT_FALSE(store().MasterUnlocked());
  EXPECT_TRUE(call("AccountStatus").value()["migrationRequired"]);
  EXPECT_TRUE(call("Master").value()["migrationRequired"]);
  auto early = call("SetInterfaceLock", {true, "2468", ""});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "account: finish vault migration first");

  auto wrong = call("MigrateAccountUnlock", {"falsch"});
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message().starts_with("account: migrate legacy master: ")) << wrong.error().message();
  ASSERT_TRUE(call("MigrateAccountUnlock", {password}));
  EXPECT_TRUE(profile().MasterReady);
  EXPECT_FALSE(call("AccountStatus").value()["migrationRequired"]);
  store().LockAll();
  EXPECT_TRUE(store().UnlockMaster(kSecret));

  ASSERT_TRUE(profiles_->Update([](account::Profile& p) {
    p.MasterReady = false;
    return base::Ok();
  }));
  ASSERT_TRUE(call("MigrateAccountUnlock", {"irgendwas"}));
  EXPECT_TRUE(profile().MasterReady);
  auto notPending = call("MigrateAccountUnlock", {password});
  ASSERT_FALSE(notPending);
  EXPECT_EQ(notPending.error().message(), "account: no legacy master migration is pending");
}

// Signing in where the master was made with a password: a master held in
// memory is re-keyed at once, a locked one waits for the old password.
TEST_F(AccountAPITest, SignInRekeysAnUnlockedPasswordMaster) {
  const std::string password = "alt-passwort";
  const vault::ByteView old(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
  start();
  ASSERT_TRUE(store().SetMaster(old));
  store().LockAll();

  auto waiting = call("LoginWithOIDC", {service_.URL(), "laptop"});
  ASSERT_TRUE(waiting) << waiting.error().message();
  EXPECT_TRUE((*waiting)["migrationRequired"]);
  EXPECT_TRUE((*waiting)["locked"]);
  account::Profile stored = profile();
  ASSERT_EQ(stored.MasterSecret.size(), 32u) << "kept before any re-key";
  EXPECT_FALSE(stored.MasterReady);

  ASSERT_TRUE(store().UnlockMaster(old));
  auto rekeyed = call("LoginWithOIDC", {service_.URL(), "laptop"});
  ASSERT_TRUE(rekeyed) << rekeyed.error().message();
  EXPECT_FALSE((*rekeyed)["migrationRequired"]);
  EXPECT_TRUE(profile().MasterReady);
  EXPECT_TRUE(profile().MasterSecret.Equal(stored.MasterSecret.view())) << "the secret never changes once made";
  store().LockAll();
  EXPECT_FALSE(store().UnlockMaster(old));
  EXPECT_TRUE(store().UnlockMaster(stored.MasterSecret.view()));
}

// Sign-out with the service not answering still signs out here, bounded by
// its own limit, and keeps what makes the vaults unlockable.
TEST_F(AccountAPITest, LogoutSignsOutLocallyWhenTheServiceHangs) {
  signedInWithMaster();
  app_->remoteVaults().replace({VaultStatus{.ID = "remote:1", .Name = "Team", .PendingAccess = true}});
  service_.InjectFault("POST /v1/auth/logout", {.delay = 12s});

  auto begun = std::chrono::steady_clock::now();
  auto out = call("LogoutAccount");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 20s);

  account::Profile p = profile();
  EXPECT_FALSE(p.Connected());
  EXPECT_TRUE(p.RefreshToken.empty());
  EXPECT_TRUE(p.Email.empty());
  EXPECT_EQ(p.ServerURL, service_.URL());
  EXPECT_FALSE(p.DeviceID.empty());
  EXPECT_TRUE(p.MasterSecret.Equal(kSecret));
  EXPECT_TRUE(p.MasterReady);
  EXPECT_TRUE(app_->remoteVaults().rows().empty());
  auto state = call("AccountStatus").value();
  EXPECT_TRUE(state["configured"]);
  EXPECT_FALSE(state["connected"]);
}

// Without a link handed in, the vault methods reach the account through
// App's own: the pending rows, the account's state, and a synced vault
// renamed and deleted on the service first.
TEST_F(AccountAPITest, VaultMethodsReachTheAccountThroughApp) {
  signedInWithMaster();
  auto keys = synccrypto::Generate().value();
  ASSERT_TRUE(profiles_->Update([&](account::Profile& p) {
    p.DevicePrivate = account::SecretBytes(account::Blob(keys.Private.view().begin(), keys.Private.view().end()));
    p.DevicePublic = keys.Public;
    return base::Ok();
  }));

  auto created = call("CreateVault", {"Privat"});
  ASSERT_TRUE(created) << created.error().message();
  std::string id = (*created)["id"];
  auto sync = store().SyncProfile(id);
  for (int i = 0; i < 400 && !sync; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sync = store().SyncProfile(id);
  }
  ASSERT_TRUE(sync) << "a new vault is connected by its first background run: " << sync.error().message();

  app_->remoteVaults().replace({VaultStatus{.ID = "remote:9", .Name = "Geteilt", .PendingAccess = true}});
  auto list = call("Vaults").value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[1]["id"], "remote:9");
  EXPECT_TRUE(call("Master").value()["accountConfigured"]);

  auto client = cloudsync::Client::New(service_.URL()).value();
  auto remoteName = [&]() -> std::string {
    auto vaults = client.Vaults(base::Context::Background(), profile().AccessToken).value();
    for (const auto& v : vaults) {
      if (v.ID == sync->RemoteVaultID) return v.Name;
    }
    return "";
  };
  ASSERT_TRUE(call("RenameVault", {id, " Arbeit "}));
  EXPECT_EQ(remoteName(), "Arbeit");
  ASSERT_TRUE(call("DeleteVault", {id}));
  EXPECT_EQ(remoteName(), "");
  EXPECT_EQ(call("Vaults").value().size(), 1u);
}

// A machine with no account service: the first start makes the master here
// and the vaults are usable at once; the lock is this device's own; a later
// sign-in adds sync to the same master and vaults, a vault made before it
// is connected only when the user asks, and sign-out takes nothing away.
TEST_F(AccountAPITest, WithoutAServiceTheVaultsAreThisDevicesOwn) {
  serviceSetting_ = false;
  start();
  auto master = call("Master").value();
  EXPECT_TRUE(master["configured"]);
  EXPECT_TRUE(master["unlocked"]);
  EXPECT_FALSE(master["accountConfigured"]);
  const account::Profile local = profile();
  ASSERT_EQ(local.MasterSecret.size(), 32u);
  EXPECT_TRUE(local.MasterReady);
  EXPECT_TRUE(local.ServerURL.empty());
  EXPECT_EQ(store().LockAfter().value, 0s);
  auto status = call("AccountStatus").value();
  EXPECT_FALSE(status["configured"]);
  EXPECT_FALSE(status["locked"]);
  EXPECT_FALSE(status.contains("defaultServerUrl"));

  const std::string id = call("CreateVault", {"Persönlich"}).value()["id"];
  ASSERT_TRUE(call("SaveHost", {{{"vaultId", id}, {"label", "web"}, {"host", "web.example.org"}, {"user", "ada"}}}));
  auto hosts = [&] { return call("Hosts", {id}).value().size(); };
  EXPECT_TRUE(call("ServerSyncState", {id}).value().value("keptLocal", false));

  auto noServer = call("LoginWithOIDC", {" ", "laptop"});
  ASSERT_FALSE(noServer);
  EXPECT_EQ(noServer.error().message(), "Gib die Adresse deines Account-Servers ein.");
  EXPECT_TRUE(shell_.opened.empty());

  // PIN and device unlock without an account, across a restart.
  ASSERT_TRUE(call("SetInterfaceLock", {true, "2468", ""}));
  ASSERT_TRUE(call("SetDeviceUnlock", {true, ""}));
  EXPECT_EQ(store().LockAfter().value, 300s);
  restart();
  master = call("Master").value();
  EXPECT_FALSE(master["unlocked"]);
  EXPECT_TRUE(master["interfaceLock"]);
  ASSERT_TRUE(call("UnlockInterfaceWithDevice"));
  EXPECT_EQ(hosts(), 1u);
  ASSERT_TRUE(call("LockAllVaults"));
  EXPECT_FALSE(store().MasterUnlocked());
  ASSERT_TRUE(call("UnlockInterface", {"2468"}));

  auto signedIn = call("LoginWithOIDC", {service_.URL(), "laptop"});
  ASSERT_TRUE(signedIn) << signedIn.error().message();
  EXPECT_TRUE((*signedIn)["connected"]);
  EXPECT_TRUE(profile().MasterSecret.Equal(local.MasterSecret.view()));
  EXPECT_TRUE(store().IsUnlocked(id));
  EXPECT_EQ(hosts(), 1u);
  auto kept = call("ServerSyncState", {id}).value();
  EXPECT_FALSE(kept["connected"]);
  EXPECT_TRUE(kept.value("keptLocal", false)) << "signing in connects no vault by itself: " << kept.dump();

  // The user's run connects it; a background pass may hold the slot a moment.
  auto run = call("RunServerSync", {id});
  for (int i = 0; i < 200 && !run && run.error().message() == "sync: this vault is already synchronizing"; ++i) {
    std::this_thread::sleep_for(50ms);
    run = call("RunServerSync", {id});
  }
  ASSERT_TRUE(run) << run.error().message();
  auto linked = call("ServerSyncState", {id}).value();
  EXPECT_TRUE(linked["connected"]);
  EXPECT_FALSE(linked.contains("keptLocal"));

  ASSERT_TRUE(call("LogoutAccount"));
  EXPECT_TRUE(store().IsUnlocked(id));
  EXPECT_EQ(hosts(), 1u);
  EXPECT_TRUE(profile().MasterSecret.Equal(local.MasterSecret.view()));
  EXPECT_TRUE(profile().Lock.Verify("2468"));
}

// With a service address the local road is the user's choice on the lock
// screen: taken twice it keeps one master, behind the lock it opens
// nothing, and a master whose secret is kept nowhere is not taken over.
TEST_F(AccountAPITest, WithAServiceTheLocalRoadIsChosen) {
  start();
  EXPECT_FALSE(store().HasMaster().value());
  EXPECT_EQ(call("AccountStatus").value()["defaultServerUrl"], service_.URL());
  ASSERT_TRUE(call("UseWithoutAccount"));
  const account::Profile first = profile();
  ASSERT_EQ(first.MasterSecret.size(), 32u);
  EXPECT_TRUE(first.MasterReady);
  EXPECT_TRUE(store().MasterUnlocked());
  ASSERT_TRUE(call("UseWithoutAccount"));
  EXPECT_TRUE(profile().MasterSecret.Equal(first.MasterSecret.view()));

  ASSERT_TRUE(call("SetInterfaceLock", {true, "2468", ""}));
  store().LockAll();
  auto locked = call("UseWithoutAccount");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message(), "account: interface is locked");
  EXPECT_FALSE(store().MasterUnlocked());
  EXPECT_TRUE(call("Master").value()["interfaceLock"]);

  fs::remove(dir_ / "data" / "account.dat");
  auto foreign = call("UseWithoutAccount");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "vault: master identity is locked");
}

// A data folder of an earlier build (signed in, master from the account's
// secret) opens as it was, also where no service address is set now.
TEST_F(AccountAPITest, ADataFolderOfAnEarlierBuildOpensUnchanged) {
  saveSignedInProfile();
  start();
  const std::string id = call("CreateVault", {"Privat"}).value()["id"];
  app_->Shutdown(base::Context::Background());
  app_.reset();
  const std::string before = profileFile();

  serviceSetting_ = false;
  start();
  EXPECT_TRUE(store().MasterUnlocked());
  EXPECT_TRUE(store().IsUnlocked(id));
  EXPECT_EQ(profileFile(), before);
  EXPECT_TRUE(call("AccountStatus").value()["connected"]);
  EXPECT_FALSE(app_->accountVaults().keptAside(id));
}

}  // namespace
}  // namespace velmorane::bridge
