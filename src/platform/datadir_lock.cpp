/*
 * Holds a data folder for one process by keeping an flock on a file inside it. Acquire creates the
 * folder if needed, takes the lock without waiting and records its process id, which a refused
 * process reads for its message. The returned object owns the descriptor, and with it the lock.
 */
#include "platform/datadir_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/strings.hpp"

namespace velmorane::platform {

const base::Error ErrDataDirInUse("the data folder is in use by another Velmorane process");

namespace {

constexpr const char* kLockName = "velmorane.lock";

base::Error lockError(const std::filesystem::path& path, const char* what, int err) {
  return base::Errorf("data folder lock {}: {}: {}", path.string(), what, std::strerror(err));
}

}  // namespace

base::Result<DataDirLock> DataDirLock::Acquire(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return base::Fail(base::Errorf("create {}: {}", dir.string(), ec.message()));
    ::chmod(dir.c_str(), 0700);
  }
  auto path = dir / kLockName;
  // O_CLOEXEC matters for the lock: a program started from here would otherwise inherit the
  // descriptor and could keep the folder locked after this process ends. O_NOFOLLOW refuses a
  // symbolic link under this name.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(lockError(path, "open", errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, because close may change errno.
    int err = errno;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return base::Fail(lockError(path, "lock", err));
    }
    // The holder wrote its process id; it only makes the message clearer.
    char buf[32] = {};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    ::close(fd);
    std::string holder(base::TrimSpace(std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0)));
    return base::Fail(base::Wrapf(ErrDataDirInUse, "{}{}: {}", ErrDataDirInUse.message(),
                                  holder.empty() ? "" : " (process " + holder + ")", dir.string()));
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  // Emptied first, or a longer old id would leave its tail: "99" written over "12345" would read
  // as 99 and then 45.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    int err = errno;
    ::close(fd);
    return base::Fail(lockError(path, "write", err));
  }
  return DataDirLock(fd);
}

DataDirLock::~DataDirLock() {
  // Closing the descriptor releases the lock; the file stays for the next.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace velmorane::platform
