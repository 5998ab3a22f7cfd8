#pragma once
// Each vault's download progress as the vault and project lists show it:
// stored by the vault's synchronisations, kept for the life of the process.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "bridge/services.hpp"

namespace velmorane::bridge {

class VaultDownloads {
 public:
  // `changed` runs (outside the lock) whenever a stored value differs from
  // the one before it; the page then reloads its vault views.
  explicit VaultDownloads(std::function<void()> changed);

  void setVaultDownload(const std::string& vaultID, const VaultDownloadProgress& progress);
  // A copy of the vault's progress; none before its first synchronisation
  // in this process.
  [[nodiscard]] std::optional<VaultDownloadProgress> vaultDownload(const std::string& vaultID) const;

 private:
  std::function<void()> changed_;
  mutable std::mutex mu_;  // guards downloads_ only; never held across the hook
  std::map<std::string, VaultDownloadProgress> downloads_;
};

}  // namespace velmorane::bridge
