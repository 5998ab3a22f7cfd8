// One method per endpoint of the account service: each builds its path and
// JSON body, makes one request and decodes the answer. Identifiers are
// escaped once as path segments; byte strings travel as standard base64.

#include <openssl/sha.h>

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/strings.hpp"
#include "cloudsync/answer.hpp"
#include "cloudsync/client.hpp"
#include "cloudsync/records_json.hpp"

namespace velmorane::cloudsync {

using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;
using ojson = nlohmann::ordered_json;

namespace {

// Text that is not UTF-8 is sent with replacement characters, so encoding
// never fails.
std::string encode(const ojson& body) {
  // An indent of -1 gives compact output, and `false` leaves non-ASCII text as UTF-8. The
  // library's default error handler would throw on invalid UTF-8, and the endpoint methods call
  // this outside any try block, so the exception would escape to their callers.
  return body.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// No body is different from an empty one: with nullopt the request carries no content type. Calls
// that have nothing to say but still need a JSON body send "{}" instead.
std::optional<std::string> noBody() { return std::nullopt; }

Error decodeError(const std::exception& e) {
  // The library puts "[json.exception.parse_error.101] " in front of the
  // reason; only the reason helps.
  std::string_view what = e.what();
  // Both conditions are needed, since other exceptions, such as the one thrown in WrappedKey, may
  // contain "] " without the library's prefix. "[json.exception.type_error.302] type must be
  // array" becomes "type must be array"; the 2 skips the bracket and the blank.
  if (auto end = what.find("] "); what.starts_with("[json.exception.") && end != what.npos) {
    what.remove_prefix(end + 2);
  }
  return base::Errorf("sync: decode response: {}", what);
}

// An answer whose changes are read one at a time as they are parsed (see
// answer.hpp); the rest of the answer decodes as usual.
template <typename T>
T withChanges(std::string_view body, const detail::AnswerLimits& limits, std::vector<syncwire::Change> T::*list) {
  // The callback converts each change to its record and stores it here, so `rest` is left with the
  // other members of the answer.
  std::vector<syncwire::Change> changes;
  auto rest = detail::ParseAnswer<nlohmann::json>(
      body, limits, [&](nlohmann::json& j) { changes.push_back(j.get<syncwire::Change>()); });
  // The record is built from `rest` first and its list filled in afterwards; the other way round,
  // the list would be overwritten. Exceptions from either step are caught in decode.
  T out = rest.template get<T>();
  out.*list = std::move(changes);
  return out;
}

// The answer decoded into T; an empty body leaves T empty.
template <typename T>
Result<T> decode(Result<std::string> body) {
  // The request's error is passed on as it is, so callers can still find the Problem in it.
  if (!body) return Fail(body.error());
  // A 204 ends up here, and the caller receives a record with default members. A method that
  // cannot accept such a record has to check for it, as WrappedKey does.
  if (body->empty()) return T{};
  try {
    // Chosen at compile time by result type. A new type that holds a list of changes needs a
    // branch here; without one it would be read in a single piece under the limits for plain
    // records.
    if constexpr (std::is_same_v<T, syncwire::PullResult> || std::is_same_v<T, syncwire::BootstrapResult>) {
      return withChanges<T>(*body, detail::kChangeAnswer, &T::Changes);
    } else if constexpr (std::is_same_v<T, syncwire::PushResult>) {
      return withChanges<T>(*body, detail::kPushAnswer, &T::Accepted);
    } else {
      // The empty callback means that nothing is taken out while parsing, so the record is decoded
      // from the complete answer.
      return detail::ParseAnswer<nlohmann::json>(*body, detail::kRecordAnswer, {}).template get<T>();
    }
  } catch (const std::exception& e) {
    // Exceptions stop here: malformed JSON, members of the wrong type and exceeded limits all
    // become an error Result, since the endpoint methods report failure by value.
    return Fail(decodeError(e));
  }
}

// A list answer: an empty body and JSON null are empty lists. Members keep
// their order, so JSON passed on unread (audit metadata) stays as it came.
template <typename T>
Result<std::vector<T>> decodeList(Result<std::string> body) {
  if (!body) return Fail(body.error());
  // Checked before parsing, because an empty text is not valid JSON and would be reported as a
  // decoding error.
  if (body->empty()) return std::vector<T>{};
  try {
    std::vector<T> out;
    // Each element is converted as soon as it is parsed, so the complete list does not exist as
    // JSON beside the records. More than 10000 entries are refused. What remains in `rest` only
    // serves to tell whether the answer was a list, null or something else.
    auto rest = detail::ParseAnswer<ojson>(*body, detail::kListAnswer, [&](ojson& j) { out.push_back(j.get<T>()); });
    // Anything but a list or null fails as the wrong type.
    if (!rest.is_array() && !rest.is_null()) (void)rest.template get<std::vector<T>>();
    // Only a list or null gets this far; for null the callback added nothing and the result is
    // empty.
    return out;
  } catch (const std::exception& e) {
    return Fail(decodeError(e));
  }
}

// An answer whose body nobody reads.
Status ignoreBody(const Result<std::string>& body) {
  // Whatever a successful answer contains is dropped unparsed, so a malformed body cannot turn a
  // completed change into a failure.
  if (!body) return Fail(body.error());
  return Ok();
}

// This and the helpers below escape the id they are given, so callers pass it raw: "a/b c" becomes
// "/v1/vaults/a%2Fb%20c". Escaping it beforehand would turn "%" into "%25" and address something
// else.
std::string vaultPath(const std::string& id) { return "/v1/vaults/" + PathSegment(id); }
std::string teamPath(const std::string& teamID) { return "/v1/teams/" + PathSegment(teamID); }
std::string velmAIProjectPath(const std::string& projectID) {
  return "/v1/velmai/projects/" + PathSegment(projectID);
}
std::string velmAIRunPath(const std::string& runID) { return "/v1/velmai/runs/" + PathSegment(runID); }

// The doubled braces make an object, since the library reads a list of pairs that start with
// strings as members: a role of "x" gives {"role":"x"}.
ojson roleBody(const std::string& role) { return {{"role", role}}; }
ojson nameBody(const std::string& name) { return {{"name", name}}; }

}  // namespace

// Sign-in and sessions.

Result<Session> Client::Register(const Context& ctx, const std::string& email,
                                 const std::string& password, const std::string& deviceName,
                                 ByteView publicKey) const {
  // The empty string passed to doRequest in place of a token means that no authorization header is
  // sent. Here the caller has no session yet; the answer brings the first one.
  ojson body = {{"email", email},
                {"password", password},
                {"deviceName", deviceName},
                {"publicKey", base::EncodeBase64(publicKey)}};
  return decode<Session>(doRequest(ctx, "POST", "/v1/auth/register", "", encode(body)));
}

Result<OIDCStart> Client::StartOIDC(const Context& ctx, const std::string& deviceID,
                                    const std::string& deviceName, ByteView publicKey) const {
  // Starting and polling both go without a bearer token. The poll identifies itself by the
  // transaction id and the poll secret in its body.
  ojson body = {{"deviceId", deviceID},
                {"deviceName", deviceName},
                {"publicKey", base::EncodeBase64(publicKey)}};
  return decode<OIDCStart>(doRequest(ctx, "POST", "/v1/auth/oidc/start", "", encode(body)));
}

Result<OIDCPoll> Client::PollOIDC(const Context& ctx, const std::string& transactionID,
                                  const std::string& pollSecret) const {
  ojson body = {{"transactionId", transactionID}, {"pollSecret", pollSecret}};
  // Asks once and returns what the service says at that moment; waiting and asking again are up to
  // the caller.
  return decode<OIDCPoll>(doRequest(ctx, "POST", "/v1/auth/oidc/poll", "", encode(body)));
}

Result<Session> Client::Login(const Context& ctx, const std::string& email,
                              const std::string& password, const std::string& deviceID) const {
  ojson body = {{"email", email}, {"password", password}, {"deviceId", deviceID}};
  return decode<Session>(doRequest(ctx, "POST", "/v1/auth/login", "", encode(body)));
}

Result<RefreshResult> Client::Refresh(const Context& ctx, const std::string& refreshToken) const {
  // The refresh token is the credential here and travels in the body, not in the authorization
  // header, so this works after the access token has expired.
  ojson body = {{"refreshToken", refreshToken}};
  return decode<RefreshResult>(doRequest(ctx, "POST", "/v1/auth/refresh", "", encode(body)));
}

Status Client::Logout(const Context& ctx, const std::string& refreshToken) const {
  // As in Refresh, the token in the body names the session, and no bearer token is sent.
  ojson body = {{"refreshToken", refreshToken}};
  return ignoreBody(doRequest(ctx, "POST", "/v1/auth/logout", "", encode(body)));
}

Result<Session> Client::ForkSession(const Context& ctx, const std::string& token) const {
  // object() gives "{}", whereas a default-constructed value would be sent as "null".
  return decode<Session>(doRequest(ctx, "POST", "/v1/auth/session", token, encode(ojson::object())));
}

// Devices.

Result<std::vector<Device>> Client::Devices(const Context& ctx, const std::string& token) const {
  return decodeList<Device>(doRequest(ctx, "GET", "/v1/devices", token, noBody()));
}

Result<Device> Client::UpdatePresence(const Context& ctx, const std::string& token,
                                      const std::string& platform, const std::string& appVersion,
                                      const std::string& state, bool syncSucceeded) const {
  // The device itself is not named in the body; the only thing sent that can identify it is the
  // bearer token.
  ojson body = {{"platform", platform},
                {"appVersion", appVersion},
                {"state", state},
                {"syncSucceeded", syncSucceeded}};
  return decode<Device>(doRequest(ctx, "POST", "/v1/devices/presence", token, encode(body)));
}

Status Client::RevokeDevice(const Context& ctx, const std::string& token,
                            const std::string& deviceID) const {
  // The device id goes through PathSegment so that a slash in it cannot lead the DELETE to a
  // different path.
  return ignoreBody(
      doRequest(ctx, "DELETE", "/v1/devices/" + PathSegment(deviceID), token, noBody()));
}

// Vaults, keys and changes.

Result<Vault> Client::CreateVault(const Context& ctx, const std::string& token,
                                  const std::string& id, const std::string& name,
                                  ByteView wrappedKey) const {
  // The caller chooses the vault's id, and the wrapped key goes along in the same request, so
  // there is no second call to store it.
  ojson body = {{"id", id}, {"name", name}, {"wrappedKey", base::EncodeBase64(wrappedKey)}};
  return decode<Vault>(doRequest(ctx, "POST", "/v1/vaults", token, encode(body)));
}

Result<std::vector<Vault>> Client::Vaults(const Context& ctx, const std::string& token) const {
  return decodeList<Vault>(doRequest(ctx, "GET", "/v1/vaults", token, noBody()));
}

Status Client::RenameVault(const Context& ctx, const std::string& token, const std::string& id,
                           const std::string& name) const {
  return ignoreBody(doRequest(ctx, "PATCH", vaultPath(id), token, encode(nameBody(name))));
}

Status Client::DeleteVault(const Context& ctx, const std::string& token,
                           const std::string& id) const {
  return ignoreBody(doRequest(ctx, "DELETE", vaultPath(id), token, noBody()));
}

Result<WrappedVaultKey> Client::WrappedKey(const Context& ctx, const std::string& token,
                                           const std::string& id) const {
  // Read by hand and not through decode, because a key that is absent must be an error here and
  // not a default record. Version 0 marks a version that did not arrive.
  struct Answer {
    std::string wrappedKey;
    std::int64_t keyVersion = 0;
  };
  auto body = doRequest(ctx, "GET", vaultPath(id) + "/wrapped-key", token, noBody());
  if (!body) return Fail(body.error());
  Answer answer;
  // An empty body and JSON null both leave `answer` at its defaults, so they run into the checks
  // further down and do not yield an empty key.
  if (!body->empty()) {
    try {
      auto j = detail::ParseAnswer<nlohmann::json>(*body, detail::kRecordAnswer, {});
      if (!j.is_null()) {
        // Caught just below and reported as "sync: decode response: expected a JSON object";
        // decodeError leaves the text whole because it lacks the library's prefix.
        if (!j.is_object()) throw std::invalid_argument("expected a JSON object");
        syncwire::jsonfield::get(j, "wrappedKey", answer.wrappedKey);
        syncwire::jsonfield::get(j, "keyVersion", answer.keyVersion);
      }
    } catch (const std::exception& e) {
      return Fail(decodeError(e));
    }
  }
  // Outside the try block because bad base64 comes back as a value and gets a message of its own,
  // distinct from malformed JSON.
  auto envelope = base::DecodeBase64(answer.wrappedKey);
  if (!envelope) return Fail(base::Wrap("sync: decode wrapped vault key: ", envelope.error()));
  // Callers can rely on a non-empty envelope and a version of at least 1 whenever this method
  // succeeds.
  if (envelope->empty() || answer.keyVersion <= 0) {
    return Fail(Error("sync: server returned an incomplete wrapped vault key"));
  }
  return WrappedVaultKey{std::move(*envelope), answer.keyVersion};
}

Status Client::PutWrappedKey(const Context& ctx, const std::string& token, const std::string& id,
                             const std::string& deviceID, ByteView envelope,
                             std::int64_t keyVersion) const {
  ojson body = {{"wrappedKey", base::EncodeBase64(envelope)}, {"keyVersion", keyVersion}};
  // The path is "/wrapped-keys/" plus the device that the envelope is for, while WrappedKey reads
  // from "/wrapped-key", which names no device.
  return ignoreBody(doRequest(ctx, "PUT", vaultPath(id) + "/wrapped-keys/" + PathSegment(deviceID),
                              token, encode(body)));
}

Status Client::RotateVaultKey(
    const Context& ctx, const std::string& token, const std::string& id, std::int64_t keyVersion,
    const std::map<std::string, std::vector<std::uint8_t>>& envelopes) const {
  // Starting from an object makes an empty map go out as "{}" and not as "null".
  ojson wrapped = ojson::object();
  // The map is sorted by device id, so the same envelopes always produce the same body. All of
  // them travel in one request together with the new version, so this client does not send a
  // rotation in parts.
  for (const auto& [deviceID, envelope] : envelopes) wrapped[deviceID] = base::EncodeBase64(envelope);
  ojson body = {{"keyVersion", keyVersion}, {"envelopes", wrapped}};
  return ignoreBody(doRequest(ctx, "POST", vaultPath(id) + "/rotate-key", token, encode(body)));
}

Result<syncwire::PushResult> Client::Push(const Context& ctx, const std::string& token,
                                          const std::string& id,
                                          const std::vector<syncwire::Change>& changes) const {
  // The conversion to JSON is the one syncwire defines for PushRequest, so the wire format of a
  // change is not repeated here.
  ojson body = syncwire::PushRequest{changes};
  // The answer's list goes into Accepted, one change at a time, under limits separate from those
  // for pulled pages.
  return decode<syncwire::PushResult>(
      doRequest(ctx, "POST", vaultPath(id) + "/changes", token, encode(body)));
}

// Fetches one page and does not loop. With `after` at 40 the query reads "?after=40&limit=2"; to
// go on, the caller passes a later position.
Result<syncwire::PullResult> Client::Pull(const Context& ctx, const std::string& token,
                                          const std::string& id, std::int64_t after) const {
  // Two changes a page: pages stay small whatever a change holds, and the
  // service may answer with fewer.
  return decode<syncwire::PullResult>(doRequest(
      ctx, "GET", fmt::format("{}/changes?after={}&limit=2", vaultPath(id), after), token,
      noBody()));
}

Result<syncwire::BootstrapResult> Client::PullBootstrap(const Context& ctx,
                                                        const std::string& token,
                                                        const std::string& id, std::int64_t after,
                                                        std::int64_t through) const {
  // Both positions are sent as given, with no check that `through` is not below `after`. The page
  // is read under the same limits as one from Pull, so at most 500 changes are accepted.
  return decode<syncwire::BootstrapResult>(doRequest(
      ctx, "GET", fmt::format("{}/bootstrap?after={}&through={}", vaultPath(id), after, through),
      token, noBody()));
}

Result<syncwire::PullResult> Client::DownloadCatalog(const Context& ctx, const std::string& token,
                                                     const std::string& id) const {
  // Sends no position and no limit, yet the answer is a PullResult and is held to the same 500
  // changes as a page from Pull.
  return decode<syncwire::PullResult>(
      doRequest(ctx, "GET", vaultPath(id) + "/download-catalog", token, noBody()));
}

// Projects.

Result<ProjectLease> Client::AcquireProjectLease(const Context& ctx, const std::string& token,
                                                 const std::string& id,
                                                 const std::string& projectID,
                                                 bool takeover) const {
  // The flag is sent even when it is false, so the service does not have to assume a default.
  ojson body = {{"takeover", takeover}};
  return decode<ProjectLease>(
      doRequest(ctx, "POST", vaultPath(id) + "/projects/" + PathSegment(projectID) + "/lease",
                token, encode(body)));
}

Status Client::ReleaseProjectLease(const Context& ctx, const std::string& token,
                                   const std::string& id, const std::string& projectID) const {
  // Has to name the same path as AcquireProjectLease, with the vault and project ids escaped
  // separately; only the method differs.
  return ignoreBody(doRequest(
      ctx, "DELETE", vaultPath(id) + "/projects/" + PathSegment(projectID) + "/lease", token,
      noBody()));
}

// Teams.

Result<std::vector<Team>> Client::Teams(const Context& ctx, const std::string& token) const {
  // A user without teams gives an empty vector, also when the service answers with null or with no
  // body.
  return decodeList<Team>(doRequest(ctx, "GET", "/v1/teams", token, noBody()));
}

Result<Team> Client::CreateTeam(const Context& ctx, const std::string& token,
                                const std::string& name) const {
  return decode<Team>(doRequest(ctx, "POST", "/v1/teams", token, encode(nameBody(name))));
}

Status Client::RenameTeam(const Context& ctx, const std::string& token, const std::string& teamID,
                          const std::string& name) const {
  return ignoreBody(doRequest(ctx, "PATCH", teamPath(teamID), token, encode(nameBody(name))));
}

Status Client::DeleteTeam(const Context& ctx, const std::string& token,
                          const std::string& teamID) const {
  return ignoreBody(doRequest(ctx, "DELETE", teamPath(teamID), token, noBody()));
}

Result<std::vector<TeamMember>> Client::TeamMembers(const Context& ctx, const std::string& token,
                                                    const std::string& teamID) const {
  return decodeList<TeamMember>(
      doRequest(ctx, "GET", teamPath(teamID) + "/members", token, noBody()));
}

Result<std::vector<TeamDevice>> Client::TeamDevices(const Context& ctx, const std::string& token,
                                                    const std::string& teamID) const {
  return decodeList<TeamDevice>(
      doRequest(ctx, "GET", teamPath(teamID) + "/devices", token, noBody()));
}

Result<EmailGrant> Client::GrantTeamEmail(const Context& ctx, const std::string& token,
                                          const std::string& teamID, const std::string& email,
                                          const std::string& role) const {
  // Same members as in Invite, but posted to "/grants" and answered with an EmailGrant, so the two
  // calls cannot replace one another.
  ojson body = {{"email", email}, {"role", role}};
  return decode<EmailGrant>(
      doRequest(ctx, "POST", teamPath(teamID) + "/grants", token, encode(body)));
}

Status Client::UpdateTeamEmailGrant(const Context& ctx, const std::string& token,
                                    const std::string& teamID, const std::string& grantID,
                                    const std::string& role) const {
  // An existing grant is addressed by its grant id, not by the email address, so the caller needs
  // the id before it can change or remove the grant.
  return ignoreBody(doRequest(ctx, "PATCH", teamPath(teamID) + "/grants/" + PathSegment(grantID),
                              token, encode(roleBody(role))));
}

Status Client::RemoveTeamEmailGrant(const Context& ctx, const std::string& token,
                                    const std::string& teamID, const std::string& grantID) const {
  return ignoreBody(doRequest(ctx, "DELETE", teamPath(teamID) + "/grants/" + PathSegment(grantID),
                              token, noBody()));
}

Result<InvitationResult> Client::Invite(const Context& ctx, const std::string& token,
                                        const std::string& teamID, const std::string& email,
                                        const std::string& role) const {
  ojson body = {{"email", email}, {"role", role}};
  return decode<InvitationResult>(
      doRequest(ctx, "POST", teamPath(teamID) + "/invitations", token, encode(body)));
}

Result<Team> Client::AcceptInvitation(const Context& ctx, const std::string& token,
                                      const std::string& invitationToken) const {
  // Blanks and line breaks around a pasted token are removed, so "  abc\n" is sent as "abc". This
  // is the invitation's token; the bearer token says who accepts it.
  ojson body = {{"token", base::TrimSpace(invitationToken)}};
  return decode<Team>(doRequest(ctx, "POST", "/v1/invitations/accept", token, encode(body)));
}

Status Client::UpdateTeamMember(const Context& ctx, const std::string& token,
                                const std::string& teamID, const std::string& userID,
                                const std::string& role) const {
  // Members are addressed by user id, unlike the email grants above, and only the role is sent.
  return ignoreBody(doRequest(ctx, "PATCH", teamPath(teamID) + "/members/" + PathSegment(userID),
                              token, encode(roleBody(role))));
}

Status Client::RemoveTeamMember(const Context& ctx, const std::string& token,
                                const std::string& teamID, const std::string& userID) const {
  return ignoreBody(doRequest(ctx, "DELETE", teamPath(teamID) + "/members/" + PathSegment(userID),
                              token, noBody()));
}

Status Client::ShareVault(const Context& ctx, const std::string& token, const std::string& teamID,
                          const std::string& id) const {
  // The team id comes before the vault id here and in UnshareVault. Both are plain strings, so
  // swapping them compiles and asks for the wrong path.
  return ignoreBody(doRequest(ctx, "PUT", teamPath(teamID) + "/vaults/" + PathSegment(id), token,
                              encode(ojson::object())));
}

Status Client::UnshareVault(const Context& ctx, const std::string& token,
                            const std::string& teamID, const std::string& id) const {
  return ignoreBody(doRequest(ctx, "DELETE", teamPath(teamID) + "/vaults/" + PathSegment(id),
                              token, noBody()));
}

Result<std::vector<AuditEvent>> Client::Audit(const Context& ctx, const std::string& token,
                                              std::int64_t limit) const {
  // The limit is put in the query unchecked, including zero and negative values. Each event's
  // metadata keeps the member order it arrived with, because decodeList parses into ordered JSON.
  return decodeList<AuditEvent>(
      doRequest(ctx, "GET", fmt::format("/v1/audit?limit={}", limit), token, noBody()));
}

// AI and diagnostics.

Result<AIStatus> Client::AIStatus(const Context& ctx, const std::string& token) const {
  // The qualified name is required: inside the class, plain AIStatus finds this method and not the
  // record type. AIUsage and VelmAIRun need the same.
  return decode<cloudsync::AIStatus>(doRequest(ctx, "GET", "/v1/ai/status", token, noBody()));
}

Result<AICommand> Client::GenerateCommand(const Context& ctx, const std::string& token,
                                          const std::string& prompt,
                                          const std::string& shellHint) const {
  ojson body = {{"prompt", prompt}, {"shellHint", shellHint}};
  return decode<AICommand>(doRequest(ctx, "POST", "/v1/ai/command", token, encode(body)));
}

Result<AIUsage> Client::AIUsage(const Context& ctx, const std::string& token) const {
  return decode<cloudsync::AIUsage>(doRequest(ctx, "GET", "/v1/ai/usage", token, noBody()));
}

Status Client::SendDiagnostic(const Context& ctx, const std::string& token,
                              const std::string& report, const std::string& version) const {
  // The report is sent as text, and any bytes in it that are not UTF-8 are replaced by encode, so
  // a damaged log cannot stop it from being sent.
  ojson body = {{"report", report}, {"version", version}};
  return ignoreBody(doRequest(ctx, "POST", "/v1/diagnostics/email", token, encode(body)));
}

// Project automation.

Result<VelmAIProject> Client::LinkVelmAIProject(const Context& ctx, const std::string& token,
                                                const std::string& id,
                                                const std::string& projectID,
                                                const std::string& repository,
                                                const std::string& profile) const {
  // The project is named in the path and the vault only in the body, so the later calls for this
  // project do not mention the vault again.
  ojson body = {{"vaultId", id}, {"repository", repository}, {"profile", profile}};
  return decode<VelmAIProject>(
      doRequest(ctx, "POST", velmAIProjectPath(projectID) + "/links", token, encode(body)));
}

Status Client::UnlinkVelmAIProject(const Context& ctx, const std::string& token,
                                   const std::string& projectID) const {
  // Removes by project id alone, on the same path that created the link.
  return ignoreBody(
      doRequest(ctx, "DELETE", velmAIProjectPath(projectID) + "/links", token, noBody()));
}

Result<VelmAICapabilities> Client::VelmAIProjectCapabilities(const Context& ctx,
                                                             const std::string& token,
                                                             const std::string& projectID) const {
  return decode<VelmAICapabilities>(
      doRequest(ctx, "GET", velmAIProjectPath(projectID) + "/capabilities", token, noBody()));
}

Result<VelmAIRun> Client::CreateVelmAIRun(const Context& ctx, const std::string& token,
                                          const std::string& projectID, const std::string& action,
                                          const std::string& branch, const std::string& commit,
                                          const std::string& version,
                                          const std::string& idempotencyKey) const {
  // The caller supplies the idempotency key, and nothing here generates or checks one. To repeat a
  // request as the same run, the caller has to pass the same key again. Unused values are sent as
  // empty strings, not left out.
  ojson body = {{"action", action},
                {"branch", branch},
                {"commit", commit},
                {"version", version},
                {"idempotencyKey", idempotencyKey}};
  return decode<cloudsync::VelmAIRun>(
      doRequest(ctx, "POST", velmAIProjectPath(projectID) + "/runs", token, encode(body)));
}

Result<VelmAIRun> Client::VelmAIRun(const Context& ctx, const std::string& token,
                                    const std::string& runID) const {
  return decode<cloudsync::VelmAIRun>(doRequest(ctx, "GET", velmAIRunPath(runID), token, noBody()));
}

Result<VelmAIRun> Client::ApproveVelmAIRun(const Context& ctx, const std::string& token,
                                           const std::string& runID, const std::string& action,
                                           const std::string& confirmation) const {
  // The action and the confirmation text are passed on unchanged; nothing is compared here, so a
  // refusal comes back as the service's error.
  ojson body = {{"action", action}, {"confirmation", confirmation}};
  return decode<cloudsync::VelmAIRun>(
      doRequest(ctx, "POST", velmAIRunPath(runID) + "/approvals", token, encode(body)));
}

Result<VelmAIRun> Client::CancelVelmAIRun(const Context& ctx, const std::string& token,
                                          const std::string& runID) const {
  // Unlike the other DELETE calls in this client, this one decodes its answer, so the caller gets
  // the run back.
  return decode<cloudsync::VelmAIRun>(
      doRequest(ctx, "DELETE", velmAIRunPath(runID), token, noBody()));
}

// Shared sessions.

Result<SessionShare> Client::CreateSessionShare(const Context& ctx, const std::string& token,
                                                const std::string& shareID, ByteView relayToken,
                                                std::chrono::nanoseconds lifetime) const {
  // The service receives only the SHA-256 of the relay token, 32 bytes, and not the token itself,
  // so the caller has to keep the token and hand it on by other means.
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(relayToken.data(), relayToken.size(), digest.data());
  // The hash uses the URL alphabet of base64, unlike the other byte strings in this client. The
  // cast to seconds drops fractions: 90.9 s is sent as 90, and a lifetime below one second as 0.
  ojson body = {{"id", shareID},
                {"relayTokenHash", base::EncodeBase64URL(digest)},
                {"expiresSeconds",
                 std::chrono::duration_cast<std::chrono::seconds>(lifetime).count()}};
  return decode<SessionShare>(doRequest(ctx, "POST", "/v1/session-shares", token, encode(body)));
}

Status Client::RevokeSessionShare(const Context& ctx, const std::string& token,
                                  const std::string& shareID) const {
  // Takes the id that was given to CreateSessionShare; the relay token is not needed to revoke a
  // share.
  return ignoreBody(
      doRequest(ctx, "DELETE", "/v1/session-shares/" + PathSegment(shareID), token, noBody()));
}

}  // namespace velmorane::cloudsync
