/*
 * Builds the application's components in dependency order, then starts, runs and stops them.
 * Startup opens the updater, the servers and the vault store, and then starts two threads: one
 * locks idle vaults, the other synchronises them. Both work through the shared components, so the
 * store and those components must outlive them. Shutdown therefore cancels the work first, ends
 * the terminals and servers, waits for the threads and background runs, and closes the store last.
 * The stop functions and the updater are shared under mu_, while startedMu_ and its condition
 * variable hold page calls back until start-up is over.
 */
#include "bridge/app.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "bridge/account/accountapi.hpp"
#include "bridge/account/accountlink.hpp"
#include "bridge/account/accountsessions.hpp"
#include "bridge/activity/activityapi.hpp"
#include "bridge/bitwarden/bitwardenapi.hpp"
#include "bridge/common/accountvaults.hpp"
#include "bridge/common/desktop.hpp"
#include "bridge/common/deviceaccess.hpp"
#include "bridge/diagnostics/diagnosticsapi.hpp"
#include "bridge/fun/funapi.hpp"
#include "bridge/wireguard/wireguardapi.hpp"
#include "bridge/common/hostkeyprompt.hpp"
#include "bridge/common/pendingwork.hpp"
#include "bridge/common/progress.hpp"
#include "bridge/common/remotevaults.hpp"
#include "bridge/common/sshconnect.hpp"
#include "bridge/common/syncslots.hpp"
#include "bridge/common/teamvaults.hpp"
#include "bridge/common/terminalregistrar.hpp"
#include "bridge/common/vaultdownloads.hpp"
#include "bridge/common/vaultsync.hpp"
#include "bridge/common/vaultaccess.hpp"
#include "bridge/gitpub/gitpubapi.hpp"
#include "bridge/hosts/hostsapi.hpp"
#include "bridge/keychain/keychainapi.hpp"
#include "bridge/platform/platformapi.hpp"
#include "bridge/qa/qafixture.hpp"
#include "bridge/records/recordsapi.hpp"
#include "bridge/recovery/recoveryapi.hpp"
#include "bridge/ssh/sshapi.hpp"
#include "bridge/sharing/sharingapi.hpp"
#include "bridge/sshconfig/sshconfigapi.hpp"
#include "bridge/sync/syncapi.hpp"
#include "bridge/team/teamapi.hpp"
#include "bridge/team/teamcredential.hpp"
#include "bridge/terminals/terminalsapi.hpp"
#include "bridge/updates/updatesapi.hpp"
#include "bridge/vaults/vaultsapi.hpp"
#include "platform/shell.hpp"
#include "platform/system.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {

namespace fs = std::filesystem;

namespace {

// The isolated QA store's master secret unless the QA setting replaces it;
// it must stay the same so that an existing QA store keeps unlocking.
constexpr std::string_view kDefaultQAMasterSecret = "velmorane-qa-isolated-store-01";

}  // namespace

base::Result<std::string> velmoraneDataDir() {
  const char* raw = std::getenv("VELMORANE_DATA_DIR");
  // An unset variable and one holding only blanks both count as empty and fall through to the home
  // folder.
  std::string value(base::TrimSpace(raw != nullptr ? raw : ""));
  if (!value.empty()) {
    std::error_code ec;
    // A relative value is resolved against the working directory: "data" with the program started
    // in /srv/x gives /srv/x/data. Normalising afterwards works on the text alone, so symbolic
    // links stay unresolved.
    fs::path abs = fs::absolute(value, ec);
    if (ec) return base::Fail(base::Errorf("resolve VELMORANE_DATA_DIR: {}", ec.message()));
    return abs.lexically_normal().string();
  }
  auto home = platform::HomeDir();
  if (!home) return base::Fail(base::Wrap("locate home directory: ", home.error()));
  // A relative home would put the vaults wherever the program was started.
  if (!fs::path(*home).is_absolute()) {
    return base::Fail(base::Errorf("locate home directory: {} is not an absolute path", *home));
  }
  return (fs::path(*home) / ".velmorane").lexically_normal().string();
}

App::App(Services services, std::string dataDir) : services_(std::move(services)), dataDir_(std::move(dataDir)) {
  // The default ends the process at once, without running destructors or exit handlers, so nothing
  // here waits for threads that are already running.
  fatal_ = [](const std::string& message) {
    base::LogLine(message);
    ::_exit(1);
  };
  // The default reads the profile only to learn whether it can be read; the contents are dropped
  // and just the error is passed on.
  if (!services_.readWireGuardProfile) {
    services_.readWireGuardProfile = [](const std::string& path) -> base::Status {
      auto p = wireguard::readProfile(path);
      if (!p) return base::Fail(p.error());
      return base::Ok();
    };
  }
  if (services_.qaMasterSecret.empty()) services_.qaMasterSecret = kDefaultQAMasterSecret;

  // The order of construction follows the references: each component is built after those it is
  // handed. The members are declared in the same order, so destruction runs the other way round. A
  // new component needs its place in both lists.
  appContext_ = std::make_unique<AppContext>();
  desktop_ = std::make_unique<Desktop>();
  pendingWork_ = std::make_unique<PendingWork>();
  vaultAccess_ = std::make_unique<VaultAccess>(services_, *appContext_);
  teamVaults_ = std::make_unique<TeamVaults>(services_);
  terminalRegistrar_ = std::make_unique<TerminalRegistrar>(services_, *appContext_, *vaultAccess_);
  hostKeyPrompt_ = std::make_unique<HostKeyPrompt>(*appContext_);
  connectionProgress_ = std::make_unique<ConnectionProgress>(*appContext_);
  wireGuardPool_ = std::make_unique<wireguard::Pool>();
  sshConnector_ = std::make_unique<SSHConnector>(services_, dataDir_, *appContext_, *hostKeyPrompt_,
                                                 *connectionProgress_, *terminalRegistrar_, *vaultAccess_,
                                                 *wireGuardPool_);
  qaFixture_ = std::make_unique<QAFixture>(services_, mode_, *vaultAccess_);
  accountSessions_ = std::make_unique<AccountSessions>(services_, *vaultAccess_);
  syncSlots_ = std::make_unique<SyncSlots>();
  vaultDownloads_ = std::make_unique<VaultDownloads>([this] { vaultAccess_->notifyVaultsChanged(); });
  deviceAccess_ = std::make_unique<DeviceAccess>(*vaultAccess_, *accountSessions_, mode_);
  vaultSync_ = std::make_unique<VaultSync>(*appContext_, *vaultAccess_, *accountSessions_, *syncSlots_,
                                           *vaultDownloads_, *deviceAccess_, mode_);
  remoteVaults_ = std::make_unique<RemoteVaults>([this] { vaultAccess_->notifyVaultsChanged(); });
  accountVaults_ = std::make_unique<AccountVaults>(services_, *appContext_, *vaultAccess_, *accountSessions_,
                                                   *syncSlots_, *vaultSync_, *remoteVaults_, mode_, dataDir_);
  // The two components need each other. AccountVaults takes VaultSync by reference and so is built
  // second; VaultSync reaches back through these two callbacks, which can only be set once both
  // exist.
  vaultSync_->setKeptAside([this](const std::string& id) { return accountVaults_->keptAside(id); },
                           [this](const std::string& id) { accountVaults_->connectedByHand(id); });
  // Tests hand in a team layer of their own; otherwise it is App's.
  if (!services_.teamHosts) {
    services_.teamHosts = std::make_shared<TeamCredentials>(*appContext_, *vaultAccess_, *accountSessions_,
                                                            *syncSlots_, *accountVaults_, mode_);
  }

  platform_ = std::make_unique<PlatformAPI>(mode_, *desktop_, *appContext_);
  terminals_ = std::make_unique<TerminalsAPI>(services_, *appContext_, *terminalRegistrar_, *vaultAccess_);
  ssh_ = std::make_unique<SSHAPI>(*sshConnector_, *hostKeyPrompt_);
  vaults_ = std::make_unique<VaultsAPI>(services_, mode_, *appContext_, *vaultAccess_);
  hosts_ = std::make_unique<HostsAPI>(services_, *appContext_, *vaultAccess_, *teamVaults_, *terminalRegistrar_,
                                      *sshConnector_);
  keychain_ = std::make_unique<KeychainAPI>(services_, *appContext_, *desktop_, *vaultAccess_, *teamVaults_);
  gitPublicKeys_ = std::make_unique<GitPublicKeysAPI>(*appContext_, *vaultAccess_, *teamVaults_, *keychain_);
  bitwarden_ = std::make_unique<BitwardenAPI>(*appContext_, *vaultAccess_, *keychain_);
  records_ = std::make_unique<RecordsAPI>(*vaultAccess_);
  sshConfig_ = std::make_unique<SSHConfigAPI>(services_, *vaultAccess_, *teamVaults_, *hosts_);
  // Takes a getter instead of the updater itself, because Startup opens the updater later. Until
  // then, and when opening fails, the getter returns null.
  updatesAPI_ = std::make_unique<UpdatesAPI>(
      *appContext_, *desktop_, *vaultAccess_,
      [this] {
        std::lock_guard lock(mu_);
        return updates_;
      },
      services_.siteOrigin);
  diagnostics_ = std::make_unique<DiagnosticsAPI>(*appContext_, *desktop_, *accountSessions_, *services_.clock);
  activity_ = std::make_unique<ActivityAPI>(mode_, velmoraneDataDir, ActivityAPI::OwnExecutable());
  fun_ = std::make_unique<FunAPI>(*appContext_, *vaultAccess_, services_.siteOrigin);
  wireGuard_ = std::make_unique<WireGuardAPI>(*vaultAccess_, *desktop_, *wireGuardPool_);
  account_ = std::make_unique<AccountAPI>(services_, *appContext_, *vaultAccess_, *desktop_, *syncSlots_,
                                          *remoteVaults_, mode_);
  // Tests hand in a link of their own; otherwise the account layer is App's.
  if (!services_.accountLink) {
    services_.accountLink =
        NewAccountLink(*account_, *accountSessions_, *remoteVaults_, *vaultDownloads_, *vaultSync_, *accountVaults_);
  }
  recovery_ = std::make_unique<RecoveryAPI>(*appContext_, *desktop_, *vaultAccess_, *accountSessions_, mode_);
  sync_ = std::make_unique<SyncAPI>(services_, *appContext_, *vaultAccess_, *accountSessions_, *syncSlots_,
                                    *vaultSync_, *accountVaults_, *deviceAccess_, mode_);
  team_ = std::make_unique<TeamAPI>(services_, *appContext_, *vaultAccess_, *accountSessions_, *deviceAccess_, mode_);

  sharing_ = std::make_unique<SharingAPI>(services_, *appContext_, *accountSessions_, *terminalRegistrar_);

  if (services_.knowledge) services_.knowledge->ApplyDefaults();
  if (services_.dataPlane) {
    services_.dataPlane->SetActivityHook([this](std::string_view sessionId) {
      // A locked interface takes no keystroke, whatever the page sends;
      // output goes on, so programs are not held up by the lock.
      if (vaultAccess_->interfaceLocked()) return false;
      // Comes after the lock check, so a refused keystroke neither touches the vaults nor counts
      // as the owner's input.
      vaultAccess_->touchVaults();
      sharedSessions().NoteOwnerInput(sessionId);
      return true;
    });
  }
}

App::~App() {
  // Background runs use the components destroyed below; an App dropped
  // without Shutdown still waits for them.
  syncSlots_->beginShutdown();
  appContext_->cancel();
  base::CancelFunc syncStop, lockStop;
  {
    std::lock_guard lock(mu_);
    // Exchanging under the lock leaves null behind, so after a Shutdown that already took these
    // functions there is nothing to call a second time.
    syncStop = std::exchange(syncStop_, nullptr);
    lockStop = std::exchange(lockStop_, nullptr);
  }
  // The sync task is counted too, and both tickers are joined below; they
  // end only when told to.
  if (syncStop) syncStop();
  // The joins are done by the jthread destructors, which run before those of the components
  // because the threads are declared after them. Neither thread function takes jthread's own stop
  // token, so without these calls the joins would wait for ever.
  if (lockStop) lockStop();
  syncSlots_->closeWake();
  syncSlots_->waitBackground();
}

base::Result<std::unique_ptr<App>> App::NewApp(Services services) {
  auto dir = velmoraneDataDir();
  if (!dir) return base::Fail(dir.error());
  return std::make_unique<App>(std::move(services), *dir);
}

// The constructor has finished before the flags are set, so it cannot branch on the launch mode.
// The folder is only recorded in the mode; dataDir_ and the store's path still come from
// velmoraneDataDir.
base::Result<std::unique_ptr<App>> App::NewQAApp(const std::string& folder, Services services) {
  auto app = NewApp(std::move(services));
  if (!app) return app;
  (*app)->mode_.qaMode = true;
  (*app)->mode_.qaDataDir = fs::path(folder).lexically_normal().string();
  return app;
}

base::Result<std::unique_ptr<App>> App::NewQALiveApp(const std::string& folder, Services services) {
  auto app = NewQAApp(folder, std::move(services));
  if (app) (*app)->mode_.qaLiveAccount = true;
  return app;
}

// The QA factories build on one another, so an app made here carries all three flags: qaMode,
// qaLiveAccount and qaDownload.
base::Result<std::unique_ptr<App>> App::NewQADownloadApp(const std::string& folder, Services services) {
  auto app = NewQALiveApp(folder, std::move(services));
  if (app) (*app)->mode_.qaDownload = true;
  return app;
}

SharedSessions& App::sharedSessions() {
  return services_.sharedSessions ? *services_.sharedSessions : static_cast<SharedSessions&>(*sharing_);
}

void App::SetEventSink(const Emitter& e) { appContext_->setEventSink(e); }

// A replacement may return, unlike the default, which is why Startup leaves right after calling
// it.
void App::SetFatal(std::function<void(const std::string&)> fatal) { fatal_ = std::move(fatal); }

void App::SetShell(platform::Shell* shell) { desktop_->setShell(shell); }

bool App::WaitStarted(const base::Context& ctx) const {
  // Registered before the lock is taken: a context that is already done
  // runs the callback right here.
  std::stop_callback wake(ctx.StopToken(), [this] {
    // Taking the mutex before notifying keeps the wake-up from falling between the waiter's check
    // of its condition and its sleep, where it would be lost.
    std::lock_guard inner(startedMu_);
    startedCv_.notify_all();
  });
  // Declared after the callback so that it is released first. The callback's destructor waits for
  // a call running on another thread, and that call needs this mutex.
  std::unique_lock lock(startedMu_);
  startedCv_.wait(lock, [&] { return started_ || ctx.Done(); });
  return started_;
}

void App::Startup(const base::Context& shellCtx) {
  // Published before anything the page can call runs.
  appContext_->start(shellCtx);
  platform_->markStarted();

  // Used after a vault failure as well as at the normal end, so page calls are served even when
  // the vaults could not be opened.
  auto markStarted = [this] {
    std::lock_guard lock(startedMu_);
    started_ = true;
    startedCv_.notify_all();
  };

  // The updater is optional: if the data folder or the updater cannot be had, updates_ stays null
  // and start-up goes on without a message.
  if (services_.openUpdater) {
    if (auto dir = velmoraneDataDir(); dir) {
      if (auto updater = services_.openUpdater((fs::path(*dir) / "updates").string()); updater) {
        std::lock_guard lock(mu_);
        updates_ = *updater;
      }
    }
  }

  if (services_.dataPlane) {
    // Only the shell's pages may attach. Without a shell (tests) whoever
    // built the data plane says which pages those are.
    if (platform::Shell* shell = desktop_->shell(); shell != nullptr && !shell->PageOrigin().empty()) {
      services_.dataPlane->SetPageOrigin(shell->PageOrigin());
    }
    if (auto st = services_.dataPlane->Start(); !st) {
      fatal_(fmt::format("start data plane: {}", st.error()));
      return;
    }
  }
  if (services_.toolServer) {
    if (auto st = services_.toolServer->Start(); !st) {
      fatal_(fmt::format("start local terminal agent tools: {}", st.error()));
      return;
    }
  }
  if (services_.knowledge) {
    // A failed load is only logged, since the constructor has already applied the built-in
    // defaults.
    if (auto st = services_.knowledge->Load(dataDir_); !st) {
      base::Logf("bridge: {} — using the built-in knowledge base", st.error());
    }
  }

  if (auto st = openVaultStore(); !st) {
    base::Logf("bridge: vault unavailable: {}", st.error());
    markStarted();
    return;
  }
  if (mode_.qaMode) {
    if (auto st = qaFixture_->seedQAFixture(); !st) base::Logf("bridge: QA fixture unavailable: {}", st.error());
  }
  // The ticker, the change event and the sync task all need the opened store, so they follow it.
  // The waiters are released last and find the vaults in their start-up state.
  startAutoLock();
  vaultAccess_->notifyVaultsChanged();
  startCloudSync();
  markStarted();
}

base::Status App::openVaultStore() {
  auto dir = velmoraneDataDir();
  if (!dir) return base::Fail(dir.error());
  if (auto st = base::MakePrivateDirs(*dir); !st)
    return base::Fail(base::Wrapf(st.error(), "create {}: {}", *dir, st.error()));

  fs::path dbPath = fs::path(*dir) / "vaults.db";
  // Each download run gets an empty database in a folder of its own, such as
  // download-runs/run-a1B2c3/vaults.db, so no earlier run's vaults are found there.
  if (mode_.qaDownload) {
    fs::path runs = fs::path(*dir) / "download-runs";
    if (auto st = base::MakePrivateDirs(runs); !st) return st;
    std::string tmpl = (runs / "run-XXXXXX").string();
    // Replaces the six X characters inside the string itself, which is why tmpl is a modifiable
    // string and is used as the path afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) {
      return base::Fail(base::Errorf("mkdirtemp {}: {}", runs.string(), std::strerror(errno)));
    }
    dbPath = fs::path(tmpl) / "vaults.db";
  }

  if (!services_.openVaultStore) return base::Fail("vault store is not available in this build");
  auto opened = services_.openVaultStore(dbPath.string());
  if (!opened) return base::Fail(opened.error());
  std::shared_ptr<vault::Store> store = *opened;
  std::shared_ptr<AccountStore> accounts;
  // The account file lies in the data folder even for a download run, so all such runs share one
  // account while their databases differ.
  if (services_.openAccountStore) accounts = services_.openAccountStore((fs::path(*dir) / "account.dat").string());

  // From here on the stores stay usable whatever the unlock does.
  vaultAccess_->open(store, accounts);
  if (!accounts) return base::Ok();

  auto profile = accounts->Load();
  if (!profile) {
    // Only an account that was never set up may lead to a master made on this device. After any
    // other load error no master is made, because the unreadable profile may already hold one.
    if (!base::Is(profile.error(), ErrAccountNotConfigured)) {
      base::Logf("bridge: account unavailable: {}", profile.error());
      return base::Ok();
    }
    startWithoutAccount(*store);
    return base::Ok();
  }
  // The secret must be marked ready and have at least 32 bytes: 31 are refused, 32 accepted.
  // Without a usable secret, a profile that is not connected is treated like a missing one, while
  // a connected one leaves the master untouched.
  if (!profile->masterReady || profile->masterSecret.size() < 32) {
    if (!profile->connected()) startWithoutAccount(*store);
    return base::Ok();
  }

  bool interfaceLock = profile->lockEnabled || !profile->deviceAuth.empty();
  auto hasMaster = store->HasMaster();
  if (!hasMaster) return base::Fail(hasMaster.error());
  if (*hasMaster) {
    // Behind the interface lock the store's existing master is left locked here, although the
    // secret is at hand.
    if (!interfaceLock) {
      if (auto st = store->UnlockMaster(profile->masterSecret); !st) {
        return base::Fail(base::Wrap("restore account unlock: ", st.error()));
      }
    }
  } else {
    // A store without a master takes the profile's secret as its own, so the next start can unlock
    // it with that same secret.
    if (auto st = store->SetMaster(profile->masterSecret); !st) return st;
    // A new master opens the vaults; behind the interface lock they must
    // stay shut until the user unlocks the interface.
    if (interfaceLock) store->LockAll();
  }
  // Without an interface lock, any idle period saved in the store is overwritten with 0 seconds.
  // This has to happen before startAutoLock, which reads the value once.
  if (!interfaceLock) {
    if (auto st = store->SetLockAfter(std::chrono::seconds(0)); !st) return st;
  }
  return base::Ok();
}

void App::startWithoutAccount(vault::Store& store) {
  // With a service to sign in to, the lock screen offers both roads; the QA
  // modes bring their own master.
  if (mode_.qaMode || !services_.accountServerURL.empty()) return;
  // A master that exists is never replaced, and if the store cannot tell, nothing is created
  // either.
  auto hasMaster = store.HasMaster();
  if (!hasMaster || *hasMaster) return;
  if (auto st = account_->UseWithoutAccount(); !st) {
    base::Logf("bridge: vault master on this device: {}", st.error());
  }
}

void App::startAutoLock() {
  auto opened = vaultAccess_->vaultStore();
  if (!opened) return;
  std::shared_ptr<vault::Store> store = *opened;
  // The policy carries a usable value even when it also reports an error, so the ticker is started
  // in both cases.
  auto policy = store->LockAfter();
  if (policy.error) base::Logf("bridge: {} — using default lock policy", *policy.error);

  const base::Clock* clock = services_.clock;
  // Idle time counts from now, and the later checks must read this same clock for their
  // differences to mean anything.
  auto locker = std::make_shared<vault::AutoLocker>(store, policy.value, clock->Now());
  auto [stopCtx, stop] = base::WithCancel(base::Context::Background());
  {
    std::lock_guard lock(mu_);
    // Done under mu_ together with storing the stop function, so Shutdown, which takes both the
    // function and the store under that lock, never sees one without the other.
    if (!vaultAccess_->setLocker(locker)) return;  // the ticker runs once per process
    lockStop_ = stop;
  }
  auto interval = services_.lockTickInterval;
  VaultAccess* access = vaultAccess_.get();
  lockTicker_ = std::jthread([locker, stopCtx = stopCtx, interval, clock, access] {
    // The interval sets how late a lock can come: with a limit of 300 seconds and a tick of 10,
    // the vaults lock between 300 and 310 seconds after the last use.
    while (!stopCtx.WaitFor(interval)) {
      if (!locker->Check(clock->Now())) continue;
      base::Logf("bridge: vaults locked after inactivity");
      // The page shows the lock screen now rather than at its next poll;
      // the back end refuses the window's work from here on.
      access->notifyVaultsChanged();
    }
  });
}

void App::startCloudSync() {
  // A QA app synchronises only when it was made with a live account.
  if (mode_.qaMode && !mode_.qaLiveAccount) return;
  auto [stopCtx, stop] = base::WithCancel(base::Context::Background());
  {
    std::lock_guard lock(mu_);
    if (!vaultAccess_->isOpen() || syncStop_) return;
    // Tried last, so that a refusal leaves no stop function behind and no thread is started.
    if (!syncSlots_->openWake()) return;
    syncStop_ = stop;
  }
  // Counted with the background runs: shut-down waits for the task before
  // the store closes.
  syncSlots_->addBackground();
  // The count is raised before the thread exists; raised inside it, shut-down could find zero and
  // close the store before the task had begun. The catch keeps a standard exception from ending
  // the process, and the count still drops, but the task is not started again.
  syncTask_ = std::jthread([this, stopCtx = stopCtx] {
    try {
      runCloudSync(stopCtx);
    } catch (const std::exception& e) {
      base::Logf("bridge: background sync task: {}", e.what());
    }
    syncSlots_->backgroundDone();
  });
}

void App::syncAllUnlocked() {
  // Goes first, so that local vaults changed to follow the account's list are seen by the run
  // after it.
  accountVaults_->reconcileAccountVaults();
  vaultSync_->syncLocalVaults();
}

void App::runCloudSync(const base::Context& stop) {
  using Clock = std::chrono::steady_clock;
  const auto importEvery = services_.cloudImportInterval;
  const auto syncEvery = services_.cloudSyncInterval;
  // Ticks that fell due while a pass ran are dropped, not queued.
  auto nextAfter = [](Clock::time_point due, Clock::duration every, Clock::time_point now) {
    while (due <= now) due += every;
    // Returns the first tick after now on the original grid. With due 60, every 30 and now 130 it
    // steps through 90 and 120 to 150. The interval must be above zero, or the loop would not end.
    return due;
  };
  syncAllUnlocked();
  // Both deadlines count from the end of the first pass, however long it took.
  auto nextImport = Clock::now() + importEvery;
  auto nextSync = Clock::now() + syncEvery;
  while (!stop.Done()) {
    auto now = Clock::now();
    auto due = std::min(nextImport, nextSync);
    // Waits only while nothing is due. A wake-up runs both passes but leaves the two deadlines
    // where they were.
    if (due > now && syncSlots_->waitWake(stop, due - now)) {
      if (stop.Done()) break;
      syncAllUnlocked();
      continue;
    }
    if (stop.Done()) break;
    now = Clock::now();
    // One pass runs per turn. If both are due at 60, the vault run goes first and the import
    // follows on the next turn without waiting, because its deadline has passed.
    if (now >= nextSync) {
      vaultSync_->syncLocalVaults();
      // Reads the clock again, since the pass itself may have outlasted several intervals.
      nextSync = nextAfter(nextSync, syncEvery, Clock::now());
    } else if (now >= nextImport) {
      accountVaults_->reconcileAccountVaults();
      nextImport = nextAfter(nextImport, importEvery, Clock::now());
    }
  }
}

void App::Shutdown(const base::Context&) {
  shuttingDown_.store(true);
  syncSlots_->beginShutdown();
  appContext_->cancel();

  pendingWork_->cancelAllSFTPTransfers();
  sharedSessions().CloseAll();
  if (services_.localAgents) services_.localAgents->Close();
  pendingWork_->rejectLocalAgentApprovals();
  if (services_.toolServer) {
    // Starts from a fresh context because the application's own is already cancelled and would
    // leave no time to close. The server gets at most 5 seconds.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
    services_.toolServer->Close(ctx);
    cancel();
  }
  if (services_.forwards) services_.forwards->Close();
  if (services_.sessions) services_.sessions->CloseAll();
  if (services_.dataPlane) (void)services_.dataPlane->Close();

  terminalRegistrar_->closeWatchers();

  base::CancelFunc lockStop, syncStop;
  std::shared_ptr<vault::Store> store;
  {
    std::lock_guard lock(mu_);
    lockStop = std::exchange(lockStop_, nullptr);
    syncStop = std::exchange(syncStop_, nullptr);
    // Takes the store out of VaultAccess under the lock, so a later start of the ticker or the
    // sync task finds none open. The local pointer keeps it alive until it is closed below.
    store = vaultAccess_->take();
  }
  if (syncStop) syncStop();
  syncSlots_->closeWake();
  // Joined with mu_ released, since a pass in progress may take a while to notice the
  // cancellation.
  if (syncTask_.joinable()) syncTask_.join();
  // The task, background runs, manual runs and imports still use the store;
  // they end soon, since the application context is cancelled.
  syncSlots_->waitBackground();
  if (lockStop) {
    // The ticker's locker holds the store too, so its thread must end before the store is closed.
    lockStop();
    if (lockTicker_.joinable()) lockTicker_.join();
  }
  // Empty if the store was never opened or an earlier call already took it.
  if (store) (void)store->Close();
}

}  // namespace velmorane::bridge
