#pragma once
// Opening a local file with the program the desktop associates with its
// type, for file references the user clicks.

#include <string>

#include "base/error.hpp"

namespace velmorane::platform {

// Opens `path` when it is an existing regular file that is neither
// executable nor a .desktop launcher (either would run code rather than
// show a document). No shell is involved.
[[nodiscard]] base::Status platformOpenLocalFile(const std::string& path);

}  // namespace velmorane::platform
