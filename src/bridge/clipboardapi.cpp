#include "bridge/app.hpp"
#include "platform/shell.hpp"

namespace velmorane::bridge {

void App::SetShell(platform::Shell* shell) { shell_.store(shell, std::memory_order_release); }

base::Result<std::string> App::ClipboardReadText() {
  platform::Shell* shell = shell_.load(std::memory_order_acquire);
  if (shell == nullptr) return base::Fail("clipboard: not available");
  return shell->ClipboardReadText();
}

base::Status App::ClipboardWriteText(std::string text) {
  // Checked before the clipboard is touched: a NUL would cut the text short
  // for every program that pastes it.
  if (text.find('\0') != std::string::npos) return base::Fail("clipboard: Text enthält ein ungültiges Nullzeichen");
  platform::Shell* shell = shell_.load(std::memory_order_acquire);
  if (shell == nullptr) return base::Fail("clipboard: not available");
  return shell->ClipboardWriteText(text);
}

}  // namespace velmorane::bridge
