#include "bridge/app.hpp"

namespace velmorane::bridge {

void App::QueueLocalShellLaunch(std::string folder) {
  bool ready;
  {
    std::lock_guard lock(launchMu_);
    localShellLaunches_.push_back(std::move(folder));
    ready = launchReady_;
  }
  // Before start-up the page has not loaded; it drains the queue itself.
  if (ready) emit(emit_.launch, "app:open-local-shell", "");
}

std::optional<std::vector<std::string>> App::TakeLocalShellLaunches() {
  std::lock_guard lock(launchMu_);
  if (localShellLaunches_.empty()) return std::nullopt;
  return std::exchange(localShellLaunches_, {});
}

}  // namespace velmorane::bridge
