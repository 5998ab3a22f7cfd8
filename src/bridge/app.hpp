#pragma once
// App is the one object the page calls. It is built before the window
// opens, owns the terminal, vault and service components for the life of
// the process, and starts and stops them in a fixed order.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "bridge/keychain.hpp"
#include "bridge/services.hpp"
#include "session/stream.hpp"
#include "vault/types.hpp"

namespace velmorane::vault {
class AutoLocker;
}

namespace velmorane::platform {
class Shell;
struct FileDialogOptions;
}  // namespace velmorane::platform

namespace velmorane::session {
class Session;
}

namespace velmorane::knownhosts {
class Store;
struct Entry;
}  // namespace velmorane::knownhosts

namespace velmorane::sshx {
struct Dialer;
}

namespace velmorane::hosts {
struct SaveHostRequest;
struct SavedHost;
struct StoredHost;
}  // namespace velmorane::hosts

namespace velmorane::bridge {

// What the page learns once about where and how it runs.
struct PlatformInfo {
  std::string OS;
  std::string Arch;
  bool Elevated = false;
  std::string DeviceUser;
  bool QA = false;
  bool QALive = false;
  bool QADownload = false;
};

// The payload of "connection:progress".
struct ConnectionProgressEvent {
  std::string TraceID;
  std::string Stage;
  std::string Target;
  std::string Detail;  // left out of the JSON when empty
};

// What every terminal opener returns: the view attaches to `WSURL` with
// the one-use `Token` for `SessionID`.
struct ConnectResponse {
  std::string SessionID;
  std::string WSURL;
  std::string Token;
};

// The telnet dialog's request; port 0 means 23.
struct TelnetRequest {
  std::string Host;
  int Port = 0;
  int Cols = 0;
  int Rows = 0;
};

// The serial dialog's request; zero baud rate and data bits mean 115200
// and 8, empty parity and stop bits mean none and 1.
struct SerialRequest {
  std::string Port;
  int BaudRate = 0;
  int DataBits = 0;
  std::string Parity;
  std::string StopBits;
  int Cols = 0;
  int Rows = 0;
};

// The lock screen's view of the master key and the account.
struct MasterState {
  bool configured = false;
  bool unlocked = false;
  bool accountConfigured = false;
  bool interfaceLock = false;
  bool deviceUnlockEnabled = false;
  bool deviceUnlockAvailable = false;
  std::string deviceUnlockProvider;  // left out of the JSON when empty
  std::string deviceUnlockReason;    // left out of the JSON when empty
  bool migrationRequired = false;
};

// One snippet or workspace of the page, kept as an opaque JSON item.
struct PortableRecord {
  std::string ID;
  std::string Data;
};

// An SSH terminal to open. The page sends the fields with JSON keys
// ("host", "port", "user", "password", "privateKeyPath", "passphrase",
// "useAgent", "agentFingerprint", "forwardAgent", "cols", "rows",
// "traceId"); the saved-host and identity roads fill the rest.
struct ConnectRequest {
  std::string Host;
  int Port = 0;  // 0: 22 for the target; jump entries are used as given
  std::string User;
  std::string Password;  // enables password and keyboard-interactive login
  std::string PrivateKeyPath;
  std::string PrivateKeyPEM;                // one unencrypted key
  std::vector<std::string> PrivateKeyPEMs;  // several keys as one method
  std::string Passphrase;
  bool UseAgent = false;
  std::string AgentFingerprint;  // blank: every agent key
  bool ForwardAgent = false;     // also makes the agent a login method
  std::map<std::string, std::string> Environment;
  std::string StartupCommand;
  int Cols = 0;
  int Rows = 0;
  std::string TraceID;
  bool guardEnabled = false;
  std::string guardPath;
  // Jump hosts, first hop first; each uses only host, port, user and the
  // login fields.
  std::vector<ConnectRequest> jumps;
};

// The payload of "hostkey:confirm".
struct HostKeyConfirmEvent {
  std::string ID;
  std::string HostPort;
  std::string Fingerprint;
};

// Sends one named event with a JSON payload ("" for none) to the page.
using Emitter = std::function<void(const base::Context&, std::string_view event, std::string payloadJson)>;

// "bridge: vault storage is unavailable"
extern const base::Error ErrVaultUnavailable;

// The data folder: VELMORANE_DATA_DIR (read anew each time, made absolute)
// or ".velmorane" in the home folder. Never a relative path.
[[nodiscard]] base::Result<std::string> velmoraneDataDir();

class App {
 public:
  // Builds everything, starts nothing, opens no file.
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

  // Blocks until Startup has returned or `ctx` is done; bound calls are
  // served only after it returns true.
  [[nodiscard]] bool WaitStarted(const base::Context& ctx) const;

  // --- Bound methods -----------------------------------------------------

  // The queued local-shell launch folders, oldest first; none is null.
  std::optional<std::vector<std::string>> TakeLocalShellLaunches();
  // Live terminals plus running local agents.
  int ActiveSessionCount();

  PlatformInfo Platform();
  // The desktop clipboard as text, through the shell.
  [[nodiscard]] base::Result<std::string> ClipboardReadText();
  [[nodiscard]] base::Status ClipboardWriteText(std::string text);
  // The vault's session log; "bridge: vault storage is unavailable" until
  // the vault store serves it.
  [[nodiscard]] base::Result<std::vector<vault::SessionLog>> SessionLogs();
  [[nodiscard]] base::Status ClearSessionLogs();

  // Terminals. Each opener starts its transport, registers it as a session
  // and returns where the view attaches; a failure leaves nothing open.
  // The default shell in the home folder.
  [[nodiscard]] base::Result<ConnectResponse> ConnectLocal(int cols, int rows);
  // The default shell in `folder` (blank: the home folder).
  [[nodiscard]] base::Result<ConnectResponse> ConnectLocalAt(std::string folder, int cols, int rows);
  // A coding agent ("codex" or "claude") with `model` in `folder`.
  [[nodiscard]] base::Result<ConnectResponse> ConnectLocalAgentAt(std::string provider, std::string model,
                                                                  std::string folder, int cols, int rows);
  // An administrator shell; blocks while the user answers the consent
  // prompt.
  [[nodiscard]] base::Result<ConnectResponse> ConnectElevatedLocalAt(std::string folder, int cols, int rows);
  [[nodiscard]] base::Result<ConnectResponse> ConnectTelnet(TelnetRequest req);
  // The serial ports present; empty, never null, when there are none.
  [[nodiscard]] base::Result<std::vector<std::string>> SerialPorts();
  [[nodiscard]] base::Result<ConnectResponse> ConnectSerial(SerialRequest req);
  // Resizes a live terminal of any kind.
  [[nodiscard]] base::Status Resize(std::string id, int cols, int rows);
  // Unregisters and closes a terminal of any kind; a peer that had already
  // closed counts as success.
  [[nodiscard]] base::Status Disconnect(std::string id);

  // Vaults, saved hosts, snippets and workspaces, and the connection
  // history. Every one fails with "bridge: vault storage is unavailable"
  // while the vault store is not open.
  // Local vaults (minus synced ones of another account), then the account's
  // vaults that have no local copy yet.
  [[nodiscard]] base::Result<std::vector<VaultStatus>> Vaults();
  // Also unlocks the master from the account's stored secret when it may.
  [[nodiscard]] base::Result<MasterState> Master();
  [[nodiscard]] base::Result<VaultStatus> CreateVault(std::string name);
  // A synced vault is renamed or deleted on the account service first.
  [[nodiscard]] base::Status RenameVault(std::string vaultID, std::string name);
  [[nodiscard]] base::Status DeleteVault(std::string vaultID);
  [[nodiscard]] base::Status LockVault(std::string vaultID);
  // Locks everything unless an account without interface lock keeps the
  // vaults open.
  [[nodiscard]] base::Status LockAllVaults();
  [[nodiscard]] base::Result<std::int64_t> LockAfterSeconds();
  [[nodiscard]] base::Status SetLockAfterSeconds(std::int64_t seconds);
  [[nodiscard]] base::Result<hosts::SavedHost> SaveHost(hosts::SaveHostRequest req);
  [[nodiscard]] base::Result<std::vector<hosts::SavedHost>> Hosts(std::string vaultID);
  [[nodiscard]] base::Status DeleteHost(std::string vaultID, std::string hostUUID);
  // `kind` is "snippet" or "workspace".
  [[nodiscard]] base::Result<std::vector<PortableRecord>> PortableRecords(std::string vaultID, std::string kind);
  [[nodiscard]] base::Status SavePortableRecord(std::string vaultID, std::string kind, std::string itemID,
                                                std::string payload);
  [[nodiscard]] base::Status DeletePortableRecord(std::string vaultID, std::string kind, std::string itemID);
  // Newest first; none is null.
  [[nodiscard]] base::Result<std::optional<std::vector<vault::HistoryEntry>>> ConnectHistory();
  [[nodiscard]] base::Status DeleteHistoryEntry(std::string host, std::string user, int port);

  // SSH terminals and the host keys they trust.
  // An ad-hoc SSH terminal, directly or through jump hosts; recorded in the
  // connection history.
  [[nodiscard]] base::Result<ConnectResponse> Connect(ConnectRequest req);
  // The page's answer to the pending "hostkey:confirm"; stale ids are
  // ignored. Never fails.
  [[nodiscard]] base::Status AnswerHostKey(std::string id, bool accept);
  // The known_hosts lines; null when there are none.
  [[nodiscard]] base::Result<std::optional<std::vector<knownhosts::Entry>>> KnownHosts();
  // Drops every known_hosts line naming `host`.
  [[nodiscard]] base::Status ForgetHost(std::string host);

  // Keychain keys and identities. Keys and identities added while a team
  // vault is selected go into the user's personal vault, and a team vault
  // lists the personal vaults' ones.
  // A key file, or the one key of a folder, chosen in the native dialog;
  // the empty selection when the user cancels.
  [[nodiscard]] base::Result<keychain::KeyImportSelection> ChooseKeyFile();
  [[nodiscard]] base::Result<keychain::KeyImportSelection> ChooseKeyDirectory();
  [[nodiscard]] base::Result<std::vector<KeyView>> Keys(std::string vaultID);
  [[nodiscard]] base::Result<KeyView> ImportKey(ImportKeyRequest req);
  [[nodiscard]] base::Result<KeyView> ImportKeyClipboard(std::string vaultID, std::string name, std::string passphrase);
  [[nodiscard]] base::Result<KeyView> GenerateKey(std::string vaultID, std::string name);
  [[nodiscard]] base::Result<KeyView> RenameKey(std::string vaultID, std::string uuid, std::string name);
  // Refused while an identity, saved host or team login uses the key.
  [[nodiscard]] base::Status DeleteKey(std::string vaultID, std::string uuid);
  [[nodiscard]] base::Result<std::vector<IdentityView>> Identities(std::string vaultID);
  [[nodiscard]] base::Result<IdentityView> SaveIdentity(SaveIdentityRequest req);
  [[nodiscard]] base::Status DeleteIdentity(std::string vaultID, std::string uuid);
  // The local SSH agent's state within 1.5 s; failures are reported in it.
  keychain::SSHAgentState SSHAgentStatus();
  // Appends the key's public half to the authorized keys of the account
  // that terminal `sessionID` is logged into: "added", or "already" when
  // the key is there.
  [[nodiscard]] base::Result<std::string> InstallPublicKey(std::string sessionID, std::string vaultID,
                                                           std::string keyUUID);

  // Saved hosts and identities opened as terminals. A saved host logs in
  // with its own credentials, an identity, a keychain key or the agent,
  // through its jump hosts, and never enters the connection history; an
  // identity connection does.
  [[nodiscard]] base::Result<ConnectResponse> ConnectSaved(std::string vaultID, std::string hostUUID, int cols,
                                                           int rows);
  [[nodiscard]] base::Result<ConnectResponse> ConnectSavedTraced(std::string vaultID, std::string hostUUID, int cols,
                                                                 int rows, std::string traceID);
  // `command` (at most 16384 bytes, no NUL) runs after the host's own
  // startup command.
  [[nodiscard]] base::Result<ConnectResponse> ConnectSavedWithStartup(std::string vaultID, std::string hostUUID,
                                                                      std::string command, int cols, int rows);
  [[nodiscard]] base::Result<ConnectResponse> ConnectSavedWithStartupTraced(std::string vaultID,
                                                                            std::string hostUUID,
                                                                            std::string command, int cols, int rows,
                                                                            std::string traceID);
  [[nodiscard]] base::Result<ConnectResponse> ConnectIdentity(std::string vaultID, std::string identityUUID,
                                                              std::string host, int port, int cols, int rows);
  [[nodiscard]] base::Result<ConnectResponse> ConnectIdentityTraced(std::string vaultID, std::string identityUUID,
                                                                    std::string host, int port, int cols, int rows,
                                                                    std::string traceID);

  // --- For the shell and the other families -------------------------------

  // Validates, normalises and stores a host; `sync` starts a background
  // sync of its vault (the OpenSSH import syncs once itself).
  [[nodiscard]] base::Result<hosts::SavedHost> saveHost(bool sync, hosts::SaveHostRequest req);
  // Starts a background sync of the vault when the account layer can.
  void triggerVaultSync(const std::string& vaultID);
  // Prepares the isolated QA data: master, vault, project folder, project
  // and chat. Every step keeps what exists.
  [[nodiscard]] base::Status seedQAFixture();
  [[nodiscard]] base::Status seedQAPromptNavigation(const std::string& vaultID, const std::string& projectUUID);

  // Stores a new key record (in the personal vault for a team vault).
  [[nodiscard]] base::Result<KeyView> putKey(const std::string& vaultID, const keychain::StoredKey& key);
  // Team vaults through the team layer; without it every vault is personal.
  [[nodiscard]] base::Result<std::optional<VaultSyncProfile>> teamSyncProfile(vault::Store& store,
                                                                         const std::string& vaultID);
  [[nodiscard]] base::Result<std::vector<std::string>> personalVaultIDs(vault::Store& store, const VaultSyncProfile& team);
  [[nodiscard]] base::Result<std::string> requirePersonalVault(vault::Store& store, const VaultSyncProfile& team);
  // The first personal vault holding a record of this uuid and type.
  [[nodiscard]] base::Result<std::string> findPersonalRecord(vault::Store& store, const std::string& uuid,
                                                             const std::string& type, const VaultSyncProfile& team);
  // The vaults whose keys and identities a vault's lists show.
  [[nodiscard]] base::Result<std::vector<std::string>> credentialVaults(vault::Store& store,
                                                                        const std::string& vaultID);

  // Queues a local shell in `folder` ("" for the default) and tells the
  // page once start-up has run.
  void QueueLocalShellLaunch(std::string folder);

  // The shell that shows the page (clipboard, dialogs). Call before
  // Startup; it must outlive every bound call.
  void SetShell(platform::Shell* shell);

  // Opens a URL in the user's browser: the shell's open-URL unless replaced
  // (the sign-in replaces it in tests).
  std::function<base::Status(const base::Context&, std::string_view url)> browserOpen;
  // Opens a local file with its associated program; `platformOpenLocalFile`
  // unless replaced.
  std::function<base::Status(const std::string& path)> fileOpen;

  // The default shell or the shell `shellKey` in `folder`, with
  // `startupCommand` typed into it when not empty.
  [[nodiscard]] base::Result<ConnectResponse> connectLocalAt(std::string_view shellKey,
                                                             const std::string& startupCommand,
                                                             std::string_view folder, int cols, int rows);
  // Makes a started local program a registered terminal, logged with host
  // `displayName`, port 0 and user "local".
  [[nodiscard]] base::Result<ConnectResponse> registerLocalStream(std::shared_ptr<session::Stream> stream,
                                                                  const std::string& displayName,
                                                                  const std::string& startupCommand, int cols,
                                                                  int rows);
  // Makes an open byte stream (telnet, serial) a registered terminal;
  // `resize` may be empty.
  [[nodiscard]] base::Result<ConnectResponse> registerStreamSession(std::shared_ptr<session::ByteStream> stream,
                                                                    session::ResizeFunc resize, int cols, int rows,
                                                                    const std::string& host, int port,
                                                                    const std::string& user);

  // Opens an SSH terminal; the saved-host and identity roads call it with
  // `recordHistory` off.
  [[nodiscard]] base::Result<ConnectResponse> connect(bool recordHistory, ConnectRequest r);
  [[nodiscard]] base::Result<ConnectResponse> connectSaved(const std::string& vaultID, const std::string& hostUUID,
                                                           const std::string& extraCommand, int cols, int rows,
                                                           bool sftp, const std::string& traceID);
  [[nodiscard]] base::Result<ConnectResponse> connectIdentity(const std::string& vaultID,
                                                              const std::string& identityUUID,
                                                              const std::string& host, int port, int cols, int rows,
                                                              const std::string& traceID);
  // Fills the request's login for the host `hostUUID` of the vault: a team
  // vault's host uses the member's own login or the automatic one.
  [[nodiscard]] base::Status applyStoredAuth(vault::Store& store, const std::string& vaultID,
                                             const std::string& hostUUID, ConnectRequest& r, const hosts::StoredHost& h);
  // Any agent key when the agent holds one, else every keychain key of
  // `vaults`.
  [[nodiscard]] base::Status applyAutomaticAuth(vault::Store& store, const std::vector<std::string>& vaults,
                                                ConnectRequest& r);
  // The host's jump hosts as requests, outermost first; at most five, no
  // host twice.
  [[nodiscard]] base::Result<std::vector<ConnectRequest>> resolveJumpChain(vault::Store& store,
                                                                           const std::string& vaultID,
                                                                           const std::string& hostUUID,
                                                                           const std::string& firstJump);
  // Records the host's last use now; a failure is only logged.
  void touchSavedHost(vault::Store& store, const std::string& hostUUID);
  // The dialer's host-key question: asks the page, one question at a time,
  // until it answers or `ctx` ends.
  [[nodiscard]] base::Result<bool> confirmHostKey(const base::Context& ctx, const std::string& hostport,
                                                  const std::string& fingerprint);

  // Reports one stage of a traced connection attempt to the page; ignored
  // without a trace id or with one over 80 bytes.
  void emitConnectionProgress(std::string_view traceId, std::string_view stage, std::string_view target,
                              std::string_view detail);

  // Set once an update installer was started; closing then asks nothing.
  std::atomic<bool> UpdateShutdownRequested{false};

  [[nodiscard]] base::Result<std::shared_ptr<vault::Store>> vaultStore();
  // Activity that postpones the auto-lock; runs for every keystroke.
  void touchVaults();
  [[nodiscard]] static base::Result<std::string> randomHostKeyID();
  void notifyVaultsChanged();

  // The application context, or the background before Startup.
  [[nodiscard]] base::Context context() const;

  // Counts a connection watcher; false once shut-down has begun, and the
  // caller then must not start it.
  [[nodiscard]] bool beginWatcher();
  void endWatcher();

  // Registers the cancel of a running SFTP transfer under its id.
  void addSFTPTransfer(const std::string& id, base::CancelFunc cancel);
  // Registers a waiting agent approval; `answer` gets the decision.
  void addLocalAgentApproval(const std::string& id, std::function<void(std::string_view)> answer);

  [[nodiscard]] bool qaMode() const { return qaMode_; }
  [[nodiscard]] bool qaLiveAccount() const { return qaLiveAccount_; }
  [[nodiscard]] bool qaDownload() const { return qaDownload_; }
  [[nodiscard]] const std::string& qaDataDir() const { return qaDataDir_; }
  [[nodiscard]] const std::string& dataDir() const { return dataDir_; }

 private:
  [[nodiscard]] base::Status openVaultStore();
  [[nodiscard]] std::shared_ptr<AccountStore> accountStore();
  // Builds the known_hosts store and the dialer that asks confirmHostKey.
  void initSSH();
  [[nodiscard]] base::Result<keychain::KeyImportSelection> chooseKeyPath(const platform::FileDialogOptions& options, bool folder);
  // Registration shared by every terminal kind: id, registry, token, log
  // entry and watcher. `logFailure` words a log entry that could not begin.
  [[nodiscard]] base::Result<ConnectResponse> registerSession(std::shared_ptr<session::Session> s,
                                                              const std::string& host, int port,
                                                              const std::string& user,
                                                              std::string_view logFailure);
  void watchConnection(const std::string& id, std::shared_ptr<session::Session> s);
  // One host-key dialog at a time: waits for the dialog or the end of
  // `ctx`.
  [[nodiscard]] base::Status acquireDialog(const base::Context& ctx);
  void releaseDialog();
  void startAutoLock();
  void startCloudSync();
  void cancelAllSFTPTransfers();
  void rejectLocalAgentApprovals();
  void emit(const Emitter& emitter, std::string_view event, std::string payload);

  Services services_;
  std::string dataDir_;
  std::function<void(const std::string&)> fatal_;

  base::Context ctx_ = base::Context::Background();
  base::CancelFunc shutdownCancel_;
  std::atomic<bool> ctxSet_{false};

  bool qaMode_ = false;
  bool qaLiveAccount_ = false;
  bool qaDownload_ = false;
  std::string qaDataDir_;

  struct Emitters {
    Emitter hostKey, vaultsChanged, localAgent, sftpTransfer, sharedSession, connectionProgress, launch;
  } emit_;

  // Guards the swappable fields below; never held across I/O.
  std::mutex mu_;
  std::shared_ptr<vault::Store> vaults_;
  std::shared_ptr<AccountStore> accounts_;
  std::shared_ptr<Updater> updates_;
  std::shared_ptr<vault::AutoLocker> lockerOwner_;
  base::CancelFunc lockStop_;
  base::CancelFunc syncStop_;
  // Set once with lockerOwner_ and never cleared, so keystrokes read it
  // without the lock.
  std::atomic<vault::AutoLocker*> locker_{nullptr};

  std::jthread lockTicker_;
  std::jthread syncTask_;

  std::atomic<bool> shuttingDown_{false};

  std::mutex watchMu_;
  std::condition_variable watchCv_;
  int watchers_ = 0;
  bool watchClosed_ = false;

  std::atomic<platform::Shell*> shell_{nullptr};

  // The SSH road: our known_hosts, the dialer that asks confirmHostKey, and
  // the one pending host-key question.
  std::shared_ptr<knownhosts::Store> knownHosts_;
  std::shared_ptr<sshx::Dialer> dialer_;
  std::mutex dialogMu_;
  std::condition_variable_any dialogCv_;
  bool dialogBusy_ = false;
  struct HostKeyRequest;
  std::mutex hostKeyMu_;
  std::shared_ptr<HostKeyRequest> hostKeyPending_;

  // Session ids of every terminal kind are "s" and the next value.
  std::atomic<std::uint64_t> nextID{0};

  std::mutex launchMu_;
  bool launchReady_ = false;
  std::vector<std::string> localShellLaunches_;

  std::mutex sftpTransferMu_;
  std::map<std::string, base::CancelFunc> sftpTransfers_;
  std::map<std::string, base::WallTime> sftpCancelRequested_;

  std::mutex localAgentApprovalMu_;
  std::map<std::string, std::function<void(std::string_view)>> localAgentApprovals_;

  mutable std::mutex startedMu_;
  mutable std::condition_variable startedCv_;
  bool started_ = false;
};

}  // namespace velmorane::bridge
