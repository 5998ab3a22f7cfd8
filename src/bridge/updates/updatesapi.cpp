/*
 * Answers the page's update calls with the help of an updater that is fetched anew through
 * manager_ on each call and may be null. The check and the download run under a time limit on the
 * App's context, and answer() turns their outcome into a state or an error. The patch log needs no
 * updater: it takes the first server address it finds and opens it in the browser.
 */
#include "bridge/updates/updatesapi.hpp"

#include <chrono>

#include "base/strings.hpp"
#include "bridge/common/appcontext.hpp"
#include "bridge/common/desktop.hpp"
#include "bridge/common/vaultaccess.hpp"
#include "updates/buildinfo.hpp"

namespace velmorane::bridge {

const base::Error ErrUpdaterUnavailable("update: updater is unavailable");
const base::Error ErrInstallByPackageManager(
    "update: on Linux the update is installed with the system's package manager");
const base::Error ErrNoPatchlogServer("update: no server for the patch log is configured");

namespace {

base::Result<updates::State> answer(updates::Outcome out) {
  if (out.error) return base::Fail(*out.error);
  return std::move(out.state);
}

}  // namespace

updates::State UpdatesAPI::UpdateStatus() {
  if (auto m = manager_()) return m->Status();
  return {.currentVersion = std::string(updates::kCurrentVersion),
          .currentCommit = std::string(updates::kCurrentCommit)};
}

base::Result<updates::State> UpdatesAPI::CheckForUpdates() {
  auto m = manager_();
  if (!m) return base::Fail(ErrUpdaterUnavailable);
  auto [ctx, cancel] = base::WithTimeout(app_.context(), std::chrono::seconds(30));
  auto out = m->Check(ctx);
  cancel();
  return answer(std::move(out));
}

base::Result<updates::State> UpdatesAPI::DownloadUpdate() {
  auto m = manager_();
  if (!m) return base::Fail(ErrUpdaterUnavailable);
  auto [ctx, cancel] = base::WithTimeout(app_.context(), std::chrono::seconds(600));
  auto out = m->Download(ctx);
  cancel();
  return answer(std::move(out));
}

base::Status UpdatesAPI::InstallUpdate() {
  // The missing updater is reported first, so the page can tell a build without updates from one
  // whose install belongs to the package manager.
  if (!manager_()) return base::Fail(ErrUpdaterUnavailable);
  return base::Fail(ErrInstallByPackageManager);
}

base::Status UpdatesAPI::OpenPatchlog() {
  std::string origin;
  if (auto store = vaults_.accountStore()) {
    // A profile that cannot be loaded is no error here; the origin stays empty and the next source
    // is tried.
    if (auto profile = store->Load(); profile) origin = std::string(base::TrimSpace(profile->serverURL));
  }
  if (origin.empty()) origin = std::string(base::TrimSpace(siteOrigin_));
  if (origin.empty()) {
    if (auto m = manager_()) origin = m->origin();
  }
  if (origin.empty()) return base::Fail(ErrNoPatchlogServer);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return desktop_.browserOpen(app_.context(), origin + "/patchlog");
}

}  // namespace velmorane::bridge
