/*
 * Stores the latest download progress per vault in a map under a mutex. The change hook runs after
 * that mutex is released, so it can read the progress back without deadlocking.
 */
#include "bridge/common/vaultdownloads.hpp"

#include <utility>

namespace velmorane::bridge {

namespace {
bool sameProgress(const VaultDownloadProgress& a, const VaultDownloadProgress& b) {
  return a.active == b.active && a.received == b.received && a.cursor == b.cursor && a.head == b.head &&
         a.failed == b.failed;
}
}  // namespace

VaultDownloads::VaultDownloads(std::function<void()> changed) : changed_(std::move(changed)) {}

void VaultDownloads::setVaultDownload(const std::string& vaultID, const VaultDownloadProgress& progress) {
  VaultDownloadProgress previous;
  {
    std::lock_guard lock(mu_);
    // A vault seen for the first time gets a default slot here, which is then the previous value
    // the new one is compared with.
    auto& slot = downloads_[vaultID];
    previous = std::exchange(slot, progress);
  }
  if (!sameProgress(previous, progress) && changed_) changed_();
}

std::optional<VaultDownloadProgress> VaultDownloads::vaultDownload(const std::string& vaultID) const {
  std::lock_guard lock(mu_);
  auto it = downloads_.find(vaultID);
  if (it == downloads_.end()) return std::nullopt;
  return it->second;
}

}  // namespace velmorane::bridge
