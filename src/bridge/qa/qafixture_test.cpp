// The QA fixture that plain QA mode seeds at start-up.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/files.hpp"
#include "bridge/app.hpp"
#include "bridge/common/vaultaccess.hpp"
#include "bridge/testing_vaults.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::kServer;
using testing::text;
using testing::VaultAPITest;

// Lets a test stop the app and start a new one on the same folder, which is how a second QA start
// is played through. What accounts_ and chats_ have recorded stays readable across such a restart.
class QAFixtureTest : public VaultAPITest {
 protected:
  // Seeding happens inside Startup, so files or profiles a test wants to be found must be in place
  // before this call.
  App& StartQA(bool live = false) {
    auto app = live ? App::NewQALiveApp(qaDir().string(), services()) : App::NewQAApp(qaDir().string(), services());
    EXPECT_TRUE(app);
    app_ = std::move(*app);
    app_->Startup(base::Context::Background());
    return *app_;
  }
  // Shuts the app down before dropping it, so the next start begins with a new object on the same
  // data.
  void Stop() {
    app_->Shutdown(base::Context::Background());
    app_.reset();
  }
  fs::path qaDir() const { return dir_ / "data"; }
  fs::path projectDir() const { return qaDir() / "qa-projects" / "velmorane-designlabor"; }

  // Everything the fixture is made of, as comparable text.
  std::string Snapshot() {
    // Record versions are part of the text, so a needless second write can show even when the
    // content is equal. An unreadable file appears as "<missing>" and does not end the test.
    std::string out;
    auto vaults = store().Vaults().value();
    for (const auto& v : vaults) {
      out += "vault " + v.Name + "\n";
      auto records = store().List(v.ID).value();
      for (const auto& r : records) out += "  " + r.Type + " v" + std::to_string(r.Version) + " " + text(r) + "\n";
    }
    for (const char* name : {"README.md", "preview.html"}) {
      out += std::string(name) + ": " + base::ReadFile(projectDir() / name).value_or("<missing>") + "\n";
    }
    for (const auto& chat : chats_->saved) out += "chat " + chat.title + " " + chat.transcript + "\n";
    return out;
  }
};

TEST_F(QAFixtureTest, SeedingTwiceGivesTheSameContent) {
  StartQA();
  ASSERT_TRUE(store().MasterUnlocked());
  std::string first = Snapshot();
  Stop();
  StartQA();
  EXPECT_EQ(Snapshot(), first);

  auto vaults = store().Vaults().value();
  // Exactly one vault, and below one project and one chat, after two starts: a lookup that missed
  // its item would leave two.
  ASSERT_EQ(vaults.size(), 1u);
  EXPECT_EQ(vaults[0].Name, "QA-Projektlabor");
  auto projects = store().ListTypes(vaults[0].ID, {"agent-project"}).value();
  ASSERT_EQ(projects.size(), 1u);
  auto project = json::parse(text(projects[0]));
  EXPECT_EQ(project["name"], "Velmorane Designlabor");
  EXPECT_EQ(project["paths"][store().DeviceID()], projectDir().string());
  EXPECT_EQ(project["syncMode"], "manual");

  // These are bytes, not characters: the "ö" in the text takes two in UTF-8.
  EXPECT_EQ(base::ReadFile(projectDir() / "README.md").value().size(), 102u);
  EXPECT_EQ(base::ReadFile(projectDir() / "preview.html").value().size(), 195u);
  // Masking with all compares just the nine access bits, which must be exactly 0600.
  EXPECT_EQ(fs::status(projectDir() / "README.md").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  ASSERT_EQ(chats_->saved.size(), 1u);
  const auto& chat = chats_->saved[0];
  EXPECT_EQ(chat.projectUUID, projects[0].UUID);
  EXPECT_EQ(chat.providerSessionID, "qa-prompt-navigation");
  auto transcript = json::parse(chat.transcript);
  // Twelve rounds of two entries each, so index 0 is the first prompt and index 23 the last
  // answer.
  ASSERT_EQ(transcript.size(), 24u);
  EXPECT_EQ(transcript[0]["text"], "QA-Prompt 01: Prüfe den Abschnitt der Projektansicht.");
  EXPECT_EQ(transcript[23]["role"], "assistant");
  EXPECT_EQ(transcript[23]["text"],
            "QA-Antwort 12: Dieser Eintrag dient ausschließlich zum Testen der Prompt-Navigation.");
}

TEST_F(QAFixtureTest, KeepsWhatTheTesterChanged) {
  fs::create_directories(projectDir());
  // Written before the first start, so the fixture meets a file it did not create and must leave
  // its text alone.
  std::ofstream(projectDir() / "README.md") << "eigene Notizen\n";
  StartQA();
  EXPECT_EQ(base::ReadFile(projectDir() / "README.md").value(), "eigene Notizen\n");
  std::string vault = store().Vaults().value().at(0).ID;
  // Renaming takes away the name the fixture searches for.
  ASSERT_TRUE(store().RenameVault(vault, "Umbenannt"));
  Stop();

  StartQA();
  auto vaults = store().Vaults().value();
  // The renamed vault stays and a new one with the expected name follows it, hence two.
  ASSERT_EQ(vaults.size(), 2u);
  EXPECT_EQ(vaults[1].Name, "QA-Projektlabor");
}

TEST_F(QAFixtureTest, ResetsAnIncompleteAccount) {
  AccountProfile incomplete;
  incomplete.serverURL = kServer;
  incomplete.userID = "u1";
  incomplete.deviceID = "d1";
  incomplete.refreshToken = "t";
  // Signed in, but masterReady is still unset: the combination the fixture resets.
  accounts_->profile = incomplete;
  StartQA();
  EXPECT_EQ(accounts_->saves, 1);
  EXPECT_FALSE(accounts_->profile->connected());

  // A complete one is left alone.
  Stop();
  incomplete.masterReady = true;
  accounts_->profile = incomplete;
  StartQA();
  // Still the one save from the first start: with masterReady set, the same profile is not written
  // again.
  EXPECT_EQ(accounts_->saves, 1);
}

TEST_F(QAFixtureTest, DoesNothingOutsidePlainQAMode) {
  StartQA(/*live=*/true);
  EXPECT_FALSE(store().HasMaster().value());
  EXPECT_FALSE(fs::exists(projectDir()));
  Stop();

  // Started without a master, so one found afterwards could only come from the fixture.
  Start(/*withMaster=*/false);
  EXPECT_FALSE(store().HasMaster().value());
  EXPECT_FALSE(fs::exists(projectDir()));
}

TEST_F(QAFixtureTest, TheMasterSecretIsASetting) {
  StartQA();
  std::string seeded = store().Vaults().value().at(0).ID;
  Stop();

  // Another secret cannot open the store seeded with the default one; the
  // fixture then stops at the unlock.
  Services s = services();
  s.qaMasterSecret = "another-secret-for-this-store1";
  app_ = std::move(App::NewQAApp(qaDir().string(), std::move(s)).value());
  // The failed unlock does not keep the app from starting: the store can still be asked, but it
  // and the vault seeded earlier stay locked.
  app_->Startup(base::Context::Background());
  EXPECT_FALSE(store().MasterUnlocked());
  EXPECT_FALSE(store().IsUnlocked(seeded));
}

}  // namespace
}  // namespace velmorane::bridge
