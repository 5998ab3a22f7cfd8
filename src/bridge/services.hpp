#pragma once
// What App owns of the other subsystems, as far as its own start-up and
// shut-down go. Each subsystem provides the real implementation; App only
// starts, stops and asks these, in the order of its life.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "account/session.hpp"
#include "dataplane/dataplane.hpp"
#include "updates/manager.hpp"

namespace velmorane::vault {
class Store;
}

namespace velmorane::session {
class Manager;
}

namespace velmorane::account {
class Store;
}

namespace velmorane::deviceauth {
class Authenticator;
}

namespace velmorane::dataplane {
class WSServer;
}

namespace velmorane::bridge {

// The registry of open terminals.
class SessionRegistry {
 public:
  virtual ~SessionRegistry() = default;
  // Live terminals (finished ones are not counted).
  [[nodiscard]] virtual int ActiveLen() = 0;
  // Closes every terminal; from here on new registrations are refused.
  virtual void CloseAll() = 0;
};

// The loopback socket that carries terminal bytes to the page.
using DataPlane = dataplane::DataPlane;

// The loopback tool server that local agents drive terminals through.
class ToolServer {
 public:
  virtual ~ToolServer() = default;
  [[nodiscard]] virtual base::Status Start() = 0;
  virtual void Close(const base::Context& ctx) = 0;
};

class ForwardManager {
 public:
  virtual ~ForwardManager() = default;
  virtual void Close() = 0;
};

class LocalAgentManager {
 public:
  virtual ~LocalAgentManager() = default;
  [[nodiscard]] virtual int ActiveLen() = 0;
  // Cancels every running agent request.
  virtual void Close() = 0;
};

class SharedSessions {
 public:
  virtual ~SharedSessions() = default;
  // Ends every shared terminal the user hosts.
  virtual void CloseAll() = 0;
  // The owner typed into `sessionId`: viewers see the owner as active.
  // Runs for every keystroke: must not block.
  virtual void NoteOwnerInput(std::string_view sessionId) = 0;
};

// The completion knowledge base.
class Knowledge {
 public:
  virtual ~Knowledge() = default;
  virtual void ApplyDefaults() = 0;
  // Reads the knowledge file of the data folder and applies it; a missing
  // file applies the defaults without error.
  [[nodiscard]] virtual base::Status Load(const std::string& dataDir) = 0;
};

using Updater = updates::Manager;

// The fields of the account profile that start-up and the vault methods
// read.
struct AccountProfile {
  std::vector<std::uint8_t> masterSecret;
  bool masterReady = false;
  bool lockEnabled = false;
  std::string deviceAuth;
  std::string serverURL;
  std::string userID;
  std::string deviceID;
  std::string refreshToken;

  // Signed in: server, user, device and refresh token are all known.
  [[nodiscard]] bool connected() const {
    return !serverURL.empty() && !userID.empty() && !deviceID.empty() && !refreshToken.empty();
  }
};

class AccountStore {
 public:
  virtual ~AccountStore() = default;
  // A missing profile fails with ErrAccountNotConfigured.
  [[nodiscard]] virtual base::Result<AccountProfile> Load() = 0;
  [[nodiscard]] virtual base::Status Save(const AccountProfile& profile) = 0;
  // Whether the profile's interface lock is active (PIN or device unlock);
  // false without a profile. Asked for every keystroke while the vaults
  // are locked: stores that can answer without reading the file do.
  [[nodiscard]] virtual base::Result<bool> LockActive();
  // The account store behind the port, for the account session; none in
  // builds and tests without one.
  [[nodiscard]] virtual std::shared_ptr<account::Store> profiles() { return nullptr; }
};

// The store of a build without accounts: there is never a profile, and
// nothing can be saved.
[[nodiscard]] std::shared_ptr<AccountStore> NoAccountStore();

// The update manager of this build over `updatesDir`: its origin and
// release key come from VELMORANE_UPDATE_ORIGIN and
// VELMORANE_UPDATE_PUBLIC_KEY, else from the build settings.
[[nodiscard]] base::Result<std::shared_ptr<Updater>> OpenUpdater(const std::string& updatesDir);
// The environment variable's value, else the build's.
[[nodiscard]] std::string UpdateSetting(const char* variable, std::string_view built);

// What the account layer reports about itself (the fields vault methods
// read).
struct AccountLinkStatus {
  bool configured = false;
  bool connected = false;
  bool interfaceLock = false;
  bool deviceUnlockEnabled = false;
  bool deviceUnlockAvailable = false;
  std::string deviceUnlockProvider;
  std::string deviceUnlockReason;
  bool migrationRequired = false;
};

// A vault's link to the account service, kept by online sync.
struct VaultSyncProfile {
  std::string serverURL;
  std::string userID;
  std::string remoteVaultID;
  std::string teamID;  // non-empty in a team vault
};

// Progress of a vault's first download from the account service.
struct VaultDownloadProgress {
  bool active = false;
  std::int64_t received = 0;
  std::int64_t cursor = 0;
  std::int64_t head = 0;
  bool failed = false;
};

// One row of the vault list.
struct VaultStatus {
  std::string ID;
  std::string Name;
  bool Unlocked = false;
  std::string RemoteID;
  std::string Role;
  bool PendingAccess = false;
  std::optional<VaultDownloadProgress> Download;
  bool MasterBacked = false;
};

// The account layer as the vault methods reach it. Without an account every
// vault is local: it has no sync profile, nothing is remote, nothing syncs.
class AccountLink {
 public:
  virtual ~AccountLink() = default;
  // The vault's sync profile; vault::ErrNotFound for a local-only vault.
  [[nodiscard]] virtual base::Result<VaultSyncProfile> SyncProfile(vault::Store& store,
                                                                   const std::string& vaultID) = 0;
  [[nodiscard]] virtual base::Result<AccountLinkStatus> Status() = 0;
  // Renames or deletes the synced vault's copy on the account service, with
  // a service session of that vault; bounded by `ctx`.
  [[nodiscard]] virtual base::Status RenameRemoteVault(const base::Context& ctx, vault::Store& store,
                                                       const std::string& vaultID, const std::string& name) = 0;
  [[nodiscard]] virtual base::Status DeleteRemoteVault(const base::Context& ctx, vault::Store& store,
                                                       const std::string& vaultID) = 0;
  // Account vaults without a local copy yet, appended to the vault list.
  [[nodiscard]] virtual std::vector<VaultStatus> RemoteOnlyVaults() = 0;
  [[nodiscard]] virtual std::optional<VaultDownloadProgress> Download(const std::string& vaultID) = 0;
  // Starts one background sync of the vault when that is possible; never
  // fails, never blocks.
  virtual void TriggerSync(const std::string& vaultID) = 0;
  // A vault was just made here. Made while no account is signed in, it
  // stays on this device until the user connects it; else its first sync
  // connects it.
  virtual void VaultCreated(const std::string& vaultID) { TriggerSync(vaultID); }
};

[[nodiscard]] std::shared_ptr<AccountLink> NoAccountLink();

// A member's own login for one host of a team vault, kept in one of the
// member's personal vaults.
struct TeamHostLogin {
  std::string vaultID;  // the personal vault that holds it
  std::string user;
  std::string authType;
  std::string password;
  std::string keyUUID;
  std::string identityUUID;
  bool useAgent = false;
  std::string agentFingerprint;
  bool forwardAgent = false;
};

// The teams layer as saved hosts reach it. Only team vaults call it, and
// without an account there are none.
class TeamHosts {
 public:
  virtual ~TeamHosts() = default;
  // The user's personal vaults, in their order.
  [[nodiscard]] virtual base::Result<std::vector<std::string>> PersonalVaultIDs(vault::Store& store,
                                                                              const VaultSyncProfile& team) = 0;
  // The first personal vault, prepared through the account service when
  // there is none.
  [[nodiscard]] virtual base::Result<std::string> RequirePersonalVault(vault::Store& store,
                                                                       const VaultSyncProfile& team) = 0;
  // The user's own login for the host, when there is one.
  [[nodiscard]] virtual base::Result<std::optional<TeamHostLogin>> LoadLogin(vault::Store& store,
                                                                            const std::string& hostUUID,
                                                                            const VaultSyncProfile& team) = 0;
  // Stores the login in `login.vaultID` (or where the existing one lives).
  [[nodiscard]] virtual base::Status SaveLogin(vault::Store& store, const std::string& hostUUID,
                                               const TeamHostLogin& login, const VaultSyncProfile& team) = 0;
  // Removes the user's login for the host; none is no error.
  [[nodiscard]] virtual base::Status DeleteLogin(vault::Store& store, const std::string& hostUUID,
                                                 const VaultSyncProfile& team) = 0;
};


// A project agent chat, as the QA fixture seeds one.
struct ProjectAgentSessionSeed {
  std::string vaultID;
  std::string projectUUID;
  std::string provider;
  std::string providerSessionID;
  std::string title;
  std::string model;
  std::string permission;
  std::string transcript;  // JSON list of {"role", "text"}
};

// The projects layer's agent chats, as far as the QA fixture needs them.
class ProjectChats {
 public:
  virtual ~ProjectChats() = default;
  [[nodiscard]] virtual base::Result<std::vector<std::string>> Titles(const std::string& vaultID,
                                                                      const std::string& projectUUID) = 0;
  [[nodiscard]] virtual base::Status Save(const ProjectAgentSessionSeed& seed) = 0;
};

// "account: not configured": no account exists yet.
extern const base::Error ErrAccountNotConfigured;

// Everything App is built with. NewApp fills it with the real
// implementations; tests hand in their own.
struct Services {
  std::shared_ptr<SessionRegistry> sessions;
  std::shared_ptr<DataPlane> dataPlane;
  std::shared_ptr<ToolServer> toolServer;
  std::shared_ptr<ForwardManager> forwards;
  std::shared_ptr<LocalAgentManager> localAgents;
  std::shared_ptr<SharedSessions> sharedSessions;
  std::shared_ptr<Knowledge> knowledge;

  // The real registry and data plane behind `sessions` and `dataPlane`,
  // which the terminal openers register with and issue tokens from. Empty
  // when those are fakes; opening a terminal then fails.
  std::shared_ptr<session::Manager> mgr;
  std::shared_ptr<dataplane::WSServer> ws;

  // Openers of what App opens during start-up; none means unavailable.
  std::function<base::Result<std::shared_ptr<Updater>>(const std::string& updatesDir)> openUpdater;
  std::function<base::Result<std::shared_ptr<vault::Store>>(const std::string& dbPath)> openVaultStore;
  std::function<std::shared_ptr<AccountStore>(const std::string& profilePath)> openAccountStore;
  // The account and teams layers; App builds its own when none is given.
  std::shared_ptr<AccountLink> accountLink;
  std::shared_ptr<TeamHosts> teamHosts;
  // A synced vault's own service session, renewed when due, read without a
  // session-recovery hook; none while online sync is not part of the build.
  std::function<base::Result<account::VaultSession>(const base::Context&, vault::Store&, const std::string& vaultID)>
      vaultServiceSession;
  // The system's check that the user is present; none means unavailable.
  std::shared_ptr<deviceauth::Authenticator> deviceAuth;
  // Agent chats of projects; none leaves the QA chat out.
  std::shared_ptr<ProjectChats> projectChats;
  // Checks that a path names a readable WireGuard configuration.
  std::function<base::Status(const std::string& path)> readWireGuardProfile;
  // Replaces the user's SSH folder ("~/.ssh") for the OpenSSH
  // configuration's import and export; empty for the real one.
  std::string sshDirectoryOverride;
  // The master secret of the isolated QA store; the same on every run.
  std::string qaMasterSecret;
  // The product web site's https origin, where the jokes come from without
  // an account server.
  std::string siteOrigin;
  // The account service used when the user names none, and the one a
  // profile holding a former address is moved to; empty when the build
  // names none.
  std::string accountServerURL;
  // A former service address: profiles that hold it move to
  // `accountServerURL`.
  std::string formerAccountServerURL;
  // Base of the account avatars' addresses; none leaves avatars out.
  std::string avatarBaseURL;

  const base::Clock* clock = &base::SystemClock();
  // How often the auto-lock checks for inactivity.
  std::chrono::steady_clock::duration lockTickInterval = std::chrono::seconds(15);
  // How long an unknown host key waits for the user's answer.
  std::chrono::nanoseconds hostKeyTimeout = std::chrono::seconds(60);
  // Keepalive of SSH terminals: a probe every interval, each waiting this
  // long, the connection lost after this many failures in a row.
  std::chrono::nanoseconds keepaliveInterval = std::chrono::seconds(30);
  std::chrono::nanoseconds keepaliveTimeout = std::chrono::seconds(10);
  int keepaliveFailures = 3;
  // The background sync task: an account vault import pass this often, and
  // a run offered to every local vault this often.
  std::chrono::steady_clock::duration cloudImportInterval = std::chrono::seconds(3);
  std::chrono::steady_clock::duration cloudSyncInterval = std::chrono::seconds(15);
};

// The implementations this build has; a subsystem that is not part of it
// stays empty and App skips it.
[[nodiscard]] Services DefaultServices();

// A synced vault's service session as the account session recovers from
// it: opened without the vault's own recovery hook, since that hook falls
// back to the account session and the two would call each other.
[[nodiscard]] base::Result<account::VaultSession> SyncedVaultSession(const base::Context& ctx, vault::Store& store,
                                                                     const std::string& vaultID);

}  // namespace velmorane::bridge
