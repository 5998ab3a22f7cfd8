// The syncer's side of the download catalog: fetched before a fresh
// device's first pull, published after a run that ended in step. Both are
// best effort: without them the ordinary pull still brings everything.

#include <map>

#include "cloudsync/syncer.hpp"

namespace velmorane::cloudsync {

namespace {

// Both catalog exchanges share one budget so that a slow service cannot hold
// a sync run back for long.
constexpr auto kCatalogBudget = std::chrono::seconds(5);

// Holds copies of vault keys by version and wipes them when it goes out of scope, so the many
// early returns below need no clean-up of their own.
class KeyCopies {
 public:
  ~KeyCopies() {
    for (auto& [v, key] : keys) vault::wipe(key);
  }
  std::map<std::int64_t, vault::Blob> keys;
};

}  // namespace

void Syncer::prefetchDownloadCatalog(const base::Context& ctx, const std::string& vaultID,
                                     const Client& client, const synccrypto::Keyring& ring,
                                     const vault::SyncProfile& profile) const {
  auto [cctx, cancel] = base::WithTimeout(ctx, kCatalogBudget);
  auto answer = client.DownloadCatalog(cctx, profile.AccessToken, profile.RemoteVaultID);
  cancel();
  // Only a lone change that sits exactly at the head revision is imported. A catalog at revision
  // 40 under head 42 is dropped, and so is an empty answer.
  if (!answer || answer->Changes.size() != 1 ||
      answer->Changes.front().Revision != answer->HeadRevision) {
    return;
  }
  KeyCopies copies;
  for (std::int64_t v = 1; v <= ring.Current; ++v) {
    auto key = ring.Key(v);
    // A version the ring has no key for is left out: with Current at 3 and version 2 empty, the
    // import gets keys 1 and 3.
    if (!key.empty()) copies.keys.emplace(v, key.copy());
  }
  if (!store_->ImportDownloadCatalog(vaultID, profile.RemoteVaultID, answer->Changes.front(),
                                     copies.keys)) {
    return;
  }
  if (transferProgress_) transferProgress_(0, answer->HeadRevision, 1);
  if (pullProgress_) pullProgress_();
}

void Syncer::publishDownloadCatalog(const base::Context& ctx, const std::string& vaultID,
                                    const Client& client, const synccrypto::Keyring& ring,
                                    SyncReport& report, const vault::SyncProfile& profile) const {
  if (downloadOnly_ || report.Pending != 0 || !report.Conflicts.empty()) return;
  auto [cctx, cancel] = base::WithTimeout(ctx, kCatalogBudget);
  // Cancels the shared context on every return. It refers to cancel, so it must be declared after
  // it.
  struct Release {
    base::CancelFunc& f;
    ~Release() { f(); }
  } release{cancel};

  auto offered = client.DownloadCatalog(cctx, profile.AccessToken, profile.RemoteVaultID);
  // The service must still stand where this run ended and offer no catalog yet; a push from
  // elsewhere in between moves the head and stops the publishing.
  if (!offered || offered->HeadRevision != report.HeadRevision || !offered->Changes.empty()) return;
  KeyCopies copies;
  copies.keys.emplace(ring.Current, ring.CurrentKey().copy());
  auto built = store_->BuildDownloadCatalog(cctx, vaultID, profile.RemoteVaultID,
                                            report.HeadRevision, ring.Current,
                                            copies.keys.at(ring.Current));
  // Two cases end here: the build failed, or it succeeded without producing a change.
  if (!built || !*built) return;
  auto pushed = client.Push(cctx, profile.AccessToken, profile.RemoteVaultID, {**built});
  // The push must have added exactly one revision: built on 41, the head has to be 42. Any other
  // head means the catalog is not the direct successor of its base.
  if (!pushed || pushed->Accepted.size() != 1 ||
      pushed->HeadRevision != (*built)->BaseRevision + 1) {
    return;
  }
  if (!store_->ImportDownloadCatalog(vaultID, profile.RemoteVaultID, pushed->Accepted.front(),
                                     copies.keys)) {
    return;
  }
  // The cursor moves only after the import has succeeded, and the report only after the cursor, so
  // a failure in between leaves the report's count and head as they were.
  if (!store_->SetSyncCursor(vaultID, pushed->HeadRevision)) return;
  report.Pushed += 1;
  report.HeadRevision = pushed->HeadRevision;
}

}  // namespace velmorane::cloudsync
