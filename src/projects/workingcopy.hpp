#pragma once
// This device's working copy of a project: cloning the origin into a new
// folder when the device has none, and moving the folder elsewhere. The
// record is changed here and written through the caller's `write`, so the
// vault store stays the caller's business.

#include <functional>
#include <string>

#include "base/error.hpp"
#include "projects/record.hpp"

namespace velmorane::projects {

using WriteRecord = std::function<base::Status(const StoredProject&)>;

// Clones the project's origin (the record's, or one found in another
// device's folder here) into a new folder below `parent` named after the
// project, records it as this device's folder and writes the record. A
// failed write leaves the clone on disk. Returns the new folder.
[[nodiscard]] base::Result<std::string> prepareWorkingCopy(StoredProject& record, const std::string& deviceID,
                                                           const std::string& parent, const WriteRecord& write);

// Moves this device's folder `current` into `destinationParent` under its
// own name, in one rename that never replaces an existing entry, and writes
// the record; a failed write moves the folder back. Returns the new folder
// (`current` itself when it is already there).
[[nodiscard]] base::Result<std::string> moveWorkingCopy(StoredProject& record, const std::string& deviceID,
                                                        const std::string& current,
                                                        const std::string& destinationParent,
                                                        const WriteRecord& write);

// `folder` trimmed, made absolute and cleaned; "" when it is blank.
[[nodiscard]] base::Result<std::string> absoluteFolder(std::string_view folder);

}  // namespace velmorane::projects
