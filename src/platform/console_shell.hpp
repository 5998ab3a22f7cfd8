#pragma once
// A shell without a window or page: runs the program's life (start-up,
// waiting, orderly shut-down) for machines without a desktop. Events have
// no page to go to and are dropped; message boxes cannot be shown.

#include <memory>

#include "platform/shell.hpp"

namespace velmorane::platform {

[[nodiscard]] std::unique_ptr<Shell> NewConsoleShell();

}  // namespace velmorane::platform
