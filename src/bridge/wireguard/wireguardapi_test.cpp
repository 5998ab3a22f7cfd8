// The profile lists and defaults as the page changes them, over a real
// vault store.

#include "bridge/wireguard/wireguardapi.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "bridge/testing_shell.hpp"
#include "bridge/testing_vaults.hpp"
#include "bridge/testing_wireguard.hpp"
#include "platform/shell.hpp"

namespace velmorane::bridge {
namespace {

using testing::VaultAPITest;
using testing::WriteWireGuardProfile;

// Answers both dialogs from one preset result and keeps the options it was asked with, so a test
// can play the user's choice and then check title and filters.
class ChooserShell : public testfakes::QuietShell {
 public:
  base::Result<std::string> OpenFileDialog(const platform::FileDialogOptions& o) override {
    asked.push_back(o);
    return chosen;
  }
  base::Result<std::vector<std::string>> OpenFilesDialog(const platform::FileDialogOptions& o) override {
    asked.push_back(o);
    return std::vector<std::string>{chosen.value_or("")};
  }
  base::Result<std::string> chosen;
  std::vector<platform::FileDialogOptions> asked;
};

class WireGuardSettingsTest : public VaultAPITest {
 protected:
  void SetUp() override {
    VaultAPITest::SetUp();
    // The app and its store have to be running before NewVault can add a vault.
    Start();
    vault_ = NewVault();
    a_ = WriteWireGuardProfile(dir_ / "a.conf").string();
    b_ = WriteWireGuardProfile(dir_ / "b.conf").string();
    bad_ = (dir_ / "bad.conf").string();
    // The bad option stands on the second line, which the expected error texts name. The temporary
    // stream closes at the end of the statement, so the file is complete before anything reads it.
    std::ofstream(bad_) << "[Interface]\nMTU = 9000000\n";
  }
  WireGuardAPI& wg() { return app_->wireGuard(); }
  std::vector<std::string> global() { return wg().WireGuardProfiles().value().Paths; }
  vault::WireGuardRules rules() { return wg().VaultWireGuardRules(vault_).value(); }

  std::string vault_, a_, b_, bad_;
};

TEST_F(WireGuardSettingsTest, AddingReadsEveryFileFirstAndStoresEachPathOnce) {
  // The padded and the plain spelling collapse into one entry. The next call then appends only b_,
  // since a_ is already listed, which gives the order a_, b_.
  ASSERT_TRUE(wg().AddWireGuardProfiles("", {" " + a_ + " ", a_}));
  ASSERT_TRUE(wg().AddWireGuardProfiles("", {b_, a_}));
  EXPECT_EQ(global(), (std::vector<std::string>{a_, b_}));

  // One bad file in the list stores none of them.
  auto st = wg().AddWireGuardProfiles(vault_, {a_, b_, bad_});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "bad.conf: WireGuard: invalid or unsupported configuration option on line 2");
  EXPECT_TRUE(rules().ProfilePaths.empty());
  ASSERT_TRUE(wg().AddWireGuardProfile(vault_, b_));
  EXPECT_EQ(rules().ProfilePaths, std::vector<std::string>{b_});
  // Adding b_ to the vault must leave the global list as it was.
  EXPECT_EQ(global(), (std::vector<std::string>{a_, b_}));
  EXPECT_TRUE(wg().AddWireGuardProfiles(vault_, {}));

  auto missing = wg().AddWireGuardProfile("", (dir_ / "gone.conf").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "gone.conf: WireGuard: configuration file unavailable; select a local .conf file in the host settings");
}

TEST_F(WireGuardSettingsTest, DefaultsMustBeListedAndCannotBeRemoved) {
  ASSERT_TRUE(wg().AddWireGuardProfiles("", {a_}));
  ASSERT_TRUE(wg().AddWireGuardProfiles(vault_, {b_}));
  struct Case {
    std::string name, vault, path;
    bool direct;
    std::string err;
  } cases[] = {
      {"a profile and direct", vault_, a_, true, "WireGuard: select a profile or a direct connection"},
      {"global default from a vault list", "", b_, false, "WireGuard: add the configuration to global profiles first"},
      {"vault default outside both lists", vault_, bad_, false,
       "WireGuard: add the configuration to global or Vault profiles first"},
      {"vault default from the global list", vault_, a_, false, ""},
      {"global default", "", a_, false, ""},
  };
  // The rows run in order on shared records. The refused ones come first, and the last two succeed
  // and leave a_ as the default of both scopes, which the rest of the test relies on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = wg().SetWireGuardDefault(c.vault, c.path, c.direct);
    EXPECT_EQ(st ? "" : st.error().message(), c.err);
  }
  EXPECT_EQ(rules().DefaultPath, a_);
  EXPECT_EQ(wg().WireGuardProfiles().value().DefaultPath, a_);

  // Refused because a_ is the global default. Clearing that default below is what lets the same
  // removal succeed later.
  auto st = wg().RemoveWireGuardProfile("", a_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "WireGuard: choose another default before removing this profile");
  ASSERT_TRUE(wg().RemoveWireGuardProfile("", "not listed"));
  ASSERT_TRUE(wg().SetWireGuardDefault("", "", false));
  // The vault keeps a default whose file left the global list.
  ASSERT_TRUE(wg().RemoveWireGuardProfile("", a_));
  EXPECT_TRUE(global().empty());
  EXPECT_EQ(rules().DefaultPath, a_);
  // Choosing direct also has to drop the a_ that was the vault's default until now.
  ASSERT_TRUE(wg().SetWireGuardDefault(vault_, "", true));
  EXPECT_TRUE(rules().DefaultDirect);
  EXPECT_EQ(rules().DefaultPath, "");

  // The page sees the records with the names it reads.
  auto json = Call("VaultWireGuardRules", {vault_});
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, (nlohmann::json{{"defaultPath", ""}, {"defaultDirect", true}, {"profilePaths", {b_}}}));
  auto status = Call("WireGuardStatus", nlohmann::json::array());
  ASSERT_TRUE(status);
  // With no busy tunnel the page gets an empty array, not null.
  EXPECT_EQ(*status, nlohmann::json::array());
}

TEST_F(WireGuardSettingsTest, ChoosingAFileChecksIt) {
  ChooserShell shell;
  app_->SetShell(&shell);
  struct Case {
    std::string name;
    base::Result<std::string> chosen;
    std::string path, err;
  } cases[] = {
      {"cancelled", std::string(), "", ""},
      {"a profile", a_, a_, ""},
      {"not a profile", bad_, "", "WireGuard: invalid or unsupported configuration option on line 2"},
      {"dialog failure", base::Fail("dialog: not available"), "", "dialog: not available"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets the dialog's answer before the call. For the bad file the dialog itself
    // succeeds, so the error can only come from reading the file afterwards.
    shell.chosen = c.chosen;
    auto got = wg().ChooseWireGuardFile();
    EXPECT_EQ(got ? *got : "", c.path);
    EXPECT_EQ(got ? "" : got.error().message(), c.err);
  }
  ASSERT_FALSE(shell.asked.empty());
  EXPECT_EQ(shell.asked[0].title, "Choose WireGuard configuration");
  ASSERT_EQ(shell.asked[0].filters.size(), 1u);
  EXPECT_EQ(shell.asked[0].filters[0].pattern, "*.conf");
  // The app holds a plain pointer to a shell on this function's stack and outlives it, so the
  // pointer is taken back before the shell goes away.
  app_->SetShell(nullptr);
}

}  // namespace
}  // namespace velmorane::bridge
