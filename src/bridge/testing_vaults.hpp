/*
 * Wires an App to a real vault store in a randomly named temporary folder and puts in-memory fakes
 * in place of the account, link, teams and chats services. SetUp prepares only the folder, the
 * environment variable and the clock; a test may then change the fakes or the tick before Start
 * builds the Services, starts the App and, unless told otherwise, sets the master. The fixture and
 * the App share the fakes, so a test can alter answers or read recorded calls while the App runs.
 * Whatever goes through app_, such as store() or Call, needs it set first.
 */
#pragma once
// For the tests of the vault-store domains: an App over a real vault store
// in a temporary folder, with the account, teams and projects layers as
// fakes that answer the way those layers are meant to.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include "bridge/json.hpp"

#include "base/random.hpp"
#include "bridge/app.hpp"
#include "bridge/bindings.hpp"
#include "bridge/common/vaultaccess.hpp"
#include "bridge/services.hpp"
#include "bridge/testing_accounts.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

inline const std::string kServer = "https://sync.example";
inline const std::vector<std::uint8_t> kSecret(32, 'k');

struct FakeAccounts : AccountStore {
  base::Result<AccountProfile> Load() override {
    std::lock_guard lock(mu);
    // An empty profile answers with loadError, so a test can imitate a missing account or a broken
    // profile by changing that one field.
    if (!profile) return base::Fail(loadError);
    return *profile;
  }
  base::Status Save(const AccountProfile& p) override {
    std::lock_guard lock(mu);
    profile = p;
    ++saves;
    return base::Ok();
  }
  std::mutex mu;
  std::optional<AccountProfile> profile;
  base::Error loadError = ErrAccountNotConfigured;
  int saves = 0;
};

struct FakeChats : ProjectChats {
  base::Result<std::vector<std::string>> Titles(const std::string&, const std::string&) override {
    std::vector<std::string> out;
    for (const auto& s : saved) out.push_back(s.title);
    return out;
  }
  base::Status Save(const ProjectAgentSessionSeed& seed) override {
    saved.push_back(seed);
    return base::Ok();
  }
  std::vector<ProjectAgentSessionSeed> saved;
};

inline std::string text(const vault::Record& r) { return std::string(r.Data.begin(), r.Data.end()); }

inline vault::Record record(std::string type, const std::string& data) {
  vault::Record r;
  r.Type = std::move(type);
  r.Data.assign(data.begin(), data.end());
  return r;
}

class VaultAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velmorane-vaultapi-" + base::RandomHex(8).value());
    ::setenv("VELMORANE_DATA_DIR", (dir_ / "data").c_str(), 1);
    clock_.Set(base::WallTime(std::chrono::seconds(1'800'000'000)));
  }
  void TearDown() override {
    // The App is shut down and destroyed before the folder is removed, because its store lives in
    // there. A test that never started one leaves app_ null.
    if (app_) app_->Shutdown(base::Context::Background());
    app_.reset();
    ::unsetenv("VELMORANE_DATA_DIR");
    fs::remove_all(dir_);
  }

  Services services() {
    Services s;
    s.openVaultStore = [](const std::string& path) { return vault::OpenStore(path); };
    s.openAccountStore = [this](const std::string&) { return accounts_; };
    s.accountLink = link_;
    s.teamHosts = teams_;
    s.projectChats = chats_;
    // The App gets a bare pointer to the clock, so the fixture has to keep clock_ alive until app_
    // is gone; TearDown resets app_ first.
    s.clock = &clock_;
    // Taken over when the Services are built, so a test has to set tick_ before Start. The default
    // of one hour keeps the ticks out of short tests.
    s.lockTickInterval = tick_;
    s.sshDirectoryOverride = sshDirectory_;
    return s;
  }

  // Starts an App over a fresh store whose master is set and unlocked.
  App& Start(bool withMaster = true) {
    app_ = std::make_unique<App>(services(), (dir_ / "data").string());
    app_->SetEventSink([this](const base::Context&, std::string_view event, std::string) {
      std::lock_guard lock(eventsMu_);
      events_.emplace_back(event);
    });
    app_->Startup(base::Context::Background());
    if (withMaster) {
      EXPECT_TRUE(store().SetMaster(kSecret));
    }
    return *app_;
  }

  vault::Store& store() { return *app_->vaultAccess().vaultStore().value(); }

  std::string NewVault(const std::string& name = "Privat") { return store().CreateVault(name).value().ID; }

  int Events(std::string_view name) {
    std::lock_guard lock(eventsMu_);
    return static_cast<int>(std::count(events_.begin(), events_.end(), name));
  }

  // Takes the road of the page: the method is looked up by name, the arguments travel as JSON text
  // and the answer is parsed back. A failed call passes its error on unchanged.
  base::Result<json> Call(std::string_view method, const json& args) {
    Bindings b(*app_);
    auto out = b.Invoke(base::Context::Background(), method, args.dump());
    if (!out) return base::Fail(out.error());
    return json::parse(*out);
  }

  fs::path dir_;
  base::FakeClock clock_;
  std::chrono::milliseconds tick_ = 1h;
  std::string sshDirectory_;  // the user's SSH folder when set
  std::shared_ptr<FakeAccounts> accounts_ = std::make_shared<FakeAccounts>();
  std::shared_ptr<testfakes::FakeLink> link_ = std::make_shared<testfakes::FakeLink>();
  std::shared_ptr<testfakes::FakeTeams> teams_ = std::make_shared<testfakes::FakeTeams>();
  std::shared_ptr<FakeChats> chats_ = std::make_shared<FakeChats>();
  std::unique_ptr<App> app_;
  std::mutex eventsMu_;
  std::vector<std::string> events_;
};

}  // namespace velmorane::bridge::testing
