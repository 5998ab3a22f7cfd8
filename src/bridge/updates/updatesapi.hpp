#pragma once
// The update methods the page calls: the manager's state, a check, a
// download, and the install, which on Linux belongs to the system's
// package manager.

#include <functional>
#include <memory>

#include "base/error.hpp"
#include "bridge/services.hpp"
#include "updates/manager.hpp"

namespace velmorane::bridge {

class AppContext;
class Desktop;
class VaultAccess;

// "update: updater is unavailable": the manager could not be built.
extern const base::Error ErrUpdaterUnavailable;
// What InstallUpdate answers: nothing on Linux starts an installer.
extern const base::Error ErrInstallByPackageManager;
// "update: no server for the patch log is configured"
extern const base::Error ErrNoPatchlogServer;

class UpdatesAPI {
 public:
  // `manager` hands out the manager App built at start-up, or null.
  // `siteOrigin` is the product's web site (empty: none).
  UpdatesAPI(AppContext& app, Desktop& desktop, VaultAccess& vaults, std::function<std::shared_ptr<Updater>()> manager,
             std::string siteOrigin)
      : app_(app), desktop_(desktop), vaults_(vaults), manager_(std::move(manager)), siteOrigin_(std::move(siteOrigin)) {}

  // Without a manager only the running version and commit.
  [[nodiscard]] updates::State UpdateStatus();
  // A check bounded by 30 s.
  [[nodiscard]] base::Result<updates::State> CheckForUpdates();
  // A download bounded by 600 s.
  [[nodiscard]] base::Result<updates::State> DownloadUpdate();
  [[nodiscard]] base::Status InstallUpdate();
  // The release history ("/patchlog") of the signed-in account's server,
  // else of the product's site, else of the update service's, in the user's
  // browser; ErrNoPatchlogServer when there is none of them.
  [[nodiscard]] base::Status OpenPatchlog();

 private:
  AppContext& app_;
  Desktop& desktop_;
  VaultAccess& vaults_;
  std::function<std::shared_ptr<Updater>()> manager_;
  std::string siteOrigin_;
};

}  // namespace velmorane::bridge
