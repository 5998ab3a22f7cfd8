/*
 * Gathers the platform facts anew on each call: system and architecture are fixed when compiling,
 * elevation and user come from the running process, and the QA flags from the app's own fields.
 */
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "bridge/app.hpp"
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

// Gives "" when the lookup fails or finds no entry, so a missing user is no error for the page.
std::string deviceUser() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return "";
  // The name lies inside buf, so it is copied into the returned string before buf is freed.
  return found->pw_name != nullptr ? found->pw_name : "";
}

}  // namespace

PlatformInfo App::Platform() {
  PlatformInfo info;
  info.OS = "linux";
  info.Arch = kArch;
  info.Elevated = platform::IsElevated();
  info.DeviceUser = deviceUser();
  info.QA = qaMode_;
  info.QALive = qaLiveAccount_;
  info.QADownload = qaDownload_;
  return info;
}

}  // namespace velmorane::bridge
