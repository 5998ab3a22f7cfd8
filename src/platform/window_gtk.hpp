#pragma once
// The desktop window: GTK 3 with a WebKitGTK 4.1 web view showing the
// embedded pages from the custom scheme app://main/. The page reaches the
// back end through the loopback page transport, whose address and token a
// script injected at document start hands it; nothing else may navigate,
// reload or open windows. Fails to run (with "no display: ...") when no
// display can be opened.

#include <functional>
#include <memory>
#include <string_view>

#include "platform/shell.hpp"
#include "webassets/assets.hpp"

namespace velmorane::platform {

// Where the window finds the pages; the embedded front end unless a test
// brings its own.
using AssetLookup = std::function<const webassets::Asset*(std::string_view path)>;

[[nodiscard]] std::unique_ptr<Shell> NewWindowShell(AssetLookup assets = webassets::Find);

}  // namespace velmorane::platform
