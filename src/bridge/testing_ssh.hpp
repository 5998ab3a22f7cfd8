/*
 * Runs an App in-process and gathers the events it emits, so that a test can wait for a host key
 * question or read the stages of one connection. SSHRoadTest makes the folder and key in SetUp,
 * and the App exists only after Start, which the helpers that read logs or save hosts rely on.
 * SavedHostTest adds a vault that has to be opened before hosts are saved in it. Events is locked
 * because the App may emit from other threads while the test waits.
 */
#pragma once
// For the tests of the SSH road against real OpenSSH servers: what the
// page receives, an App over a real registry and data plane with one test
// key, and a vault to save hosts in.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "bridge/json.hpp"

#include "base/random.hpp"
#include "bridge/app.hpp"
#include "bridge/common/sshconnect.hpp"
#include "bridge/common/vaultaccess.hpp"
#include "bridge/hosts/hostsapi.hpp"
#include "bridge/records/recordsapi.hpp"
#include "bridge/services.hpp"
#include "bridge/testing_terminals.hpp"
#include "dataplane/wsserver.hpp"
#include "hosts/savehost.hpp"
#include "hosts/view.hpp"
#include "session/manager.hpp"
#include "tests/support/sshd.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the page receives.
class Events {
 public:
  void Add(std::string_view name, std::string payload) {
    std::lock_guard lock(mu_);
    all_.emplace_back(std::string(name), std::move(payload));
    cv_.notify_all();
  }
  // The payload of the next "hostkey:confirm" not taken before.
  std::optional<nlohmann::json> NextQuestion(std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    std::optional<nlohmann::json> out;
    // The predicate both searches and takes, under the lock. With questions at positions 3 and 5,
    // the first call leaves questionsTaken_ at 4 and the second finds 5 and leaves 6. A timeout
    // gives an empty optional.
    cv_.wait_for(lock, timeout, [&] {
      for (std::size_t i = questionsTaken_; i < all_.size(); ++i) {
        if (all_[i].first == "hostkey:confirm") {
          questionsTaken_ = i + 1;
          out = nlohmann::json::parse(all_[i].second);
          return true;
        }
      }
      // Nothing up to here was a question, so the next wake-up looks only at newer events.
      questionsTaken_ = all_.size();
      return false;
    });
    return out;
  }
  // Stages of one trace in order of arrival, as far as received; it does not wait.
  std::vector<std::string> Stages(const std::string& trace) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& [name, payload] : all_) {
      if (name != "connection:progress") continue;
      auto j = nlohmann::json::parse(payload);
      if (j.value("traceId", "") == trace) out.push_back(j.value("stage", ""));
    }
    return out;
  }
  int Count(const std::string& name) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& e : all_) n += e.first == name ? 1 : 0;
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> all_;
  std::size_t questionsTaken_ = 0;
};

class SSHRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velmorane-ssh-" + base::RandomHex(8).value());
    fs::create_directories(dir_);
    ::setenv("VELMORANE_DATA_DIR", (dir_ / "data").c_str(), 1);
    key_ = testsupport::GenerateKey(dir_, "id_user");
  }
  void TearDown() override {
    // The event sink holds `this` and writes to events_, which is declared after app_ and so would
    // be destroyed before it. Ending the App here keeps the sink from outliving its target.
    if (app_) app_->Shutdown(base::Context::Background());
    app_.reset();
    ::unsetenv("VELMORANE_DATA_DIR");
    fs::remove_all(dir_);
  }

  App& Start(std::function<void(Services&)> tune = nullptr) {
    mgr_ = std::make_shared<session::Manager>(50);
    auto ws = std::make_shared<dataplane::WSServer>(mgr_);
    ws->SetPageOrigin(testing::kPageOrigin);
    Services s;
    s.mgr = mgr_;
    s.ws = ws;
    s.sessions = std::make_shared<Registry>(mgr_);
    s.dataPlane = ws;
    s.openVaultStore = [](const std::string& path) { return vault::OpenStore(path); };
    // Runs after the defaults are set and before the services move into the App, so a test can
    // replace any of them.
    if (tune) tune(s);
    app_ = std::make_unique<App>(std::move(s), (dir_ / "data").string());
    // Set before Startup so that events sent while starting are caught too.
    app_->SetEventSink([this](const base::Context&, std::string_view name, std::string payload) {
      events_.Add(name, std::move(payload));
    });
    app_->Startup(base::Context::Background());
    return *app_;
  }

  ConnectRequest KeyRequest(const testsupport::Sshd& sshd, const std::string& trace = "") {
    ConnectRequest r;
    r.Host = sshd.Host();
    r.Port = sshd.Port();
    r.User = testsupport::LoginUser();
    // The blanks around the path check that the opener trims it.
    r.PrivateKeyPath = "  " + key_.string() + " ";
    r.Cols = 80;
    r.Rows = 24;
    r.TraceID = trace;
    return r;
  }

  void Trust(const testsupport::Sshd& sshd) {
    // Trust may be called before Start, when the data folder may not exist yet. The line is
    // appended, so several servers can be trusted in turn.
    fs::create_directories(dir_ / "data");
    std::ofstream(dir_ / "data" / "known_hosts", std::ios::app) << sshd.KnownHostsLine();
  }

  std::string Pub() { return testsupport::ReadText(key_.string() + ".pub"); }

  // Polls for about twenty seconds (2000 looks, 10 ms apart) and passes over records whose EndedAt
  // is still the default value.
  std::optional<vault::SessionLog> EndedLog(const std::string& id) {
    for (int i = 0; i < 2000; ++i) {
      if (auto logs = app_->records().SessionLogs(); logs) {
        for (const auto& l : *logs) {
          if (l.SessionID == id && l.EndedAt != base::WallTime{}) return l;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  fs::path dir_;
  fs::path key_;
  std::shared_ptr<session::Manager> mgr_;
  std::unique_ptr<App> app_;
  Events events_;
};

// The SSH road with an unlocked vault of saved hosts.
class SavedHostTest : public SSHRoadTest {
 protected:
  // Needs a started App. The master secret is set before the vault is created; the result is the
  // vault's id.
  std::string OpenVault() {
    auto store = app_->vaultAccess().vaultStore().value();
    const std::string secret = "master secret";
    EXPECT_TRUE(store->SetMaster(vault::ByteView(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size())));
    return store->CreateVault("Hosts").value().ID;
  }
  std::string Save(hosts::SaveHostRequest req) {
    auto saved = app_->hosts().SaveHost(std::move(req));
    // A failed save marks the test as failed but lets it go on with an empty id.
    EXPECT_TRUE(saved) << saved.error().message();
    return saved ? saved->UUID : "";
  }
  // Rewrites a stored host's jump link past the checks of saving.
  void Relink(const std::string& vaultID, const std::string& uuid, const std::string& jump) {
    auto store = app_->vaultAccess().vaultStore().value();
    auto r = store->Get(vaultID, uuid).value();
    // The record's bytes are JSON; only the jump link is replaced and the other fields go back as
    // they were.
    auto j = nlohmann::json::parse(r.Data.begin(), r.Data.end());
    j["jumpHostUuid"] = jump;
    std::string data = j.dump();
    r.Data.assign(data.begin(), data.end());
    ASSERT_TRUE(store->Put(vaultID, r));
  }
};

}  // namespace velmorane::bridge::testing
