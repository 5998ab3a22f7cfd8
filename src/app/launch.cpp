/*
 * Turns command-line arguments, the data folder setting and the home folder into the settings of
 * one start. resolveLaunchConfiguration has to run before applyElevation, which extends the title
 * and builds its id from the flags already set. The two request parsers keep no state, so main
 * also runs them on the arguments a second start hands over.
 */
#include "app/launch.hpp"

#include <filesystem>

#include "activity/overlaystate.hpp"
#include "base/strings.hpp"

namespace velmorane::app {

namespace fs = std::filesystem;

namespace {

std::string trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Trimmed and compared ignoring case.
bool isFlag(std::string_view arg, std::string_view flag) { return base::EqualFold(base::TrimSpace(arg), flag); }

// A blank setting counts as unset. Without a home folder the bare name is returned, which is a
// relative path.
std::string qaFolder(std::string_view dataDirEnv, std::string_view home, std::string_view name) {
  std::string env = trim(dataDirEnv);
  if (!env.empty()) return env;
  if (home.empty()) return std::string(name);
  return (fs::path(home) / name).string();
}

}  // namespace

launchConfiguration resolveLaunchConfiguration(const std::vector<std::string>& args,
                                               std::string_view dataDirEnv, std::string_view home) {
  launchConfiguration cfg;
  const std::string base(kBaseInstanceID);
  for (const auto& a : args) {
    if (isFlag(a, "--qa")) {
      cfg.QA = true;
      cfg.Title = "Velmorane QA";
      cfg.InstanceID = base + "-qa";
      cfg.DataDir = qaFolder(dataDirEnv, home, ".velmorane-qa");
    } else if (isFlag(a, "--activity-overlay")) {
      cfg.Overlay = true;
    }
  }
  // A second pass lets --qa-live win in either order: with "--qa-live --qa" the first pass picks
  // the "-qa" id and folder, and this one replaces them.
  for (const auto& a : args) {
    if (isFlag(a, "--qa-live")) {
      cfg.QA = true;
      cfg.QALive = true;
      cfg.Title = "Velmorane QA - Live account";
      cfg.InstanceID = base + "-qa-live";
      cfg.DataDir = qaFolder(dataDirEnv, home, ".velmorane-qa-live");
    }
  }
  // --qa-download has no effect without --qa-live. It leaves id and folder alone, so both live
  // modes share one instance.
  if (cfg.QALive) {
    for (const auto& a : args) {
      if (isFlag(a, "--qa-download")) {
        cfg.QADownload = true;
        cfg.Title = "Velmorane QA - Server download";
      }
    }
  }
  // Runs last because it extends the final title. The id restarts from the base, so
  // "--activity-overlay --qa-live" gives "-overlay-qa-live" and differs from the main window's
  // "-qa-live".
  if (cfg.Overlay) {
    cfg.Title += " Activity Overlay";
    cfg.InstanceID = base + "-overlay";
    if (cfg.QA) cfg.InstanceID += "-qa";
    if (cfg.QALive) cfg.InstanceID += "-live";
  }
  return cfg;
}

void applyElevation(launchConfiguration& cfg) {
  cfg.Elevated = true;
  cfg.Title += " \u2014 Administrator";
  // Rebuilt, not extended: "-overlay-qa" becomes "-elevated-qa-overlay".
  cfg.InstanceID = std::string(kBaseInstanceID) + "-elevated";
  if (cfg.QA) cfg.InstanceID += "-qa";
  if (cfg.QALive) cfg.InstanceID += "-live";
  if (cfg.Overlay) cfg.InstanceID += "-overlay";
}

std::pair<std::string, bool> requestedLocalShell(const std::vector<std::string>& args,
                                                 std::string_view workingDir) {
  bool requested = false;
  std::string folder;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = base::ToLower(base::TrimSpace(args[i]));
    if (a == "--local-shell") {
      requested = true;
    } else if (a == "--cwd" && i + 1 < args.size()) {
      // Stepping past the value keeps it from being read as a flag itself. A later --cwd replaces
      // an earlier one.
      folder = trim(args[++i]);
    } else if (a.rfind("--cwd=", 0) == 0) {
      // Cut from the original argument, since `a` is lowercased and would change the folder's
      // case; 6 is the length of "--cwd=".
      folder = trim(trim(args[i]).substr(6));
    }
  }
  if (!requested) return {"", false};
  if (folder.empty()) return {"", true};
  fs::path p(folder);
  if (!p.is_absolute() && !trim(workingDir).empty()) p = fs::path(workingDir) / p;
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (!ec) p = abs;
  std::string cleaned = p.lexically_normal().string();
  // lexically_normal keeps a trailing separator that a cleaned path drops.
  if (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  return {cleaned, true};
}

std::pair<std::string, bool> requestedActivityTarget(const std::vector<std::string>& args) {
  // The bound skips a flag in last place, which has no value. The first flag with a value decides,
  // even when its target is invalid.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (isFlag(args[i], "--activity-target")) {
      std::string target = trim(args[i + 1]);
      return {target, validLaunchActivityTarget(target)};
    }
  }
  return {"", false};
}

bool validLaunchActivityTarget(std::string_view t) { return activity::ValidUntrimmedTarget(t); }

}  // namespace velmorane::app
