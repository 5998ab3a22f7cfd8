#pragma once
// Handing addresses and files to the user's desktop: the default browser or
// the program associated with a file type. Never through a shell.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velmorane::platform {

// Only http, https and mailto addresses leave the app; a page cannot make
// the desktop run a file: or custom-scheme handler.
[[nodiscard]] base::Status CheckExternalURL(std::string_view url);

// Opens `uri` with the desktop's default handler for it.
[[nodiscard]] base::Status LaunchDefaultForURI(const std::string& uri);

// A file: URI for an absolute path.
[[nodiscard]] base::Result<std::string> FileURI(const std::string& path);

}  // namespace velmorane::platform
