#pragma once
// The text a saved host types into its terminal once it opens.

#include <string>

#include "base/error.hpp"

namespace velmorane::hosts {

// The host's startup command followed by an extra one (a snippet), each
// with CR line ends and without a trailing one, joined by one CR; blank
// texts are dropped.
[[nodiscard]] std::string combineStartupCommands(const std::string& hostCommand, const std::string& extraCommand);

// An extra startup command the page sends: at most 16384 bytes, no NUL.
[[nodiscard]] base::Status checkStartupSnippet(const std::string& command);

}  // namespace velmorane::hosts
