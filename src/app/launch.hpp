#pragma once
// How this start of the program runs: its window title, single-instance id,
// data folder and QA and overlay flags, from the command line and the
// environment.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmorane::app {

// The single-instance id of a normal start; every mode derives its own.
inline constexpr std::string_view kBaseInstanceID = "6f850686-ff77-4ba5-b08d-d44f8efcfc52";

struct launchConfiguration {
  std::string Title = "Velmorane";
  std::string InstanceID = std::string(kBaseInstanceID);
  std::string DataDir;  // QA modes only; empty: the App finds its folder
  bool QA = false;
  bool QALive = false;
  bool QADownload = false;
  bool Overlay = false;
  bool Elevated = false;
};

// `args` without the program path; `dataDirEnv` raw; `home` may be empty.
[[nodiscard]] launchConfiguration resolveLaunchConfiguration(const std::vector<std::string>& args,
                                                             std::string_view dataDirEnv,
                                                             std::string_view home);

// Title and id of an elevated process.
void applyElevation(launchConfiguration& cfg);

// (folder, requested): a "--local-shell" request and its "--cwd" folder,
// joined to `workingDir` when relative and made absolute.
[[nodiscard]] std::pair<std::string, bool> requestedLocalShell(const std::vector<std::string>& args,
                                                               std::string_view workingDir);

// (target, valid) of the first "--activity-target" with a value.
[[nodiscard]] std::pair<std::string, bool> requestedActivityTarget(const std::vector<std::string>& args);
[[nodiscard]] bool validLaunchActivityTarget(std::string_view target);

}  // namespace velmorane::app
