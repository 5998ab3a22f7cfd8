/*
 * Runs one vault's synchronisation and decides when a background one may start. triggerVaultSync
 * checks the vault, the account and the slot, then posts the run to a small worker pool; the
 * worker calls syncVault and gives the slot back afterwards. syncVault first connects a vault that
 * has no sync profile, then transfers and writes each step into the download progress. Holding the
 * slot from before the post until the run has ended is what keeps two runs of one vault apart.
 */
#include "bridge/common/vaultsync.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "account/session.hpp"
#include "base/log.hpp"
#include "bridge/account/accountsessions.hpp"
#include "bridge/common/appcontext.hpp"
#include "bridge/common/syncslots.hpp"
#include "bridge/common/vaultaccess.hpp"
#include "bridge/common/vaultdownloads.hpp"
#include "bridge/services.hpp"
#include "vault/errors.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {

const base::Error ErrQADownloadOnlyImported("QA download: only imported server Vaults can be synchronized");

namespace {
// A background run that takes longer is stuck on the network; the next pass
// of the sync task tries again.
constexpr auto kBackgroundSyncLimit = std::chrono::seconds(60);
// Background runs at one time: each holds at most one answer of the service
// at a time, so many vaults cost no more threads and memory than this many.
constexpr std::size_t kBackgroundSyncWorkers = 2;
}  // namespace

VaultSync::VaultSync(const AppContext& app, VaultAccess& vaults, AccountSessions& sessions, SyncSlots& slots,
                     VaultDownloads& downloads, const LaunchMode& mode)
    : app_(app),
      vaults_(vaults),
      sessions_(sessions),
      slots_(slots),
      downloads_(downloads),
      mode_(mode),
      workers_(std::make_unique<boost::asio::thread_pool>(kBackgroundSyncWorkers)) {}

// Joins the pool instead of stopping it, so a queued task still gets to release its slot while the
// members it uses exist.
VaultSync::~VaultSync() { workers_->join(); }

cloudsync::SyncOutcome VaultSync::syncVault(const base::Context& ctx, vault::Store& store, const std::string& vaultID) {
  cloudsync::Syncer syncer(store);
  // Each pull step counts as activity, so a long download postpones the auto-lock while it runs.
  syncer.WithSessionRecovery(sessions_.accountSyncer()).WithDownloadOnly(mode_.qaDownload).WithPullProgress([this] {
    vaults_.touchVaults();
    vaults_.notifyVaultsChanged();
  });

  auto profile = store.SyncProfile(vaultID);
  if (!profile) {
    // Only ErrNotFound leads to a connect. After any other error the vault may well have a
    // profile, so the run ends here.
    if (!base::Is(profile.error(), vault::ErrNotFound)) return {{}, base::Fail(profile.error())};
    if (mode_.qaDownload) return {{}, base::Fail(ErrQADownloadOnlyImported)};
    auto forked = sessions_.accountVaultSession(ctx);
    if (!forked) return {{}, base::Fail(forked.error())};
    const account::Profile& account = forked->Profile;
    auto connected = syncer.ConnectVault(ctx, vaultID, account.ServerURL, account.DeviceName,
                                         account.DevicePrivate.view(), account.DevicePublic, forked->Session);
    if (!connected) return {{}, base::Fail(connected.error())};
  }

  std::int64_t received = 0;
  auto fresh = store.CanBootstrapSync(vaultID);
  // Shows the vault as active before the first transfer callback arrives. A failed check only
  // skips this early entry, not the run.
  if (fresh && *fresh) downloads_.setVaultDownload(vaultID, {.active = true});
  syncer.WithTransferProgress([&](std::int64_t cursor, std::int64_t head, std::int64_t count) {
    // count is the amount of one step: steps of 3 and 4 that reach cursor 7 of head 10 store
    // received 7 and active true; a last step of 3 makes it 10 of 10 and inactive.
    received += count;
    downloads_.setVaultDownload(vaultID, {.active = cursor < head, .received = received, .cursor = cursor,
                                          .head = head, .failed = false});
  });

  cloudsync::SyncOutcome outcome = syncer.Sync(ctx, vaultID);

  // Read back from the store, so the final entry is right for a run that stopped half way too; an
  // unreadable cursor counts as 0.
  auto storedCursor = store.SyncCursor(vaultID);
  std::int64_t cursor = storedCursor ? *storedCursor : 0;
  std::int64_t head = outcome.Report.HeadRevision;
  // The head never falls below the one already stored: if a failed run reports 0 after the
  // callbacks stored 10, the entry keeps 10.
  if (auto previous = downloads_.vaultDownload(vaultID)) head = std::max(head, previous->head);
  bool ok = outcome.Status.has_value();
  downloads_.setVaultDownload(vaultID, {.active = ok && cursor < head, .received = received, .cursor = cursor,
                                        .head = head, .failed = !ok});

  if (ok && outcome.Report.Applied > 0) {
    vaults_.touchVaults();
    vaults_.notifyVaultsChanged();
  }
  return outcome;
}

bool VaultSync::accountConnected() const {
  auto accounts = vaults_.accountStore();
  if (!accounts) return false;
  auto profile = accounts->Load();
  return profile && profile->connected();
}

void VaultSync::triggerVaultSync(const std::string& vaultID) {
  auto opened = vaults_.vaultStore();
  if (!opened) return;
  std::shared_ptr<vault::Store> store = *opened;
  if (!store->IsUnlocked(vaultID)) return;
  if (!accountConnected()) return;
  if (keptAside_ && keptAside_(vaultID)) return;
  // Taken last, since a return after this point would leave the slot held for good.
  if (!slots_.beginBackgroundSync(vaultID)) return;

  // Counted in the slots' wait group, which shut-down waits on before the
  // store closes, so the task never outlives the components it uses. One
  // still waiting for a worker when shut-down begins ends without a run.
  boost::asio::post(*workers_, [this, store = std::move(store), vaultID]() mutable {
    // The limit starts when a worker picks the task up, so time spent in the queue does not count.
    auto [ctx, cancel] = base::WithTimeout(app_.context(), kBackgroundSyncLimit);
    // An exception that got out would skip the release below, and the vault's slot would stay
    // taken.
    try {
      if (!ctx.Done()) {
        auto outcome = syncVault(ctx, *store, vaultID);
        if (!outcome.Status) {
          base::Logf("bridge: background sync for vault {}: {}", vaultID, outcome.Status.error());
        }
      }
    } catch (const std::exception& e) {
      base::Logf("bridge: background sync for vault {}: {}", vaultID, e.what());
    }
    cancel();
    // Let go before backgroundDone, because shut-down waits for that count before it closes the
    // store.
    store.reset();
    slots_.endSync(vaultID);
    slots_.backgroundDone();
  });
}

void VaultSync::syncLocalVaults() {
  auto opened = vaults_.vaultStore();
  if (!opened) return;
  auto list = (*opened)->Vaults();
  if (!list) return;
  for (const auto& v : *list) triggerVaultSync(v.ID);
}

}  // namespace velmorane::bridge
