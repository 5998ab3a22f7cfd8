#include "bridge/services.hpp"

#include <cstdlib>

#include "base/files.hpp"
#include "bridge/account/profilestore.hpp"
#include "cloudsync/syncer.hpp"
#include "deviceauth/authenticator.hpp"
#include "dataplane/wsserver.hpp"
#include "session/manager.hpp"
#include "updates/buildinfo.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {

// Callers recognise this value with base::Is and treat it as "no account yet" rather than as a
// failed read.
const base::Error ErrAccountNotConfigured("account: not configured");

// The general answer, which loads the whole profile. A missing profile means no lock; any other
// load error is passed on, so an unreadable profile is not mistaken for an unlocked one.
base::Result<bool> AccountStore::LockActive() {
  auto p = Load();
  if (!p) {
    if (base::Is(p.error(), ErrAccountNotConfigured)) return false;
    return base::Fail(p.error());
  }
  // Either kind of lock is enough: with lockEnabled false but a deviceAuth value present, the
  // result is still true.
  return p->lockEnabled || !p->deviceAuth.empty();
}

namespace {

// App allows 50 terminals.
constexpr int kMaxSessions = 50;

// Narrows the session manager to the two calls App needs. It shares ownership, so the manager
// lives as long as any of its users.
class ManagerRegistry final : public SessionRegistry {
 public:
  explicit ManagerRegistry(std::shared_ptr<session::Manager> mgr) : mgr_(std::move(mgr)) {}
  int ActiveLen() override { return mgr_->ActiveLen(); }
  void CloseAll() override { mgr_->CloseAll(); }

 private:
  std::shared_ptr<session::Manager> mgr_;
};

class NoAccounts final : public AccountStore {
 public:
  // Failing with this particular error is what makes the inherited LockActive answer false instead
  // of failing.
  base::Result<AccountProfile> Load() override { return base::Fail(ErrAccountNotConfigured); }
  base::Status Save(const AccountProfile&) override { return base::Fail(ErrAccountNotConfigured); }
};

class NoLink final : public AccountLink {
 public:
  base::Result<VaultSyncProfile> SyncProfile(vault::Store&, const std::string&) override {
    // ErrNotFound is the answer for a local-only vault, so callers take their ordinary local path.
    return base::Fail(vault::ErrNotFound);
  }
  base::Result<AccountLinkStatus> Status() override { return AccountLinkStatus{}; }
  // Unreachable while no vault has a sync profile.
  base::Status RenameRemoteVault(const base::Context&, vault::Store&, const std::string&,
                                 const std::string&) override {
    return base::Fail(ErrAccountNotConfigured);
  }
  base::Status DeleteRemoteVault(const base::Context&, vault::Store&, const std::string&) override {
    return base::Fail(ErrAccountNotConfigured);
  }
  std::vector<VaultStatus> RemoteOnlyVaults() override { return {}; }
  std::optional<VaultDownloadProgress> Download(const std::string&) override { return std::nullopt; }
  // Doing nothing here also covers VaultCreated, whose default only calls TriggerSync.
  void TriggerSync(const std::string&) override {}
};

}  // namespace

std::shared_ptr<AccountStore> NoAccountStore() { return std::make_shared<NoAccounts>(); }
std::shared_ptr<AccountLink> NoAccountLink() { return std::make_shared<NoLink>(); }

std::string UpdateSetting(const char* variable, std::string_view built) {
  const char* v = std::getenv(variable);
  // A variable set to an empty string counts as unset and yields the built value. The text is
  // copied at once, because getenv's pointer may not survive later changes to the environment.
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(built);
}

base::Result<std::shared_ptr<Updater>> OpenUpdater(const std::string& updatesDir) {
#if defined(__x86_64__)
  const char* platform = "linux-amd64";
#else
  // The service publishes no other Linux build.
  return base::Fail("update: no releases for this architecture");
#endif
  // Origin and release key are looked up separately, so one can come from the environment and the
  // other from the build.
  auto manager = updates::Manager::New(UpdateSetting("VELMORANE_UPDATE_ORIGIN", updates::kUpdateOrigin), updatesDir,
                                       {.platform = platform,
                                        .currentVersion = std::string(updates::kCurrentVersion),
                                        .currentCommit = std::string(updates::kCurrentCommit),
                                        .publicKey = UpdateSetting("VELMORANE_UPDATE_PUBLIC_KEY",
                                                                   updates::kReleasePublicKey)});
  if (!manager) return base::Fail(manager.error());
  return std::shared_ptr<Updater>(std::move(*manager));
}

base::Result<account::VaultSession> SyncedVaultSession(const base::Context& ctx, vault::Store& store,
                                                      const std::string& vaultID) {
  auto session = cloudsync::Syncer(store).Session(ctx, vaultID);
  if (!session) return base::Fail(session.error());
  // Refers into `session`. Moving the client out on the next line leaves the profile intact, so
  // its fields can still be copied.
  const vault::SyncProfile& p = session->Profile;
  // Filled by position: four strings follow the client, and swapping two of them would still
  // compile.
  return account::VaultSession{std::move(session->Client), p.ServerURL, p.UserID, p.DeviceID, p.AccessToken};
}

Services DefaultServices() {
  Services s;
  // Must be the one manager behind the registry, the data plane and `mgr`: with separate ones,
  // terminals registered through `mgr` would be missed by ActiveLen and CloseAll.
  auto mgr = std::make_shared<session::Manager>(kMaxSessions);
  auto ws = std::make_shared<dataplane::WSServer>(mgr);
  s.sessions = std::make_shared<ManagerRegistry>(mgr);
  s.dataPlane = ws;
  s.mgr = mgr;
  s.ws = ws;
  // Only stored here; nothing is opened until App calls it with a path.
  s.openVaultStore = [](const std::string& path) { return vault::OpenStore(path); };
  s.openAccountStore = [](const std::string& path) { return OpenProfileStore(path); };
  s.deviceAuth = deviceauth::New();
  s.openUpdater = OpenUpdater;
  // The build's setting unless the environment names another site.
  s.siteOrigin = VELMORANE_SITE_ORIGIN;
  // Follows the same rule as UpdateSetting: an empty variable leaves the build's value in place.
  if (const char* site = std::getenv("VELMORANE_SITE_ORIGIN"); site != nullptr && *site != '\0') s.siteOrigin = site;
  s.vaultServiceSession = SyncedVaultSession;
  s.accountServerURL = UpdateSetting("VELMORANE_ACCOUNT_SERVER_URL", VELMORANE_ACCOUNT_SERVER_URL);
  s.formerAccountServerURL = UpdateSetting("VELMORANE_FORMER_ACCOUNT_SERVER_URL", VELMORANE_FORMER_ACCOUNT_SERVER_URL);
  s.avatarBaseURL = UpdateSetting("VELMORANE_AVATAR_BASE_URL", VELMORANE_AVATAR_BASE_URL);
  // Has no build value: without the variable the secret stays empty.
  if (const char* secret = std::getenv("VELMORANE_QA_MASTER_SECRET"); secret != nullptr && *secret != '\0') {
    s.qaMasterSecret = secret;
  }
  return s;
}

}  // namespace velmorane::bridge
