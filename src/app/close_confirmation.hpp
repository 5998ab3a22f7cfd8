#pragma once

#include <functional>
#include <string_view>

#include "base/error.hpp"
#include "platform/shell.hpp"

namespace velmorane::app {

using MessageDialogFunc = std::function<base::Result<std::string>(const platform::MessageDialogOptions&)>;

// True keeps the window open: asked only while terminals are open, in the
// page's language ("de" German, anything else English).
[[nodiscard]] bool preventCloseWithOpenSessions(int openSessions, std::string_view locale,
                                                const MessageDialogFunc& dialog);

}  // namespace velmorane::app
