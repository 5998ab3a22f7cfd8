#pragma once
// Devices of the account service double as whole applications: each has its
// own data folder and signed-in profile, and runs the real background sync
// task on short intervals. Shared by the sync tests.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "account/store.hpp"
#include "account/testing.hpp"
#include "accountservice.hpp"
#include "base/clock.hpp"
#include "base/random.hpp"
#include "bridge/account/profilestore.hpp"
#include "bridge/app.hpp"
#include "bridge/common/vaultaccess.hpp"
#include "cloudsync/client.hpp"
#include "synccrypto/devicekey.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge::synctesting {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Device {
  fs::path dir;
  std::shared_ptr<account::Store> profiles;
  synccrypto::DeviceKeyPair keys;
  cloudsync::Session session;
  std::unique_ptr<App> app;

  vault::Store& store() { return *app->vaultAccess().vaultStore().value(); }
};

class SyncAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.Start());
  }
  void TearDown() override {
    for (auto& d : devices_) {
      if (d->app) d->app->Shutdown(base::Context::Background());
      d->app.reset();
    }
    ::unsetenv("VELMORANE_DATA_DIR");
    fs::remove_all(root_);
  }

  // A device started against the double: a new account, another device of
  // an existing one (`join`), or no account at all (`signedIn` false).
  Device& device(const std::string& email, const std::string& name, bool join = false, bool signedIn = true) {
    auto d = std::make_unique<Device>();
    d->dir = root_ / name;
    fs::create_directories(d->dir);
    d->profiles = std::make_shared<account::Store>((d->dir / "account.dat").string(),
                                                   account::testing::FixedProtector());
    d->keys = synccrypto::Generate().value();
    if (signedIn) {
      d->session = join ? service_.AddDevice(email, name, d->keys.Public)
                        : service_.CreateAccount(email, "pw", name, d->keys.Public);
      account::Profile p;
      p.ServerURL = service_.URL();
      p.UserID = d->session.User.ID;
      p.Email = email;
      p.DeviceID = d->session.Device.ID;
      p.DeviceName = name;
      p.AccessToken = d->session.AccessToken;
      p.RefreshToken = d->session.RefreshToken;
      p.AccessExpires = base::UnixSeconds(base::SystemClock().Now()) + 600;
      p.DevicePrivate = account::SecretBytes(account::Blob(d->keys.Private.view().begin(), d->keys.Private.view().end()));
      p.DevicePublic = d->keys.Public;
      EXPECT_TRUE(d->profiles->Save(p));
    }
    Services s;
    // A build with a service to sign in to: start-up makes no master of its own.
    s.accountServerURL = service_.URL();
    s.openVaultStore = [](const std::string& path) { return vault::OpenStore(path); };
    s.openAccountStore = [profiles = d->profiles](const std::string&) { return ProfileStoreOver(profiles); };
    s.vaultServiceSession = SyncedVaultSession;
    s.clock = &clock_;
    s.cloudImportInterval = importEvery_;
    s.cloudSyncInterval = syncEvery_;
    // The App reads its data folder from the environment at start-up.
    ::setenv("VELMORANE_DATA_DIR", d->dir.c_str(), 1);
    d->app = std::make_unique<App>(s, d->dir.string());
    d->app->Startup(base::Context::Background());
    EXPECT_TRUE(d->store().SetMaster(std::vector<std::uint8_t>(32, 'k')));
    devices_.push_back(std::move(d));
    return *devices_.back();
  }

  // Polls `done` for up to 20 s.
  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 400; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return done();
  }

  static std::string remoteOf(Device& d, const std::string& vaultID) {
    auto p = d.store().SyncProfile(vaultID);
    return p ? p->RemoteVaultID : "";
  }

  cloudsync::Client client() { return cloudsync::Client::New(service_.URL()).value(); }

  const base::Context kCtx = base::Context::Background();
  // How often the background task imports and syncs; a test that counts
  // what its own pass did makes them rare.
  std::chrono::steady_clock::duration importEvery_ = 100ms;
  std::chrono::steady_clock::duration syncEvery_ = 250ms;
  fs::path root_ = fs::temp_directory_path() / ("velmorane-sync-" + base::RandomHex(8).value());
  accountdouble::AccountService service_;
  base::FakeClock clock_{base::SystemClock().Now()};
  std::vector<std::unique_ptr<Device>> devices_;
};

}  // namespace velmorane::bridge::synctesting
