#pragma once
// The desktop shell around the page: one window (or, for tests, none) that
// shows the embedded pages, carries bound calls and events between the page
// and the back end, and calls the hooks of the program's life. The window
// and the headless form implement this; the back end sees only this.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace velmorane::platform {

// Serves the page's bound calls: an allow-list of method names, each called
// with a JSON array of positional arguments and answering a JSON value or an
// error whose text the page's promise rejects with.
class CallTarget {
 public:
  virtual ~CallTarget() = default;
  [[nodiscard]] virtual bool Has(std::string_view method) const = 0;
  // May block for minutes (dialogs, sign-in); the shell calls it on a
  // thread of its own per call.
  [[nodiscard]] virtual base::Result<std::string> Invoke(const base::Context& ctx,
                                                         std::string_view method,
                                                         std::string_view argsJson) const = 0;
};

struct MessageDialogOptions {
  std::string type;  // "info", "warning", "error", "question"
  std::string title;
  std::string message;
  std::vector<std::string> buttons;  // empty: the platform's Yes/No (or OK)
  std::string defaultButton;
  std::string cancelButton;
};

struct FileFilter {
  std::string name;
  std::string pattern;  // a glob such as "*"
};

struct OpenDialogOptions {
  std::string title;
  std::vector<FileFilter> filters;
  bool folder = false;  // choose a folder instead of a file
};

struct SecondInstanceData {
  std::vector<std::string> args;  // without the program path
  std::string workingDir;
};

struct ShellHooks {
  // The shell is up; bound calls are served only after this returns.
  std::function<void(const base::Context&)> onStartup;
  std::function<void(const base::Context&)> onDomReady;
  // True keeps the window open.
  std::function<bool(const base::Context&)> onBeforeClose;
  std::function<void(const base::Context&)> onShutdown;
  // A later start handed its arguments over; may run on any thread, at any
  // time, also before start-up and during shut-down.
  std::function<void(const SecondInstanceData&)> onSecondInstance;
};

struct Colour {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct ShellOptions {
  std::string title;
  int width = 1200;
  int height = 800;
  int minWidth = 960;
  int minHeight = 600;
  Colour background;
  bool frameless = true;
  // Where the shell keeps its own state (web storage); apart per mode.
  std::string stateDir;
  ShellHooks hooks;
  const CallTarget* calls = nullptr;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Runs until the window closes or Quit is called; the hooks run from
  // inside. An error means the shell could not run at all.
  [[nodiscard]] virtual base::Status Run(const ShellOptions& options) = 0;

  // Sends a named event with a JSON payload ("" for none) to the page. Any
  // thread; never blocks the caller.
  virtual void Emit(std::string_view name, std::string payloadJson) = 0;

  // Shows a message box and waits for the answer (the button's label,
  // "Yes"/"No" for the platform box). Any thread but the shell's own.
  [[nodiscard]] virtual base::Result<std::string> MessageDialog(
      const MessageDialogOptions& options) = 0;

  virtual void Show() = 0;
  virtual void Unminimise() = 0;
  virtual void Centre() = 0;
  // Ends Run through the orderly shut-down (the shut-down hook runs; the
  // before-close hook does not).
  virtual void Quit() = 0;
  // Opens an http, https or mailto address in the user's browser.
  [[nodiscard]] virtual base::Status OpenURL(std::string_view url) = 0;

  // Asks the user for one existing file or folder and waits for the
  // answer: its path, or "" when the user cancels. Any thread but the
  // shell's own.
  [[nodiscard]] virtual base::Result<std::string> OpenDialog(const OpenDialogOptions&) {
    return base::Fail("dialogs: not available");
  }

  // The desktop clipboard as text ("" when it holds no text). Any thread
  // but the shell's own. Shells without a clipboard fail.
  [[nodiscard]] virtual base::Result<std::string> ClipboardReadText() {
    return base::Fail("clipboard: not available");
  }
  [[nodiscard]] virtual base::Status ClipboardWriteText(std::string_view) {
    return base::Fail("clipboard: not available");
  }
};

}  // namespace velmorane::platform
