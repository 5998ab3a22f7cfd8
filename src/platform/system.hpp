#pragma once
// Facts about the user and the process that start-up needs.

#include <string>

#include "base/error.hpp"

namespace velmorane::platform {

// $HOME, else the password database's entry for this user.
[[nodiscard]] base::Result<std::string> HomeDir();
// The system's temporary folder, with a trailing separator.
[[nodiscard]] std::string TempDir();
// Running with administrator rights: effective uid 0.
[[nodiscard]] bool IsElevated();

}  // namespace velmorane::platform
