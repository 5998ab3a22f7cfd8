/*
 * Keeps the activity list in a JSON file in the data folder and starts our own executable to show
 * the overlay or to open a target. The folder is resolved anew on each call, so a failure there is
 * reported by that call and not at construction. Both starts go through the launcher and pass on
 * the current mode, so the new process runs in the same one.
 */
#include "bridge/activity/activityapi.hpp"

#include <filesystem>

#include "activity/launch.hpp"
#include "activity/overlaystate.hpp"
#include "bridge/common/launchmode.hpp"

namespace velmorane::bridge {
namespace {

activity::Mode modeOf(const LaunchMode& m) {
  // The live flag is tested first because a live QA run can have qaMode set as well; in the other
  // order it would be started as plain QA.
  return m.qaLiveAccount ? activity::Mode::QALive : m.qaMode ? activity::Mode::QA : activity::Mode::Normal;
}

}  // namespace

ActivityAPI::Launcher ActivityAPI::OwnExecutable() { return {activity::OwnExecutable, activity::StartDetached}; }

// The mode is kept by reference and has to outlive this object.
ActivityAPI::ActivityAPI(const LaunchMode& mode, std::function<base::Result<std::string>()> dataDir,
                         Launcher launcher)
    : mode_(mode), dataDir_(std::move(dataDir)), launcher_(std::move(launcher)) {}

base::Result<std::string> ActivityAPI::statePath() const {
  auto dir = dataDir_();
  if (!dir) return base::Fail(base::Wrap("activity overlay: resolve data directory: ", dir.error()));
  return (std::filesystem::path(*dir) / "activity-overlay.json").string();
}

base::Status ActivityAPI::PublishActivityOverlay(std::string state) {
  auto path = statePath();
  if (!path) {
    // The list is checked before anything else, as an unusable data folder
    // must not hide a page that sends garbage.
    if (auto items = activity::ValidPayload(state); !items) return base::Fail(base::Wrap("activity overlay: ", items.error()));
    return base::Fail(path.error());
  }
  // On this path Publish does the checking, so a malformed list is refused whether or not the
  // folder can be resolved.
  return activity::OverlayState(*path).Publish(state);
}

base::Result<std::string> ActivityAPI::ActivityOverlaySnapshot() {
  auto path = statePath();
  if (!path) return base::Fail(path.error());
  return activity::OverlayState(*path).Snapshot();
}

base::Status ActivityAPI::OpenActivityOverlay() {
  auto exe = launcher_.locate();
  if (!exe) return base::Fail(base::Wrap("activity overlay: locate executable: ", exe.error()));
  // In QA mode, for example, the program is started with --activity-overlay and --qa.
  if (auto st = launcher_.start(activity::OverlayArgs(*exe, modeOf(mode_))); !st) {
    return base::Fail(base::Wrap("activity overlay: start: ", st.error()));
  }
  return base::Ok();
}

base::Status ActivityAPI::OpenActivityTarget(std::string target) {
  // Checked before anything else because the text becomes a command line argument; a refused
  // target starts no process.
  if (!activity::ValidTarget(target)) return base::Fail("activity overlay: invalid target");
  auto exe = launcher_.locate();
  if (!exe) return base::Fail(base::Wrap("activity overlay: locate executable: ", exe.error()));
  if (auto st = launcher_.start(activity::TargetArgs(*exe, target, modeOf(mode_))); !st) {
    return base::Fail(base::Wrap("activity overlay: open target: ", st.error()));
  }
  return base::Ok();
}

}  // namespace velmorane::bridge
