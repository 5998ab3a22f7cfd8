#pragma once
// The desktop around the page: the shell that shows it (clipboard and
// native dialogs), and the openers of web addresses and local files.

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velmorane::base {
class Context;
}

namespace velmorane::platform {
class Shell;
}

namespace velmorane::bridge {

class Desktop {
 public:
  Desktop();

  // The shell that shows the page. Call before start-up; it must outlive
  // every bound call.
  void setShell(platform::Shell* shell);
  // The shell, or null without one.
  [[nodiscard]] platform::Shell* shell() const;

  // The desktop clipboard as text, through the shell.
  [[nodiscard]] base::Result<std::string> clipboardReadText() const;
  // Refuses a NUL, which would cut the text short for every program that
  // pastes it.
  [[nodiscard]] base::Status clipboardWriteText(const std::string& text) const;

  // The page's language, for what the desktop shows itself (native dialog
  // titles and filters): German or, for anything else, English.
  void setGerman(bool german) { german_.store(german); }
  [[nodiscard]] bool german() const { return german_.load(); }
  // The text of a native dialog in the page's language.
  [[nodiscard]] const char* text(const char* de, const char* en) const { return german() ? de : en; }

  // Opens a URL in the user's browser: the shell's open-URL unless replaced
  // (the sign-in replaces it in tests).
  std::function<base::Status(const base::Context&, std::string_view url)> browserOpen;
  // Opens a local file with its associated program; `platformOpenLocalFile`
  // unless replaced.
  std::function<base::Status(const std::string& path)> fileOpen;

 private:
  std::atomic<platform::Shell*> shell_{nullptr};
  std::atomic<bool> german_{false};
};

}  // namespace velmorane::bridge
