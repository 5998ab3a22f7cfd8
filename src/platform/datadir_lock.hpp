#pragma once
// One process per data folder. The single-instance lock lives in the
// runtime folder, so two starts with one home folder and two runtime
// folders would both open the vault store; this lock, in the data folder
// itself, keeps the second one out, whatever its runtime folder.

#include <filesystem>

#include "base/error.hpp"

namespace velmorane::platform {

// "the data folder is in use by another Velmorane process".
extern const base::Error ErrDataDirInUse;

class DataDirLock {
 public:
  // Creates the folder (mode 0700) when it is missing and locks the file
  // "velmorane.lock" in it for as long as the returned lock lives. Held by
  // another process: ErrDataDirInUse, naming the folder and that process.
  [[nodiscard]] static base::Result<DataDirLock> Acquire(const std::filesystem::path& dir);

  DataDirLock(DataDirLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DataDirLock& operator=(DataDirLock&&) = delete;
  DataDirLock(const DataDirLock&) = delete;
  ~DataDirLock();

 private:
  explicit DataDirLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace velmorane::platform
