#pragma once
// A shell without a window for the bound methods' tests: everything
// succeeds quietly, and the clipboard is a string the test sets and reads.

#include <string>
#include <string_view>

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

}  // namespace velmorane::bridge::testfakes
