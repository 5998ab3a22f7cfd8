#pragma once

#include <functional>

#include "base/error.hpp"
#include "platform/shell.hpp"

namespace velmorane::app {

using MessageDialogFunc = std::function<base::Result<std::string>(const platform::MessageDialogOptions&)>;

// True keeps the window open: asked only while terminals are open.
[[nodiscard]] bool preventCloseWithOpenSessions(int openSessions, const MessageDialogFunc& dialog);

}  // namespace velmorane::app
