/*
 * Tells the page about the host, passes clipboard and language calls to the desktop, and queues
 * folders in which local shells should open. launchMu_ guards both the queue and launchReady_.
 * Until markStarted runs, folders only pile up; after that each new one also raises an event, and
 * the page fetches the folders with TakeLocalShellLaunches.
 */
#include "bridge/platform/platformapi.hpp"

#include <pwd.h>
#include <unistd.h>

#include <utility>

#include "bridge/common/appcontext.hpp"
#include "bridge/common/desktop.hpp"
#include "bridge/common/launchmode.hpp"
#include "platform/system.hpp"

namespace velmorane::bridge {

namespace {

// The architecture in the names the page and the update feed use.
constexpr const char* kArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__i386__)
    "386";
#else
    "unknown";
#endif

// sysconf may return -1 for no fixed limit, hence the 16384-byte fallback. The name points into
// buf, so it is copied into the result before buf goes away.
std::string deviceUser() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return "";
  return found->pw_name != nullptr ? found->pw_name : "";
}

}  // namespace

PlatformAPI::PlatformAPI(const LaunchMode& mode, Desktop& desktop, const AppContext& app)
    : mode_(mode), desktop_(desktop), app_(app) {}

PlatformInfo PlatformAPI::Platform() {
  PlatformInfo info;
  info.OS = "linux";
  info.Arch = kArch;
  info.Elevated = platform::IsElevated();
  info.DeviceUser = deviceUser();
  info.QA = mode_.qaMode;
  info.QALive = mode_.qaLiveAccount;
  info.QADownload = mode_.qaDownload;
  return info;
}

base::Result<std::string> PlatformAPI::ClipboardReadText() { return desktop_.clipboardReadText(); }

base::Status PlatformAPI::ClipboardWriteText(std::string text) { return desktop_.clipboardWriteText(text); }

// Only the exact string "de" selects German; "de-DE" would give English.
void PlatformAPI::SetLocale(std::string locale) { desktop_.setGerman(locale == "de"); }

std::string PlatformAPI::Locale() const { return desktop_.german() ? "de" : "en"; }

// The flag is copied under the lock and the event sent after its release. The event carries no
// folder, as that stays queued until taken.
void PlatformAPI::QueueLocalShellLaunch(std::string folder) {
  bool ready;
  {
    std::lock_guard lock(launchMu_);
    localShellLaunches_.push_back(std::move(folder));
    ready = launchReady_;
  }
  // Before start-up the page has not loaded; it drains the queue itself.
  if (ready) app_.emit(Channel::Launch, "app:open-local-shell", "");
}

void PlatformAPI::markStarted() {
  std::lock_guard lock(launchMu_);
  launchReady_ = true;
}

std::optional<std::vector<std::string>> PlatformAPI::TakeLocalShellLaunches() {
  std::lock_guard lock(launchMu_);
  if (localShellLaunches_.empty()) return std::nullopt;
  // Empties the queue in the same step, so a folder is handed out once.
  return std::exchange(localShellLaunches_, {});
}

}  // namespace velmorane::bridge
