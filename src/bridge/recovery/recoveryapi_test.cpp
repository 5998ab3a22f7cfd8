// Recovery kits and sync packages as the page calls them: two machines, each
// an App over its own data folder, signed in to the account service double,
// with the window's file dialogs answered by the test.

#include "bridge/recovery/recoveryapi.hpp"

#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/store.hpp"
#include "account/testing.hpp"
#include "accountservice.hpp"
#include "base/random.hpp"
#include "bridge/account/profilestore.hpp"
#include "bridge/app.hpp"
#include "bridge/bindings.hpp"
#include "bridge/common/vaultaccess.hpp"
#include "bridge/common/vaultsync.hpp"
#include "bridge/testing_shell.hpp"
#include "cloudsync/syncer.hpp"
#include "synccrypto/devicekey.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const base::Context kCtx = base::Context::Background();
const std::string kEmail = "ada@example.org";
// 20 characters, above the minimum of 12 that kit sealing enforces.
const std::string kPassphrase = "twelve bytes or more";

// Answers each file dialog with the next queued path ("" cancels) and
// keeps what it was asked.
class DialogShell : public testfakes::QuietShell {
 public:
  // Save and open dialogs draw on the same queue, so answers must be queued in the order the
  // dialogs will appear.
  base::Result<std::string> SaveFileDialog(const platform::FileDialogOptions& o) override { return answer(o); }
  base::Result<std::string> OpenFileDialog(const platform::FileDialogOptions& o) override { return answer(o); }

  std::deque<std::string> answers;
  // Grows for the life of the machine and is not cleared between calls, so its size counts the
  // dialogs opened since the start.
  std::vector<platform::FileDialogOptions> asked;

 private:
  base::Result<std::string> answer(const platform::FileDialogOptions& o) {
    asked.push_back(o);
    // An unexpected dialog fails with its own message, where an empty answer would pass for a
    // cancel. It has already been recorded in `asked`.
    if (answers.empty()) return base::Fail("no dialog answer queued");
    std::string next = answers.front();
    answers.pop_front();
    return next;
  }
};

// Member order matters. `dir` is initialised before `profiles`, which uses it, and destruction
// runs backwards: the bindings go before the App they refer to, and the App before the shell it
// points to.
struct Machine {
  fs::path dir;
  std::shared_ptr<account::Store> profiles;
  synccrypto::DeviceKeyPair keys = synccrypto::Generate().value();
  DialogShell shell;
  std::unique_ptr<App> app;
  std::unique_ptr<Bindings> bindings;

  Machine(const fs::path& root, const std::string& name)
      : dir(root / name),
        profiles(std::make_shared<account::Store>((dir / "account.dat").string(),
                                                  account::testing::FixedProtector())) {}

  // Stores a signed-in profile before the App exists, so start-up finds the account already
  // connected. The session must have been issued for this machine's public key, since the profile
  // pairs it with the matching private key.
  void start(const std::string& serverURL, const cloudsync::Session& s) {
    account::Profile p;
    p.ServerURL = serverURL;
    p.UserID = s.User.ID;
    p.Email = kEmail;
    p.DeviceID = s.Device.ID;
    p.DeviceName = s.Device.Name;
    p.DevicePrivate = keys.Private;
    p.DevicePublic = keys.Public;
    p.AccessToken = s.AccessToken;
    p.RefreshToken = s.RefreshToken;
    // Ten minutes ahead, so the access token does not come due during a test.
    p.AccessExpires = base::UnixSeconds(base::SystemClock().Now()) + 600;
    ASSERT_TRUE(profiles->Save(p));
    // Starts from empty services, not the defaults: apart from the two stores, subsystems are left
    // out or built by App itself.
    Services services;
    services.openVaultStore = [](const std::string& path) { return vault::OpenStore(path); };
    // The path is ignored so that App reads the very store the profile was saved to. The lambda
    // captures `this`, so a Machine must not be moved after start.
    services.openAccountStore = [this](const std::string&) { return ProfileStoreOver(profiles); };
    // The tests run every synchronisation themselves and count the
    // service's requests.
    services.cloudImportInterval = std::chrono::hours(1);
    services.cloudSyncInterval = std::chrono::hours(1);
    // Start-up finds the data folder here.
    ::setenv("VELMORANE_DATA_DIR", dir.c_str(), 1);
    // The variable is process-wide and the second machine's start overwrites it, so each App has
    // to be built and started before the next machine sets its own folder.
    app = std::make_unique<App>(services, dir.string());
    app->SetShell(&shell);
    app->Startup(kCtx);
    // Importing a kit requires an unlocked master; setting one here is enough for that.
    auto master = store().SetMaster(std::vector<std::uint8_t>(32, 'k'));
    ASSERT_TRUE(master) << master.error().message();
    bindings = std::make_unique<Bindings>(*app);
  }
  ~Machine() {
    // Runs before any member is destroyed, so shutting down can still use the shell and the
    // profile store. `app` is null if the machine was never started.
    if (app) app->Shutdown(kCtx);
  }

  vault::Store& store() { return *app->vaultAccess().vaultStore().value(); }
  // Goes through the bindings as the page does, so arguments and results also pass through their
  // JSON forms.
  base::Result<json> call(std::string_view method, const json& args) {
    auto out = bindings->Invoke(kCtx, method, args.dump());
    if (!out) return base::Fail(out.error());
    return json::parse(*out);
  }
  // An unexpected success becomes a "no error: ..." text that matches no expected message, and the
  // failing comparison then shows the result.
  std::string callError(std::string_view method, const json& args) {
    auto out = call(method, args);
    return out ? "no error: " + out->dump() : out.error().message();
  }
};

class RecoveryAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.Start());
    // Creates the account with A as its first device; the next line adds C to the same account.
    // Both machines are thus one user with different device keys, which a kit import requires.
    a_.start(service_.URL(), service_.CreateAccount(kEmail, "pw", "A", a_.keys.Public));
    c_.start(service_.URL(), service_.AddDevice(kEmail, "C", c_.keys.Public));
  }
  void TearDown() override {
    ::unsetenv("VELMORANE_DATA_DIR");
  }
  ~RecoveryAPITest() override { fs::remove_all(root_); }

  // A vault on A with one host, connected and synced through the account.
  std::pair<std::string, std::string> syncedVault(const std::string& name) {
    std::string id = a_.store().CreateVault(name).value().ID;
    vault::Record r;
    r.Type = "host";
    std::string data = R"({"label":"db"})";
    r.Data.assign(data.begin(), data.end());
    std::string host = a_.store().Put(id, r).value().UUID;
    // The first sync connects the vault and gives it a remote ID, which a kit must name. The
    // returned pair is A's local vault ID and the host's UUID.
    auto run = a_.app->vaultSync().syncVault(kCtx, a_.store(), id);
    EXPECT_TRUE(run.Status) << run.Status.error().message();
    return {id, host};
  }

  std::string file(const std::string& name) { return (root_ / name).string(); }
  // A file of `size` bytes that costs no disk.
  std::string sparseFile(const std::string& name, std::uintmax_t size) {
    std::string path = file(name);
    // Creates an empty file and closes it at once; resizing then extends it without writing data.
    std::ofstream{path};
    fs::resize_file(path, size);
    return path;
  }

  // Declared before the machines because their initialisers use it. The random suffix keeps
  // parallel runs apart.
  fs::path root_ = fs::temp_directory_path() / ("velmorane-recoveryapi-" + base::RandomHex(8).value());
  // Declared before the machines, so it is destroyed after them and is still there while their
  // Apps shut down.
  accountdouble::AccountService service_;
  Machine a_{root_, "a"};
  Machine c_{root_, "c"};
};

TEST_F(RecoveryAPITest, KitExportedOnOneDeviceRebuildsTheVaultOnAnother) {
  // The name holds two characters unfit for a file name, a colon and a slash, plus an umlaut that
  // must survive.
  auto [id, host] = syncedVault("Büro: A/B");

  // Answered without an extension, so the returned path shows that one was added.
  a_.shell.answers = {file("kit")};
  auto saved = a_.call("ExportRecoveryKit", {id, kPassphrase});
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(*saved, file("kit") + ".velmrecovery");
  // A reference into a vector: it stays valid because A opens no further dialog while it is in
  // use.
  const auto& asked = a_.shell.asked.back();
  EXPECT_EQ(asked.title, "Save encrypted recovery kit");
  EXPECT_EQ(asked.defaultName, "Büro- A-B.velmrecovery");
  ASSERT_EQ(asked.filters.size(), 1u);
  EXPECT_EQ(asked.filters[0].pattern, "*.velmrecovery");
  struct stat st {};
  ASSERT_EQ(::stat(saved->get<std::string>().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  c_.shell.answers = {saved->get<std::string>()};
  auto imported = c_.call("ImportRecoveryKit", {kPassphrase});
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ((*imported)["name"], "Büro: A/B");
  EXPECT_EQ((*imported)["unlocked"], true);
  EXPECT_EQ((*imported)["role"], "owner");
  EXPECT_EQ((*imported)["masterBacked"], false);
  // A false pendingAccess is left out of the JSON, unlike masterBacked, which is present as false.
  EXPECT_FALSE(imported->contains("pendingAccess"));
  std::string rebuilt = (*imported)["id"];
  // The host keeps its UUID across devices, while the vault has a new local ID on C; hence A's
  // `host` is looked up under `rebuilt`.
  EXPECT_EQ(c_.store().Get(rebuilt, host).value().Type, "host");
  EXPECT_EQ((*imported)["remoteId"], c_.store().SyncProfile(rebuilt).value().RemoteVaultID);

  // Changes go on travelling both ways.
  vault::Record edit = c_.store().Get(rebuilt, host).value();
  std::string data = R"({"label":"db2"})";
  edit.Data.assign(data.begin(), data.end());
  ASSERT_TRUE(c_.store().Put(rebuilt, edit));
  // C has to sync first to upload the edit; A's sync then fetches it. In the reverse order A would
  // still hold the old label.
  ASSERT_TRUE(c_.app->vaultSync().syncVault(kCtx, c_.store(), rebuilt).Status);
  ASSERT_TRUE(a_.app->vaultSync().syncVault(kCtx, a_.store(), id).Status);
  auto arrived = a_.store().Get(id, host).value();
  EXPECT_EQ(std::string(arrived.Data.begin(), arrived.Data.end()), data);

  // Once is enough, and the check asks the service nothing.
  service_.ClearRequests();
  c_.shell.answers = {saved->get<std::string>()};
  // Same account, right passphrase and current key, so the vault already on this device is the one
  // reason left to refuse. The request log was cleared above because the first import did list the
  // vaults.
  EXPECT_EQ(c_.callError("ImportRecoveryKit", {kPassphrase}), "recovery: Vault ist auf diesem Gerät bereits vorhanden");
  EXPECT_TRUE(service_.Requests("GET /v1/vaults").empty());
}

TEST_F(RecoveryAPITest, KitRefusalsAndCancels) {
  auto [id, host] = syncedVault("Work");
  a_.shell.answers = {""};
  // The kit was already sealed when the dialog was cancelled; the empty path says that nothing was
  // written.
  EXPECT_EQ(a_.call("ExportRecoveryKit", {id, kPassphrase}).value(), "");
  c_.shell.answers = {""};
  EXPECT_EQ(c_.call("ImportRecoveryKit", {kPassphrase}).value()["id"], "");

  // A kit from before the latest rotation, with the right passphrase.
  a_.shell.answers = {file("old.velmrecovery")};
  ASSERT_TRUE(a_.call("ExportRecoveryKit", {id, kPassphrase}));
  // The kit file was sealed before this rotation, so it holds an outdated key version although its
  // passphrase still opens it.
  ASSERT_TRUE(cloudsync::Syncer(a_.store()).RotateVaultKey(kCtx, id, {}));
  c_.shell.answers = {file("old.velmrecovery")};
  EXPECT_EQ(c_.callError("ImportRecoveryKit", {kPassphrase}),
            "recovery: Kit ist veraltet; verwende das neueste Kit nach der letzten Schlüsselrotation");

  // Tested while the vault is still unlocked: the lock check comes first in the export and would
  // hide the passphrase error.
  EXPECT_EQ(a_.callError("ExportRecoveryKit", {id, "short"}), "recovery: passphrase must contain at least 12 characters");
  a_.store().Lock(id);
  EXPECT_EQ(a_.callError("ExportRecoveryKit", {id, kPassphrase}), "recovery: Vault muss entsperrt sein");

  // One byte over the limit, the smallest size that must be refused.
  c_.shell.answers = {sparseFile("big.velmrecovery", synccrypto::kMaxRecoveryKitFile + 1)};
  EXPECT_EQ(c_.callError("ImportRecoveryKit", {kPassphrase}), "recovery: Kit ist zu groß");
  // The two dialogs are the cancelled export and the one that wrote old.velmrecovery; the short
  // passphrase and the locked vault add none.
  EXPECT_EQ(a_.shell.asked.size(), 2u) << "refused exports open no dialog";
}

TEST_F(RecoveryAPITest, PackageRoundTripWithoutTheService) {
  std::string from = a_.store().CreateVault("Home").value().ID;
  vault::Record r;
  r.Type = "snippet";
  r.Data = {'{', '}'};
  std::string uuid = a_.store().Put(from, r).value().UUID;
  // A different vault with its own ID and name: a package is merged into whichever vault the
  // caller names, not matched to its source.
  std::string to = c_.store().CreateVault("Elsewhere").value().ID;
  // Stopped before either machine exports or imports, so their success shows that packages need no
  // service.
  service_.Stop();

  // The folder name contains a dot on purpose: the extension must be judged by the file name
  // alone, or "pkg.d/home" would seem to have one already.
  a_.shell.answers = {file("pkg.d/home")};
  fs::create_directories(root_ / "pkg.d");
  auto saved = a_.call("ExportSyncPackage", {from, kPassphrase});
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(*saved, file("pkg.d/home.velmsync"));
  EXPECT_EQ(a_.shell.asked.back().defaultName, "Home.velmsync");
  EXPECT_EQ(a_.shell.asked.back().title, "Export encrypted sync package");
  EXPECT_EQ(fs::status(saved->get<std::string>()).permissions() & fs::perms::all, fs::perms(0600));

  // Two answers for two imports of the same file, as each dialog takes one from the queue.
  c_.shell.answers = {saved->get<std::string>(), saved->get<std::string>()};
  auto first = c_.call("ImportSyncPackage", {to, kPassphrase});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ((*first)["applied"], 1);
  EXPECT_EQ((*first)["records"], 1);
  EXPECT_EQ((*first)["sourceDevice"], a_.store().DeviceID());
  EXPECT_EQ(c_.store().Get(to, uuid).value().Type, "snippet");
  auto second = c_.call("ImportSyncPackage", {to, kPassphrase}).value();
  // The record is already present from the first import, so it moves from applied to skipped and
  // the vault is unchanged.
  EXPECT_EQ(second["applied"], 0);
  EXPECT_EQ(second["skipped"], 1);

  c_.shell.answers = {""};
  // A cancel still gives the page the complete object, with zero counts and empty strings, so no
  // field is missing.
  EXPECT_EQ(c_.call("ImportSyncPackage", {to, kPassphrase}).value(),
            (json{{"applied", 0}, {"skipped", 0}, {"records", 0}, {"tombstones", 0}, {"sourceDevice", ""},
                  {"exportedAt", ""}}));
}

// Files that would cost minutes of key derivation or gigabytes of memory
// are refused before any of it is spent.
TEST_F(RecoveryAPITest, HostilePackagesAreRefusedBeforeTheKeyDerivation) {
  std::string to = c_.store().CreateVault("Target").value().ID;
  std::string huge = sparseFile("huge.velmsync", synccrypto::syncpkg::kMaxPackageFile + 1);
  std::string salt = "AAAAAAAAAAAAAAAAAAAAAA==";
  // Builds a package envelope in which only the three key derivation costs vary; the other fields
  // are fixed.
  auto envelope = [&](std::uint64_t time, std::uint64_t memory, int threads) {
    return json{{"schema", 1},
                {"kdf", {{"time", time}, {"memoryKiB", memory}, {"threads", threads}, {"salt", salt}}},
                {"wrappedDek", "AA=="},
                {"sealed", "AA=="}}
        .dump();
  };
  struct Case {
    const char* name;
    std::string body;  // empty: the oversized file
    std::string want;
  };
  // Each envelope raises one cost and leaves the other two at 3 passes, 65536 KiB (64 MiB) or 4
  // lanes, so a refusal can be traced to that value. 64 << 20 is 67108864 KiB, which is 64 GiB.
  const Case cases[] = {
      {"oversized file", "", "sync: package is too large"},
      {"a thousand passes", envelope(1000, 65536, 4), "sync package: unsafe KDF parameters"},
      {"64 GiB of memory", envelope(3, 64ull << 20, 4), "sync package: unsafe KDF parameters"},
      {"17 lanes", envelope(3, 65536, 17), "sync package: unsafe KDF parameters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = huge;
    if (!c.body.empty()) {
      path = file("hostile.velmsync");
      // The temporary stream closes at the end of the statement, so the body is on disk before the
      // import reads it. Opening it truncates what the previous case left.
      std::ofstream(path) << c.body;
    }
    c_.shell.answers = {path};
    // The exact message matters: a failed decryption would also be an error, but would mean that
    // the costs had been accepted.
    EXPECT_EQ(c_.callError("ImportSyncPackage", {to, kPassphrase}), c.want);
  }
}

}  // namespace
}  // namespace velmorane::bridge
