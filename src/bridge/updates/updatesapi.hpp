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

// "update: updater is unavailable": the manager could not be built.
extern const base::Error ErrUpdaterUnavailable;
// What InstallUpdate answers: nothing on Linux starts an installer.
extern const base::Error ErrInstallByPackageManager;

class UpdatesAPI {
 public:
  // `manager` hands out the manager App built at start-up, or null.
  UpdatesAPI(AppContext& app, std::function<std::shared_ptr<Updater>()> manager)
      : app_(app), manager_(std::move(manager)) {}

  // Without a manager only the running version and commit.
  [[nodiscard]] updates::State UpdateStatus();
  // A check bounded by 30 s.
  [[nodiscard]] base::Result<updates::State> CheckForUpdates();
  // A download bounded by 600 s.
  [[nodiscard]] base::Result<updates::State> DownloadUpdate();
  [[nodiscard]] base::Status InstallUpdate();

 private:
  AppContext& app_;
  std::function<std::shared_ptr<Updater>()> manager_;
};

}  // namespace velmorane::bridge
