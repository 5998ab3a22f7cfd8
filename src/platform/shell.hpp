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
  std::string displayName;  // "Textprotokoll (*.log)"
  std::string pattern;      // "*.log"; several separated by ";"
};

struct FileDialogOptions {
  std::string title;
  std::vector<FileFilter> filters;  // empty: any file
  std::string defaultFolder;        // empty: the platform's choice
  std::string defaultName;          // proposed file name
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
  bool resizable = true;
  // Shown by the caller (Show) once the page is ready, not at once.
  bool startHidden = false;
  // A small helper window: kept above others (the page may switch that
  // off), no taskbar or pager entry, the utility type, and a see-through
  // background where the display composites.
  bool utility = false;
  // The page served for "/" and "/index.html".
  std::string startPage = "/index.html";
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

  // Native file and folder choosers; each waits for the user like a message
  // box and answers the chosen path(s), or nothing (an empty path, an empty
  // list) when the user cancels. An error means the dialog could not be
  // shown. Any thread but the shell's own.
  [[nodiscard]] virtual base::Result<std::string> OpenFileDialog(const FileDialogOptions&) {
    return base::Fail("dialog: not available");
  }
  [[nodiscard]] virtual base::Result<std::vector<std::string>> OpenFilesDialog(const FileDialogOptions&) {
    return base::Fail("dialog: not available");
  }
  [[nodiscard]] virtual base::Result<std::string> SaveFileDialog(const FileDialogOptions&) {
    return base::Fail("dialog: not available");
  }
  // Only the title and the default folder apply.
  [[nodiscard]] virtual base::Result<std::string> OpenFolderDialog(const FileDialogOptions&) {
    return base::Fail("dialog: not available");
  }

  virtual void Show() = 0;
  virtual void Unminimise() = 0;
  virtual void Centre() = 0;
  // Ends Run through the orderly shut-down (the shut-down hook runs; the
  // before-close hook does not).
  virtual void Quit() = 0;
  // Opens an http, https or mailto address in the user's browser.
  [[nodiscard]] virtual base::Status OpenURL(std::string_view url) = 0;

  // The Origin of the pages the shell shows ("app://main", or the headless
  // pages' "http://127.0.0.1:<port>"); empty until Run has started them.
  // Any thread.
  [[nodiscard]] virtual std::string PageOrigin() const { return {}; }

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
