// The update methods as the page reaches them through the bound table.

#include "bridge/updates/updatesapi.hpp"

#include <gtest/gtest.h>

#include "bridge/json.hpp"

#include "bridge/app.hpp"
#include "bridge/bindings.hpp"
#include "bridge/testing_shell.hpp"
#include "updates/buildinfo.hpp"

namespace velmorane::bridge {
namespace {

using json = nlohmann::json;

std::string call(App& app, const std::string& method) {
  Bindings bindings(app);
  auto got = bindings.Invoke(base::Context::Background(), method, "[]");
  return got ? *got : "error: " + got.error().message();
}

struct OpeningShell : testfakes::QuietShell {
  base::Status OpenURL(std::string_view url) override {
    opened.emplace_back(url);
    return base::Ok();
  }
  std::vector<std::string> opened;
};

// A build without an update service says so, so that the page can point to
// the system's package manager instead of offering checks that fail.
TEST(UpdatesAPI, WithoutAManagerOnlyTheRunningVersion) {
  auto app = testfakes::NewBareApp();
  app->Startup(base::Context::Background());
  EXPECT_EQ(json::parse(call(*app, "UpdateStatus")),
            json({{"currentVersion", updates::kCurrentVersion},
                  {"currentCommit", updates::kCurrentCommit},
                  {"available", false},
                  {"downloaded", false},
                  {"updater", false}}));
  for (const char* method : {"CheckForUpdates", "DownloadUpdate", "InstallUpdate"}) {
    EXPECT_EQ(call(*app, method), "error: update: updater is unavailable") << method;
  }
  // Without an account service or a site the patch log has nowhere to be.
  EXPECT_EQ(call(*app, "OpenPatchlog"), "error: update: no server for the patch log is configured");
  app->Shutdown(base::Context::Background());
}

// Without an account service the patch log comes from the product's site,
// whether or not the build checks for updates.
TEST(UpdatesAPI, PatchLogFromTheSiteWithoutAnAccount) {
  std::string dir = ::testing::TempDir() + "updatesapi-site-" + std::to_string(::getpid());
  Services s;
  s.siteOrigin = "https://site.invalid/";
  ::setenv("VELMORANE_DATA_DIR", dir.c_str(), 1);
  App app(std::move(s), dir);
  app.Startup(base::Context::Background());
  ::unsetenv("VELMORANE_DATA_DIR");
  OpeningShell shell;
  app.SetShell(&shell);
  EXPECT_EQ(call(app, "OpenPatchlog"), "null");
  EXPECT_EQ(shell.opened, std::vector<std::string>{"https://site.invalid/patchlog"});
  app.Shutdown(base::Context::Background());
}

TEST(UpdatesAPI, InstallingIsLeftToThePackageManager) {
  std::string dir = ::testing::TempDir() + "updatesapi-" + std::to_string(::getpid());
  Services s;
  s.openUpdater = [](const std::string& updatesDir) -> base::Result<std::shared_ptr<Updater>> {
    auto m = updates::Manager::New("https://updates.invalid", updatesDir,
                                   {.platform = "linux-amd64", .currentVersion = "v0.2.85", .currentCommit = "abc"});
    if (!m) return base::Fail(m.error());
    return std::shared_ptr<Updater>(std::move(*m));
  };
  ::setenv("VELMORANE_DATA_DIR", dir.c_str(), 1);
  App app(std::move(s), dir);
  app.Startup(base::Context::Background());
  ::unsetenv("VELMORANE_DATA_DIR");
  EXPECT_EQ(json::parse(call(app, "UpdateStatus"))["currentCommit"], "abc");
  EXPECT_EQ(json::parse(call(app, "UpdateStatus"))["updater"], true);
  EXPECT_EQ(call(app, "InstallUpdate"),
            "error: update: on Linux the update is installed with the system's package manager");
  EXPECT_EQ(call(app, "DownloadUpdate"), "error: update: no newer release is available");
  OpeningShell shell;
  app.SetShell(&shell);
  EXPECT_EQ(call(app, "OpenPatchlog"), "null");
  EXPECT_EQ(shell.opened, std::vector<std::string>{"https://updates.invalid/patchlog"});
  app.Shutdown(base::Context::Background());
}

}  // namespace
}  // namespace velmorane::bridge
