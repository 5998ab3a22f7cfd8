#pragma once
// App is the one object the page calls. It is built before the window
// opens, owns the terminal, vault and service components for the life of
// the process, and starts and stops them in a fixed order. The page's calls
// are answered by one object per domain, which App builds over the shared
// components and hands out.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.hpp"
#include "base/error.hpp"
#include "bridge/common/appcontext.hpp"
#include "bridge/common/launchmode.hpp"
#include "bridge/services.hpp"

namespace velmorane::platform {
class Shell;
}
namespace velmorane::wireguard {
class Pool;
}

namespace velmorane::bridge {

class AccountAPI;
class AccountSessions;
class AccountVaults;
class ConnectionProgress;
class Desktop;
class DeviceAccess;
class DiagnosticsAPI;
class HostKeyPrompt;
class GitPublicKeysAPI;
class HostsAPI;
class ActivityAPI;
class FunAPI;
class WireGuardAPI;
class BitwardenAPI;
class KeychainAPI;
class PendingWork;
class PlatformAPI;
class QAFixture;
class RecordsAPI;
class RecoveryAPI;
class RemoteVaults;
class SSHAPI;
class SSHConfigAPI;
class SSHConnector;
class SharingAPI;
class SyncAPI;
class SyncSlots;
class VaultDownloads;
class VaultSync;
class TeamAPI;
class TeamVaults;
class TerminalRegistrar;
class TerminalsAPI;
class UpdatesAPI;
class VaultAccess;
class VaultsAPI;

// The data folder: VELMORANE_DATA_DIR (read anew each time, made absolute)
// or ".velmorane" in the home folder. Never a relative path.
[[nodiscard]] base::Result<std::string> velmoraneDataDir();

class App {
 public:
  // Builds everything, starts nothing, opens no file. Fails only when the
  // data folder cannot be found.
  [[nodiscard]] static base::Result<std::unique_ptr<App>> NewApp(Services services = DefaultServices());
  [[nodiscard]] static base::Result<std::unique_ptr<App>> NewQAApp(const std::string& folder,
                                                                   Services services = DefaultServices());
  [[nodiscard]] static base::Result<std::unique_ptr<App>> NewQALiveApp(const std::string& folder,
                                                                       Services services = DefaultServices());
  [[nodiscard]] static base::Result<std::unique_ptr<App>> NewQADownloadApp(const std::string& folder,
                                                                           Services services = DefaultServices());

  App(Services services, std::string dataDir);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The shell's start-up and shut-down hooks. Never callable from the page.
  void Startup(const base::Context& shellCtx);
  void Shutdown(const base::Context& shellCtx);

  // Every emitter goes to `emit` (the shell's event emit). Call before
  // Startup.
  void SetEventSink(const Emitter& emit);
  // Ends the process with a message when start-up cannot go on; tests
  // replace it.
  void SetFatal(std::function<void(const std::string&)> fatal);
  // The shell that shows the page (clipboard, dialogs). Call before
  // Startup; it must outlive every bound call.
  void SetShell(platform::Shell* shell);

  // Blocks until Startup has returned or `ctx` is done; bound calls are
  // served only after it returns true.
  [[nodiscard]] bool WaitStarted(const base::Context& ctx) const;

  // --- The domains that answer the page ---------------------------------

  // Platform facts, the clipboard and the local-shell launch queue.
  [[nodiscard]] PlatformAPI& platform() { return *platform_; }
  // Local, agent, administrator, telnet and serial terminals; resize and
  // disconnect of any terminal.
  [[nodiscard]] TerminalsAPI& terminals() { return *terminals_; }
  // Ad-hoc SSH terminals and the host keys they trust.
  [[nodiscard]] SSHAPI& ssh() { return *ssh_; }
  // Vaults, the master key's state and the idle lock.
  [[nodiscard]] VaultsAPI& vaults() { return *vaults_; }
  // Saved hosts, and saved hosts and identities opened as terminals.
  [[nodiscard]] HostsAPI& hosts() { return *hosts_; }
  // Keychain keys, identities and the local SSH agent.
  [[nodiscard]] KeychainAPI& keychain() { return *keychain_; }
  // Public keys published to a vault's git repository.
  [[nodiscard]] GitPublicKeysAPI& gitPublicKeys() { return *gitPublicKeys_; }
  // Keys exchanged with the password manager's command-line tool.
  [[nodiscard]] BitwardenAPI& bitwarden() { return *bitwarden_; }
  // Snippets and workspaces, the connection history and the session log.
  [[nodiscard]] RecordsAPI& records() { return *records_; }
  // Import and export of the user's OpenSSH client configuration.
  [[nodiscard]] SSHConfigAPI& sshConfig() { return *sshConfig_; }
  // Update checks and verified downloads.
  [[nodiscard]] UpdatesAPI& updates() { return *updatesAPI_; }
  // The diagnostics report, saved or sent.
  [[nodiscard]] DiagnosticsAPI& diagnostics() { return *diagnostics_; }
  // The activity overlay: its state file and starting it.
  [[nodiscard]] ActivityAPI& activity() { return *activity_; }
  // The joke break's jokes.
  [[nodiscard]] FunAPI& fun() { return *fun_; }
  // WireGuard profile lists, defaults and the status of busy tunnels.
  [[nodiscard]] WireGuardAPI& wireGuard() { return *wireGuard_; }
  // The account: status, sign-in and sign-out, the interface lock.
  [[nodiscard]] AccountAPI& account() { return *account_; }
  // Recovery kits and offline sync packages.
  [[nodiscard]] RecoveryAPI& recovery() { return *recovery_; }
  // Vault synchronisation with the account service, and the account's
  // shared vaults fetched on demand.
  [[nodiscard]] SyncAPI& sync() { return *sync_; }
  // Teams, their members and shared vaults, the account's devices, project
  // leases and the audit log, each in a vault's service session.
  [[nodiscard]] TeamAPI& team() { return *team_; }
  // Shared terminals: sharing, joining and control.
  [[nodiscard]] SharingAPI& sharing() { return *sharing_; }

  // --- The shared components the domains work with -----------------------

  // The vault store, its auto-lock and its change events.
  [[nodiscard]] VaultAccess& vaultAccess() { return *vaultAccess_; }
  // Registration of every terminal, and the watchers shut-down waits for.
  [[nodiscard]] TerminalRegistrar& terminalRegistrar() { return *terminalRegistrar_; }
  // "connection:progress" of traced connection attempts.
  [[nodiscard]] ConnectionProgress& connectionProgress() { return *connectionProgress_; }
  // The account's service session, renewed and recovered as needed.
  [[nodiscard]] AccountSessions& accountSessions() { return *accountSessions_; }
  // Who may synchronise now, the sync task's wake-up, and the background
  // runs shut-down waits for before the store closes.
  [[nodiscard]] SyncSlots& syncSlots() { return *syncSlots_; }
  // Each vault's download progress for the vault and project lists.
  [[nodiscard]] VaultDownloads& vaultDownloads() { return *vaultDownloads_; }
  // One vault's synchronisation, run now or started in the background.
  [[nodiscard]] VaultSync& vaultSync() { return *vaultSync_; }
  // Which devices hold each owned vault's key, and the changed device keys
  // waiting for the user.
  [[nodiscard]] DeviceAccess& deviceAccess() { return *deviceAccess_; }
  // The account's vaults waiting for this device's access.
  [[nodiscard]] RemoteVaults& remoteVaults() { return *remoteVaults_; }
  // The local vaults following the account's vault list.
  [[nodiscard]] AccountVaults& accountVaults() { return *accountVaults_; }

  // Set once an update installer was started; closing then asks nothing.
  std::atomic<bool> UpdateShutdownRequested{false};

  [[nodiscard]] bool qaMode() const { return mode_.qaMode; }
  [[nodiscard]] bool qaLiveAccount() const { return mode_.qaLiveAccount; }
  [[nodiscard]] bool qaDownload() const { return mode_.qaDownload; }
  [[nodiscard]] const std::string& qaDataDir() const { return mode_.qaDataDir; }
  [[nodiscard]] const std::string& dataDir() const { return dataDir_; }

 private:
  // Opens the vault store and the account profile, and unlocks the master
  // from the account's stored secret when it may.
  [[nodiscard]] base::Status openVaultStore();
  // The first start on a machine without an account service: the vault
  // master is made on this device, ready at once.
  void startWithoutAccount(vault::Store& store);
  void startAutoLock();
  void startCloudSync();
  // The background sync task's loop: an import pass and every vault's run
  // at once, then import passes and vault runs on their own intervals, and
  // both at once when woken; until `stop` is done.
  void runCloudSync(const base::Context& stop);
  void syncAllUnlocked();
  // The shared terminals: App's own registry unless the services name one.
  [[nodiscard]] SharedSessions& sharedSessions();

  Services services_;
  std::string dataDir_;
  LaunchMode mode_;
  std::function<void(const std::string&)> fatal_;

  // Shared components first: the domains below hold references to them.
  std::unique_ptr<AppContext> appContext_;
  std::unique_ptr<Desktop> desktop_;
  std::unique_ptr<PendingWork> pendingWork_;
  std::unique_ptr<VaultAccess> vaultAccess_;
  std::unique_ptr<TeamVaults> teamVaults_;
  std::unique_ptr<TerminalRegistrar> terminalRegistrar_;
  std::unique_ptr<HostKeyPrompt> hostKeyPrompt_;
  std::unique_ptr<ConnectionProgress> connectionProgress_;
  // The process's tunnels; before the connector that dials through them.
  std::unique_ptr<wireguard::Pool> wireGuardPool_;
  std::unique_ptr<SSHConnector> sshConnector_;
  std::unique_ptr<QAFixture> qaFixture_;
  std::unique_ptr<AccountSessions> accountSessions_;
  std::unique_ptr<SyncSlots> syncSlots_;
  std::unique_ptr<VaultDownloads> vaultDownloads_;
  std::unique_ptr<DeviceAccess> deviceAccess_;
  std::unique_ptr<VaultSync> vaultSync_;
  std::unique_ptr<RemoteVaults> remoteVaults_;
  std::unique_ptr<AccountVaults> accountVaults_;

  std::unique_ptr<PlatformAPI> platform_;
  std::unique_ptr<TerminalsAPI> terminals_;
  std::unique_ptr<SSHAPI> ssh_;
  std::unique_ptr<VaultsAPI> vaults_;
  std::unique_ptr<HostsAPI> hosts_;
  std::unique_ptr<KeychainAPI> keychain_;
  std::unique_ptr<GitPublicKeysAPI> gitPublicKeys_;
  std::unique_ptr<BitwardenAPI> bitwarden_;
  std::unique_ptr<RecordsAPI> records_;
  std::unique_ptr<SSHConfigAPI> sshConfig_;
  std::unique_ptr<UpdatesAPI> updatesAPI_;
  std::unique_ptr<DiagnosticsAPI> diagnostics_;
  std::unique_ptr<ActivityAPI> activity_;
  std::unique_ptr<FunAPI> fun_;
  std::unique_ptr<WireGuardAPI> wireGuard_;
  std::unique_ptr<AccountAPI> account_;
  std::unique_ptr<RecoveryAPI> recovery_;
  std::unique_ptr<SyncAPI> sync_;
  std::unique_ptr<TeamAPI> team_;
  // Owns the registry of shared terminals; ends before the components its
  // loops use.
  std::unique_ptr<SharingAPI> sharing_;

  // Guards the start-up state below; never held across I/O.
  std::mutex mu_;
  std::shared_ptr<Updater> updates_;
  base::CancelFunc lockStop_;
  base::CancelFunc syncStop_;

  std::jthread lockTicker_;
  std::jthread syncTask_;

  std::atomic<bool> shuttingDown_{false};

  mutable std::mutex startedMu_;
  mutable std::condition_variable startedCv_;
  bool started_ = false;
};

}  // namespace velmorane::bridge
