/*
 * Turns each request from the page into calls on the account service. Most methods hand
 * withServerSession a callback; it opens the vault store, gets the named vault's session and runs
 * the callback with a VaultSession and a Teams helper under one deadline. Methods that return data
 * fill a local variable inside the callback and return it only when the status is good. Steps that
 * hand out or replace vault keys go through Teams, and removing a grant, a member or a whole team
 * goes through changeTeamAccess. AcceptServerInvitation alone needs no vault and works in the
 * account's session.
 */
#include "bridge/team/teamapi.hpp"

#include "base/strings.hpp"
#include "bridge/account/accountsessions.hpp"
#include "bridge/common/appcontext.hpp"
#include "bridge/common/deviceaccess.hpp"
#include "bridge/common/launchmode.hpp"
#include "bridge/common/vaultaccess.hpp"
#include "bridge/services.hpp"
#include "bridge/sync/syncapi.hpp"
#include "cloudsync/client.hpp"
#include "team/teams.hpp"
#include "updates/buildinfo.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {

namespace {

// A removal syncs every vault of the team before it and replaces each
// one's key after it.
constexpr auto kTeamChangeLimit = std::chrono::seconds(90);
// Joining a team is one request in the account's own session.
constexpr auto kInvitationLimit = std::chrono::seconds(30);

// Tells the service this device is at hand; the answer is of no use here
// and a refusal must not stop the call it precedes.
void reportIdle(const team::VaultSession& s) {
  (void)s.Client.UpdatePresence(s.Ctx, s.AccessToken, std::string(kPresencePlatform),
                                std::string(updates::kCurrentVersion), "idle", false);
}

}  // namespace

// Only references are kept, so all six arguments must outlive this object. Settings such as the
// download mode and the avatar address are read at the time of a call, not copied here.
TeamAPI::TeamAPI(const Services& services, const AppContext& app, VaultAccess& vaults, AccountSessions& sessions,
                 DeviceAccess& access, const LaunchMode& mode)
    : services_(services), app_(app), vaults_(vaults), sessions_(sessions), access_(access), mode_(mode) {}

// Returns the store's or the session's error without running `call`; after that the status is the
// one `call` gives. `call` has finished by the time this returns, which is why callers can let it
// capture their locals and parameters by reference.
base::Status TeamAPI::withServerSession(const std::string& vaultID, const Call& call, std::chrono::seconds limit) {
  auto opened = vaults_.vaultStore();
  if (!opened) return base::Fail(opened.error());
  vault::Store& store = **opened;
  // Builds a fresh syncer each time it is invoked: once below to open the session, and again
  // whenever the team layer asks for one. It refers to `store` and `this`, so it must not be kept
  // beyond this call.
  auto engine = [this, &store] {
    cloudsync::Syncer syncer(store);
    // Both settings are applied here so that the session opened below and the syncs of the team
    // layer follow the same recovery and download rules.
    syncer.WithSessionRecovery(sessions_.accountSyncer()).WithDownloadOnly(mode_.qaDownload);
    return syncer;
  };
  // One deadline spans opening the session and the call itself. With the default 30 seconds, a
  // renewal that takes 20 leaves 10 for the request. `cancel` has to be called by hand on every
  // way out from here on.
  auto [ctx, cancel] = base::WithTimeout(app_.context(), limit);
  auto session = engine().Session(ctx, vaultID);
  if (!session) {
    cancel();
    return base::Fail(session.error());
  }
  team::Teams teams(store, engine, access_);
  // The session carries two ids for the same vault: the local one and the one the service knows.
  // Requests that name a vault to the service must use RemoteVaultID, while vaultID only means
  // something to the local store.
  auto st = call(team::VaultSession{ctx, session->Client, session->Profile.AccessToken, vaultID,
                                    session->Profile.RemoteVaultID},
                 teams);
  cancel();
  return st;
}

// The vault only selects whose session is used; its remote id is not part of the request.
base::Result<std::vector<cloudsync::Team>> TeamAPI::ServerTeams(std::string vaultID) {
  std::vector<cloudsync::Team> out;
  auto st = withServerSession(vaultID, [&](const team::VaultSession& s, const team::Teams&) -> base::Status {
    auto got = s.Client.Teams(s.Ctx, s.AccessToken);
    if (!got) return base::Fail(got.error());
    out = std::move(*got);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

// The presence report and the list share one deadline, so a slow report leaves less time for the
// list even though its failure is ignored.
base::Result<std::vector<cloudsync::Device>> TeamAPI::ServerDevices(std::string vaultID) {
  std::vector<cloudsync::Device> out;
  auto st = withServerSession(vaultID, [&](const team::VaultSession& s, const team::Teams&) -> base::Status {
    reportIdle(s);
    auto got = s.Client.Devices(s.Ctx, s.AccessToken);
    if (!got) return base::Fail(got.error());
    out = std::move(*got);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

// Unlike the idle report made before other calls, a refusal here is returned to the caller. On
// success the service's answer is dropped, and `state` is passed on unchecked.
base::Status TeamAPI::UpdateServerPresence(std::string vaultID, std::string state, bool syncSucceeded) {
  return withServerSession(vaultID, [&](const team::VaultSession& s, const team::Teams&) -> base::Status {
    auto answered = s.Client.UpdatePresence(s.Ctx, s.AccessToken, std::string(kPresencePlatform),
                                            std::string(updates::kCurrentVersion), state, syncSucceeded);
    if (!answered) return base::Fail(answered.error());
    return base::Ok();
  });
}

// The lease is taken on the vault's remote id, so devices with different local ids for one vault
// meet at the same lease. `takeover` goes to the service as given; nothing here decides whether it
// is allowed.
base::Result<cloudsync::ProjectLease> TeamAPI::AcquireProjectActivity(std::string vaultID, std::string projectID,
                                                                      bool takeover) {
  cloudsync::ProjectLease out;
  auto st = withServerSession(vaultID, [&](const team::VaultSession& s, const team::Teams&) -> base::Status {
    reportIdle(s);
    auto got = s.Client.AcquireProjectLease(s.Ctx, s.AccessToken, s.RemoteVaultID, projectID, takeover);
    if (!got) return base::Fail(got.error());
    out = std::move(*got);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

// Names the project by the same remote vault id as the acquire call, but sends no idle report
// first.
base::Status TeamAPI::ReleaseProjectActivity(std::string vaultID, std::string projectID) {
  return withServerSession(vaultID, [&](const team::VaultSession& s, const team::Teams&) {
    return s.Client.ReleaseProjectLease(s.Ctx, s.AccessToken, s.RemoteVaultID, projectID);
  });
}

base::Result<std::vector<cloudsync::AuditEvent>> TeamAPI::ServerAuditEvents(std::string vaultID,
                                                                            std::int64_t limit) {
  std::vector<cloudsync::AuditEvent> out;
  auto st = withServerSession(vaultID, [&](const team::VaultSession& s, const team::Teams&) -> base::Status {
    auto got = s.Client.Audit(s.Ctx, s.AccessToken, limit);
    if (!got) return base::Fail(got.error());
    out = std::move(*got);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<cloudsync::Team> TeamAPI::CreateServerTeam(std::string vaultID, std::string name) {
  cloudsync::Team out;
  auto st = withServerSession(vaultID, [&](const team::VaultSession& s, const team::Teams& teams) -> base::Status {
    auto got = teams.createTeam(s, name);
    if (!got) return base::Fail(got.error());
    out = std::move(*got);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Status TeamAPI::RenameServerTeam(std::string vaultID, std::string teamID, std::string name) {
  return withServerSession(vaultID, [&](const team::VaultSession& s, const team::Teams& teams) {
    return teams.renameTeam(s, teamID, name);
  });
}

// The deletion is not sent directly but passed on as the change, so that the team layer can run it
// between syncing the team's vaults and replacing their keys.
base::Status TeamAPI::DeleteServerTeam(std::string vaultID, std::string teamID) {
  return changeTeamAccess(vaultID, teamID, [&](const base::Context& ctx, const cloudsync::Client& client, const std::string& token) {
    return client.DeleteTeam(ctx, token, teamID);
  });
}

// An empty id is a successful answer and means that the vault is shared with no team, so callers
// must tell it apart from an error.
base::Result<std::string> TeamAPI::ServerVaultTeam(std::string vaultID) {
  std::string out;
  auto st = withServerSession(vaultID, [&](const team::VaultSession& s, const team::Teams& teams) -> base::Status {
    auto got = teams.vaultTeam(s);
    if (!got) return base::Fail(got.error());
    out = std::move(*got);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<std::vector<cloudsync::TeamMember>> TeamAPI::ServerTeamMembers(std::string vaultID,
                                                                            std::string teamID) {
  std::vector<cloudsync::TeamMember> out;
  auto st = withServerSession(vaultID, [&](const team::VaultSession& s, const team::Teams& teams) -> base::Status {
    auto got = teams.members(s, teamID, services_.avatarBaseURL);
    if (!got) return base::Fail(got.error());
    out = std::move(*got);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

// Goes straight to the client and hands out no vault key. The result carries the token that the
// invited person later gives to AcceptServerInvitation.
base::Result<cloudsync::InvitationResult> TeamAPI::InviteServerTeam(std::string vaultID, std::string teamID,
                                                                    std::string email, std::string role) {
  cloudsync::InvitationResult out;
  auto st = withServerSession(vaultID, [&](const team::VaultSession& s, const team::Teams&) -> base::Status {
    auto got = s.Client.Invite(s.Ctx, s.AccessToken, teamID, email, role);
    if (!got) return base::Fail(got.error());
    out = std::move(*got);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

// Takes the team layer rather than the client because a grant can also give the member's devices
// the keys of vaults already shared with the team.
base::Result<cloudsync::EmailGrant> TeamAPI::GrantServerTeamEmail(std::string vaultID, std::string teamID,
                                                                  std::string email, std::string role) {
  cloudsync::EmailGrant out;
  auto st = withServerSession(vaultID, [&](const team::VaultSession& s, const team::Teams& teams) -> base::Status {
    auto got = teams.grantEmail(s, teamID, email, role);
    if (!got) return base::Fail(got.error());
    out = std::move(*got);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

// A change of role is a single request under the default limit; no vault is synced and no key
// replaced, in contrast to removing the grant.
base::Status TeamAPI::UpdateServerTeamEmailGrant(std::string vaultID, std::string teamID, std::string grantID,
                                                 std::string role) {
  return withServerSession(vaultID, [&](const team::VaultSession& s, const team::Teams&) {
    return s.Client.UpdateTeamEmailGrant(s.Ctx, s.AccessToken, teamID, grantID, role);
  });
}

// Removing a grant narrows access, so it takes the same route as removing a member, with the
// longer limit.
base::Status TeamAPI::RemoveServerTeamEmailGrant(std::string vaultID, std::string teamID, std::string grantID) {
  return changeTeamAccess(vaultID, teamID, [&](const base::Context& ctx, const cloudsync::Client& client, const std::string& token) {
    return client.RemoveTeamEmailGrant(ctx, token, teamID, grantID);
  });
}

// Cannot use withServerSession, since someone joining may have no connected vault. It therefore
// sets its own deadline, which covers getting the transport as well as the request, and cancels it
// on both paths.
base::Result<cloudsync::Team> TeamAPI::AcceptServerInvitation(std::string code) {
  // A blank code is refused before the account's session is touched.
  if (base::TrimSpace(code).empty()) return base::Fail(team::ErrInvitationCodeRequired);
  auto [ctx, cancel] = base::WithTimeout(app_.context(), kInvitationLimit);
  auto transport = sessions_.accountTransport(ctx);
  if (!transport) {
    cancel();
    return base::Fail(transport.error());
  }
  // The code is handed on with any surrounding blanks, as the check above trims only for its own
  // test.
  auto joined = team::acceptInvitation(ctx, transport->Client, transport->Profile.AccessToken, code);
  cancel();
  return joined;
}

// Changes the role only. Like the grant update, it leaves the vault keys as they are.
base::Status TeamAPI::UpdateServerTeamMember(std::string vaultID, std::string teamID, std::string userID,
                                             std::string role) {
  return withServerSession(vaultID, [&](const team::VaultSession& s, const team::Teams&) {
    return s.Client.UpdateTeamMember(s.Ctx, s.AccessToken, teamID, userID, role);
  });
}

// After a successful removal the shared vaults have a new key version, so a key the member held
// before does not fit what is written under the new one.
base::Status TeamAPI::RemoveServerTeamMember(std::string vaultID, std::string teamID, std::string userID) {
  return changeTeamAccess(vaultID, teamID, [&](const base::Context& ctx, const cloudsync::Client& client, const std::string& token) {
    return client.RemoveTeamMember(ctx, token, teamID, userID);
  });
}

base::Status TeamAPI::ShareServerVaultWithTeam(std::string vaultID, std::string teamID) {
  return withServerSession(vaultID, [&](const team::VaultSession& s, const team::Teams& teams) {
    return teams.share(s, teamID);
  });
}

base::Status TeamAPI::UnshareServerVaultFromTeam(std::string vaultID, std::string teamID) {
  return withServerSession(vaultID, [&](const team::VaultSession& s, const team::Teams& teams) {
    return teams.unshare(s, teamID);
  });
}

// Uses the long limit without changeTeamAccess, because the change is tied to a device and not to
// one team; Teams does the whole job.
base::Status TeamAPI::RevokeServerDevice(std::string vaultID, std::string deviceID) {
  return withServerSession(
      vaultID,
      [&](const team::VaultSession& s, const team::Teams& teams) { return teams.revokeDevice(s, deviceID); },
      kTeamChangeLimit);
}

// The target must be an active device. An unknown id fails with "sync: target device is not
// active".
base::Status TeamAPI::GrantServerVaultAccess(std::string vaultID, std::string deviceID) {
  return withServerSession(vaultID, [&](const team::VaultSession& s, const team::Teams& teams) {
    return teams.grantVaultAccess(s, deviceID);
  });
}

// Common route for changes that take access away. If the vault's session cannot be opened,
// `change` never runs and nothing has been altered. Otherwise the team layer decides when to
// invoke it and supplies the context, client and token.
base::Status TeamAPI::changeTeamAccess(const std::string& vaultID, const std::string& teamID,
                                       const Change& change) {
  return withServerSession(
      vaultID,
      [&](const team::VaultSession& s, const team::Teams& teams) { return teams.changeTeamAccess(s, teamID, change); },
      kTeamChangeLimit);
}

}  // namespace velmorane::bridge
