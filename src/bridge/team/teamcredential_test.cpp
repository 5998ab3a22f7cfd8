/*
 * Drives the own-login path from the outside: hosts are saved through the hosts API, and the test
 * then reads the resulting records straight from the store. One host goes through four saves in
 * turn, and each step builds on the record the step before it left, so their order matters.
 */
#include "bridge/team/teamcredential.hpp"

#include <nlohmann/json.hpp>

#include "bridge/hosts/hostsapi.hpp"
#include "bridge/sync/synctesting.hpp"
#include "bridge/team/teamapi.hpp"
#include "hosts/savehost.hpp"
#include "hosts/view.hpp"

namespace velmorane::bridge {
namespace {

using synctesting::Device;

class TeamCredentialsTest : public synctesting::SyncAppTest {};

// A member without a personal vault saves an own password login for a team
// host: a vault "Persönlich" is made and connected to the account, and the
// login lands there, never in the team vault. Saving it again without a
// password keeps the stored one.
TEST_F(TeamCredentialsTest, FirstOwnLoginMakesAndConnectsThePersonalVault) {
  Device& a = device("ada@example.org", "laptop");
  const std::string vault = a.store().CreateVault("Betrieb").value().ID;
  // Sharing needs the vault to be known to the server, so the test waits until it has a remote id.
  ASSERT_TRUE(eventually([&] { return !remoteOf(a, vault).empty(); }));
  auto team = a.app->team().CreateServerTeam(vault, "Ops");
  ASSERT_TRUE(team) << team.error().message();
  ASSERT_TRUE(a.app->team().ShareServerVaultWithTeam(vault, team->ID));
  ASSERT_EQ(a.app->team().ServerVaultTeam(vault).value(), team->ID);

  hosts::SaveHostRequest req;
  req.VaultID = vault;
  req.Label = "db";
  req.Host = "db.example.org";
  req.User = "ada";
  req.AuthType = "password";
  req.Password = "own secret";
  auto saved = a.app->hosts().SaveHost(req);
  ASSERT_TRUE(saved) << saved.error().message();

  std::string personal;
  auto vaults = a.store().Vaults().value();
  for (const auto& v : vaults) {
    if (v.Name == "Persönlich") personal = v.ID;
  }
  ASSERT_FALSE(personal.empty());
  auto profile = a.store().SyncProfile(personal);
  ASSERT_TRUE(profile) << "connected to the account: " << profile.error().message();
  // An empty team id and the account's own user id are what PersonalVaultIDs asks of a vault.
  EXPECT_EQ(profile->TeamID, "");
  EXPECT_EQ(profile->UserID, a.session.User.ID);

  // Reads the store afresh on each call and expects exactly one record, so a save that added a
  // second one instead of replacing the first would show.
  auto stored = [&] {
    auto listed = a.store().ListTypes(personal, {"team-host-auth"});
    auto records = listed.value();
    EXPECT_EQ(records.size(), 1U);
    return records.empty() ? nlohmann::json() : nlohmann::json::parse(records[0].Data.begin(), records[0].Data.end());
  };
  nlohmann::json body = stored();
  EXPECT_EQ(body["remoteVaultId"], remoteOf(a, vault));
  EXPECT_EQ(body["hostUuid"], saved->UUID);
  EXPECT_EQ(body["authType"], "password");
  EXPECT_EQ(body["password"], "own secret");
  auto hostRecord = a.store().Get(vault, saved->UUID).value();
  EXPECT_EQ(std::string(hostRecord.Data.begin(), hostRecord.Data.end()).find("own secret"), std::string::npos)
      << "the team vault holds no member's secret";

  // With the UUID set, the save changes the same host; the stored record is then found again by
  // that id.
  req.UUID = saved->UUID;
  req.Password = "";
  ASSERT_TRUE(a.app->hosts().SaveHost(req));
  EXPECT_EQ(stored()["password"], "own secret");
  // Neither login carries a password now, and recordBody leaves empty texts out, so the key itself
  // must be gone.
  req.AuthType = "agent";
  req.UseAgent = true;
  ASSERT_TRUE(a.app->hosts().SaveHost(req));
  EXPECT_FALSE(stored().contains("password"));

  // "automatic" needs no own login, so the record is expected to disappear and not just to be
  // emptied.
  req.AuthType = "automatic";
  ASSERT_TRUE(a.app->hosts().SaveHost(req));
  EXPECT_TRUE(a.store().ListTypes(personal, {"team-host-auth"}).value().empty());
}

}  // namespace
}  // namespace velmorane::bridge
