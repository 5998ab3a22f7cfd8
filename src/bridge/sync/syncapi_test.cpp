#include "bridge/sync/syncapi.hpp"

#include <gmock/gmock.h>

#include <algorithm>

#include "bridge/common/remotevaults.hpp"
#include "bridge/common/syncslots.hpp"
#include "bridge/hosts/hostsapi.hpp"
#include "bridge/sync/synctesting.hpp"
#include "hosts/savehost.hpp"
#include "hosts/view.hpp"
#include "vault/errors.hpp"

namespace velmorane::bridge {
namespace {

using synctesting::Device;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

class SyncAPITest : public synctesting::SyncAppTest {
 protected:
  static std::string saveHost(Device& d, const std::string& vaultID, const std::string& label,
                              const std::string& uuid = "") {
    hosts::SaveHostRequest req;
    req.UUID = uuid;
    req.VaultID = vaultID;
    req.Label = label;
    req.Host = "web.example.org";
    req.User = "ada";
    auto saved = d.app->hosts().SaveHost(req);
    EXPECT_TRUE(saved) << saved.error().message();
    return saved ? saved->UUID : "";
  }
  static std::vector<std::string> labels(Device& d, const std::string& vaultID) {
    std::vector<std::string> out;
    if (auto list = d.app->hosts().Hosts(vaultID)) {
      for (const auto& h : *list) out.push_back(h.Label);
    }
    return out;
  }
  static bool connected(Device& d, const std::string& vaultID) { return !remoteOf(d, vaultID).empty(); }
  // A local vault of `d` whose profile names `remoteID`.
};

// Two devices of one account: a vault made on one waits for its key on the
// other, is imported once the key is there, and then carries host edits
// across in the background. A service that answers with an empty list
// removes nothing, however long it does.
TEST_F(SyncAPITest, TwoDevicesOfOneAccountFollowEachOther) {
  Device& a = device("ada@example.org", "laptop");
  Device& b = device("ada@example.org", "desktop", /*join=*/true);
  std::string vaultA = a.store().CreateVault("Privat").value().ID;
  std::string host = saveHost(a, vaultA, "web");
  ASSERT_TRUE(eventually([&] { return connected(a, vaultA); })) << "the background task links the new vault";
  const std::string remote = remoteOf(a, vaultA);

  ASSERT_TRUE(eventually([&] { return !b.app->remoteVaults().rows().empty(); }));
  auto rows = b.app->remoteVaults().rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ID, "remote:" + remote);
  EXPECT_EQ(rows[0].Name, "Privat");
  EXPECT_TRUE(rows[0].PendingAccess);
  EXPECT_FALSE(rows[0].Unlocked);
  EXPECT_FALSE(service_.Requests("POST /v1/auth/logout").empty()) << "the refused import's session is logged out";
  // Refused passes back off: the service is not asked again each time.
  const auto keyAsks = service_.Requests("GET /v1/vaults/{id}/wrapped-key").size();
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(service_.Requests("GET /v1/vaults/{id}/wrapped-key").size(), keyAsks);

  grant(a, vaultA, b);
  auto imported = b.app->sync().ImportAccountVaults();
  ASSERT_TRUE(imported) << imported.error().message();
  ASSERT_EQ(imported->Imported.size(), 1u);
  EXPECT_EQ(imported->Imported[0].Name, "Privat");
  EXPECT_EQ(imported->RemoteCount, 1);
  EXPECT_EQ(imported->WaitingForAccess, 0);
  EXPECT_TRUE(imported->Changed);
  EXPECT_TRUE(b.app->remoteVaults().rows().empty());
  const std::string vaultB = imported->Imported[0].ID;
  ASSERT_TRUE(eventually([&] { return labels(b, vaultB) == std::vector<std::string>{"web"}; }));

  saveHost(a, vaultA, "web (edited)", host);
  EXPECT_TRUE(eventually([&] { return labels(b, vaultB) == std::vector<std::string>{"web (edited)"}; }));

  service_.InjectFault("GET /v1/vaults", {.status = 200, .body = "[]", .times = 0});
  const auto lists = service_.Requests("GET /v1/vaults").size();
  ASSERT_TRUE(eventually([&] { return service_.Requests("GET /v1/vaults").size() > lists + 2; }));
  clock_.Advance(5min);
  const auto later = service_.Requests("GET /v1/vaults").size();
  ASSERT_TRUE(eventually([&] { return service_.Requests("GET /v1/vaults").size() > later + 2; }));
  EXPECT_TRUE(connected(a, vaultA));
  EXPECT_TRUE(connected(b, vaultB));
  EXPECT_EQ(labels(b, vaultB), std::vector<std::string>{"web (edited)"});
}

// A vault shared through a team: waits for the member's key, is imported,
// follows renames (a name the store refuses is mended), and once the team
// stops sharing it, is set aside after two answers a minute apart: still
// there with its hosts, no longer linked, and never linked again.
TEST_F(SyncAPITest, TeamVaultAppearsRenamesAndIsSetAside) {
  Device& ada = device("ada@example.org", "ada-laptop");
  Device& bob = device("bob@example.org", "bob-laptop");
  std::string shared = ada.store().CreateVault("Betrieb").value().ID;
  saveHost(ada, shared, "db");
  std::string own = bob.store().CreateVault("Bob").value().ID;
  ASSERT_TRUE(eventually([&] { return connected(ada, shared) && connected(bob, own); }));
  const std::string remote = remoteOf(ada, shared);

  auto created = client().CreateTeam(kCtx, ada.session.AccessToken, "Ops");
  ASSERT_TRUE(created) << created.error().message();
  auto team = *created;
  auto invited = client().Invite(kCtx, ada.session.AccessToken, team.ID, "bob@example.org", "editor");
  ASSERT_TRUE(invited) << invited.error().message();
  auto invitation = *invited;
  ASSERT_TRUE(client().AcceptInvitation(kCtx, bob.session.AccessToken, invitation.Token));
  ASSERT_TRUE(client().ShareVault(kCtx, ada.session.AccessToken, team.ID, remote));
  ASSERT_TRUE(eventually([&] { return bob.app->remoteVaults().rows().size() == 1; }));
  EXPECT_EQ(bob.app->remoteVaults().rows()[0].Role, "editor");

  grant(ada, shared, bob);
  auto imported = bob.app->sync().ImportAccountVaults();
  ASSERT_TRUE(imported) << imported.error().message();
  ASSERT_EQ(imported->Imported.size(), 1u);
  const std::string copy = imported->Imported[0].ID;
  ASSERT_TRUE(eventually([&] { return labels(bob, copy) == std::vector<std::string>{"db"}; }));

  auto nameOf = [&](const std::string& id) {
    auto vaults = bob.store().Vaults().value();
    for (const auto& v : vaults) {
      if (v.ID == id) return v.Name;
    }
    return std::string();
  };
  ASSERT_TRUE(client().RenameVault(kCtx, ada.session.AccessToken, remote, "Betrieb 2"));
  EXPECT_TRUE(eventually([&] { return nameOf(copy) == "Betrieb 2"; }));
  ASSERT_TRUE(client().RenameVault(kCtx, ada.session.AccessToken, remote, std::string(130, 'x')));
  EXPECT_TRUE(eventually([&] { return nameOf(copy) == std::string(120, 'x'); }));
  EXPECT_TRUE(connected(bob, own)) << "the long name stopped nothing else";

  // The passes that count run from here: a background pass is skipped
  // while any vault syncs, and under load that can be every time.
  ASSERT_TRUE(client().UnshareVault(kCtx, ada.session.AccessToken, team.ID, remote));
  ASSERT_TRUE(bob.app->sync().ImportAccountVaults());
  ASSERT_TRUE(bob.app->sync().ImportAccountVaults());
  EXPECT_TRUE(connected(bob, copy)) << "missing answers within a minute are not enough";
  clock_.Advance(61s);
  // This pass, or a background one just before it, sets the copy aside.
  auto gone = bob.app->sync().ImportAccountVaults();
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_FALSE(connected(bob, copy));
  EXPECT_EQ(labels(bob, copy), std::vector<std::string>{"db"}) << "set aside, not destroyed";
  EXPECT_TRUE(bob.app->accountVaults().keptAside(copy));
  EXPECT_TRUE(connected(bob, own));
  std::this_thread::sleep_for(1s);  // several background runs
  EXPECT_FALSE(connected(bob, copy)) << "never linked to the account again";
}

// Both copies of one remote vault on one device: the empty one goes, and
// a locked copy keeps its remote vault from being imported again.
TEST_F(SyncAPITest, SurplusEmptyCopyIsRemoved) {
  // No background pass may sync the second copy (which would fill it) or
  // remove it before the pass under test.
  importEvery_ = std::chrono::hours(1);
  syncEvery_ = std::chrono::hours(1);
  Device& a = device("ada@example.org", "laptop");
  std::string vault = a.store().CreateVault("Privat").value().ID;
  ASSERT_TRUE(a.app->sync().RunServerSync(vault));
  ASSERT_TRUE(connected(a, vault));
  saveHost(a, vault, "web");
  // A second, empty copy made by an earlier import, renamed on the service
  // meanwhile.
  vault::SyncProfile p = a.store().SyncProfile(vault).value();
  std::string older = a.store().CreateVault("Alt").value().ID;
  ASSERT_TRUE(a.store().SaveSyncProfile(older, p));
  ASSERT_TRUE(client().RenameVault(kCtx, a.session.AccessToken, p.RemoteVaultID, "Neu"));

  auto pass = a.app->sync().ImportAccountVaults();
  ASSERT_TRUE(pass) << pass.error().message();
  EXPECT_EQ(pass->Removed, 1);
  EXPECT_TRUE(pass->Changed);
  auto vaults = a.store().Vaults().value();
  ASSERT_EQ(vaults.size(), 1u);
  EXPECT_EQ(vaults[0].ID, vault);
  EXPECT_EQ(vaults[0].Name, "Neu");

  // Locked, the copy still stands for its remote vault: no second import.
  a.store().Lock(vault);
  auto locked = a.app->sync().ImportAccountVaults();
  ASSERT_TRUE(locked) << locked.error().message();
  EXPECT_TRUE(locked->Imported.empty());
  EXPECT_EQ(a.store().Vaults().value().size(), 1u);
}

// However many vaults there are, background runs take turns on a few
// workers: never more than two wait on the service at once.
TEST_F(SyncAPITest, BackgroundRunsOfManyVaultsTakeTurns) {
  const std::string pull = "GET /v1/vaults/{id}/changes";
  service_.InjectFault(pull, {.delay = 300ms, .times = 0});  // runs that can overlap do
  Device& a = device("ada@example.org", "laptop");
  std::vector<std::string> vaults;
  for (int i = 0; i < 6; ++i) {
    vaults.push_back(a.store().CreateVault("Vault " + std::to_string(i)).value().ID);
    saveHost(a, vaults.back(), "web");
  }
  ASSERT_TRUE(eventually([&] {
    return std::all_of(vaults.begin(), vaults.end(),
                       [&](const std::string& v) { return a.store().SyncCursor(v).value_or(0) > 0; });
  }));
  EXPECT_LE(service_.MostInFlight(pull), 2u);
}

TEST_F(SyncAPITest, ManualRunAndItsState) {
  Device& a = device("ada@example.org", "laptop");
  SyncAPI& api = a.app->sync();
  std::string vault = a.store().CreateVault("Privat").value().ID;

  // The slot is held (as by a background run): the manual run is refused.
  ASSERT_TRUE(eventually([&] { return a.app->syncSlots().beginSync(vault); }));
  auto busy = api.RunServerSync(vault);
  a.app->syncSlots().endSync(vault);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "sync: this vault is already synchronizing");

  // A presence report that fails changes nothing about the run.
  saveHost(a, vault, "web");
  service_.InjectFault("POST /v1/devices/presence", {.status = 503, .type = "unavailable", .times = 0});
  ASSERT_TRUE(eventually([&] { return a.app->syncSlots().beginSync(vault); }));
  a.app->syncSlots().endSync(vault);
  auto run = api.RunServerSync(vault);
  ASSERT_TRUE(run) << run.error().message();
  service_.ClearFaults();
  service_.ClearRequests();
  ASSERT_TRUE(eventually([&] { return a.app->syncSlots().beginSync(vault); }));
  a.app->syncSlots().endSync(vault);
  ASSERT_TRUE(api.RunServerSync(vault));
  auto presence = service_.Requests("POST /v1/devices/presence");
  ASSERT_EQ(presence.size(), 2u);
  EXPECT_THAT(presence[0].body, HasSubstr(R"("state":"syncing")"));
  EXPECT_THAT(presence[1].body, HasSubstr(R"("state":"idle")"));
  EXPECT_THAT(presence[1].body, HasSubstr(R"("syncSucceeded":true)"));

  auto state = api.ServerSyncState(vault);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_TRUE(state->Connected);
  EXPECT_EQ(state->ServerURL, service_.URL());
  EXPECT_EQ(state->DeviceName, "laptop");
  EXPECT_EQ(state->Pending, 0);
  EXPECT_GT(state->Cursor, 0);

  ASSERT_TRUE(api.DisconnectServerSync(vault));
  EXPECT_FALSE(api.ServerSyncState(vault).value().Connected);
  EXPECT_TRUE(api.DisconnectServerSync(vault)) << "an unlinked vault is no error";
}

TEST_F(SyncAPITest, LinkingByRequest) {
  Device& signedOut = device("", "kiosk", false, /*signedIn=*/false);
  std::string vault = signedOut.store().CreateVault("Privat").value().ID;
  SyncAPI& api = signedOut.app->sync();
  auto none = api.ServerSyncState(vault);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->Connected);
  EXPECT_EQ(none->Conflicts.size(), 0u);
  EXPECT_TRUE(base::Is(api.ServerSyncConflict(vault, "c1").error(), vault::ErrNotFound));
  EXPECT_TRUE(base::Is(api.ResolveServerSyncConflict(vault, "c1", "local").error(), vault::ErrNotFound));

  struct Case {
    const char* name;
    ServerSyncRequest req;
    std::string error;  // "" for success
  };
  const std::string url = service_.URL();
  const Case cases[] = {
      {"no vault", {"", url, "eve@example.org", "long enough", "kiosk"}, "sync: vault is required"},
      {"no password", {vault, url, "eve@example.org", "", "kiosk"},
       "sync: sign in to an account or provide server, email, password, and device name"},
      {"blank device name", {vault, url, "eve@example.org", "long enough", "  "},
       "sync: sign in to an account or provide server, email, password, and device name"},
      {"registration", {vault, " " + url + " ", " eve@example.org ", "long enough", " kiosk "}, ""},
  };
  for (const auto& c : cases) {
    auto report = api.ConfigureServerSync(c.req);
    if (c.error.empty()) {
      EXPECT_TRUE(report) << c.name << ": " << report.error().message();
    } else {
      ASSERT_FALSE(report) << c.name;
      EXPECT_EQ(report.error().message(), c.error) << c.name;
    }
  }
  EXPECT_EQ(signedOut.store().SyncProfile(vault).value().DeviceName, "kiosk");
}

TEST_F(SyncAPITest, LockedMasterImportsNothing) {
  Device& a = device("ada@example.org", "laptop");
  a.store().LockAll();
  auto pass = a.app->sync().ImportAccountVaults();
  ASSERT_TRUE(pass) << pass.error().message();
  EXPECT_TRUE(pass->Imported.empty());
  EXPECT_EQ(pass->RemoteCount, 0);
  EXPECT_FALSE(pass->Changed);
  EXPECT_TRUE(service_.Requests("GET /v1/vaults").empty());
}

}  // namespace
}  // namespace velmorane::bridge
