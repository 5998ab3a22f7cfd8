#pragma once
// The activity overlay's calls: the main window's page publishes its
// activity list, the overlay's page reads it back and asks for the view an
// item belongs to; the main window also opens the overlay.

#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace velmorane::bridge {

struct LaunchMode;

class ActivityAPI {
 public:
  // Where our own executable is and how a copy of it is started; tests
  // bring a recorder.
  struct Launcher {
    std::function<base::Result<std::string>()> locate;
    std::function<base::Status(const std::vector<std::string>& argv)> start;
  };
  [[nodiscard]] static Launcher OwnExecutable();

  ActivityAPI(const LaunchMode& mode, std::function<base::Result<std::string>()> dataDir, Launcher launcher);

  // Stores the page's list (checked, in the back end's encoding) in the
  // state file; an unchanged list is not written again.
  [[nodiscard]] base::Status PublishActivityOverlay(std::string state);
  // The stored list as stored, "[]" before the first publish.
  [[nodiscard]] base::Result<std::string> ActivityOverlaySnapshot();
  // Starts the overlay window (a running one takes over and shows itself).
  [[nodiscard]] base::Status OpenActivityOverlay();
  // Hands `target` to the main window through a new start of the program.
  [[nodiscard]] base::Status OpenActivityTarget(std::string target);

 private:
  [[nodiscard]] base::Result<std::string> statePath() const;

  const LaunchMode& mode_;
  std::function<base::Result<std::string>()> dataDir_;
  Launcher launcher_;
};

}  // namespace velmorane::bridge
