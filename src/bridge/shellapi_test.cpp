// The small shell-service families: platform information, clipboard,
// the session log, connection progress, opening local files, and
// the method table's TypeScript side.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "bridge/app.hpp"
#include "bridge/bindings.hpp"
#include "bridge/common/progress.hpp"
#include "bridge/common/vaultaccess.hpp"
#include "bridge/json.hpp"
#include "bridge/platform/platformapi.hpp"
#include "bridge/records/recordsapi.hpp"
#include "bridge/testing_shell.hpp"
#include "platform/shell.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::HasSubstr;

// Builds an app with empty Services, so tests that need a vault or a shell must supply one. The
// directory carries the process id to keep parallel runs apart. The environment is shared by the
// whole process, so the variable is unset again before returning.
std::unique_ptr<App> newApp(bool qaLive = false) {
  std::string dir = ::testing::TempDir() + "shellapi-" + std::to_string(::getpid());
  ::setenv("VELMORANE_DATA_DIR", dir.c_str(), 1);
  auto app = qaLive ? App::NewQALiveApp(dir, Services{}) : App::NewApp(Services{});
  ::unsetenv("VELMORANE_DATA_DIR");
  return std::move(*app);
}

TEST(ShellAPI, PlatformThroughTheBoundTable) {
  // Both kinds of app go through the bound table, so the JSON form is checked along with the
  // values.
  for (bool qaLive : {false, true}) {
    auto app = newApp(qaLive);
    app->Startup(base::Context::Background());
    Bindings bindings(*app);
    json got = json::parse(bindings.Invoke(base::Context::Background(), "Platform", "[]").value());
    // The effective user is looked up, as for "elevated" below: under sudo the expected name is
    // root's. Without a passwd entry an empty name is expected.
    passwd* pw = ::getpwuid(::geteuid());
    // The os and arch values are fixed, so this passes only on 64-bit x86 Linux. One flag drives
    // both "qa" and "qaLive".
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
  auto app = newApp();
  // No shell is set yet, so the read must fail with an error and not return empty text.
  EXPECT_EQ(app->platform().ClipboardReadText().error().message(), "clipboard: not available");
  testfakes::QuietShell shell;
  app->SetShell(&shell);
  ASSERT_TRUE(app->platform().ClipboardWriteText("echo hi\n").has_value());
  EXPECT_EQ(app->platform().ClipboardReadText().value(), "echo hi\n");
  // Empty text is a valid write and must replace the earlier text.
  ASSERT_TRUE(app->platform().ClipboardWriteText("").has_value());
  EXPECT_EQ(app->platform().ClipboardReadText().value(), "");

  // The explicit length 3 keeps the NUL; built from the literal alone, the string would end at
  // "a".
  auto nul = app->platform().ClipboardWriteText(std::string("a\0b", 3));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().message(), "clipboard: Text enthält ein ungültiges Nullzeichen");
  // The two accepted writes above make 2; a refused text that still reached the shell would make
  // 3.
  EXPECT_EQ(shell.writes, 2) << "the clipboard must not be touched";
}

TEST(ShellAPI, SessionLogsThroughTheVaultStore) {
  auto app = newApp();
  // With empty Services there is no vault, and both calls must say so.
  EXPECT_EQ(app->records().SessionLogs().error().message(), "bridge: vault storage is unavailable");
  EXPECT_EQ(app->records().ClearSessionLogs().error().message(), "bridge: vault storage is unavailable");

  fs::path dir = fs::temp_directory_path() / ("velmorane-logs-" + std::to_string(::getpid()));
  ::setenv("VELMORANE_DATA_DIR", dir.c_str(), 1);
  // A second app with the default services has a real store. It is given its own folder, and the
  // variable stays set until after its shut-down.
  App started(DefaultServices(), dir.string());
  started.Startup(base::Context::Background());
  auto store = started.vaultAccess().vaultStore().value();
  // The empty braces leave the end time unset, which is what makes this session an open one.
  vault::SessionLog open{"s1", "example.org", 22, "alice", base::WallTime(std::chrono::milliseconds(1700000000123)), {}, ""};
  ASSERT_TRUE(store->BeginSessionLog(open));
  Bindings bindings(started);
  auto listed = json::parse(bindings.Invoke(base::Context::Background(), "SessionLogs", "[]").value());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["sessionId"], "s1");
  EXPECT_EQ(listed[0]["port"], 22);
  EXPECT_FALSE(listed[0].contains("endedAt")) << "an open session has no end";
  // Clearing removes the open session as well, not only ended ones.
  ASSERT_TRUE(started.records().ClearSessionLogs());
  EXPECT_TRUE(started.records().SessionLogs().value().empty());
  started.Shutdown(base::Context::Background());
  ::unsetenv("VELMORANE_DATA_DIR");
  fs::remove_all(dir);
}

TEST(ShellAPI, ConnectionProgressEvents) {
  auto app = newApp();
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;
  // The lock covers a sink called from another thread. The checks below read without it, relying
  // on each emit having reached the sink before it returns.
  app->SetEventSink([&](const base::Context&, std::string_view name, std::string payload) {
    std::lock_guard lock(mu);
    seen.emplace_back(name, std::move(payload));
  });
  // The longest trace id accepted. Of the four calls below, the empty id and the one with 81
  // characters are dropped, which leaves two events.
  std::string id80(80, 'a');
  app->connectionProgress().emitConnectionProgress("", "resolving", "h", "");
  app->connectionProgress().emitConnectionProgress(std::string(81, 'a'), "resolving", "h", "");
  app->connectionProgress().emitConnectionProgress(id80, "connecting", "jump:22", "10.0.0.1:22");
  app->connectionProgress().emitConnectionProgress("t", "session_ready", "h", "");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "connection:progress");
  EXPECT_EQ(json::parse(seen[0].second),
            json({{"traceId", id80}, {"stage", "connecting"}, {"target", "jump:22"}, {"detail", "10.0.0.1:22"}}));
  // The empty detail must be missing from the object, not present as "".
  EXPECT_EQ(json::parse(seen[1].second), json({{"traceId", "t"}, {"stage", "session_ready"}, {"target", "h"}}));
}

TEST(ShellAPI, EveryBoundMethodNamesItsParameters) {
  // The generated TypeScript needs a name for each argument and a result type, so a method added
  // without them fails here under its own name.
  for (const auto& m : Bindings::Methods()) {
    EXPECT_EQ(m.params.size(), m.arity) << m.name;
    EXPECT_FALSE(m.tsResult.empty()) << m.name;
  }
  std::string ts = Bindings::TypeScriptModule();
  // One wrapper is compared in full: the arguments travel as an array, and a call without a result
  // becomes void.
  EXPECT_THAT(ts, HasSubstr("export async function ClipboardWriteText(text: string): Promise<void> {\n"
                            "  return (await caller(\"ClipboardWriteText\", [text])) as void;\n}"));
}

}  // namespace
}  // namespace velmorane::bridge
