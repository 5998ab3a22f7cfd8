// Platform facts and the clipboard as the page reaches them.

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "bridge/app.hpp"
#include "bridge/bindings.hpp"
#include "bridge/json.hpp"
#include "bridge/platform/platformapi.hpp"
#include "bridge/testing_shell.hpp"

namespace velmorane::bridge {
namespace {

using json = nlohmann::json;
using testfakes::NewBareApp;

// Runs once in plain mode and once with the live QA account, where both flags turn true together.
// The call goes through the bindings by name, so the JSON keys are checked along with the values.
// It expects an x86-64 Linux build.
TEST(ShellAPI, PlatformThroughTheBoundTable) {
  for (bool qaLive : {false, true}) {
    auto app = NewBareApp(qaLive);
    app->Startup(base::Context::Background());
    Bindings bindings(*app);
    json got = json::parse(bindings.Invoke(base::Context::Background(), "Platform", "[]").value());
    passwd* pw = ::getpwuid(::geteuid());
    // User and elevation are both taken from the effective user id, so the comparison holds for
    // root and for an ordinary account.
    EXPECT_EQ(got, json({{"os", "linux"},
                         {"arch", "amd64"},
                         {"elevated", ::geteuid() == 0},
                         {"deviceUser", pw != nullptr ? pw->pw_name : ""},
                         {"qa", qaLive},
                         {"qaLive", qaLive},
                         {"qaDownload", false}}));
    app->Shutdown(base::Context::Background());
  }
}

TEST(ShellAPI, ClipboardGoesThroughTheShellAndRefusesNul) {
  auto app = NewBareApp();
  EXPECT_EQ(app->platform().ClipboardReadText().error().message(), "clipboard: not available");
  testfakes::QuietShell shell;
  app->SetShell(&shell);
  ASSERT_TRUE(app->platform().ClipboardWriteText("echo hi\n").has_value());
  EXPECT_EQ(app->platform().ClipboardReadText().value(), "echo hi\n");
  // Empty text is a valid write and counts as the second one in the total below.
  ASSERT_TRUE(app->platform().ClipboardWriteText("").has_value());
  EXPECT_EQ(app->platform().ClipboardReadText().value(), "");

  // The length of 3 keeps the NUL and the "b"; built from the literal alone, the string would end
  // after "a" and be accepted.
  auto nul = app->platform().ClipboardWriteText(std::string("a\0b", 3));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().message(), "clipboard: Text enthält ein ungültiges Nullzeichen");
  EXPECT_EQ(shell.writes, 2) << "the clipboard must not be touched";
}

}  // namespace
}  // namespace velmorane::bridge
