/*
 * Reads whole files and replaces them atomically. A write goes to a temporary file in the target's
 * folder, gets its mode, is synced and closed, and only then is renamed over the target. Failures
 * up to the rename remove the temporary file and report the step, which WriteFileAtomic drops and
 * WriteFileAtomicSteps keeps.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace velmorane::base {

const Error ErrNotExist("file does not exist");

namespace {

Error errnoError(std::string_view op, const std::filesystem::path& path, int err) {
  // The sentinel lends its identity only; the visible text comes from strerror.
  if (err == ENOENT) return Wrapf(ErrNotExist, "{} {}: {}", op, path.string(), std::strerror(err));
  return Errorf("{} {}: {}", op, path.string(), std::strerror(err));
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take fewer bytes than asked: if 4 of 10 are accepted, the loop goes on with the
    // other 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

tl::expected<void, WriteFailure> WriteFileAtomicSteps(const std::filesystem::path& path, std::string_view bytes,
                                                     mode_t mode) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // For "a/state.json" this is "a/.state.json.tmp-XXXXXX". It must be in the same folder because
  // rename cannot cross file systems; mkostemp replaces the X's in place.
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  auto failed = [&](WriteStep step, std::string_view op, int err) {
    return tl::unexpected<WriteFailure>(WriteFailure{step, errnoError(op, path, err)});
  };
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return failed(WriteStep::Create, "create temporary file for", errno);

  auto abandon = [&](WriteStep step, std::string_view op) {
    // Saved first because close and unlink may overwrite errno.
    int err = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return failed(step, op, err);
  };
  if (::fchmod(fd, mode) != 0) return abandon(WriteStep::Protect, "chmod");
  if (!writeAll(fd, bytes)) return abandon(WriteStep::Write, "write");
  // Must come before the rename, or a crash could leave the new name pointing at data that never
  // reached the disk.
  if (::fsync(fd) != 0) return abandon(WriteStep::Sync, "sync");
  // The descriptor must not be closed a second time after a failure, so this path does not go
  // through abandon.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return failed(WriteStep::Close, "close", err);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return failed(WriteStep::Replace, "rename", err);
  }
  // The rename itself must survive a crash too.
  int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd >= 0) {
    ::fsync(dirfd);
    ::close(dirfd);
  }
  return {};
}

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  auto written = WriteFileAtomicSteps(path, bytes, mode);
  if (!written) return Fail(written.error().cause);
  return Ok();
}

Result<bool> WriteFileAtomicIfChanged(const std::filesystem::path& path, std::string_view bytes,
                                      mode_t mode) {
  // A file that cannot be read, such as a missing one, counts as changed and goes on to the write.
  if (auto current = ReadFile(path); current && *current == bytes) return false;
  if (auto st = WriteFileAtomic(path, bytes, mode); !st) return Fail(st.error());
  return true;
}

Status MakePrivateDirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // For "a/b" this tries "a", then "a/b". EEXIST is also what a plain file of that name gives,
    // hence the directory check after the loop.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(Errorf("mkdir {}: {}", partial.string(), std::strerror(errno)));
    }
  }
  if (!std::filesystem::is_directory(dir)) return Fail(Errorf("mkdir {}: not a directory", dir.string()));
  return Ok();
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(errnoError("open", path, errno));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(errnoError("read", path, err));
    }
    // Zero bytes mark the end of the file, so the size need not be known beforehand.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace velmorane::base
