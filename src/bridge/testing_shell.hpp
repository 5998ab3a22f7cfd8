#pragma once
// A shell without a window for the bound methods' tests: everything
// succeeds quietly, and the clipboard is a string the test sets and reads.
// And an App with no services at all, for the calls that need none.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/app.hpp"
#include "platform/shell.hpp"

namespace velmorane::bridge::testfakes {

class QuietShell : public platform::Shell {
 public:
  base::Status Run(const platform::ShellOptions&) override { return base::Ok(); }
  void Emit(std::string_view, std::string) override {}
  base::Result<std::string> MessageDialog(const platform::MessageDialogOptions&) override { return "Yes"; }
  void Show() override {}
  void Unminimise() override {}
  void Centre() override {}
  void Quit() override {}
  base::Status OpenURL(std::string_view) override { return base::Ok(); }
  base::Result<std::string> ClipboardReadText() override { return clip; }
  base::Status ClipboardWriteText(std::string_view text) override {
    ++writes;
    clip = std::string(text);
    return base::Ok();
  }

  std::string clip;
  int writes = 0;
};

// An App over a data folder of this test process, not started.
inline std::unique_ptr<App> NewBareApp(bool qaLive = false) {
  std::string dir = ::testing::TempDir() + "shellapi-" + std::to_string(::getpid());
  ::setenv("VELMORANE_DATA_DIR", dir.c_str(), 1);
  auto app = qaLive ? App::NewQALiveApp(dir, Services{}) : App::NewApp(Services{});
  ::unsetenv("VELMORANE_DATA_DIR");
  return std::move(*app);
}

}  // namespace velmorane::bridge::testfakes
