#pragma once
// One vault's synchronisation as the application runs it: connecting a
// vault that has no sync profile through the signed-in account, keeping its
// download progress, telling the page when changes arrive, and starting it
// in the background after a local change.

#include <functional>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "bridge/common/launchmode.hpp"
#include "cloudsync/syncer.hpp"

namespace boost::asio {
class thread_pool;
}
namespace velmorane::vault {
class Store;
}

namespace velmorane::bridge {

class AccountSessions;
class AppContext;
class SyncSlots;
class VaultAccess;
class VaultDownloads;

// "QA download: only imported server Vaults can be synchronized"
extern const base::Error ErrQADownloadOnlyImported;

class VaultSync {
 public:
  VaultSync(const AppContext& app, VaultAccess& vaults, AccountSessions& sessions, SyncSlots& slots,
            VaultDownloads& downloads, const LaunchMode& mode);
  // The runs it started have ended by now: shut-down waits for them.
  ~VaultSync();

  // One run; the caller holds the vault's slot. The report reached so far
  // comes back with a failure.
  [[nodiscard]] cloudsync::SyncOutcome syncVault(const base::Context& ctx, vault::Store& store,
                                                 const std::string& vaultID);
  // Starts a background run of the vault when it is unlocked, the account
  // signed in and the vault's slot free; silent otherwise. Runs take turns
  // on a few workers, however many vaults there are; a vault waiting for
  // its turn holds its slot.
  void triggerVaultSync(const std::string& vaultID);
  // triggerVaultSync for every local vault.
  void syncLocalVaults();
  // Vaults no background run may touch (copies set aside by the account
  // import). Set once, before start-up.
  void setKeptAside(std::function<bool(const std::string&)> keptAside) { keptAside_ = std::move(keptAside); }

 private:
  [[nodiscard]] bool accountConnected() const;

  const AppContext& app_;
  VaultAccess& vaults_;
  AccountSessions& sessions_;
  SyncSlots& slots_;
  VaultDownloads& downloads_;
  const LaunchMode& mode_;
  std::function<bool(const std::string&)> keptAside_;
  std::unique_ptr<boost::asio::thread_pool> workers_;
};

}  // namespace velmorane::bridge
