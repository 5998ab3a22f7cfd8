#pragma once
// Starting our own executable again: the overlay window, and a start that
// hands an activity target to the running main window through its
// single-instance lock. Both run apart from the caller, which never waits.

#include <string>
#include <vector>

#include "base/error.hpp"

namespace velmorane::activity {

// Which QA mode the started process must join, so it finds the same data
// folder and single-instance lock.
enum class Mode { Normal, QA, QALive };

// argv[0] onwards for the overlay and for a target.
[[nodiscard]] std::vector<std::string> OverlayArgs(const std::string& exe, Mode mode);
[[nodiscard]] std::vector<std::string> TargetArgs(const std::string& exe, const std::string& target, Mode mode);

// The running executable's path.
[[nodiscard]] base::Result<std::string> OwnExecutable();

// Starts argv[0] with `argv` (no shell) in its own session, in the folder of
// the executable, and lets it run on its own; the child is reaped in the
// background so it never lingers as a zombie.
[[nodiscard]] base::Status StartDetached(const std::vector<std::string>& argv);

}  // namespace velmorane::activity
