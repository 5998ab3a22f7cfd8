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

namespace velmorane::vault {
class Store;
}

namespace velmorane::session {
class Manager;
}

namespace velmorane::bridge {

class WSServer;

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
class DataPlane {
 public:
  virtual ~DataPlane() = default;
  [[nodiscard]] virtual base::Status Start() = 0;
  virtual base::Status Close() = 0;
  // Called with the session id for every input frame from the page.
  virtual void SetActivityHook(std::function<void(std::string_view sessionId)> hook) = 0;
};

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

class Updater {
 public:
  virtual ~Updater() = default;
};

// The fields of the account profile that start-up reads.
struct AccountProfile {
  std::vector<std::uint8_t> masterSecret;
  bool masterReady = false;
  bool lockEnabled = false;
  std::string deviceAuth;
};

class AccountStore {
 public:
  virtual ~AccountStore() = default;
  // A missing profile fails with ErrAccountNotConfigured.
  [[nodiscard]] virtual base::Result<AccountProfile> Load() = 0;
};

// "account: not configured": no account exists yet.
extern const base::Error ErrAccountNotConfigured;

// The background sync scheduler: runs until `stop` is done.
class SyncScheduler {
 public:
  virtual ~SyncScheduler() = default;
  virtual void Run(const base::Context& stop) = 0;
};

// A vault's sync profile, as far as keys, identities and saved hosts read
// it.
struct SyncProfile {
  std::string ServerURL;
  std::string UserID;
  std::string RemoteVaultID;
  std::string TeamID;  // not empty for a team vault
};

// Team vaults and the user's personal vaults, from the account and team
// layers. Without it (no account) every vault is a personal vault.
class TeamVaults {
 public:
  virtual ~TeamVaults() = default;
  // The vault's profile when it is a team vault, none for a personal one.
  [[nodiscard]] virtual base::Result<std::optional<SyncProfile>> TeamSyncProfile(vault::Store& store,
                                                                                 const std::string& vaultID) = 0;
  // The user's unlocked personal vaults, preferred ones first; may be empty.
  [[nodiscard]] virtual base::Result<std::vector<std::string>> PersonalVaultIDs(vault::Store& store,
                                                                                const SyncProfile& team) = 0;
  // The first personal vault, prepared through the account service when
  // there is none.
  [[nodiscard]] virtual base::Result<std::string> RequirePersonalVault(const base::Context& ctx, vault::Store& store,
                                                                       const SyncProfile& team) = 0;
};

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
  std::shared_ptr<SyncScheduler> syncScheduler;
  std::shared_ptr<TeamVaults> teams;

  // The real registry and data plane behind `sessions` and `dataPlane`,
  // which the terminal openers register with and issue tokens from. Empty
  // when those are fakes; opening a terminal then fails.
  std::shared_ptr<session::Manager> mgr;
  std::shared_ptr<WSServer> ws;

  // Openers of what App opens during start-up; none means unavailable.
  std::function<base::Result<std::shared_ptr<Updater>>(const std::string& updatesDir)> openUpdater;
  std::function<base::Result<std::shared_ptr<vault::Store>>(const std::string& dbPath)> openVaultStore;
  std::function<std::shared_ptr<AccountStore>(const std::string& profilePath)> openAccountStore;
  // Seeds the QA fixture into the open store (QA mode only).
  std::function<base::Status(vault::Store&)> seedQAFixture;

  const base::Clock* clock = &base::SystemClock();
  // How often the auto-lock checks for inactivity.
  std::chrono::steady_clock::duration lockTickInterval = std::chrono::seconds(15);
};

// The implementations this build has; a subsystem that is not part of it
// stays empty and App skips it.
[[nodiscard]] Services DefaultServices();

}  // namespace velmorane::bridge
