#pragma once
// The page's view of where it runs: platform facts, the clipboard, and the
// local shells that launch arguments asked for.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace velmorane::bridge {

class AppContext;
class Desktop;
struct LaunchMode;

// What the page learns once about where and how it runs.
struct PlatformInfo {
  std::string OS;
  std::string Arch;
  bool Elevated = false;
  std::string DeviceUser;
  bool QA = false;
  bool QALive = false;
  bool QADownload = false;
};

class PlatformAPI {
 public:
  PlatformAPI(const LaunchMode& mode, Desktop& desktop, const AppContext& app);

  // The operating system, architecture, elevation, user and QA mode.
  PlatformInfo Platform();
  // The desktop clipboard as text, through the shell.
  [[nodiscard]] base::Result<std::string> ClipboardReadText();
  // Refuses text with a NUL before the clipboard is touched.
  [[nodiscard]] base::Status ClipboardWriteText(std::string text);
  // The queued local-shell launch folders, oldest first; none is null.
  std::optional<std::vector<std::string>> TakeLocalShellLaunches();
  // The page's language, for what the back end shows itself (native
  // dialogs): "de" is German, anything else English, as the page reads its
  // stored choice.
  void SetLocale(std::string locale);
  [[nodiscard]] std::string Locale() const;

  // For the shell: queues a local shell in `folder` ("" for the default)
  // and tells the page once start-up has run.
  void QueueLocalShellLaunch(std::string folder);
  // Start-up has run: from now on a queued launch is announced.
  void markStarted();

 private:
  const LaunchMode& mode_;
  Desktop& desktop_;
  const AppContext& app_;

  std::mutex launchMu_;
  bool launchReady_ = false;
  std::vector<std::string> localShellLaunches_;
};

}  // namespace velmorane::bridge
