/*
 * Drives the team calls by method name and JSON arguments through Bindings, against a service
 * double that logs requests and can inject faults. The fixture adds helpers to the shared device
 * fixture: one makes a vault and waits until the background task has connected it, others invoke a
 * method and parse its answer. One test checks what the single calls send, the other walks a team
 * from creation to deletion across three accounts. Checks look at the answers, the logged requests
 * and the local sync profile.
 */
#include "bridge/team/teamapi.hpp"

#include <nlohmann/json.hpp>

#include "bridge/bindings.hpp"
#include "bridge/hosts/hostsapi.hpp"
#include "bridge/sync/syncapi.hpp"
#include "bridge/sync/synctesting.hpp"
#include "hosts/savehost.hpp"
#include "hosts/view.hpp"

namespace velmorane::bridge {
namespace {

using nlohmann::json;
using synctesting::Device;

// Arguments in braces, such as {vault, teamID}, become a JSON array in the order of the method's
// parameters.
class TeamAPITest : public synctesting::SyncAppTest {
 protected:
  // A vault of `d` that its background runs connected to the service.
  std::string connectedVault(Device& d, const std::string& name) {
    // This is the local id, which the page's calls expect. The remote id exists only once a
    // background run has connected the vault, hence the wait below.
    std::string id = d.store().CreateVault(name).value().ID;
    hosts::SaveHostRequest req;
    req.VaultID = id;
    req.Label = "web";
    req.Host = "web.example.org";
    req.User = "ada";
    EXPECT_TRUE(d.app->hosts().SaveHost(req));
    EXPECT_TRUE(eventually([&] { return !remoteOf(d, id).empty(); }));
    return id;
  }
  // The page's call: the method by name, the arguments as JSON.
  static base::Result<json> call(Device& d, std::string_view method, const json& args) {
    // Goes through the bindings rather than calling TeamAPI directly, so argument decoding and
    // result encoding are tested as well.
    auto out = Bindings(*d.app).Invoke(base::Context::Background(), method, args.dump());
    if (!out) return base::Fail(out.error());
    return json::parse(*out);
  }
  // For calls that must succeed. A failure is recorded and the caller gets null JSON; the error
  // text is read only in that case, since gtest evaluates the message only when the check fails.
  static json ok(Device& d, std::string_view method, const json& args) {
    auto out = call(d, method, args);
    EXPECT_TRUE(out) << method << ": " << out.error().message();
    return out.value_or(json());
  }
  // Asks with the token of the given session, so it tells what that device can fetch. Any failed
  // request counts as holding no key.
  bool holdsKey(const cloudsync::Session& s, const std::string& remote) {
    return client().WrappedKey(kCtx, s.AccessToken, remote).has_value();
  }
};

// The single service calls, as the page makes them: a vault that was never
// connected sends nothing; a refused presence report does not stop the
// device list; numbers and flags reach the service as given.
TEST_F(TeamAPITest, SessionCallsSendWhatTheyShould) {
  Device& a = device("ada@example.org", "laptop");
  const std::string vault = connectedVault(a, "Privat");
  const std::string local = a.store().CreateVault("Lokal").value().ID;
  // Drops what connecting the vault has logged, so the request counts below start from zero.
  service_.ClearRequests();

  for (const auto& [method, args] : std::vector<std::pair<std::string, json>>{
           {"ServerDevices", {local}}, {"ServerAuditEvents", {local, 100}}, {"ServerTeams", {local}}}) {
    auto out = call(a, method, args);
    ASSERT_FALSE(out) << method;
    EXPECT_EQ(out.error().message(), "vault: not found") << method;
  }
  EXPECT_TRUE(service_.Requests("POST /v1/devices/presence").empty());
  EXPECT_TRUE(service_.Requests("GET /v1/audit").empty());
  EXPECT_TRUE(service_.Requests("GET /v1/teams").empty());

  service_.InjectFault("POST /v1/devices/presence", {.status = 503, .times = 0});
  json devices = ok(a, "ServerDevices", {vault});
  ASSERT_EQ(devices.size(), 1U);
  EXPECT_EQ(devices[0]["id"], a.session.Device.ID);
  EXPECT_EQ(devices[0]["status"], "active");
  auto presence = service_.Requests("POST /v1/devices/presence");
  ASSERT_EQ(presence.size(), 1U);
  json body = json::parse(presence[0].body);
  EXPECT_EQ(body["state"], "idle");
  EXPECT_EQ(body["syncSucceeded"], false);
  EXPECT_EQ(body["platform"], std::string(kPresencePlatform));
  // Must come before the next call, because UpdateServerPresence returns a refused report as its
  // own error.
  service_.ClearFaults();

  ok(a, "UpdateServerPresence", {vault, "backoff", false});
  EXPECT_EQ(json::parse(service_.Requests("POST /v1/devices/presence").back().body)["state"], "backoff");

  for (int limit : {-1, 0, 100}) {
    ok(a, "ServerAuditEvents", {vault, limit});
    EXPECT_EQ(service_.Requests("GET /v1/audit").back().query, "limit=" + std::to_string(limit));
  }

  json lease = ok(a, "AcquireProjectActivity", {vault, "proj-1", true});
  EXPECT_EQ(lease["acquired"], true);
  EXPECT_EQ(lease["projectId"], "proj-1");
  // The service answers with its own vault id, not the local one that was passed in.
  EXPECT_EQ(lease["vaultId"], remoteOf(a, vault));
  EXPECT_EQ(json::parse(service_.Requests("POST /v1/vaults/{id}/projects/{projectID}/lease").back().body),
            json({{"takeover", true}}));
  // Three reports since the log was cleared: one from ServerDevices, one from UpdateServerPresence
  // and one from the lease. The audit calls add none.
  EXPECT_EQ(service_.Requests("POST /v1/devices/presence").size(), 3U) << "idle before the lease too";
  ok(a, "ReleaseProjectActivity", {vault, "proj-1"});
  EXPECT_EQ(service_.Requests("DELETE /v1/vaults/{id}/projects/{projectID}/lease").size(), 1U);

  auto stranger = call(a, "GrantServerVaultAccess", {vault, "no-such-device"});
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().message(), "sync: target device is not active");
}

// A team's life through the page's calls: shared, a member added and
// removed (the key follows), an invitation accepted on another account's
// device, the share taken back and the team deleted.
TEST_F(TeamAPITest, TeamManagementThroughThePagesCalls) {
  // Three separate accounts. The references stay valid as devices are added, because the fixture's
  // vector holds pointers and moves only those when it grows.
  Device& a = device("ada@example.org", "laptop");
  Device& b = device("bob@example.org", "bobs-laptop");
  Device& c = device("carol@example.org", "carols-laptop");
  const std::string vault = connectedVault(a, "Betrieb");
  const std::string remote = remoteOf(a, vault);

  json team = ok(a, "CreateServerTeam", {vault, "Ops"});
  const std::string teamID = team["id"];
  EXPECT_EQ(team["role"], "owner");
  ok(a, "ShareServerVaultWithTeam", {vault, teamID});
  EXPECT_EQ(ok(a, "ServerVaultTeam", {vault}), teamID);
  // Read without polling: the share call itself has to update the local profile, not a later
  // background run.
  EXPECT_EQ(a.store().SyncProfile(vault).value().TeamID, teamID);

  json grant = ok(a, "GrantServerTeamEmail", {vault, teamID, "  bob@example.org ", "editor"});
  EXPECT_EQ(grant["email"], "bob@example.org");
  EXPECT_EQ(grant["status"], "active");
  EXPECT_TRUE(holdsKey(b.session, remote)) << "the grant hands the shared vault's key to bob's device";

  json members = ok(a, "ServerTeamMembers", {vault, teamID});
  // Ada as owner and Bob through the grant; Carol is not invited until later.
  ASSERT_EQ(members.size(), 2U);
  for (const auto& m : members) EXPECT_FALSE(m.contains("avatarUrl")) << "this build has no avatar service";

  // Taken before the removal so that exactly one key replacement can be shown: version n becomes n
  // + 1.
  const auto version = a.store().SyncProfile(vault).value().KeyVersion;
  ok(a, "RemoveServerTeamMember", {vault, teamID, b.session.User.ID});
  EXPECT_FALSE(holdsKey(b.session, remote));
  EXPECT_EQ(a.store().SyncProfile(vault).value().KeyVersion, version + 1);

  json invitation = ok(a, "InviteServerTeam", {vault, teamID, "carol@example.org", "viewer"});
  auto blank = call(c, "AcceptServerInvitation", {"   "});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "team: invitation code is required");
  // The token is padded on purpose, as blanks around a pasted code must not make it fail.
  json joined = ok(c, "AcceptServerInvitation", {" " + invitation["token"].get<std::string>() + " "});
  EXPECT_EQ(joined["id"], teamID);

  ok(a, "UnshareServerVaultFromTeam", {vault, teamID});
  EXPECT_EQ(ok(a, "ServerVaultTeam", {vault}), "");
  EXPECT_EQ(a.store().SyncProfile(vault).value().TeamID, "");
  ok(a, "DeleteServerTeam", {vault, teamID});
  // The list must arrive as an empty array; null would not compare equal.
  EXPECT_EQ(ok(a, "ServerTeams", {vault}), json::array());
}

}  // namespace
}  // namespace velmorane::bridge
