#include "bridge/app.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <unistd.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"
#include "platform/local_file_open.hpp"
#include "platform/shell.hpp"
#include "platform/system.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {

namespace fs = std::filesystem;

const base::Error ErrVaultUnavailable("bridge: vault storage is unavailable");
const base::Error ErrAccountNotConfigured("account: not configured");

namespace {

// The isolated QA store's master secret unless the QA setting replaces it;
// it must stay the same so that an existing QA store keeps unlocking.
constexpr std::string_view kDefaultQAMasterSecret = "velmorane-qa-isolated-store-01";

}  // namespace

base::Result<std::string> velmoraneDataDir() {
  const char* raw = std::getenv("VELMORANE_DATA_DIR");
  std::string value(base::TrimSpace(raw != nullptr ? raw : ""));
  if (!value.empty()) {
    std::error_code ec;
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

App::App(Services services, std::string dataDir)
    : services_(std::move(services)), dataDir_(std::move(dataDir)) {
  fatal_ = [](const std::string& message) {
    base::LogLine(message);
    ::_exit(1);
  };
  browserOpen = [this](const base::Context&, std::string_view url) -> base::Status {
    platform::Shell* shell = shell_.load(std::memory_order_acquire);
    if (shell == nullptr) return base::Fail("shell: no browser without a desktop");
    return shell->OpenURL(url);
  };
  fileOpen = platform::platformOpenLocalFile;
  if (!services_.accountLink) services_.accountLink = NoAccountLink();
  if (!services_.teamHosts) services_.teamHosts = NoTeamHosts();
  if (!services_.readWireGuardProfile) {
    services_.readWireGuardProfile = [](const std::string& path) -> base::Status {
      auto bytes = base::ReadFile(path);
      if (!bytes) return base::Fail(bytes.error());
      return base::Ok();
    };
  }
  if (services_.qaMasterSecret.empty()) services_.qaMasterSecret = kDefaultQAMasterSecret;
  initSSH();
  if (services_.knowledge) services_.knowledge->ApplyDefaults();
  if (services_.dataPlane) {
    services_.dataPlane->SetActivityHook([this](std::string_view sessionId) {
      touchVaults();
      if (services_.sharedSessions) services_.sharedSessions->NoteOwnerInput(sessionId);
    });
  }
}

App::~App() = default;

base::Result<std::unique_ptr<App>> App::NewApp(Services services) {
  auto dir = velmoraneDataDir();
  if (!dir) return base::Fail(dir.error());
  return std::make_unique<App>(std::move(services), *dir);
}

base::Result<std::unique_ptr<App>> App::NewQAApp(const std::string& folder, Services services) {
  auto app = NewApp(std::move(services));
  if (!app) return app;
  (*app)->qaMode_ = true;
  (*app)->qaDataDir_ = fs::path(folder).lexically_normal().string();
  return app;
}

base::Result<std::unique_ptr<App>> App::NewQALiveApp(const std::string& folder, Services services) {
  auto app = NewQAApp(folder, std::move(services));
  if (app) (*app)->qaLiveAccount_ = true;
  return app;
}

base::Result<std::unique_ptr<App>> App::NewQADownloadApp(const std::string& folder, Services services) {
  auto app = NewQALiveApp(folder, std::move(services));
  if (app) (*app)->qaDownload_ = true;
  return app;
}

void App::SetEventSink(const Emitter& e) {
  emit_ = Emitters{e, e, e, e, e, e, e};
}

void App::SetFatal(std::function<void(const std::string&)> fatal) { fatal_ = std::move(fatal); }

base::Context App::context() const {
  return ctxSet_.load(std::memory_order_acquire) ? ctx_ : base::Context::Background();
}

bool App::WaitStarted(const base::Context& ctx) const {
  // Registered before the lock is taken: a context that is already done
  // runs the callback right here.
  std::stop_callback wake(ctx.StopToken(), [this] {
    std::lock_guard inner(startedMu_);
    startedCv_.notify_all();
  });
  std::unique_lock lock(startedMu_);
  startedCv_.wait(lock, [&] { return started_ || ctx.Done(); });
  return started_;
}

void App::emit(const Emitter& emitter, std::string_view event, std::string payload) {
  if (emitter) emitter(context(), event, std::move(payload));
}

void App::Startup(const base::Context& shellCtx) {
  // Published before anything the page can call runs.
  auto [ctx, cancel] = base::WithCancel(shellCtx);
  ctx_ = ctx;
  shutdownCancel_ = cancel;
  ctxSet_.store(true, std::memory_order_release);

  {
    std::lock_guard lock(launchMu_);
    launchReady_ = true;
  }

  auto markStarted = [this] {
    std::lock_guard lock(startedMu_);
    started_ = true;
    startedCv_.notify_all();
  };

  if (services_.openUpdater) {
    if (auto dir = velmoraneDataDir(); dir) {
      if (auto updater = services_.openUpdater((fs::path(*dir) / "updates").string()); updater) {
        std::lock_guard lock(mu_);
        updates_ = *updater;
      }
    }
  }

  if (services_.dataPlane) {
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
    if (auto st = services_.knowledge->Load(dataDir_); !st) {
      base::Logf("bridge: {} — using the built-in knowledge base", st.error());
    }
  }

  if (auto st = openVaultStore(); !st) {
    base::Logf("bridge: vault unavailable: {}", st.error());
    markStarted();
    return;
  }
  if (qaMode_) {
    if (auto st = seedQAFixture(); !st) base::Logf("bridge: QA fixture unavailable: {}", st.error());
  }
  startAutoLock();
  notifyVaultsChanged();
  startCloudSync();
  markStarted();
}

base::Status App::openVaultStore() {
  auto dir = velmoraneDataDir();
  if (!dir) return base::Fail(dir.error());
  if (auto st = base::MakePrivateDirs(*dir); !st) return base::Fail(base::Wrapf(st.error(), "create {}: {}", *dir, st.error()));

  fs::path dbPath = fs::path(*dir) / "vaults.db";
  if (qaDownload_) {
    fs::path runs = fs::path(*dir) / "download-runs";
    if (auto st = base::MakePrivateDirs(runs); !st) return st;
    std::string tmpl = (runs / "run-XXXXXX").string();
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
  if (services_.openAccountStore) accounts = services_.openAccountStore((fs::path(*dir) / "account.dat").string());

  // From here on the stores stay usable whatever the unlock does.
  {
    std::lock_guard lock(mu_);
    vaults_ = store;
    accounts_ = accounts;
  }
  if (!accounts) return base::Ok();

  auto profile = accounts->Load();
  if (!profile) {
    if (!base::Is(profile.error(), ErrAccountNotConfigured)) {
      base::Logf("bridge: account unavailable: {}", profile.error());
    }
    return base::Ok();
  }
  if (!profile->masterReady || profile->masterSecret.size() < 32) return base::Ok();

  bool interfaceLock = profile->lockEnabled || !profile->deviceAuth.empty();
  auto hasMaster = store->HasMaster();
  if (!hasMaster) return base::Fail(hasMaster.error());
  if (*hasMaster) {
    if (!interfaceLock) {
      if (auto st = store->UnlockMaster(profile->masterSecret); !st) {
        return base::Fail(base::Wrap("restore account unlock: ", st.error()));
      }
    }
  } else {
    if (auto st = store->SetMaster(profile->masterSecret); !st) return st;
    // A new master opens the vaults; behind the interface lock they must
    // stay shut until the user unlocks the interface.
    if (interfaceLock) store->LockAll();
  }
  if (!interfaceLock) {
    if (auto st = store->SetLockAfter(std::chrono::seconds(0)); !st) return st;
  }
  return base::Ok();
}

void App::startAutoLock() {
  std::shared_ptr<vault::Store> store;
  {
    std::lock_guard lock(mu_);
    store = vaults_;
  }
  if (!store) return;
  auto policy = store->LockAfter();
  if (policy.error) base::Logf("bridge: {} — using default lock policy", *policy.error);

  const base::Clock* clock = services_.clock;
  auto locker = std::make_shared<vault::AutoLocker>(store, policy.value, clock->Now());
  auto [stopCtx, stop] = base::WithCancel(base::Context::Background());
  {
    std::lock_guard lock(mu_);
    if (lockerOwner_) return;  // the ticker runs once per process
    lockerOwner_ = locker;
    lockStop_ = stop;
    locker_.store(locker.get(), std::memory_order_release);
  }
  auto interval = services_.lockTickInterval;
  lockTicker_ = std::jthread([locker, stopCtx = stopCtx, interval, clock] {
    while (!stopCtx.WaitFor(interval)) {
      if (locker->Check(clock->Now())) base::Logf("bridge: vaults locked after inactivity");
    }
  });
}

void App::startCloudSync() {
  if (qaMode_ && !qaLiveAccount_) return;
  if (!services_.syncScheduler) return;
  auto [stopCtx, stop] = base::WithCancel(base::Context::Background());
  {
    std::lock_guard lock(mu_);
    if (!vaults_ || syncStop_) return;
    syncStop_ = stop;
  }
  syncTask_ = std::jthread([scheduler = services_.syncScheduler, stopCtx = stopCtx] { scheduler->Run(stopCtx); });
}

void App::Shutdown(const base::Context&) {
  shuttingDown_.store(true);
  if (ctxSet_.load(std::memory_order_acquire) && shutdownCancel_) shutdownCancel_();

  cancelAllSFTPTransfers();
  if (services_.sharedSessions) services_.sharedSessions->CloseAll();
  if (services_.localAgents) services_.localAgents->Close();
  rejectLocalAgentApprovals();
  if (services_.toolServer) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
    services_.toolServer->Close(ctx);
    cancel();
  }
  if (services_.forwards) services_.forwards->Close();
  if (services_.sessions) services_.sessions->CloseAll();
  if (services_.dataPlane) (void)services_.dataPlane->Close();

  {
    // A connect still running must not start a watcher after this point.
    std::unique_lock lock(watchMu_);
    watchClosed_ = true;
    watchCv_.wait(lock, [&] { return watchers_ == 0; });
  }

  base::CancelFunc lockStop, syncStop;
  std::shared_ptr<vault::Store> store;
  {
    std::lock_guard lock(mu_);
    lockStop = std::exchange(lockStop_, nullptr);
    syncStop = std::exchange(syncStop_, nullptr);
    store = std::exchange(vaults_, nullptr);
  }
  if (syncStop) {
    syncStop();
    if (syncTask_.joinable()) syncTask_.join();
  }
  if (lockStop) {
    lockStop();
    if (lockTicker_.joinable()) lockTicker_.join();
  }
  if (store) (void)store->Close();
}

base::Result<std::shared_ptr<vault::Store>> App::vaultStore() {
  std::lock_guard lock(mu_);
  if (!vaults_) return base::Fail(ErrVaultUnavailable);
  return vaults_;
}

std::shared_ptr<AccountStore> App::accountStore() {
  std::lock_guard lock(mu_);
  return accounts_;
}

void App::touchVaults() {
  if (vault::AutoLocker* locker = locker_.load(std::memory_order_acquire)) locker->Touch(services_.clock->Now());
}

base::Result<std::string> App::randomHostKeyID() {
  auto id = base::RandomHex(16);
  if (!id) return base::Fail(base::Wrap("bridge: generate host key id: ", id.error()));
  return id;
}

void App::notifyVaultsChanged() {
  if (!ctxSet_.load(std::memory_order_acquire)) return;
  emit(emit_.vaultsChanged, "vaults:changed", "");
}

bool App::beginWatcher() {
  std::lock_guard lock(watchMu_);
  if (watchClosed_) return false;
  ++watchers_;
  return true;
}

void App::endWatcher() {
  std::lock_guard lock(watchMu_);
  if (--watchers_ == 0) watchCv_.notify_all();
}

void App::addSFTPTransfer(const std::string& id, base::CancelFunc cancel) {
  std::lock_guard lock(sftpTransferMu_);
  sftpTransfers_[id] = std::move(cancel);
}

void App::cancelAllSFTPTransfers() {
  std::map<std::string, base::CancelFunc> transfers;
  {
    std::lock_guard lock(sftpTransferMu_);
    transfers.swap(sftpTransfers_);
    sftpCancelRequested_.clear();
  }
  for (auto& [id, cancel] : transfers) {
    if (cancel) cancel();
  }
}

void App::addLocalAgentApproval(const std::string& id, std::function<void(std::string_view)> answer) {
  std::lock_guard lock(localAgentApprovalMu_);
  localAgentApprovals_[id] = std::move(answer);
}

void App::rejectLocalAgentApprovals() {
  std::vector<std::function<void(std::string_view)>> waiting;
  {
    std::lock_guard lock(localAgentApprovalMu_);
    for (auto& [id, answer] : localAgentApprovals_) waiting.push_back(answer);
  }
  for (auto& answer : waiting) {
    if (answer) answer("denied");
  }
}

int App::ActiveSessionCount() {
  int count = services_.sessions ? services_.sessions->ActiveLen() : 0;
  if (services_.localAgents) count += services_.localAgents->ActiveLen();
  return count;
}

}  // namespace velmorane::bridge
