#pragma once
// Files that matter are never left half written.

#include <filesystem>
#include <string_view>
#include <sys/types.h>

#include "base/error.hpp"

namespace velmorane::base {

// Writes `bytes` to a temporary file beside `path`, flushes it to disk and
// renames it over `path`, so readers see the old or the new file, never a
// mix. The file gets `mode` (before umask is not applied: the mode is set
// exactly).
[[nodiscard]] Status WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes,
                                     mode_t mode = 0600);

// The step of an atomic write that failed, for callers whose messages
// name it.
enum class WriteStep { Create, Protect, Write, Sync, Close, Replace };
struct WriteFailure {
  WriteStep step;
  Error cause;
};
// WriteFileAtomic, telling which step failed.
[[nodiscard]] tl::expected<void, WriteFailure> WriteFileAtomicSteps(const std::filesystem::path& path,
                                                                    std::string_view bytes, mode_t mode);

// As WriteFileAtomic, but leaves the file alone when it already holds
// exactly `bytes`; true when it wrote. Saves disk writes and wake-ups of
// watchers for state files rewritten on every change.
[[nodiscard]] Result<bool> WriteFileAtomicIfChanged(const std::filesystem::path& path,
                                                    std::string_view bytes, mode_t mode = 0600);

// The whole file; a missing file is an error whose cause is ErrNotExist.
[[nodiscard]] Result<std::string> ReadFile(const std::filesystem::path& path);

// mkdir -p where every folder it creates is owner-only (0700); folders that
// exist keep their mode.
[[nodiscard]] Status MakePrivateDirs(const std::filesystem::path& dir);

// "no such file or directory" with identity, for callers that treat a
// missing file as "not configured".
extern const Error ErrNotExist;

}  // namespace velmorane::base
