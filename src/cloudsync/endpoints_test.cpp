// Every call of the client once against the service double, in an order
// in which each finds what it needs, with the request the service received
// checked: verb and target, bearer token, and the exact JSON body.

#include <gtest/gtest.h>

#include <functional>

#include "base/context.hpp"
#include "cloudsync/client.hpp"
#include "cloudsync/testing.hpp"
#include "cloudsync/websocket.hpp"
#include "syncwire/json.hpp"
#include "tests/accountservice/accountservice.hpp"

namespace velmorane::cloudsync {
namespace {

using accountdouble::AccountService;
using accountdouble::Fault;
using base::Context;
using namespace std::chrono_literals;

using namespace testing;
// The device key and its text form come from the testing namespace. The bytes go into the calls
// and the text into the expected JSON, so the two must stand for the same key.
const std::vector<std::uint8_t>& kKeyA = kDeviceKey;
const std::string& kKeyAText = kDeviceKeyText;
// Forty-eight equal bytes stand in for a wrapped vault key. Forty-eight is a multiple of three, so
// the base64 text below needs no padding.
const std::vector<std::uint8_t> kEnvelope(48, 9);
// How kEnvelope must appear in a request body. A change to one of the two needs the same change to
// the other.
const std::string kEnvelopeText = "CQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJ";
const std::string kVaultID = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
const std::string kProjectID = "0b9d7a52-1c3e-4d8f-a6b4-5e7c9d2f1a30";

// One row of the table: a call and the request it must cause. The expected parts are functions
// because IDs and tokens become known only while earlier steps run. The loop evaluates them after
// the call, so they see what the call itself has stored.
struct Step {
  // The verb and path pattern as the service names it, placeholders included. It is compared with
  // the recorded route and also serves as the key for the coverage check.
  std::string route;
  std::function<std::string()> target;
  std::function<std::string()> bearer;  // empty: no Authorization header
  std::function<std::string()> body;    // empty: no body and no Content-Type
  std::function<void()> call;           // makes the call and checks its answer
};

// Unwraps a result without stopping the test. On an error it records a failure and returns a
// default T, so the expectations after it run on empty values and may add failures of their own. T
// must be default-constructible and movable.
template <typename T>
T must(base::Result<T> r, const std::string& what) {
  if (!r) ADD_FAILURE() << what << ": " << r.error().message();
  return r ? std::move(*r) : T{};
}
// The overload for calls that answer only with a status, where there is no value to hand back.
void must(const base::Status& st, const std::string& what) {
  if (!st) ADD_FAILURE() << what << ": " << st.error().message();
}

// Wraps text known when the table is built, for columns that need nothing from earlier steps. The
// lambda holds its own copy, so it may outlive the argument.
std::function<std::string()> fixed(std::string s) {
  return [s] { return s; };
}

// The table is built in full before a step runs, and its lambdas capture the locals by reference.
// The order of rows is therefore part of the test: a row moved ahead of the one that fills its
// variable would send an empty ID or token.
TEST(EndpointsTest, EveryCallOnce) {
  AccountService service;
  ASSERT_TRUE(service.Start());
  auto client = Client::New(service.URL()).value();
  Context ctx = Context::Background();
  // Ada makes most of the calls, from her laptop. Bob exists from the start so that he can accept
  // an invitation later, while Carol is registered by the first step.
  Session ada = service.CreateAccount("ada@example.test", "correct horse", "laptop", kKeyA);
  Session bob = service.CreateAccount("bob@example.test", "battery staple", "desktop", kKeyA);

  // What the calls learn along the way.
  std::string account;  // the account session's access token
  // Replaced by the refresh step and read again by the logout step at the end.
  std::string refresh = ada.RefreshToken;
  std::string vault;  // the forked vault session's access token
  OIDCStart start;
  std::string signedInDevice, carolID, teamID, grantID, invitationToken, runID, confirmation;

  std::vector<Step> steps = {
      {"POST /v1/auth/register", fixed("/v1/auth/register"), {},
       fixed(R"({"email":"carol@example.test","password":"pa55word!","deviceName":"tablet","publicKey":")" +
             kKeyAText + R"("})"),
       [&] {
         auto s = must(client.Register(ctx, "carol@example.test", "pa55word!", "tablet", kKeyA), "register");
         // Kept for the team grant, which must resolve Carol's address to this user.
         carolID = s.User.ID;
         EXPECT_EQ(s.User.Email, "carol@example.test");
         EXPECT_FALSE(s.AccessToken.empty());
       }},
      {"POST /v1/auth/oidc/start", fixed("/v1/auth/oidc/start"), {},
       fixed(R"({"deviceId":"","deviceName":"second laptop","publicKey":")" + kKeyAText + R"("})"),
       [&] {
         start = must(client.StartOIDC(ctx, "", "second laptop", kKeyA), "start sign-in");
         // The address holds the service's own URL and the transaction ID, so the client must pass
         // it on unchanged.
         EXPECT_EQ(start.AuthorizationURL,
                   service.URL() + "/v1/auth/oidc/authorize?transaction=" + start.TransactionID);
         EXPECT_EQ(start.PollInterval, 1);
         // Approves the sign-in between start and poll, so that the single poll in the next step
         // already finds it ready. The address ties the new session to Ada's existing account.
         must(service.ApproveSignIn(start.TransactionID, "ada@example.test"), "approve");
       }},
      {"POST /v1/auth/oidc/poll", fixed("/v1/auth/oidc/poll"), {},
       [&] { return R"({"transactionId":")" + start.TransactionID + R"(","pollSecret":")" + start.PollSecret + R"("})"; },
       [&] {
         auto poll = must(client.PollOIDC(ctx, start.TransactionID, start.PollSecret), "poll");
         EXPECT_EQ(poll.Status, "ready");
         // A fatal assertion inside a lambda leaves only that lambda. The loop goes on, with
         // signedInDevice still empty for the later steps that need it.
         ASSERT_TRUE(poll.Session.has_value());
         EXPECT_EQ(poll.Session->User.ID, ada.User.ID);
         signedInDevice = poll.Session->Device.ID;
         // The start request carried an empty device ID, so the sign-in created a device. With the
         // laptop that makes the two devices which the device lists expect further down.
         EXPECT_NE(signedInDevice, ada.Device.ID);
       }},
      {"POST /v1/auth/login", fixed("/v1/auth/login"), {},
       [&] { return R"({"email":"ada@example.test","password":"correct horse","deviceId":")" + ada.Device.ID + R"("})"; },
       [&] {
         auto s = must(client.Login(ctx, "ada@example.test", "correct horse", ada.Device.ID), "login");
         // Logging in with a known device ID reuses that device, so the count stays at two.
         EXPECT_EQ(s.Device.ID, ada.Device.ID);
       }},
      {"POST /v1/auth/refresh", fixed("/v1/auth/refresh"), {},
       [&] { return R"({"refreshToken":")" + ada.RefreshToken + R"("})"; },
       [&] {
         // Uses ada.RefreshToken and not the local refresh, as does the expected body. That body
         // is built after this call, when refresh already holds the new token, so reading it there
         // would compare against the wrong value.
         auto r = must(client.Refresh(ctx, ada.RefreshToken), "refresh");
         // Refreshing hands out a different refresh token, which is why the new one is kept for
         // logout.
         EXPECT_NE(r.RefreshToken, ada.RefreshToken);
         EXPECT_EQ(r.ExpiresIn, 900);
         account = r.AccessToken;
         refresh = r.RefreshToken;
       }},
      {"POST /v1/auth/session", fixed("/v1/auth/session"), [&] { return account; }, fixed("{}"),
       [&] {
         auto s = must(client.ForkSession(ctx, account), "fork");
         // The fork gives a further access token for the same user and device. Later checks for
         // Ada's laptop rely on this, since they are made with the vault token.
         EXPECT_EQ(s.User.ID, ada.User.ID);
         EXPECT_EQ(s.Device.ID, ada.Device.ID);
         vault = s.AccessToken;
       }},
      {"GET /v1/devices", fixed("/v1/devices"), [&] { return vault; }, {},
       [&] { EXPECT_EQ(must(client.Devices(ctx, vault), "devices").size(), 2u); }},
      {"POST /v1/devices/presence", fixed("/v1/devices/presence"), [&] { return vault; },
       fixed(R"({"platform":"windows","appVersion":"v0.2.85","state":"syncing","syncSucceeded":false})"),
       [&] {
         auto d = must(client.UpdatePresence(ctx, vault, "windows", "v0.2.85", "syncing", false), "presence");
         EXPECT_EQ(d.SyncState, "syncing");
         EXPECT_TRUE(d.Online);
         EXPECT_TRUE(d.PresenceSeenAt.has_value());
         // The presence was sent with syncSucceeded false, so the device is online and syncing but
         // has no time of a last sync.
         EXPECT_FALSE(d.LastSyncAt.has_value());
       }},
      {"POST /v1/vaults", fixed("/v1/vaults"), [&] { return vault; },
       fixed(R"({"id":")" + kVaultID + R"(","name":"Persönlich","wrappedKey":")" + kEnvelopeText + R"("})"),
       [&] {
         auto v = must(client.CreateVault(ctx, vault, kVaultID, "Persönlich", kEnvelope), "create vault");
         EXPECT_EQ(v.ID, kVaultID);
         EXPECT_EQ(v.Role, "owner");
         // A new vault starts at key version 1. The put-key step uses that version, and the
         // rotation then moves on to 2.
         EXPECT_EQ(v.KeyVersion, 1);
       }},
      {"GET /v1/vaults", fixed("/v1/vaults"), [&] { return account; }, {},
       [&] {
         auto list = must(client.Vaults(ctx, account), "vaults");
         ASSERT_EQ(list.size(), 1u);
         // Still the first name, because the rename comes in the next step.
         EXPECT_EQ(list[0].Name, "Persönlich");
       }},
      {"PATCH /v1/vaults/{id}", fixed("/v1/vaults/" + kVaultID), [&] { return vault; },
       fixed(R"({"name":"Privat"})"), [&] { must(client.RenameVault(ctx, vault, kVaultID, "Privat"), "rename"); }},
      {"GET /v1/vaults/{id}/wrapped-key", fixed("/v1/vaults/" + kVaultID + "/wrapped-key"),
       [&] { return vault; }, {},
       [&] {
         auto k = must(client.WrappedKey(ctx, vault, kVaultID), "wrapped key");
         // Compared as bytes: the client has decoded the base64 text of the answer.
         EXPECT_EQ(k.Envelope, kEnvelope);
         EXPECT_EQ(k.KeyVersion, 1);
       }},
      {"PUT /v1/vaults/{id}/wrapped-keys/{deviceID}",
       [&] { return "/v1/vaults/" + kVaultID + "/wrapped-keys/" + signedInDevice; }, [&] { return vault; },
       fixed(R"({"wrappedKey":")" + kEnvelopeText + R"(","keyVersion":1})"),
       [&] { must(client.PutWrappedKey(ctx, vault, kVaultID, signedInDevice, kEnvelope, 1), "put key"); }},
      {"POST /v1/vaults/{id}/rotate-key", fixed("/v1/vaults/" + kVaultID + "/rotate-key"),
       [&] { return vault; },
       [&] { return R"({"keyVersion":2,"envelopes":{")" + ada.Device.ID + R"(":")" + kEnvelopeText + R"("}})"; },
       [&] { must(client.RotateVaultKey(ctx, vault, kVaultID, 2, {{ada.Device.ID, kEnvelope}}), "rotate"); }},
      {"POST /v1/vaults/{id}/changes", fixed("/v1/vaults/" + kVaultID + "/changes"), [&] { return vault; },
       [&] {
         // Compared character by character, so key order and the lack of spaces matter. Revision 0
         // and deleted false are written out although the change below never sets them, and the
         // unset creation time appears as the zero time of year 1.
         return R"({"changes":[{"changeId":"6f1c1e7a-3f55-4b5b-9d2c-2f0a3c1e9b01","objectId":")" + kProjectID +
                R"(","objectType":"record","baseRevision":0,"schemaVersion":1,"keyVersion":2,)"
                R"("nonce":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","ciphertext":"AQID","deleted":false,)"
                R"("clientTime":"2026-03-01T12:00:00Z","createdAt":"0001-01-01T00:00:00Z"}]})";
       },
       [&] {
         syncwire::Change c;
         c.ChangeID = "6f1c1e7a-3f55-4b5b-9d2c-2f0a3c1e9b01";
         c.ObjectID = kProjectID;
         c.ObjectType = "record";
         c.Schema = 1;
         // Must match the version the rotation step has just set. The vault was created with 1.
         c.KeyVersion = 2;
         c.Nonce = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
         c.Ciphertext = "AQID";
         c.ClientTime = base::ParseRFC3339("2026-03-01T12:00:00Z").value();
         auto r = must(client.Push(ctx, vault, kVaultID, {c}), "push");
         ASSERT_EQ(r.Accepted.size(), 1u);
         // The first change pushed to a fresh vault gets revision 1, which is also the new head.
         // The pull, bootstrap and catalog steps below count on exactly this one change.
         EXPECT_EQ(r.Accepted[0].Revision, 1);
         // The pushed change names no device. The answer carries the one that belongs to the
         // token, Ada's laptop.
         EXPECT_EQ(r.Accepted[0].DeviceID, ada.Device.ID);
         EXPECT_EQ(r.HeadRevision, 1);
       }},
      {"GET /v1/vaults/{id}/changes", fixed("/v1/vaults/" + kVaultID + "/changes?after=0&limit=500"),
       [&] { return vault; }, {},
       [&] {
         // The caller gives only the revision to start after; the limit of 500 in the expected
         // target is added by the client.
         auto page = must(client.Pull(ctx, vault, kVaultID, 0), "pull");
         ASSERT_EQ(page.Changes.size(), 1u);
         EXPECT_EQ(page.HeadRevision, 1);
       }},
      {"GET /v1/vaults/{id}/bootstrap", fixed("/v1/vaults/" + kVaultID + "/bootstrap?after=0&through=0"),
       [&] { return vault; }, {},
       [&] {
         auto page = must(client.PullBootstrap(ctx, vault, kVaultID, 0, 0), "bootstrap");
         EXPECT_EQ(page.Changes.size(), 1u);
         EXPECT_TRUE(page.Complete);
       }},
      {"GET /v1/vaults/{id}/download-catalog", fixed("/v1/vaults/" + kVaultID + "/download-catalog"),
       [&] { return vault; }, {},
       [&] {
         auto answer = must(client.DownloadCatalog(ctx, vault, kVaultID), "catalog");
         // The pushed record is not listed in the catalog, yet the head revision still counts it.
         EXPECT_TRUE(answer.Changes.empty());
         EXPECT_EQ(answer.HeadRevision, 1);
       }},
      {"POST /v1/vaults/{id}/projects/{projectID}/lease",
       fixed("/v1/vaults/" + kVaultID + "/projects/" + kProjectID + "/lease"), [&] { return vault; },
       fixed(R"({"takeover":true})"),
       [&] {
         auto lease = must(client.AcquireProjectLease(ctx, vault, kVaultID, kProjectID, true), "lease");
         EXPECT_TRUE(lease.Acquired);
         EXPECT_EQ(lease.DeviceName, "laptop");
         // The first lease on this project, so generation 1 even though the call asks for a
         // takeover.
         EXPECT_EQ(lease.Generation, 1);
       }},
      {"DELETE /v1/vaults/{id}/projects/{projectID}/lease",
       fixed("/v1/vaults/" + kVaultID + "/projects/" + kProjectID + "/lease"), [&] { return vault; }, {},
       [&] { must(client.ReleaseProjectLease(ctx, vault, kVaultID, kProjectID), "release"); }},
      {"GET /v1/teams", fixed("/v1/teams"), [&] { return vault; }, {},
       [&] { EXPECT_TRUE(must(client.Teams(ctx, vault), "teams").empty()); }},
      {"POST /v1/teams", fixed("/v1/teams"), [&] { return vault; }, fixed(R"({"name":" Ops "})"),
       [&] {
         // The spaces around the name must reach the service, as the expected body shows. The
         // client does not trim here, unlike for the invitation token below.
         auto t = must(client.CreateTeam(ctx, vault, " Ops "), "create team");
         EXPECT_EQ(t.Role, "owner");
         teamID = t.ID;
       }},
      {"PATCH /v1/teams/{teamID}", [&] { return "/v1/teams/" + teamID; }, [&] { return vault; },
       fixed(R"({"name":"Operations"})"), [&] { must(client.RenameTeam(ctx, vault, teamID, "Operations"), "rename team"); }},
      {"GET /v1/teams/{teamID}/members", [&] { return "/v1/teams/" + teamID + "/members"; },
       [&] { return vault; }, {},
       [&] {
         auto members = must(client.TeamMembers(ctx, vault, teamID), "members");
         // Only the owner so far. Carol's grant and Bob's invitation come after this step.
         ASSERT_EQ(members.size(), 1u);
         EXPECT_EQ(members[0].UserID, ada.User.ID);
       }},
      {"GET /v1/teams/{teamID}/devices", [&] { return "/v1/teams/" + teamID + "/devices"; },
       [&] { return vault; }, {},
       [&] { EXPECT_EQ(must(client.TeamDevices(ctx, vault, teamID), "team devices").size(), 2u); }},
      {"POST /v1/teams/{teamID}/grants", [&] { return "/v1/teams/" + teamID + "/grants"; },
       [&] { return vault; }, fixed(R"({"email":"carol@example.test","role":"editor"})"),
       [&] {
         auto g = must(client.GrantTeamEmail(ctx, vault, teamID, "carol@example.test", "editor"), "grant");
         // Carol already has an account from the first step, so the grant is tied to her user and
         // active at once.
         EXPECT_EQ(g.UserID, carolID);
         EXPECT_EQ(g.Status, "active");
         grantID = g.ID;
       }},
      {"PATCH /v1/teams/{teamID}/grants/{grantID}", [&] { return "/v1/teams/" + teamID + "/grants/" + grantID; },
       [&] { return vault; }, fixed(R"({"role":"viewer"})"),
       [&] { must(client.UpdateTeamEmailGrant(ctx, vault, teamID, grantID, "viewer"), "update grant"); }},
      {"POST /v1/teams/{teamID}/invitations", [&] { return "/v1/teams/" + teamID + "/invitations"; },
       [&] { return vault; }, fixed(R"({"email":"bob@example.test","role":"viewer"})"),
       [&] {
         auto inv = must(client.Invite(ctx, vault, teamID, "bob@example.test", "viewer"), "invite");
         EXPECT_EQ(inv.Invitation.TeamID, teamID);
         // The token comes with the answer to the invitation, and the next step needs it for Bob
         // to join.
         invitationToken = inv.Token;
       }},
      {"POST /v1/invitations/accept", fixed("/v1/invitations/accept"), [&] { return bob.AccessToken; },
       [&] { return R"({"token":")" + invitationToken + R"("})"; },
       [&] {
         // Spaces and a newline are put around the token on purpose. The expected body holds the
         // bare token, so the client must trim it before sending.
         auto t = must(client.AcceptInvitation(ctx, bob.AccessToken, "  " + invitationToken + "\n"), "accept");
         EXPECT_EQ(t.ID, teamID);
         EXPECT_EQ(t.Role, "viewer");
       }},
      {"PATCH /v1/teams/{teamID}/members/{userID}", [&] { return "/v1/teams/" + teamID + "/members/" + bob.User.ID; },
       [&] { return vault; }, fixed(R"({"role":"editor"})"),
       [&] { must(client.UpdateTeamMember(ctx, vault, teamID, bob.User.ID, "editor"), "update member"); }},
      {"PUT /v1/teams/{teamID}/vaults/{id}", [&] { return "/v1/teams/" + teamID + "/vaults/" + kVaultID; },
       [&] { return vault; }, fixed("{}"),
       [&] { must(client.ShareVault(ctx, vault, teamID, kVaultID), "share"); }},
      {"DELETE /v1/teams/{teamID}/vaults/{id}", [&] { return "/v1/teams/" + teamID + "/vaults/" + kVaultID; },
       [&] { return vault; }, {},
       [&] {
         // The team's members see the shared vault in their role.
         auto list = must(client.Vaults(ctx, bob.AccessToken), "bob's vaults");
         // Bob owns no vault, so the single entry can only be the shared one. This has to be
         // looked at before the unshare below.
         ASSERT_EQ(list.size(), 1u);
         EXPECT_EQ(list[0].TeamID, teamID);
         // Bob joined as viewer; the member update two steps earlier made him editor.
         EXPECT_EQ(list[0].Role, "editor");
         // Must stay the last request of this step. The loop checks only the last one recorded,
         // and listing Bob's vaults has already caused another.
         must(client.UnshareVault(ctx, vault, teamID, kVaultID), "unshare");
       }},
      {"GET /v1/audit", fixed("/v1/audit?limit=-1"), [&] { return vault; }, {},
       [&] {
         // The negative limit goes into the query as it is, without being clamped or dropped by
         // the client.
         auto events = must(client.Audit(ctx, vault, -1), "audit");
         ASSERT_FALSE(events.empty());
         // The newest event comes first, and the step just before was the unshare. An audited call
         // placed between the two would change this entry.
         EXPECT_EQ(events[0].Action, "vault.unshare");
         EXPECT_EQ(events[0].DeviceID, ada.Device.ID);
       }},
      {"DELETE /v1/teams/{teamID}/members/{userID}", [&] { return "/v1/teams/" + teamID + "/members/" + bob.User.ID; },
       [&] { return vault; }, {},
       [&] { must(client.RemoveTeamMember(ctx, vault, teamID, bob.User.ID), "remove member"); }},
      {"DELETE /v1/teams/{teamID}/grants/{grantID}", [&] { return "/v1/teams/" + teamID + "/grants/" + grantID; },
       [&] { return vault; }, {},
       [&] { must(client.RemoveTeamEmailGrant(ctx, vault, teamID, grantID), "remove grant"); }},
      {"GET /v1/ai/status", fixed("/v1/ai/status"), [&] { return account; }, {},
       [&] { EXPECT_TRUE(must(client.AIStatus(ctx, account), "ai status").Enabled); }},
      {"POST /v1/ai/command", fixed("/v1/ai/command"), [&] { return account; },
       fixed(R"({"prompt":"list files","shellHint":"POSIX shell"})"),
       [&] { EXPECT_EQ(must(client.GenerateCommand(ctx, account, "list files", "POSIX shell"), "command").Command, "ls -la"); }},
      {"GET /v1/ai/usage", fixed("/v1/ai/usage"), [&] { return account; }, {},
       [&] {
         auto u = must(client.AIUsage(ctx, account), "usage");
         ASSERT_EQ(u.Quota.Limits.size(), 1u);
         // 12.5 has an exact binary form, so comparing for equality is sound.
         EXPECT_EQ(u.Quota.Limits[0].UsedPercent, 12.5);
       }},
      {"POST /v1/diagnostics/email", fixed("/v1/diagnostics/email"), [&] { return account; },
       fixed(R"({"report":"it broke","version":"v0.2.85"})"),
       [&] {
         must(client.SendDiagnostic(ctx, account, "it broke", "v0.2.85"), "diagnostic");
         // The whole list is compared, so the report must have arrived once and be the only one.
         EXPECT_EQ(service.Diagnostics(), std::vector<std::string>{"it broke"});
       }},
      {"POST /v1/velmai/projects/{projectID}/links", fixed("/v1/velmai/projects/" + kProjectID + "/links"),
       [&] { return vault; },
       fixed(R"({"vaultId":")" + kVaultID + R"(","repository":"git@example.com:ops/site.git","profile":""})"),
       [&] {
         // The empty profile is still sent as an empty string, not left out of the body. The same
         // holds for the empty version of the run below.
         auto p = must(client.LinkVelmAIProject(ctx, vault, kVaultID, kProjectID, "git@example.com:ops/site.git", ""),
                       "link");
         EXPECT_EQ(p.ClientProjectID, kProjectID);
       }},
      {"GET /v1/velmai/projects/{projectID}/capabilities",
       fixed("/v1/velmai/projects/" + kProjectID + "/capabilities"), [&] { return vault; }, {},
       [&] { EXPECT_TRUE(must(client.VelmAIProjectCapabilities(ctx, vault, kProjectID), "capabilities").Configured); }},
      {"POST /v1/velmai/projects/{projectID}/runs", fixed("/v1/velmai/projects/" + kProjectID + "/runs"),
       [&] { return vault; },
       fixed(R"({"action":"release","branch":"main","commit":"abc123","version":"","idempotencyKey":"k-1"})"),
       [&] {
         auto run = must(client.CreateVelmAIRun(ctx, vault, kProjectID, "release", "main", "abc123", "", "k-1"), "run");
         EXPECT_EQ(run.Phase, "awaiting_approval");
         runID = run.ID;
         // The approval step has to send back the confirmation from this run's plan, so it is kept
         // together with the run's ID.
         confirmation = run.Plan.Confirmation;
       }},
      {"GET /v1/velmai/runs/{runID}", [&] { return "/v1/velmai/runs/" + runID; }, [&] { return vault; }, {},
       [&] { EXPECT_EQ(must(client.VelmAIRun(ctx, vault, runID), "get run").ID, runID); }},
      {"POST /v1/velmai/runs/{runID}/approvals", [&] { return "/v1/velmai/runs/" + runID + "/approvals"; },
       [&] { return vault; }, [&] { return R"({"action":"release","confirmation":")" + confirmation + R"("})"; },
       [&] {
         // Approval takes the run from awaiting approval to running, and the next step cancels it
         // from there.
         EXPECT_EQ(must(client.ApproveVelmAIRun(ctx, vault, runID, "release", confirmation), "approve").Phase,
                   "running");
       }},
      {"DELETE /v1/velmai/runs/{runID}", [&] { return "/v1/velmai/runs/" + runID; }, [&] { return vault; }, {},
       [&] { EXPECT_EQ(must(client.CancelVelmAIRun(ctx, vault, runID), "cancel").Phase, "cancelled"); }},
      {"DELETE /v1/velmai/projects/{projectID}/links", fixed("/v1/velmai/projects/" + kProjectID + "/links"),
       [&] { return vault; }, {}, [&] { must(client.UnlinkVelmAIProject(ctx, vault, kProjectID), "unlink"); }},
      {"POST /v1/session-shares", fixed("/v1/session-shares"), [&] { return account; },
       fixed(R"({"id":")" + kShareID + R"(","relayTokenHash":")" + kRelayTokenHash + R"(","expiresSeconds":7200})"),
       [&] {
         // Shows that the lifetime is cut to whole seconds and not rounded: 7200.9 seconds go in
         // and the body must say 7200. The cast is explicit because a floating-point duration does
         // not convert to integer nanoseconds by itself.
         auto lifetime = std::chrono::duration_cast<std::chrono::nanoseconds>(7200.9s);
         // The client is given the relay token, but the body must carry only its hash. The token's
         // text appears later, in the query of the connect request.
         auto share = must(client.CreateSessionShare(ctx, account, kShareID, kRelayToken, lifetime), "share");
         EXPECT_EQ(share.ID, kShareID);
       }},
      {"GET /v1/session-shares/{shareID}/connect",
       fixed("/v1/session-shares/" + kShareID + "/connect?role=viewer&token=" + kRelayTokenText),
       [&] { return bob.AccessToken; }, {},
       [&] {
         // Bob connects with his own access token, although Ada created the share and he has left
         // the team by now. The relay token goes along in the query.
         auto ws = must(client.DialSessionShare(ctx, bob.AccessToken, kShareID, "viewer", kRelayToken), "dial");
         // When dialling fails, must returns an empty value, so the socket is tested before it is
         // closed.
         if (ws) ws->Close();
       }},
      {"DELETE /v1/session-shares/{shareID}", fixed("/v1/session-shares/" + kShareID), [&] { return account; }, {},
       [&] { must(client.RevokeSessionShare(ctx, account, kShareID), "revoke share"); }},
      {"DELETE /v1/teams/{teamID}", [&] { return "/v1/teams/" + teamID; }, [&] { return vault; }, {},
       [&] { must(client.DeleteTeam(ctx, vault, teamID), "delete team"); }},
      {"DELETE /v1/vaults/{id}", fixed("/v1/vaults/" + kVaultID), [&] { return vault; }, {},
       [&] { must(client.DeleteVault(ctx, vault, kVaultID), "delete vault"); }},
      {"DELETE /v1/devices/{deviceID}", [&] { return "/v1/devices/" + signedInDevice; }, [&] { return vault; }, {},
       [&] { must(client.RevokeDevice(ctx, vault, signedInDevice), "revoke device"); }},
      {"POST /v1/auth/logout", fixed("/v1/auth/logout"), {}, [&] { return R"({"refreshToken":")" + refresh + R"("})"; },
       [&] { must(client.Logout(ctx, refresh), "logout"); }},
  };

  // Gathers the routes whose steps have run, to be held against the service's own list after the
  // loop.
  std::set<std::string> covered;
  for (const auto& step : steps) {
    // Adds the route to each failure within this iteration, including those reported by must
    // inside the call.
    SCOPED_TRACE(step.route);
    // Drops what earlier steps recorded, so that a call which sends nothing is noticed and not
    // checked against an old request.
    service.ClearRequests();
    // Comes before target, bearer and body are evaluated. A step must therefore not overwrite a
    // variable that its own expected values read.
    step.call();
    auto reqs = service.Requests();
    // Fatal, because taking the last element of an empty list is undefined.
    ASSERT_FALSE(reqs.empty());
    const auto& r = reqs.back();
    EXPECT_EQ(r.route, step.route);
    EXPECT_EQ(r.target, step.target());
    // An empty function converts to false. The header must then be missing altogether, not merely
    // empty.
    if (step.bearer) {
      EXPECT_EQ(r.header("authorization"), "Bearer " + step.bearer());
    } else {
      EXPECT_FALSE(r.hasHeader("authorization"));
    }
    if (step.body) {
      // An exact text comparison: a different key order or an added space fails, even where the
      // JSON means the same.
      EXPECT_EQ(r.body, step.body());
      EXPECT_EQ(r.header("content-type"), "application/json");
    } else {
      EXPECT_EQ(r.body, "");
      EXPECT_FALSE(r.hasHeader("content-type"));
    }
    covered.insert(step.route);
  }
  // The session that logged out has ended.
  EXPECT_FALSE(client.AIStatus(ctx, account));
  // Every route of the service, each with a call of its own.
  for (const auto& route : AccountService::Routes()) {
    // The one route without a step. It is where the sign-in address points, and this test approves
    // the sign-in directly on the service instead of opening it.
    if (route != "GET /v1/auth/oidc/authorize") {
      EXPECT_TRUE(covered.contains(route)) << route;
    }
  }
  // The loop above finds routes without a step, but not a route listed twice or one the service
  // does not name. The count catches such an extra row, and has to be raised with each new step.
  EXPECT_EQ(steps.size(), 53u);
}

// Checks how the client judges a successful answer with a bad body. The vault is never created
// here, since the injected answers take the place of the real one.
TEST(EndpointsTest, WrappedKeyChecksTheAnswer) {
  AccountService service;
  ASSERT_TRUE(service.Start());
  auto client = Client::New(service.URL()).value();
  auto s = service.CreateAccount("ada@example.test", "correct horse", "laptop", kKeyA);
  // Each case pairs an answer with the expected error text, where empty means success. Version 0
  // and an empty or absent key all count as incomplete. The fourth case fails on the "-", which
  // belongs to the URL-safe base64 alphabet and not the standard one.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"wrappedKey":"CQkJ","keyVersion":0})", "sync: server returned an incomplete wrapped vault key"},
      {R"({"wrappedKey":"","keyVersion":3})", "sync: server returned an incomplete wrapped vault key"},
      {R"({"keyVersion":3})", "sync: server returned an incomplete wrapped vault key"},
      {R"({"wrappedKey":"CQk-","keyVersion":3})", "sync: decode wrapped vault key: illegal base64 data"},
      {R"({"wrappedKey":"CQkJ","keyVersion":3})", ""},
  };
  for (const auto& [body, want] : cases) {
    // Injected anew for each case, as each brings its own body. Status 200 makes sure that the
    // content is refused and not the status.
    service.InjectFault("GET /v1/vaults/{id}/wrapped-key", {.status = 200, .body = body});
    auto got = client.WrappedKey(Context::Background(), s.AccessToken, kVaultID);
    // On success an empty string takes the place of the message, so one comparison covers both
    // outcomes.
    EXPECT_EQ(got ? "" : got.error().message(), want) << body;
  }
}

}  // namespace
}  // namespace velmorane::cloudsync
