#pragma once
// The shell the end-to-end tests drive: no window. The same embedded pages
// are served over loopback HTTP, with the same Content-Security-Policy, and
// the page URL (carrying the transport's address and token in its fragment)
// is printed as one line on standard output once start-up has returned:
//
//   http://127.0.0.1:<port>/#ws=<urlencoded ws URL>&token=<hex>
//
// Message dialogs take their answers, in order, from the environment
// variable VELMORANE_TEST_DIALOG_ANSWERS (answers separated by newlines),
// read once when the shell is made; with none left a dialog fails. Open
// dialogs take the next answer as the chosen path (an empty one cancels).
// The
// clipboard lives in memory. Quit (and so SIGTERM) runs the orderly
// shut-down.

#include <memory>

#include "platform/shell.hpp"

namespace velmorane::platform {

[[nodiscard]] std::unique_ptr<Shell> NewHeadlessShell();

}  // namespace velmorane::platform
