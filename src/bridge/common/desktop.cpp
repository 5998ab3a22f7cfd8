/*
 * Passes clipboard and browser requests to whichever shell is set at the moment of the call,
 * loading the pointer once so that the null check and the use see the same one, and answers with
 * an error while none is set.
 */
#include "bridge/common/desktop.hpp"

#include "platform/local_file_open.hpp"
#include "platform/shell.hpp"

namespace velmorane::bridge {

Desktop::Desktop() {
  // Looks the shell up when called, not here, since setShell can only run after construction.
  browserOpen = [this](const base::Context&, std::string_view url) -> base::Status {
    platform::Shell* s = shell();
    if (s == nullptr) return base::Fail("shell: no browser without a desktop");
    return s->OpenURL(url);
  };
  fileOpen = platform::platformOpenLocalFile;
}

void Desktop::setShell(platform::Shell* shell) { shell_.store(shell, std::memory_order_release); }

platform::Shell* Desktop::shell() const { return shell_.load(std::memory_order_acquire); }

base::Result<std::string> Desktop::clipboardReadText() const {
  platform::Shell* s = shell();
  if (s == nullptr) return base::Fail("clipboard: not available");
  return s->ClipboardReadText();
}

base::Status Desktop::clipboardWriteText(const std::string& text) const {
  // Checked before the clipboard is touched.
  if (text.find('\0') != std::string::npos) return base::Fail("clipboard: Text enthält ein ungültiges Nullzeichen");
  platform::Shell* s = shell();
  if (s == nullptr) return base::Fail("clipboard: not available");
  return s->ClipboardWriteText(text);
}

}  // namespace velmorane::bridge
