// The diagnostics report as the page saves and sends it: through the
// shell's save dialog, and to the account service double.

#include "bridge/diagnostics/diagnosticsapi.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bridge/json.hpp"

#include "account/store.hpp"
#include "account/testing.hpp"
#include "accountservice.hpp"
#include "base/clock.hpp"
#include "base/random.hpp"
#include "bridge/account/profilestore.hpp"
#include "bridge/app.hpp"
#include "bridge/bindings.hpp"
#include "bridge/testing_shell.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Answers save dialogs from a list and remembers what it was asked.
class SavingShell : public testfakes::QuietShell {
 public:
  // Records the request before it looks for an answer, so asked also counts dialogs that fail.
  // Answers are used up from the front, and an empty list is how a test makes the dialog fail.
  base::Result<std::string> SaveFileDialog(const platform::FileDialogOptions& options) override {
    asked.push_back(options);
    if (answers.empty()) return base::Fail("dialog: no answer");
    std::string a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
  std::vector<std::string> answers;
  std::vector<platform::FileDialogOptions> asked;
};

// Starts a whole App on a fresh temporary directory, with a fixed clock, the shell above and a
// profile store that the tests can also write to directly.
class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test processes that run at the same time out of each other's
    // directory.
    dir_ = fs::temp_directory_path() / ("velmorane-diag-" + base::RandomHex(8).value());
    fs::create_directories(dir_);
    Services s;
    s.openVaultStore = [](const std::string& path) { return vault::OpenStore(path); };
    // The path is ignored: the App works on the fixture's own store, so a test can save a profile
    // for it and read back what it stored.
    s.openAccountStore = [this](const std::string&) { return ProfileStoreOver(profiles_); };
    s.clock = &clock_;
    ::setenv("VELMORANE_DATA_DIR", dir_.c_str(), 1);
    // Built and started while VELMORANE_DATA_DIR points at dir_; the variable is removed right
    // after, so it does not leak into later tests.
    app_ = std::make_unique<App>(std::move(s), dir_.string());
    app_->SetShell(&shell_);
    app_->Startup(base::Context::Background());
    ::unsetenv("VELMORANE_DATA_DIR");
  }
  void TearDown() override {
    // Shut down first, so the App is done with its files before their directories are removed.
    app_->Shutdown(base::Context::Background());
    fs::remove_all(dir_);
    fs::remove_all(accountDir_);
  }

  // Calls a bound method by name with JSON arguments. A success is the raw JSON, "null" for a
  // method that returns only a status, and a failure gets "error: " in front, so one string
  // comparison checks either outcome.
  std::string call(const std::string& method, const json& args) {
    Bindings bindings(*app_);
    auto got = bindings.Invoke(base::Context::Background(), method, args.dump());
    return got ? *got : "error: " + got.error().message();
  }

  fs::path dir_;
  // 2025-12-31 23:59:59 UTC, one second before the new year; the default file name of the export
  // test is derived from it.
  base::FakeClock clock_{std::chrono::system_clock::from_time_t(1767225599)};
  SavingShell shell_;
  // Kept apart from dir_, whose entries the export test counts.
  fs::path accountDir_ = fs::temp_directory_path() / ("velmorane-diag-account-" + base::RandomHex(8).value());
  std::shared_ptr<account::Store> profiles_ =
      std::make_shared<account::Store>((accountDir_ / "account.dat").string(), account::testing::FixedProtector());
  // Declared last and so destroyed first, while the clock and the shell it points to still exist.
  std::unique_ptr<App> app_;
};

// The expected default name holds a date and time, so the time zone is fixed to UTC before the
// first export.
TEST_F(DiagnosticsTest, ExportThroughTheSaveDialog) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const std::string report = "Velmorane Diagnosebericht\nVersion: v0.2.85\n";
  // One answer for each of the first three exports: a name without extension, one with another
  // extension, and a cancel. The list is empty after that, which makes the last export fail.
  shell_.answers = {(dir_ / "bericht").string(), (dir_ / "bericht.txt").string(), ""};
  // A German page gets a German dialog.
  ASSERT_EQ(call("SetLocale", {"de"}), "null");

  // The returned path is the file written, with .log added, not the name the dialog gave.
  EXPECT_EQ(call("ExportDiagnosticLogs", {report}), json((dir_ / "bericht.log").string()).dump());
  ASSERT_EQ(shell_.asked.size(), 1u);
  EXPECT_EQ(shell_.asked[0].title, "Velmorane-Diagnosebericht speichern");
  EXPECT_EQ(shell_.asked[0].defaultName, "Velmorane-Diagnose-20251231-235959.log");
  ASSERT_EQ(shell_.asked[0].filters.size(), 1u);
  EXPECT_EQ(shell_.asked[0].filters[0].displayName, "Textprotokoll (*.log)");
  EXPECT_EQ(shell_.asked[0].filters[0].pattern, "*.log");
  EXPECT_TRUE(shell_.asked[0].defaultFolder.empty());
  std::stringstream saved;
  saved << std::ifstream(dir_ / "bericht.log").rdbuf();
  EXPECT_EQ(saved.str(), report);
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "bericht.log").c_str(), &st), 0);
  // The mask drops the file type bits; 0600 means that only the owner can read or write the
  // report.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another extension is kept.
  EXPECT_EQ(call("ExportDiagnosticLogs", {report}), json((dir_ / "bericht.txt").string()).dump());
  EXPECT_TRUE(fs::exists(dir_ / "bericht.txt"));

  // Cancelled: an empty path, and nothing new in the folder.
  auto before = std::distance(fs::directory_iterator(dir_), fs::directory_iterator());
  EXPECT_EQ(call("ExportDiagnosticLogs", {report}), "\"\"");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), before);

  // An invalid report never opens the dialog; a failing dialog is the error.
  EXPECT_EQ(call("ExportDiagnosticLogs", {"  "}), "error: diagnose: Bericht ist leer");
  // Still the three dialogs from above: had the blank report reached SaveFileDialog, it would have
  // been recorded as a fourth.
  EXPECT_EQ(shell_.asked.size(), 3u);
  EXPECT_EQ(call("ExportDiagnosticLogs", {report}), "error: dialog: no answer");
}

// Report and version are valid in both calls, so they get as far as the account transport, whose
// error comes back behind the prefix. A version that was turned down would give the version error
// instead.
TEST_F(DiagnosticsTest, SendNeedsTheAccountAndCarriesBodyAndToken) {
  // The first start made this device's own master: a profile, no account.
  EXPECT_EQ(call("SendDiagnosticLogs", {"bericht\n", "v0.2.85"}),
            "error: diagnose: Velmorane-Account erforderlich: account: sign in before connecting a vault");
  // Blanks around the version are trimmed before it is judged.
  EXPECT_EQ(call("SendDiagnosticLogs", {"bericht\n", " v0.2.85\t"}),
            "error: diagnose: Velmorane-Account erforderlich: account: sign in before connecting a vault");
}

TEST_F(DiagnosticsTest, SendReachesTheAccountService) {
  accountdouble::AccountService service;
  ASSERT_TRUE(service.Start());
  auto session = service.CreateAccount("a@example.org", "pw-123456789", "laptop", std::vector<std::uint8_t>(32, 1));
  account::Profile profile;
  profile.ServerURL = service.URL();
  profile.UserID = session.User.ID;
  profile.DeviceID = session.Device.ID;
  profile.AccessToken = session.AccessToken;
  profile.RefreshToken = session.RefreshToken;
  profile.AccessExpires = 0;  // spent: the send renews the session first
  // Saved into the store the running App already uses, so it counts as signed in without a
  // restart.
  ASSERT_TRUE(profiles_->Save(profile));

  EXPECT_EQ(call("SendDiagnosticLogs", {"Velmorane Diagnosebericht\n", "  v0.2.85 "}), "null");
  auto sent = service.Requests("POST /v1/diagnostics/email");
  ASSERT_EQ(sent.size(), 1u);
  // Compares parsed JSON, so the order of the keys does not matter; the version must arrive
  // without its blanks.
  EXPECT_EQ(json::parse(sent[0].body), json({{"report", "Velmorane Diagnosebericht\n"}, {"version", "v0.2.85"}}));
  auto refreshed = service.Requests("POST /v1/auth/refresh");
  ASSERT_EQ(refreshed.size(), 1u);
  std::string token = json::parse(refreshed[0].body).value("refreshToken", "");
  // The renewal must have used the refresh token saved above.
  EXPECT_EQ(token, session.RefreshToken);
  EXPECT_TRUE(sent[0].header("authorization").starts_with("Bearer "));
  EXPECT_NE(sent[0].header("authorization"), "Bearer " + session.AccessToken) << "a fresh access token is used";
  // The rotated refresh token is kept for the next call.
  EXPECT_NE(profiles_->Load().value().RefreshToken, session.RefreshToken);
  EXPECT_EQ(service.Diagnostics(), std::vector<std::string>{"Velmorane Diagnosebericht\n"});

  // A second send has to work with the session the first one renewed and stored.
  EXPECT_EQ(call("SendDiagnosticLogs", {"zweiter\n", "v0.2.85"}), "null");
  EXPECT_EQ(service.Diagnostics().size(), 2u);

  // The detail of the injected 503 answer must reach the caller behind the prefix for a failed
  // send.
  accountdouble::Fault fault;
  fault.status = 503;
  fault.detail = "support mailbox is down";
  service.InjectFault("POST /v1/diagnostics/email", fault);
  EXPECT_EQ(call("SendDiagnosticLogs", {"dritter\n", "v0.2.85"}),
            "error: diagnose: Bericht senden: support mailbox is down");

  // Validation comes first.
  for (auto [report, version, error] :
       {std::tuple{" ", "v1", "diagnose: Bericht ist leer"}, std::tuple{"r", "", "diagnose: ungueltige Versionsangabe"},
        std::tuple{"r", "v\t1", "diagnose: ungueltige Versionsangabe"}}) {
    // Each row breaks one rule: a blank report, an empty version, and a tab inside the version,
    // where trimming does not reach it.
    EXPECT_EQ(call("SendDiagnosticLogs", {report, version}), std::string("error: ") + error);
  }
  // Still the two accepted reports: neither the one that met the fault nor the three invalid ones
  // were added.
  EXPECT_EQ(service.Diagnostics().size(), 2u);
}

}  // namespace
}  // namespace velmorane::bridge
