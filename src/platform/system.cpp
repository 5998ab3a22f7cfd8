/*
 * Answers the user's home folder, the temporary folder and root status from the environment, with
 * the password database behind HOME and /tmp behind TMPDIR.
 */
#include "platform/system.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace velmorane::platform {

base::Result<std::string> HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return std::string(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it has no limit; the buffer is then 16384 bytes.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::string(found->pw_dir);
  }
  return base::Fail("$HOME is not defined");
}

std::string TempDir() {
  std::string dir = "/tmp";
  if (const char* t = std::getenv("TMPDIR"); t != nullptr && t[0] == '/') dir = t;
  // A TMPDIR of /var/tmp becomes /var/tmp/.
  if (dir.back() != '/') dir.push_back('/');
  return dir;
}

bool IsElevated() { return ::geteuid() == 0; }

}  // namespace velmorane::platform
