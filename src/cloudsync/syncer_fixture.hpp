#pragma once
// Machines that share one vault through the account service double: each
// its own data folder, vault store and device key pair.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "accountservice.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "cloudsync/syncer.hpp"
#include "synccrypto/devicekey.hpp"

namespace velmorane::cloudsync::synctest {

using accountdouble::AccountService;
using accountdouble::Fault;
using namespace std::chrono_literals;

const std::string kEmail = "ada@example.org";
const std::string kPassword = "correct horse";
constexpr std::string_view kMaster = "master secret";
const base::Context kCtx = base::Context::Background();

vault::ByteView bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string dataText(const vault::Record& r) { return std::string(r.Data.begin(), r.Data.end()); }

// The log lines written while it lives.
class LogLines {
 public:
  LogLines() {
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { base::SetLogSink({}); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;
  // How many lines hold `part`.
  std::size_t count(std::string_view part) {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(part) != l.npos; }));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// One machine: its own data folder, vault store and device key pair.
struct Device {
  std::filesystem::path dir;
  std::shared_ptr<vault::Store> store;
  std::string vault;
  synccrypto::DeviceKeyPair keys;
  cloudsync::Session session;  // the account session of this device

  explicit Device(const std::string& name) {
    static std::atomic<int> counter{0};
    dir = std::filesystem::temp_directory_path() /
          ("velmorane-syncer-" + std::to_string(::getpid()) + "-" + name + "-" +
           std::to_string(counter++));
    std::filesystem::create_directories(dir);
    store = vault::OpenStore(dir / "vaults.db").value();
    EXPECT_TRUE(store->SetMaster(bytes(kMaster)));
    keys = synccrypto::Generate().value();
  }
  ~Device() {
    store.reset();
    std::filesystem::remove_all(dir);
  }

  vault::Record put(const std::string& type, const std::string& data, const std::string& uuid = "") {
    vault::Record r;
    r.UUID = uuid;
    r.Type = type;
    r.Data.assign(data.begin(), data.end());
    return store->Put(vault, r).value();
  }
  vault::SyncProfile profile() { return store->SyncProfile(vault).value(); }
};

class SyncerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    accountdouble::Options options;
    options.clock = &clock_;
    service_ = std::make_unique<AccountService>(options);
    ASSERT_TRUE(service_->Start());
    url_ = service_->URL();
  }

  Syncer syncer(Device& d) {
    Syncer s(*d.store);
    s.WithClock([this] { return clock_.Now(); });
    return s;
  }

  // The first device: creates the account and publishes a new local vault.
  void publish(Device& a) {
    a.vault = a.store->CreateVault("Work").value().ID;
    a.session = service_->CreateAccount(kEmail, kPassword, "A", a.keys.Public);
    auto p = syncer(a).ConnectVault(kCtx, a.vault, url_, "A", a.keys.Private.view(), a.keys.Public,
                                    fork(a));
    ASSERT_TRUE(p) << p.error().message();
  }

  // The vault's own service session, forked from the device's account
  // session as the application does.
  cloudsync::Session fork(const Device& d) {
    return client().ForkSession(kCtx, d.session.AccessToken).value();
  }

  // Another device of the account: gets the vault's keyring from `from`
  // and imports the vault into its own store.
  void join(Device& from, Device& to, const std::string& name) {
    to.session = service_->AddDevice(kEmail, name, to.keys.Public);
    grant(from, to);
    Vault remote;
    auto listed = client().Vaults(kCtx, to.session.AccessToken).value();
    for (const auto& v : listed) {
      if (v.ID == from.profile().RemoteVaultID) remote = v;
    }
    auto imported = syncer(to).ImportVault(kCtx, url_, name, remote, to.keys.Private.view(),
                                           to.keys.Public, fork(to));
    ASSERT_TRUE(imported) << imported.error().message();
    to.vault = imported->Vault.ID;
  }

  // A publishes a vault holding one host; B, another device of the
  // account, joins it and syncs. The host.
  vault::Record shareHost(Device& a, Device& b) {
    publish(a);
    auto host = a.put("host", R"({"label":"db"})");
    sync(a);
    join(a, b, "B");
    sync(b);
    return host;
  }

  // What the key provisioning of the owner's device does for a new device.
  void grant(Device& from, Device& to) {
    auto p = from.profile();
    synccrypto::Keyring ring;
    ring.Current = p.KeyVersion;
    for (const auto& [v, key] : p.SyncKeys) ring.Keys.emplace(v, synccrypto::SecretBytes(vault::ByteView(key)));
    auto plain = ring.Encode().value();
    auto envelope =
        synccrypto::Wrap(to.keys.Public, plain.view(), synccrypto::VaultKeyAD(p.RemoteVaultID)).value();
    ASSERT_TRUE(client().PutWrappedKey(kCtx, from.session.AccessToken, p.RemoteVaultID,
                                       to.session.Device.ID, envelope, ring.Current));
  }

  SyncReport sync(Device& d) {
    auto out = syncer(d).Sync(kCtx, d.vault);
    EXPECT_TRUE(out.Status) << out.Status.error().message();
    return out.Report;
  }

  Client client() { return Client::New(url_).value(); }

  base::FakeClock clock_{base::SystemClock().Now()};
  std::unique_ptr<AccountService> service_;
  std::string url_;
};

}  // namespace velmorane::cloudsync::synctest
