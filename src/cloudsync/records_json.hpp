/*
 * Converts the records to and from JSON through a to_json and from_json pair for each struct.
 * nlohmann-json finds the pairs by argument-dependent lookup, so they must stay in the records'
 * own namespace. A writer starts from an empty object and assigns the members one by one, and with
 * ordered_json that sequence is the output order. A reader first passes beginRecord, which ends
 * the read on a JSON null, and then picks members by name, so unknown ones are ignored. Nested
 * records go through the same lookup. What may be left out is decided in the writers alone: for a
 * reader, a missing member simply keeps its default.
 */
#pragma once
// JSON forms of the account service's records. Include only where JSON is
// built: this pulls in nlohmann-json. Members are written in the service's
// order when the target is nlohmann::ordered_json; reading follows the
// conventions of syncwire/json.hpp.

#include "cloudsync/records.hpp"
#include "syncwire/json.hpp"

namespace velmorane::cloudsync {

// The helpers are visible to the templates below through this alias only.
namespace jf = syncwire::jsonfield;

// Empty texts passed to putIfSet and unset times vanish from the output, while the plain
// assignments write their member whatever it holds. Online therefore appears even when false, and
// a device without a platform has no "platform" member at all. Moving a member from one group to
// the other changes the form the page receives.
template <typename J>
void to_json(J& j, const Device& d) {
  // Makes j an object before anything is added. A default J is null, so a record whose members
  // were all left out would otherwise come out as null instead of {}.
  j = J::object();
  j["id"] = d.ID;
  j["name"] = d.Name;
  j["publicKey"] = d.PublicKey;
  j["fingerprint"] = d.Fingerprint;
  j["status"] = d.Status;
  jf::putIfSet(j, "platform", d.Platform);
  jf::putIfSet(j, "appVersion", d.AppVersion);
  jf::putIfSet(j, "syncState", d.SyncState);
  j["online"] = d.Online;
  jf::putOptionalTime(j, "presenceSeenAt", d.PresenceSeenAt);
  jf::putOptionalTime(j, "syncStartedAt", d.SyncStartedAt);
  jf::putOptionalTime(j, "lastSyncAt", d.LastSyncAt);
}

// Accepts more than to_json writes: members may come in any order, and an empty text reads the
// same as a missing one. A value of the wrong kind throws instead of being converted, for example
// "yes" for online.
template <typename J>
void from_json(const J& j, Device& d) {
  // A JSON null stops the read here without an error, and a new record then keeps its defaults. An
  // array or a text where the object should be makes the read throw.
  if (!jf::beginRecord(j, d)) return;
  jf::get(j, "id", d.ID);
  jf::get(j, "name", d.Name);
  jf::get(j, "publicKey", d.PublicKey);
  jf::get(j, "fingerprint", d.Fingerprint);
  jf::get(j, "status", d.Status);
  jf::get(j, "platform", d.Platform);
  jf::get(j, "appVersion", d.AppVersion);
  jf::get(j, "syncState", d.SyncState);
  jf::get(j, "online", d.Online);
  // Missing and null both leave the optional unset, so "lastSyncAt":null is not written back. A
  // text that is no time throws. An offset is converted to UTC: 12:00:00.250+01:00 is written
  // again as 11:00:00.25Z.
  jf::getOptionalTime(j, "presenceSeenAt", d.PresenceSeenAt);
  jf::getOptionalTime(j, "syncStartedAt", d.SyncStartedAt);
  jf::getOptionalTime(j, "lastSyncAt", d.LastSyncAt);
}

template <typename J>
void to_json(J& j, const User& u) {
  j = J::object();
  j["id"] = u.ID;
  j["email"] = u.Email;
  jf::putIfSet(j, "name", u.Name);
}

template <typename J>
void from_json(const J& j, User& u) {
  if (!jf::beginRecord(j, u)) return;
  jf::get(j, "id", u.ID);
  jf::get(j, "email", u.Email);
  jf::get(j, "name", u.Name);
}

template <typename J>
void to_json(J& j, const Session& s) {
  j = J::object();
  // Assigning a record calls that record's own to_json, so its omission rules hold inside the
  // session too. A user without a name becomes {"id":"u","email":"e"} here.
  j["user"] = s.User;
  j["device"] = s.Device;
  j["accessToken"] = s.AccessToken;
  j["refreshToken"] = s.RefreshToken;
  j["expiresIn"] = s.ExpiresIn;
}

template <typename J>
void from_json(const J& j, Session& s) {
  if (!jf::beginRecord(j, s)) return;
  jf::get(j, "user", s.User);
  // A partly filled device is accepted. {"id":"d"} gives empty texts and online false, and writing
  // it back adds those required members with their empty values.
  jf::get(j, "device", s.Device);
  jf::get(j, "accessToken", s.AccessToken);
  jf::get(j, "refreshToken", s.RefreshToken);
  jf::get(j, "expiresIn", s.ExpiresIn);
}

template <typename J>
void to_json(J& j, const RefreshResult& r) {
  j = J::object();
  j["accessToken"] = r.AccessToken;
  j["refreshToken"] = r.RefreshToken;
  j["expiresIn"] = r.ExpiresIn;
}

template <typename J>
void from_json(const J& j, RefreshResult& r) {
  if (!jf::beginRecord(j, r)) return;
  jf::get(j, "accessToken", r.AccessToken);
  jf::get(j, "refreshToken", r.RefreshToken);
  jf::get(j, "expiresIn", r.ExpiresIn);
}

template <typename J>
void to_json(J& j, const OIDCStart& s) {
  j = J::object();
  j["transactionId"] = s.TransactionID;
  j["pollSecret"] = s.PollSecret;
  j["authorizationUrl"] = s.AuthorizationURL;
  j["providerName"] = s.ProviderName;
  j["expiresIn"] = s.ExpiresIn;
  j["pollInterval"] = s.PollInterval;
}

template <typename J>
void from_json(const J& j, OIDCStart& s) {
  if (!jf::beginRecord(j, s)) return;
  jf::get(j, "transactionId", s.TransactionID);
  jf::get(j, "pollSecret", s.PollSecret);
  jf::get(j, "authorizationUrl", s.AuthorizationURL);
  jf::get(j, "providerName", s.ProviderName);
  jf::get(j, "expiresIn", s.ExpiresIn);
  jf::get(j, "pollInterval", s.PollInterval);
}

template <typename J>
void to_json(J& j, const OIDCPoll& p) {
  j = J::object();
  j["status"] = p.Status;
  // An unset session is left out and not written as null, so its presence alone tells a reader
  // that one was delivered. The status text is not consulted.
  if (p.Session) j["session"] = *p.Session;
  jf::putIfSet(j, "message", p.Message);
}

template <typename J>
void from_json(const J& j, OIDCPoll& p) {
  if (!jf::beginRecord(j, p)) return;
  jf::get(j, "status", p.Status);
  // Handles the optional by hand: missing and null are skipped, and anything else must convert to
  // a Session, so a text such as "ready" throws. The template keyword is required because the type
  // of it depends on J.
  if (auto it = j.find("session"); it != j.end() && !it->is_null()) p.Session = it->template get<Session>();
  jf::get(j, "message", p.Message);
}

template <typename J>
void to_json(J& j, const TeamDevice& d) {
  j = J::object();
  j["id"] = d.ID;
  j["userId"] = d.UserID;
  j["userEmail"] = d.UserEmail;
  j["name"] = d.Name;
  j["publicKey"] = d.PublicKey;
  j["fingerprint"] = d.Fingerprint;
  // Left out when empty, unlike the status of Device, which is written even then. The two records
  // look alike, but their forms must not be merged.
  jf::putIfSet(j, "status", d.Status);
}

template <typename J>
void from_json(const J& j, TeamDevice& d) {
  if (!jf::beginRecord(j, d)) return;
  jf::get(j, "id", d.ID);
  jf::get(j, "userId", d.UserID);
  jf::get(j, "userEmail", d.UserEmail);
  jf::get(j, "name", d.Name);
  jf::get(j, "publicKey", d.PublicKey);
  jf::get(j, "fingerprint", d.Fingerprint);
  jf::get(j, "status", d.Status);
}

template <typename J>
void to_json(J& j, const Vault& v) {
  j = J::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["role"] = v.Role;
  // A vault without a team has no teamId in the output, even if it was read with "teamId":"". The
  // revisions below are numbers and are written at 0 as well.
  jf::putIfSet(j, "teamId", v.TeamID);
  j["headRevision"] = v.HeadRevision;
  j["keyVersion"] = v.KeyVersion;
}

template <typename J>
void from_json(const J& j, Vault& v) {
  if (!jf::beginRecord(j, v)) return;
  jf::get(j, "id", v.ID);
  jf::get(j, "name", v.Name);
  jf::get(j, "role", v.Role);
  jf::get(j, "teamId", v.TeamID);
  jf::get(j, "headRevision", v.HeadRevision);
  jf::get(j, "keyVersion", v.KeyVersion);
}

template <typename J>
void to_json(J& j, const ProjectLease& l) {
  j = J::object();
  j["vaultId"] = l.VaultID;
  j["projectId"] = l.ProjectID;
  j["deviceId"] = l.DeviceID;
  j["deviceName"] = l.DeviceName;
  j["generation"] = l.Generation;
  // An unset time is still written, as 0001-01-01T00:00:00Z. Only the optional times of Device are
  // left out.
  jf::putTime(j, "expiresAt", l.ExpiresAt);
  j["acquired"] = l.Acquired;
}

template <typename J>
void from_json(const J& j, ProjectLease& l) {
  if (!jf::beginRecord(j, l)) return;
  jf::get(j, "vaultId", l.VaultID);
  jf::get(j, "projectId", l.ProjectID);
  jf::get(j, "deviceId", l.DeviceID);
  jf::get(j, "deviceName", l.DeviceName);
  jf::get(j, "generation", l.Generation);
  jf::getTime(j, "expiresAt", l.ExpiresAt);
  jf::get(j, "acquired", l.Acquired);
}

template <typename J>
void to_json(J& j, const Team& t) {
  j = J::object();
  j["id"] = t.ID;
  j["name"] = t.Name;
  j["role"] = t.Role;
  jf::putTime(j, "createdAt", t.CreatedAt);
}

template <typename J>
void from_json(const J& j, Team& t) {
  if (!jf::beginRecord(j, t)) return;
  jf::get(j, "id", t.ID);
  jf::get(j, "name", t.Name);
  jf::get(j, "role", t.Role);
  jf::getTime(j, "createdAt", t.CreatedAt);
}

// One form serves both kinds of entry. A pending grant carries grantId and no userId, a member
// with an account carries userId, and the empty one of the two is left out, so a reader can tell
// them apart by which id is there.
template <typename J>
void to_json(J& j, const TeamMember& m) {
  j = J::object();
  jf::putIfSet(j, "userId", m.UserID);
  jf::putIfSet(j, "grantId", m.GrantID);
  j["email"] = m.Email;
  jf::putIfSet(j, "avatarUrl", m.AvatarURL);
  j["role"] = m.Role;
  j["status"] = m.Status;
  jf::putTime(j, "joined", m.Joined);
}

template <typename J>
void from_json(const J& j, TeamMember& m) {
  if (!jf::beginRecord(j, m)) return;
  jf::get(j, "userId", m.UserID);
  jf::get(j, "grantId", m.GrantID);
  jf::get(j, "email", m.Email);
  jf::get(j, "avatarUrl", m.AvatarURL);
  jf::get(j, "role", m.Role);
  jf::get(j, "status", m.Status);
  jf::getTime(j, "joined", m.Joined);
}

template <typename J>
void to_json(J& j, const EmailGrant& g) {
  j = J::object();
  j["id"] = g.ID;
  j["teamId"] = g.TeamID;
  jf::putIfSet(j, "userId", g.UserID);
  j["email"] = g.Email;
  j["role"] = g.Role;
  j["status"] = g.Status;
}

template <typename J>
void from_json(const J& j, EmailGrant& g) {
  if (!jf::beginRecord(j, g)) return;
  jf::get(j, "id", g.ID);
  jf::get(j, "teamId", g.TeamID);
  jf::get(j, "userId", g.UserID);
  jf::get(j, "email", g.Email);
  jf::get(j, "role", g.Role);
  jf::get(j, "status", g.Status);
}

template <typename J>
void to_json(J& j, const Invitation& i) {
  j = J::object();
  j["id"] = i.ID;
  j["teamId"] = i.TeamID;
  j["email"] = i.Email;
  j["role"] = i.Role;
  jf::putTime(j, "expiresAt", i.ExpiresAt);
}

template <typename J>
void from_json(const J& j, Invitation& i) {
  if (!jf::beginRecord(j, i)) return;
  jf::get(j, "id", i.ID);
  jf::get(j, "teamId", i.TeamID);
  jf::get(j, "email", i.Email);
  jf::get(j, "role", i.Role);
  jf::getTime(j, "expiresAt", i.ExpiresAt);
}

template <typename J>
void to_json(J& j, const InvitationResult& r) {
  j = J::object();
  // Nested under its own member instead of being merged with the token, so the invitation keeps
  // the same form as when it is written alone.
  j["invitation"] = r.Invitation;
  j["token"] = r.Token;
}

template <typename J>
void from_json(const J& j, InvitationResult& r) {
  if (!jf::beginRecord(j, r)) return;
  jf::get(j, "invitation", r.Invitation);
  jf::get(j, "token", r.Token);
}

template <typename J>
void to_json(J& j, const AuditEvent& e) {
  j = J::object();
  j["id"] = e.ID;
  jf::putIfSet(j, "deviceId", e.DeviceID);
  j["action"] = e.Action;
  j["targetType"] = e.TargetType;
  j["targetId"] = e.TargetID;
  // Parsed again so that the output holds a real JSON value; assigning the text itself would give
  // a quoted string. Text that is not valid JSON therefore throws here. Empty text gives null, and
  // the member is written in that case too.
  j["metadata"] = e.Metadata.empty() ? J() : J::parse(e.Metadata);
  jf::putTime(j, "createdAt", e.CreatedAt);
}

template <typename J>
void from_json(const J& j, AuditEvent& e) {
  if (!jf::beginRecord(j, e)) return;
  jf::get(j, "id", e.ID);
  jf::get(j, "deviceId", e.DeviceID);
  jf::get(j, "action", e.Action);
  jf::get(j, "targetType", e.TargetType);
  jf::get(j, "targetId", e.TargetID);
  // Keeps whatever value came as compact text, without knowing its members. With ordered_json
  // their order survives, so {"teamId":"t","n":[1,2]} is written back the same, while plain
  // nlohmann::json sorts the keys. Null is treated as missing and leaves the text empty.
  if (auto it = j.find("metadata"); it != j.end() && !it->is_null()) e.Metadata = it->dump();
  jf::getTime(j, "createdAt", e.CreatedAt);
}

template <typename J>
void to_json(J& j, const AIStatus& s) {
  j = J::object();
  j["enabled"] = s.Enabled;
  j["provider"] = s.Provider;
}

template <typename J>
void from_json(const J& j, AIStatus& s) {
  if (!jf::beginRecord(j, s)) return;
  jf::get(j, "enabled", s.Enabled);
  jf::get(j, "provider", s.Provider);
}

template <typename J>
void to_json(J& j, const AICommand& c) {
  j = J::object();
  j["command"] = c.Command;
  j["provider"] = c.Provider;
}

template <typename J>
void from_json(const J& j, AICommand& c) {
  if (!jf::beginRecord(j, c)) return;
  jf::get(j, "command", c.Command);
  jf::get(j, "provider", c.Provider);
}

template <typename J>
void to_json(J& j, const AIUsageLimit& l) {
  j = J::object();
  j["id"] = l.ID;
  j["name"] = l.Name;
  // A double, so nlohmann-json writes whole values with a fraction: 0 appears as 0.0.
  j["usedPercent"] = l.UsedPercent;
  j["windowDurationMinutes"] = l.WindowDurationMinutes;
  j["resetsAt"] = l.ResetsAt;
}

template <typename J>
void from_json(const J& j, AIUsageLimit& l) {
  if (!jf::beginRecord(j, l)) return;
  jf::get(j, "id", l.ID);
  jf::get(j, "name", l.Name);
  jf::get(j, "usedPercent", l.UsedPercent);
  jf::get(j, "windowDurationMinutes", l.WindowDurationMinutes);
  jf::get(j, "resetsAt", l.ResetsAt);
}

template <typename J>
void to_json(J& j, const AIUsageQuota& q) {
  j = J::object();
  j["available"] = q.Available;
  // An empty vector becomes [], so the page can go through the limits without checking for null.
  j["limits"] = q.Limits;
  j["resetCredits"] = q.ResetCredits;
  j["observedAt"] = q.ObservedAt;
}

template <typename J>
void from_json(const J& j, AIUsageQuota& q) {
  if (!jf::beginRecord(j, q)) return;
  jf::get(j, "available", q.Available);
  // getList takes null as an empty list, so "limits":null is read without an error and written
  // back as [].
  jf::getList(j, "limits", q.Limits);
  jf::get(j, "resetCredits", q.ResetCredits);
  jf::get(j, "observedAt", q.ObservedAt);
}

template <typename J>
void to_json(J& j, const AIRunnerMetrics& m) {
  j = J::object();
  j["startedAt"] = m.StartedAt;
  j["requests"] = m.Requests;
  j["succeeded"] = m.Succeeded;
  j["failed"] = m.Failed;
  j["busy"] = m.Busy;
  j["active"] = m.Active;
  j["averageDurationMs"] = m.AverageDurationMS;
}

// Counters the answer leaves out stay 0 and are written as 0 afterwards. From
// {"startedAt":5,"requests":9,"averageDurationMs":120} the output gains succeeded, failed, busy
// and active, each 0.
template <typename J>
void from_json(const J& j, AIRunnerMetrics& m) {
  if (!jf::beginRecord(j, m)) return;
  jf::get(j, "startedAt", m.StartedAt);
  jf::get(j, "requests", m.Requests);
  jf::get(j, "succeeded", m.Succeeded);
  jf::get(j, "failed", m.Failed);
  jf::get(j, "busy", m.Busy);
  jf::get(j, "active", m.Active);
  jf::get(j, "averageDurationMs", m.AverageDurationMS);
}

template <typename J>
void to_json(J& j, const AIUsage& u) {
  j = J::object();
  j["provider"] = u.Provider;
  j["quota"] = u.Quota;
  j["runner"] = u.Runner;
}

template <typename J>
void from_json(const J& j, AIUsage& u) {
  if (!jf::beginRecord(j, u)) return;
  jf::get(j, "provider", u.Provider);
  jf::get(j, "quota", u.Quota);
  jf::get(j, "runner", u.Runner);
}

template <typename J>
void to_json(J& j, const VelmAIProject& p) {
  j = J::object();
  j["id"] = p.ID;
  j["vaultId"] = p.VaultID;
  j["clientProjectId"] = p.ClientProjectID;
  j["repository"] = p.Repository;
  j["profile"] = p.Profile;
  j["releasePolicy"] = p.ReleasePolicy;
  jf::putTime(j, "updatedAt", p.UpdatedAt);
}

template <typename J>
void from_json(const J& j, VelmAIProject& p) {
  if (!jf::beginRecord(j, p)) return;
  jf::get(j, "id", p.ID);
  jf::get(j, "vaultId", p.VaultID);
  jf::get(j, "clientProjectId", p.ClientProjectID);
  jf::get(j, "repository", p.Repository);
  jf::get(j, "profile", p.Profile);
  jf::get(j, "releasePolicy", p.ReleasePolicy);
  jf::getTime(j, "updatedAt", p.UpdatedAt);
}

template <typename J>
void to_json(J& j, const VelmAICapabilities& c) {
  j = J::object();
  // Written even when nothing was read into it. {"configured":false} comes back with a project
  // full of empty texts and the zero time, so configured, not the presence of project, tells
  // whether there is a link.
  j["project"] = c.Project;
  j["capabilities"] = c.Capabilities;
  j["configured"] = c.Configured;
}

template <typename J>
void from_json(const J& j, VelmAICapabilities& c) {
  if (!jf::beginRecord(j, c)) return;
  jf::get(j, "project", c.Project);
  jf::getList(j, "capabilities", c.Capabilities);
  jf::get(j, "configured", c.Configured);
}

template <typename J>
void to_json(J& j, const VelmAIPlan& p) {
  j = J::object();
  j["action"] = p.Action;
  j["branch"] = p.Branch;
  j["commit"] = p.Commit;
  jf::putIfSet(j, "version", p.Version);
  j["repository"] = p.Repository;
  // Checks and targets differ on purpose of form: empty checks are written as [], while empty
  // targets are left out by putIfSet below. The reader maps null and missing to an empty list for
  // both.
  j["checks"] = p.Checks;
  jf::putIfSet(j, "targets", p.Targets);
  jf::putIfSet(j, "confirmation", p.Confirmation);
}

template <typename J>
void from_json(const J& j, VelmAIPlan& p) {
  if (!jf::beginRecord(j, p)) return;
  jf::get(j, "action", p.Action);
  jf::get(j, "branch", p.Branch);
  jf::get(j, "commit", p.Commit);
  jf::get(j, "version", p.Version);
  jf::get(j, "repository", p.Repository);
  jf::getList(j, "checks", p.Checks);
  jf::getList(j, "targets", p.Targets);
  jf::get(j, "confirmation", p.Confirmation);
}

template <typename J>
void to_json(J& j, const VelmAIArtifact& a) {
  j = J::object();
  j["name"] = a.Name;
  jf::putIfSet(j, "url", a.URL);
  jf::putIfSet(j, "sha256", a.SHA256);
}

template <typename J>
void from_json(const J& j, VelmAIArtifact& a) {
  if (!jf::beginRecord(j, a)) return;
  jf::get(j, "name", a.Name);
  jf::get(j, "url", a.URL);
  jf::get(j, "sha256", a.SHA256);
}

template <typename J>
void to_json(J& j, const VelmAIResult& r) {
  j = J::object();
  jf::putIfSet(j, "summary", r.Summary);
  jf::putIfSet(j, "artifacts", r.Artifacts);
  // The map is ordered by key, so checks are written by name and not in the order they came: test,
  // build becomes build, test. An empty map is left out, and a result with nothing set is written
  // as {}.
  if (!r.Checks.empty()) j["checks"] = r.Checks;
}

template <typename J>
void from_json(const J& j, VelmAIResult& r) {
  if (!jf::beginRecord(j, r)) return;
  jf::get(j, "summary", r.Summary);
  jf::getList(j, "artifacts", r.Artifacts);
  // Read as a map from name to text, so a number as a value, such as {"build":1}, throws.
  jf::get(j, "checks", r.Checks);
}

template <typename J>
void to_json(J& j, const VelmAIRun& r) {
  j = J::object();
  j["id"] = r.ID;
  j["projectId"] = r.ProjectID;
  j["action"] = r.Action;
  j["branch"] = r.Branch;
  j["commit"] = r.Commit;
  jf::putIfSet(j, "version", r.Version);
  j["phase"] = r.Phase;
  j["plan"] = r.Plan;
  // The result is a member of every run, including one that has produced nothing yet, where it is
  // {}. The texts below are left out when empty, but the three times are written even when unset.
  j["result"] = r.Result;
  jf::putIfSet(j, "externalUrl", r.ExternalURL);
  jf::putIfSet(j, "errorCode", r.ErrorCode);
  jf::putIfSet(j, "errorDetail", r.ErrorDetail);
  jf::putTime(j, "leaseExpiresAt", r.LeaseExpiresAt);
  jf::putTime(j, "createdAt", r.CreatedAt);
  jf::putTime(j, "updatedAt", r.UpdatedAt);
}

template <typename J>
void from_json(const J& j, VelmAIRun& r) {
  if (!jf::beginRecord(j, r)) return;
  jf::get(j, "id", r.ID);
  jf::get(j, "projectId", r.ProjectID);
  jf::get(j, "action", r.Action);
  jf::get(j, "branch", r.Branch);
  jf::get(j, "commit", r.Commit);
  jf::get(j, "version", r.Version);
  jf::get(j, "phase", r.Phase);
  jf::get(j, "plan", r.Plan);
  jf::get(j, "result", r.Result);
  jf::get(j, "externalUrl", r.ExternalURL);
  jf::get(j, "errorCode", r.ErrorCode);
  jf::get(j, "errorDetail", r.ErrorDetail);
  jf::getTime(j, "leaseExpiresAt", r.LeaseExpiresAt);
  jf::getTime(j, "createdAt", r.CreatedAt);
  jf::getTime(j, "updatedAt", r.UpdatedAt);
}

template <typename J>
void to_json(J& j, const SessionShare& s) {
  j = J::object();
  j["id"] = s.ID;
  jf::putTime(j, "expiresAt", s.ExpiresAt);
}

template <typename J>
void from_json(const J& j, SessionShare& s) {
  // As with the other records, null is accepted and leaves an empty id and the zero time, so a
  // caller that needs a share has to check the id.
  if (!jf::beginRecord(j, s)) return;
  jf::get(j, "id", s.ID);
  jf::getTime(j, "expiresAt", s.ExpiresAt);
}

}  // namespace velmorane::cloudsync
