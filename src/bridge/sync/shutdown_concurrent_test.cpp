// Shut-down while a manual run, the page's import and background runs are
// all waiting on a slow service: every one of them ends before the vault
// store closes, and nothing touches the store afterwards.

#include <thread>

#include "bridge/common/syncslots.hpp"
#include "bridge/sync/syncapi.hpp"
#include "bridge/sync/synctesting.hpp"

namespace velmorane::bridge {
namespace {

using synctesting::Device;

class SyncShutdownTest : public synctesting::SyncAppTest {};

TEST_F(SyncShutdownTest, ShutdownDuringSyncAndImportIsClean) {
  Device& a = device("ada@example.org", "laptop");
  std::string first = a.store().CreateVault("Privat").value().ID;
  std::string second = a.store().CreateVault("Arbeit").value().ID;
  ASSERT_TRUE(eventually([&] { return !remoteOf(a, first).empty() && !remoteOf(a, second).empty(); }));

  service_.InjectFault("GET /v1/vaults/{id}/changes", {.delay = std::chrono::milliseconds(1500), .times = 0});
  service_.InjectFault("GET /v1/vaults", {.delay = std::chrono::milliseconds(1500), .times = 0});
  base::Result<cloudsync::SyncReport> run = cloudsync::SyncReport{};
  base::Result<AccountVaultImportResult> import = AccountVaultImportResult{};
  std::thread manual([&] {
    // Waits out the background run that may hold the slot.
    SyncSlots& slots = a.app->syncSlots();
    while (!slots.shuttingDown() && !slots.beginSync(first)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    slots.endSync(first);
    run = a.app->sync().RunServerSync(first);
  });
  std::thread page([&] { import = a.app->sync().ImportAccountVaults(); });
  a.app->syncSlots().requestCloudSync();
  ASSERT_TRUE(eventually([&] { return !service_.Requests("GET /v1/vaults/{id}/changes").empty(); }));

  auto store = a.app->vaultAccess().vaultStore().value();
  a.app->Shutdown(base::Context::Background());
  // Everything that used the store ended before it closed: it is closed
  // now, and stays untouched.
  EXPECT_FALSE(store->HasMaster());
  manual.join();
  page.join();
  const auto requests = service_.Requests().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(service_.Requests().size(), requests) << "no task outlived shut-down";
  // Refused, cancelled or finished: never a crash or a hang.
  if (!run) {
    EXPECT_FALSE(run.error().message().empty());
  }
  if (!import) {
    EXPECT_FALSE(import.error().message().empty());
  }
}

// An App dropped without Shutdown still stops its sync task (which the
// destructor waits for) instead of hanging.
TEST_F(SyncShutdownTest, AppDroppedWithoutShutdownStopsItsTask) {
  Device& a = device("ada@example.org", "laptop");
  a.store().CreateVault("Privat").value();
  a.app->syncSlots().requestCloudSync();
  a.app.reset();
  const auto requests = service_.Requests().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(service_.Requests().size(), requests);
}

}  // namespace
}  // namespace velmorane::bridge
