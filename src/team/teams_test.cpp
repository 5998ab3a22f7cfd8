#include "team/teams.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "account/identity.hpp"
#include "cloudsync/syncer_fixture.hpp"
#include "team/devicekeys.hpp"

namespace velmorane::team {
namespace {

using cloudsync::synctest::Device;
using cloudsync::synctest::kCtx;

const std::string kRotate = "POST /v1/vaults/{id}/rotate-key";
const std::string kPutKey = "PUT /v1/vaults/{id}/wrapped-keys/{deviceID}";

// Every listed device but those in `held`, as the device-key decision
// leaves out a key that changed without the user's word.
class ListedKeys final : public KeyAccess {
 public:
  std::set<std::string> held;
  base::Result<UsableDeviceKeys> usableDeviceKeys(const base::Context& ctx, const cloudsync::Client& client,
                                                  const std::string& token, const std::string&,
                                                  const std::string& teamID) override {
    auto set = activeVaultDeviceKeys(ctx, client, token, teamID);
    if (!set) return base::Fail(set.error());
    UsableDeviceKeys out;
    out.Trust.Names = set->Names;
    for (auto& [id, key] : set->Keys) {
      if (!held.contains(id)) out.Keys.emplace(id, std::move(key));
    }
    return out;
  }
};

class TeamsTest : public cloudsync::synctest::SyncerTest {
 protected:
  Teams teams(Device& d) {
    return Teams(*d.store, [this, &d] { return syncer(d); }, keys_);
  }
  VaultSession session(Device& d) {
    auto s = syncer(d).Session(kCtx, d.vault);
    EXPECT_TRUE(s) << s.error().message();
    return VaultSession{kCtx, s->Client, s->Profile.AccessToken, d.vault, s->Profile.RemoteVaultID};
  }
  // Another account with one device.
  cloudsync::Session account(Device& d, const std::string& email) {
    d.session = service_->CreateAccount(email, "pw", email, d.keys.Public);
    return d.session;
  }
  // The device ids whose wrapped key was uploaded since the last clear.
  std::set<std::string> keyUploads() {
    std::set<std::string> out;
    for (const auto& r : service_->Requests(kPutKey)) out.insert(r.path.substr(r.path.rfind('/') + 1));
    return out;
  }
  // Whether the device of `s` can fetch the vault's key.
  bool holdsKey(const cloudsync::Session& s, const std::string& remote) {
    return client().WrappedKey(kCtx, s.AccessToken, remote).has_value();
  }
  std::int64_t keyVersion(Device& d) { return d.profile().KeyVersion; }

  // A's published vault, two more accounts, and the team "Ops" that A made.
  struct Scene {
    VaultSession s;
    cloudsync::Session bob, carol;
    cloudsync::Team team;
  };
  Scene scene(Device& a, Device& b, Device& c) {
    publish(a);
    auto s = session(a);
    auto bob = account(b, "bob@example.org");
    auto carol = account(c, "carol@example.org");
    auto team = teams(a).createTeam(s, "Ops");
    EXPECT_TRUE(team) << team.error().message();
    return Scene{s, bob, carol, team.value_or(cloudsync::Team{})};
  }

  ListedKeys keys_;
};

TEST_F(TeamsTest, ManagementCallsSendWhatTheyShould) {
  Device a("A");
  publish(a);
  auto s = session(a);
  service_->ClearRequests();

  auto created = teams(a).createTeam(s, "  Ops  ");
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_TRUE(teams(a).renameTeam(s, created->ID, "  Ops Two "));
  Device b("B");
  account(b, "bob@example.org");
  auto grant = teams(a).grantEmail(s, created->ID, "  bob@example.org ", "viewer");
  ASSERT_TRUE(grant) << grant.error().message();
  EXPECT_EQ(grant->Status, "active");

  EXPECT_EQ(nlohmann::json::parse(service_->Requests("POST /v1/teams").at(0).body),
            nlohmann::json({{"name", "  Ops  "}}));
  EXPECT_EQ(nlohmann::json::parse(service_->Requests("PATCH /v1/teams/{teamID}").at(0).body),
            nlohmann::json({{"name", "Ops Two"}}));
  EXPECT_EQ(nlohmann::json::parse(service_->Requests("POST /v1/teams/{teamID}/grants").at(0).body),
            nlohmann::json({{"email", "bob@example.org"}, {"role", "viewer"}}));

  // The service's avatar addresses are never passed on.
  auto members = teams(a).members(s, created->ID, "https://avatars.example");
  ASSERT_TRUE(members) << members.error().message();
  ASSERT_EQ(members->size(), 2U);
  for (const auto& m : *members) {
    EXPECT_EQ(m.AvatarURL, account::GravatarURL(m.Email, "https://avatars.example"));
    EXPECT_FALSE(m.AvatarURL.empty());
  }

  auto blank = acceptInvitation(kCtx, client(), a.session.AccessToken, " \t ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "team: invitation code is required");
  EXPECT_TRUE(service_->Requests("POST /v1/invitations/accept").empty());
}

// The team id in the sync profile follows the service, also when the
// share was taken back elsewhere.
TEST_F(TeamsTest, VaultTeamFollowsTheService) {
  Device a("A");
  publish(a);
  auto s = session(a);
  auto team = teams(a).createTeam(s, "Ops").value();
  ASSERT_TRUE(teams(a).share(s, team.ID));
  EXPECT_EQ(teams(a).vaultTeam(s).value(), team.ID);
  EXPECT_EQ(a.profile().TeamID, team.ID);

  ASSERT_TRUE(client().UnshareVault(kCtx, s.AccessToken, team.ID, s.RemoteVaultID));
  EXPECT_EQ(teams(a).vaultTeam(s).value(), "");
  EXPECT_EQ(a.profile().TeamID, "");

  service_->LeaveOutOfList(s.RemoteVaultID);
  auto gone = teams(a).vaultTeam(s);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "sync: remote vault not found");
}

// A grant hands the key out only on a vault shared with that very team;
// a share hands it to every usable team device and to none held back.
TEST_F(TeamsTest, GrantsAndSharesProvisionTheTeamsDevices) {
  Device a("A"), b("B"), c("C");
  auto [s, bob, carol, team] = scene(a, b, c);
  auto other = teams(a).createTeam(s, "Other").value();

  service_->ClearRequests();
  ASSERT_TRUE(teams(a).grantEmail(s, team.ID, "bob@example.org", "editor"));
  EXPECT_TRUE(keyUploads().empty()) << "the vault is not shared yet";

  keys_.held = {bob.Device.ID};
  ASSERT_TRUE(teams(a).share(s, team.ID));
  EXPECT_EQ(keyUploads(), std::set<std::string>{a.session.Device.ID});
  EXPECT_FALSE(holdsKey(bob, s.RemoteVaultID));

  keys_.held.clear();
  service_->ClearRequests();
  ASSERT_TRUE(teams(a).grantEmail(s, other.ID, "carol@example.org", "viewer"));
  EXPECT_TRUE(keyUploads().empty()) << "shared with another team";
  ASSERT_TRUE(teams(a).grantEmail(s, team.ID, "carol@example.org", "viewer"));
  EXPECT_EQ(keyUploads(), (std::set<std::string>{a.session.Device.ID, bob.Device.ID, carol.Device.ID}));
  EXPECT_TRUE(holdsKey(bob, s.RemoteVaultID));
  EXPECT_TRUE(holdsKey(carol, s.RemoteVaultID));

  // A provisioning the service refuses does not fail the share or grant.
  cloudsync::synctest::LogLines log;
  service_->InjectFault("GET /v1/teams/{teamID}/devices", {.status = 503, .times = 0});
  Device d("D");
  account(d, "dan@example.org");
  EXPECT_TRUE(teams(a).grantEmail(s, team.ID, "dan@example.org", "viewer"));
  EXPECT_EQ(log.count("bridge: deferred team key provisioning after e-mail grant: "), 1U);
}

// Taking a vault back from a team replaces its key for the account's own
// devices; a replacement cut short stays owed and the next reconciliation
// finishes it.
TEST_F(TeamsTest, UnshareRotatesAndAFailedRotationIsRetried) {
  Device a("A"), b("B"), c("C");
  auto [s, bob, carol, team] = scene(a, b, c);
  ASSERT_TRUE(teams(a).grantEmail(s, team.ID, "bob@example.org", "editor"));
  ASSERT_TRUE(teams(a).share(s, team.ID));
  ASSERT_TRUE(holdsKey(bob, s.RemoteVaultID));
  const auto before = keyVersion(a);

  service_->InjectFault(kRotate, {.status = 503});
  auto st = teams(a).unshare(s, team.ID);
  ASSERT_FALSE(st);
  EXPECT_EQ(teams(a).vaultTeam(s).value(), "");
  EXPECT_TRUE(a.profile().KeyRotationPending);
  EXPECT_EQ(keyVersion(a), before);

  sync(a);
  auto done = teams(a).reconcileVaultAccess(session(a));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(*done);
  EXPECT_FALSE(a.profile().KeyRotationPending);
  EXPECT_EQ(keyVersion(a), before + 1);
  EXPECT_FALSE(holdsKey(bob, s.RemoteVaultID));
  EXPECT_TRUE(holdsKey(a.session, s.RemoteVaultID));

  // Nothing owed any more: the next reconciliation only hands the key out.
  service_->ClearRequests();
  ASSERT_TRUE(teams(a).reconcileVaultAccess(session(a)));
  EXPECT_TRUE(service_->Requests(kRotate).empty());
}

TEST_F(TeamsTest, RemovingTeamAccessRotatesTheTeamsVaults) {
  Device a("A"), b("B"), c("C");
  auto [s, bob, carol, team] = scene(a, b, c);
  auto empty = teams(a).createTeam(s, "Empty").value();
  ASSERT_TRUE(teams(a).grantEmail(s, team.ID, "bob@example.org", "editor"));
  ASSERT_TRUE(teams(a).grantEmail(s, team.ID, "carol@example.org", "viewer"));
  ASSERT_TRUE(teams(a).grantEmail(s, empty.ID, "bob@example.org", "viewer"));
  ASSERT_TRUE(teams(a).share(s, team.ID));
  auto remove = [&](const std::string& teamID, const std::string& userID) {
    return [=](const base::Context& ctx, const cloudsync::Client& cl, const std::string& token) {
      return cl.RemoveTeamMember(ctx, token, teamID, userID);
    };
  };

  // No vault of that team here: the removal alone.
  service_->ClearRequests();
  ASSERT_TRUE(teams(a).changeTeamAccess(s, empty.ID, remove(empty.ID, bob.User.ID)));
  EXPECT_EQ(service_->Requests("DELETE /v1/teams/{teamID}/members/{userID}").size(), 1U);
  EXPECT_TRUE(service_->Requests(kRotate).empty());
  EXPECT_TRUE(service_->Requests("GET /v1/vaults/{id}/changes").empty());

  // The vault is synced before the removal and its key goes to those left.
  const auto before = keyVersion(a);
  service_->ClearRequests();
  ASSERT_TRUE(teams(a).changeTeamAccess(s, team.ID, remove(team.ID, bob.User.ID)));
  EXPECT_FALSE(service_->Requests("GET /v1/vaults/{id}/changes").empty());
  EXPECT_EQ(keyVersion(a), before + 1);
  EXPECT_FALSE(holdsKey(bob, s.RemoteVaultID));
  EXPECT_TRUE(holdsKey(carol, s.RemoteVaultID));
  EXPECT_FALSE(a.profile().KeyRotationPending);

  // A deleted team lists no devices: the key stays with the account's own.
  ASSERT_TRUE(teams(a).changeTeamAccess(s, team.ID, [&](const base::Context& ctx, const cloudsync::Client& cl,
                                                         const std::string& token) {
    return cl.DeleteTeam(ctx, token, team.ID);
  }));
  EXPECT_EQ(keyVersion(a), before + 2);
  EXPECT_FALSE(holdsKey(carol, s.RemoteVaultID));
  EXPECT_TRUE(holdsKey(a.session, s.RemoteVaultID));
}

// What fails before the change leaves the service as it was.
TEST_F(TeamsTest, NothingChangesWhenTheStepsBeforeFail) {
  Device a("A"), a2("A2");
  publish(a);
  auto s = session(a);
  a2.session = service_->AddDevice(cloudsync::synctest::kEmail, "A2", a2.keys.Public);

  service_->InjectFault("GET /v1/vaults/{id}/changes", {.status = 503, .times = 0});
  service_->ClearRequests();
  ASSERT_FALSE(teams(a).revokeDevice(s, a2.session.Device.ID));
  EXPECT_TRUE(service_->Requests("DELETE /v1/devices/{deviceID}").empty());
  EXPECT_FALSE(a.profile().KeyRotationPending);
  service_->ClearFaults();

  service_->SetDeviceStatus(a2.session.Device.ID, "pending");
  auto st = teams(a).grantVaultAccess(s, a2.session.Device.ID);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sync: target device is not active");
  service_->SetDeviceStatus(a2.session.Device.ID, "active");
  ASSERT_TRUE(teams(a).grantVaultAccess(s, a2.session.Device.ID));
  EXPECT_TRUE(holdsKey(a2.session, s.RemoteVaultID));

  // Revoked: it keeps no key to the vault's next version.
  const auto before = keyVersion(a);
  ASSERT_TRUE(teams(a).revokeDevice(s, a2.session.Device.ID));
  EXPECT_EQ(keyVersion(a), before + 1);
  EXPECT_FALSE(a.profile().KeyRotationPending);
}

}  // namespace
}  // namespace velmorane::team
