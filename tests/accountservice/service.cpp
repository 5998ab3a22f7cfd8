/*
 * Keeps the accounts, devices, vaults, teams, runs and shares of the service in memory and answers
 * its routes from them. The table at the end ties a method and path pattern to a State method,
 * which gets a Call with parameters, body and the authenticated caller and returns a Reply. Vault
 * and team routes first look up the caller's role and return the refusal if there is one, then
 * check fields, change the maps and add an audit event. Bad fields leave as BadRequest exceptions.
 * Nothing here locks, so callers must let in one thread at a time.
 */
#include "service.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <charconv>

#include "base/base64.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"
#include "cloudsync/records_json.hpp"
#include "synccrypto/devicekey.hpp"
#include "synccrypto/keyring.hpp"
#include "syncwire/json.hpp"

namespace velmorane::accountdouble {

using base::WallTime;
using namespace std::chrono_literals;

namespace {

// How long a sign-in waits for the user, and how often the client should ask.
constexpr std::int64_t kSignInSeconds = 300;
constexpr std::int64_t kPollSeconds = 1;
// A holder has to acquire again within this time, otherwise the lease counts as free.
constexpr auto kLeaseLifetime = 120s;
constexpr auto kInvitationLifetime = std::chrono::hours(24 * 7);
// A device counts as online this long after its last presence report.
constexpr auto kOnlineWindow = 2min;
// Bootstrap pages hold small changes only: what fits the client's limit
// for a bootstrapped ciphertext (the base64 of 64 KiB).
constexpr std::size_t kBootstrapCiphertextChars = 87384;
constexpr std::size_t kBootstrapPage = 64;
constexpr std::int64_t kDefaultPullLimit = 100;
constexpr std::int64_t kMaxPullLimit = 500;
constexpr std::size_t kMaxPushChanges = 1000;
constexpr std::int64_t kMaxShareSeconds = 24 * 3600;

const std::set<std::string> kTeamRoles = {"owner", "admin", "editor", "viewer"};
// Grants and invitations cannot make an owner; only updateMember accepts that role, through
// kTeamRoles.
const std::set<std::string> kGrantRoles = {"admin", "editor", "viewer"};

Reply ok(ojson body) { return Reply{200, std::move(body), std::nullopt}; }
Reply noContent() { return Reply{204, std::nullopt, std::nullopt}; }

// A missing field, a null field and a body that is no object all give a null pointer, so the
// readers below treat them alike as not sent. The pointer leads into c.body and is valid only as
// long as the call.
const nlohmann::json* member(const Call& c, const char* key) {
  if (!c.body.is_object()) return nullptr;
  auto it = c.body.find(key);
  return it == c.body.end() || it->is_null() ? nullptr : &*it;
}

// An absent field reads as an empty string, so handlers have to test required fields themselves. A
// field of the wrong type throws, which reaches the client as a 400.
std::string text(const Call& c, const char* key) {
  const auto* m = member(c, key);
  if (m == nullptr) return "";
  if (!m->is_string()) throw BadRequest{std::string(key) + " must be a string"};
  return m->get<std::string>();
}

// An absent field reads as 0, which callers refuse by their own range or version tests, as
// createShare does with seconds below 1.
std::int64_t integer(const Call& c, const char* key) {
  const auto* m = member(c, key);
  if (m == nullptr) return 0;
  if (!m->is_number_integer()) throw BadRequest{std::string(key) + " must be an integer"};
  return m->get<std::int64_t>();
}

bool flag(const Call& c, const char* key) {
  const auto* m = member(c, key);
  if (m == nullptr) return false;
  if (!m->is_boolean()) throw BadRequest{std::string(key) + " must be a boolean"};
  return m->get<bool>();
}

// An absent or empty value gives the fallback. Otherwise the whole text must be a number:
// from_chars would read "12x" as 12, so the end position is tested too. A value beyond 64 bits is
// refused through the error code.
std::int64_t queryInt(const Call& c, const char* key, std::int64_t fallback) {
  auto it = c.query.find(key);
  if (it == c.query.end() || it->second.empty()) return fallback;
  std::int64_t v = 0;
  const auto& s = it->second;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) {
    throw BadRequest{std::string(key) + " must be an integer"};
  }
  return v;
}

std::string trimmed(const std::string& s) { return std::string(base::TrimSpace(s)); }

// A device key as the service keeps it: 32 bytes in standard base64.
std::string devicePublicKey(const std::string& b64) {
  auto key = base::DecodeBase64(b64);
  if (!key || key->size() != 32) throw BadRequest{"publicKey must be 32 bytes in standard base64"};
  // Returned as received and not encoded anew, so that pollOIDC can compare keys as plain strings.
  return b64;
}

// Hashes the decoded key bytes, not their base64 text. It is stored beside the key, so whoever
// changes the key has to compute it again, as setDeviceKey does.
std::string fingerprintOf(const std::string& publicKey) {
  auto key = base::DecodeBase64(publicKey).value_or(std::vector<std::uint8_t>{});
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(key.data(), key.size(), digest.data());
  return "SHA256:" + base::EncodeBase64URL(digest);
}

// CRYPTO_memcmp takes the same time wherever the first difference lies, so the timing does not
// tell how much of a guess was right. It reads a.size() bytes from both sides, hence the length
// test first.
bool sameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Error bodies are built here, with the status both in the reply and in the body, so that the two
// cannot differ.
Reply problem(unsigned status, const std::string& type, const std::string& detail) {
  return Reply{status, ojson{{"type", type}, {"status", status}, {"detail", detail}}, std::nullopt};
}

// Starts with AI enabled and a sample usage limit, so that the AI routes have something to answer
// before a test sets its own values.
State::State(const Options& options) : options_(options) {
  aiState.Enabled = true;
  aiState.Provider = "velmorane-test";
  aiUsageState.Provider = "velmorane-test";
  aiUsageState.Quota.Available = true;
  aiUsageState.Quota.Limits = {{"requests", "Anfragen", 12.5, 300, 0}};
}

std::string State::newID() const { return syncwire::NewUUID().value(); }

// Serves for access, refresh, poll and invitation tokens alike. Base64url avoids the characters +
// and /, which would need escaping in a link.
std::string State::newToken() const {
  std::array<std::uint8_t, 32> raw{};
  (void)base::RandomBytes(raw);
  return base::EncodeBase64URL(raw);
}

// Does not look for an existing user with this address; registerAccount, addSignedInDevice and
// approveSignIn do so before they call it. An empty password marks a user that login refuses.
State::User& State::addUser(const std::string& email, const std::string& name,
                            const std::string& password) {
  std::string id = newID();
  User& u = users_[id] = User{id, email, name, password};
  // Grants to this address become memberships at the first sign-in.
  for (auto& [teamID, team] : teams_) {
    for (auto& [grantID, grant] : team.grants) {
      if (grant.status == "pending" && base::EqualFold(grant.email, email)) {
        grant.status = "active";
        grant.userID = id;
        team.members[id] = Member{grant.role, grantID, now()};
      }
    }
  }
  return u;
}

// Makes a new device under a fresh id even when the key is known already; whether an old device
// can be used again is decided in pollOIDC.
State::DeviceRec& State::addDevice(const std::string& userID, const std::string& name,
                                   const std::string& publicKey) {
  DeviceRec d;
  d.userID = userID;
  d.device.ID = newID();
  d.device.Name = name;
  d.device.PublicKey = publicKey;
  d.device.Fingerprint = fingerprintOf(publicKey);
  d.device.Status = "active";
  return devices_[d.device.ID] = d;
}

State::User* State::userByEmail(const std::string& email) {
  for (auto& [id, u] : users_) {
    if (base::EqualFold(u.email, email)) return &u;
  }
  return nullptr;
}

// Both tokens map to the session's id, not to the session itself, so refresh can swap tokens and a
// revocation can end the session in one place. User and device must exist, since at() throws
// otherwise. Earlier sessions of the same device stay valid.
cloudsync::Session State::openSession(const std::string& userID, const std::string& deviceID, SessionKind kind) {
  SessionRec rec{userID, deviceID, newToken(), newToken(), kind, now() + options_.accessTokenLifetime};
  std::string id = newID();
  accessTokens_[rec.accessToken] = id;
  refreshTokens_[rec.refreshToken] = id;
  sessions_[id] = rec;
  const User& u = users_.at(userID);
  cloudsync::Session s;
  s.User = {u.id, u.email, u.name};
  s.Device = deviceView(devices_.at(deviceID));
  s.AccessToken = rec.accessToken;
  s.RefreshToken = rec.refreshToken;
  s.ExpiresIn = options_.accessTokenLifetime.count();
  return s;
}

ojson State::sessionJSON(const cloudsync::Session& s) const { return s; }

// Online is worked out at each read and not stored: a device last seen 119 seconds ago is online,
// at 120 seconds it no longer is, and one that never reported presence is offline.
cloudsync::Device State::deviceView(const DeviceRec& d) const {
  cloudsync::Device v = d.device;
  v.Online = v.PresenceSeenAt && now() - *v.PresenceSeenAt < kOnlineWindow;
  return v;
}

// Events are only appended, so the ids count up from 1 across all users. An event belongs to the
// user in `c`, and audit shows it to that user alone.
void State::record(const Call& c, const std::string& action, const std::string& targetType,
                   const std::string& targetID, ojson metadata) {
  cloudsync::AuditEvent e;
  e.ID = static_cast<std::int64_t>(audit_.size()) + 1;
  e.DeviceID = c.deviceID;
  e.Action = action;
  e.TargetType = targetType;
  e.TargetID = targetID;
  e.Metadata = metadata.dump();
  e.CreatedAt = now();
  audit_.push_back({c.userID, e});
}

// Returns a refusal, or nothing after it has put the caller into `call`. Only an expired token
// gets the type token_expired; unknown tokens and ended sessions are plain unauthorized. A session
// of kind Any passes on account and vault routes alike, because each test refuses just the
// opposite kind.
std::optional<Reply> State::authenticate(const std::string& authorization, Bearer need, Call& call) {
  constexpr std::string_view kBearer = "Bearer ";
  if (!authorization.starts_with(kBearer) || authorization.size() == kBearer.size()) {
    return problem(401, "unauthorized", "a bearer token is required");
  }
  auto it = accessTokens_.find(authorization.substr(kBearer.size()));
  if (it == accessTokens_.end()) return problem(401, "unauthorized", "unknown access token");
  const SessionRec& s = sessions_.at(it->second);
  if (s.ended) return problem(401, "unauthorized", "the session has ended");
  if (now() >= s.accessExpires) return problem(401, "token_expired", "the access token has expired");
  // Forbidden rather than unauthorized: a fresh token of the same kind
  // would be refused as well, so the client must not renew and retry.
  if (need == Bearer::Account && s.kind == SessionKind::Vault) {
    return problem(403, "wrong_session", "this route takes the account's session, not a vault's");
  }
  if (need == Bearer::Vault && s.kind == SessionKind::Account) {
    return problem(403, "wrong_session", "this route takes a vault's session, not the account's");
  }
  call.userID = s.userID;
  call.deviceID = s.deviceID;
  call.session = s.kind;
  return std::nullopt;
}

// ---- sign-in and sessions ----

cloudsync::Session State::createAccount(const std::string& email, const std::string& password,
                                        const std::string& deviceName,
                                        const std::string& publicKey, SessionKind kind) {
  User& u = addUser(email, "", password);
  DeviceRec& d = addDevice(u.id, deviceName, publicKey);
  return openSession(u.id, d.device.ID, kind);
}

// Gives the result of a finished sign-in without the browser steps. The user is created on first
// use with an empty password, and each call adds another device with a session of its own.
cloudsync::Session State::addSignedInDevice(const std::string& email,
                                            const std::string& deviceName,
                                            const std::string& publicKey, SessionKind kind) {
  User* u = userByEmail(email);
  if (u == nullptr) u = &addUser(email, "", "");
  DeviceRec& d = addDevice(u->id, deviceName, publicKey);
  return openSession(u->id, d.device.ID, kind);
}

// Fields are read and checked before anything is stored, so a refused registration leaves neither
// user nor device behind.
Reply State::registerAccount(const Call& c) {
  std::string email = trimmed(text(c, "email"));
  std::string password = text(c, "password");
  std::string deviceName = trimmed(text(c, "deviceName"));
  std::string publicKey = devicePublicKey(text(c, "publicKey"));
  if (email.find('@') == std::string::npos) throw BadRequest{"a valid email is required"};
  if (password.size() < 8) throw BadRequest{"the password needs at least 8 characters"};
  if (deviceName.empty()) throw BadRequest{"deviceName is required"};
  if (userByEmail(email) != nullptr) return problem(409, "email_taken", "the email is registered already");
  // A registration serves one vault's sync: its session is that vault's.
  auto session = createAccount(email, password, deviceName, publicKey, SessionKind::Vault);
  // The route takes no bearer, so `c` names no user. The copy carries the new ids, which makes the
  // event appear in the new user's audit.
  Call self = c;
  self.userID = session.User.ID;
  self.deviceID = session.Device.ID;
  record(self, "account.register", "user", session.User.ID);
  return ok(sessionJSON(session));
}

// Opens a pending sign-in and returns its id with a poll secret. The id also stands in the
// authorize link, so the secret is what ties polling to the client that started. `deviceId` may be
// empty or unknown here, because pollOIDC decides later whether that device can be reused.
Reply State::startOIDC(const Call& c) {
  SignIn s;
  s.deviceID = text(c, "deviceId");
  s.deviceName = trimmed(text(c, "deviceName"));
  s.publicKey = devicePublicKey(text(c, "publicKey"));
  if (s.deviceName.empty()) throw BadRequest{"deviceName is required"};
  s.pollSecret = newToken();
  s.expires = now() + std::chrono::seconds(kSignInSeconds);
  std::string id = newID();
  signIns_[id] = s;
  cloudsync::OIDCStart start{id, s.pollSecret, c.baseURL + "/v1/auth/oidc/authorize?transaction=" + id,
                             options_.providerName, kSignInSeconds, kPollSeconds};
  return ok(start);
}

// The page behind the authorize link. With auto-approval on, loading it is what approves a pending
// sign-in, so nothing is approved before the link is followed.
Reply State::authorizePage(const Call& c) {
  auto tx = c.query.find("transaction");
  auto it = tx == c.query.end() ? signIns_.end() : signIns_.find(tx->second);
  Reply r;
  if (it == signIns_.end()) {
    r.status = 404;
    r.html = "<!doctype html><title>Anmeldung</title><p>Diese Anmeldung ist unbekannt.</p>";
    return r;
  }
  if (autoApprove && it->second.status == "pending") (void)approveSignIn(it->first, *autoApprove, "");
  r.html = it->second.status == "approved"
               ? "<!doctype html><title>Anmeldung</title><p>Angemeldet. Dieses Fenster kann geschlossen werden.</p>"
               : "<!doctype html><title>Anmeldung</title><p>Die Anmeldung wartet auf Freigabe.</p>";
  return r;
}

std::vector<std::string> State::pendingSignIns() const {
  std::vector<std::string> out;
  for (const auto& [id, s] : signIns_) {
    if (s.status == "pending") out.push_back(id);
  }
  return out;
}

// Only marks the sign-in; device and session are made at the client's next poll. `name` is used
// for a new user, while an existing one keeps its own. A sign-in that was approved or failed
// before is refused.
base::Status State::approveSignIn(const std::string& transactionID, const std::string& email,
                                  const std::string& name) {
  auto it = signIns_.find(transactionID);
  if (it == signIns_.end() || it->second.status != "pending") {
    return base::Fail("no pending sign-in " + transactionID);
  }
  User* u = userByEmail(email);
  if (u == nullptr) u = &addUser(email, name, "");
  it->second.status = "approved";
  it->second.userID = u->id;
  return base::Ok();
}

base::Status State::failSignIn(const std::string& transactionID, const std::string& message) {
  auto it = signIns_.find(transactionID);
  if (it == signIns_.end() || it->second.status != "pending") {
    return base::Fail("no pending sign-in " + transactionID);
  }
  it->second.status = "failed";
  it->second.message = message;
  return base::Ok();
}

// Pending and failed can be polled again and again, while an approved sign-in is reported once, as
// ready, and then removed. A poll after that gets 404.
Reply State::pollOIDC(const Call& c) {
  auto it = signIns_.find(text(c, "transactionId"));
  if (it == signIns_.end()) return problem(404, "transaction_not_found", "unknown sign-in");
  SignIn& s = it->second;
  if (!sameSecret(s.pollSecret, text(c, "pollSecret"))) {
    return problem(403, "invalid_poll_secret", "the poll secret does not match");
  }
  cloudsync::OIDCPoll poll;
  // Expiry is applied when the client polls, and only to a sign-in still pending. The failed
  // status is stored, so approveSignIn refuses it from then on.
  if (s.status == "pending" && now() >= s.expires) {
    s.status = "failed";
    s.message = "Die Anmeldung ist abgelaufen.";
  }
  poll.Status = s.status == "approved" ? "ready" : s.status;
  poll.Message = s.message;
  if (s.status == "approved") {
    // The device that asked is reused when it is this user's and still
    // holds the same key; otherwise a new device is registered.
    std::string deviceID;
    auto d = devices_.find(s.deviceID);
    // All four conditions count: a device of another user, with another key or with a revoked
    // status must not get the new session.
    if (d != devices_.end() && d->second.userID == s.userID &&
        d->second.device.PublicKey == s.publicKey && d->second.device.Status != "revoked") {
      deviceID = d->first;
      d->second.device.Name = s.deviceName;
    } else {
      deviceID = addDevice(s.userID, s.deviceName, s.publicKey).device.ID;
    }
    // A sign-in yields the account's session; vault sessions are then opened from it through
    // forkSession.
    poll.Session = openSession(s.userID, deviceID, SessionKind::Account);
    Call self = c;
    self.userID = s.userID;
    self.deviceID = deviceID;
    record(self, "account.sign_in", "device", deviceID);
    // The tokens are handed out once.
    signIns_.erase(it);
  }
  return ok(poll);
}

// An unknown address, a user without a password and a wrong password get the same answer, so the
// reply does not tell which addresses exist. The device must be registered already: unlike a
// sign-in, this adds none.
Reply State::login(const Call& c) {
  User* u = userByEmail(trimmed(text(c, "email")));
  std::string password = text(c, "password");
  if (u == nullptr || u->password.empty() || !sameSecret(u->password, password)) {
    return problem(401, "invalid_credentials", "email or password is wrong");
  }
  auto d = devices_.find(text(c, "deviceId"));
  if (d == devices_.end() || d->second.userID != u->id || d->second.device.Status == "revoked") {
    return problem(400, "unknown_device", "the device is not one of this account's");
  }
  return ok(sessionJSON(openSession(u->id, d->first, SessionKind::Account)));
}

// Replaces both tokens of a session. The old access token stops working at once, and the old
// refresh token is remembered as used, so that bringing it again gets its own message. Session id,
// user, device and kind stay as they were.
Reply State::refresh(const Call& c) {
  std::string token = text(c, "refreshToken");
  if (usedRefreshTokens_.contains(token)) {
    return problem(401, "invalid_refresh", "the refresh token was already used");
  }
  auto it = refreshTokens_.find(token);
  if (it == refreshTokens_.end()) return problem(401, "invalid_refresh", "unknown refresh token");
  SessionRec& s = sessions_.at(it->second);
  if (s.ended || devices_.at(s.deviceID).device.Status == "revoked") {
    return problem(401, "invalid_refresh", "the session has ended");
  }
  // Copied first, because the erase below destroys the entry that holds it.
  std::string id = it->second;
  refreshTokens_.erase(it);
  usedRefreshTokens_[token] = id;
  accessTokens_.erase(s.accessToken);
  s.accessToken = newToken();
  s.refreshToken = newToken();
  s.accessExpires = now() + options_.accessTokenLifetime;
  accessTokens_[s.accessToken] = id;
  refreshTokens_[s.refreshToken] = id;
  return ok(cloudsync::RefreshResult{s.accessToken, s.refreshToken, options_.accessTokenLifetime.count()});
}

// An unknown token gets 204 as well, so a repeated logout is no error. Ending the session also
// cuts off its access token, since authenticate tests `ended`; other sessions of the device go on.
Reply State::logout(const Call& c) {
  auto it = refreshTokens_.find(text(c, "refreshToken"));
  if (it != refreshTokens_.end()) sessions_.at(it->second).ended = true;
  return noContent();
}

Reply State::forkSession(const Call& c) {
  if (!c.body.is_object()) throw BadRequest{"the body must be a JSON object"};
  // The account forks vault sessions; a vault's session forks a new
  // account session when the account's own is lost.
  SessionKind fork = c.session == SessionKind::Account ? SessionKind::Vault
                     : c.session == SessionKind::Vault ? SessionKind::Account
                                                       : SessionKind::Any;
  // The new session belongs to the same user and device, and the calling one stays valid beside
  // it.
  return ok(sessionJSON(openSession(c.userID, c.deviceID, fork)));
}

// ---- devices ----

Reply State::devices(const Call& c) {
  ojson list = ojson::array();
  for (const auto& [id, d] : devices_) {
    if (d.userID == c.userID) list.push_back(deviceView(d));
  }
  return ok(list);
}

// Applies to the calling device, taken from the session, so the body names none. An absent text
// field replaces the stored value with an empty string, while LastSyncAt moves only when
// `syncSucceeded` is true.
Reply State::presence(const Call& c) {
  cloudsync::Device& d = devices_.at(c.deviceID).device;
  d.Platform = text(c, "platform");
  d.AppVersion = text(c, "appVersion");
  d.SyncState = text(c, "state");
  d.PresenceSeenAt = now();
  if (d.SyncState == "syncing") d.SyncStartedAt = now();
  if (flag(c, "syncSucceeded")) d.LastSyncAt = now();
  return ok(deviceView(devices_.at(c.deviceID)));
}

// Ending the sessions is what locks the device out, because authenticate looks at the session and
// not at the device's status. The record stays with status revoked, so it still shows up in the
// lists. Another user's device gets the same 404 as an unknown one.
Reply State::revokeDevice(const Call& c) {
  auto it = devices_.find(c.params[0]);
  if (it == devices_.end() || it->second.userID != c.userID) {
    return problem(404, "device_not_found", "no such device");
  }
  it->second.device.Status = "revoked";
  for (auto& [id, s] : sessions_) {
    if (s.deviceID == it->first) s.ended = true;
  }
  record(c, "device.revoke", "device", it->first);
  return noContent();
}

// ---- vaults ----

std::string State::roleIn(const VaultRec& v, const std::string& userID) const {
  // Tested before the team, so an owner who has a lower role in that team keeps full rights to the
  // vault. An empty result means no access, and vaultFor turns it into a 403.
  if (v.ownerID == userID) return "owner";
  if (v.teamID.empty()) return "";
  auto t = teams_.find(v.teamID);
  if (t == teams_.end()) return "";
  auto m = t->second.members.find(userID);
  if (m == t->second.members.end()) return "";
  // A team's owner manages its vaults without owning them.
  return m->second.role == "owner" ? "admin" : m->second.role;
}

// The entry check of the vault routes: 404 for an unknown id, 403 for a caller without a role.
// `vault` is filled in even with the 403, so callers have to test `denied` before they use it.
State::VaultAccess State::vaultFor(const Call& c, const std::string& id) {
  VaultAccess a;
  auto it = vaults_.find(id);
  if (it == vaults_.end()) {
    a.denied = problem(404, "vault_not_found", "no such vault");
    return a;
  }
  a.vault = &it->second;
  a.role = roleIn(it->second, c.userID);
  if (a.role.empty()) a.denied = problem(403, "forbidden", "the account has no access to this vault");
  return a;
}

namespace {

cloudsync::Vault vaultView(const std::string& id, const std::string& name, const std::string& role,
                           const std::string& teamID, std::int64_t head, std::int64_t keyVersion) {
  return cloudsync::Vault{id, name, role, teamID, head, keyVersion};
}

}  // namespace

// The client chooses the id, so repeating the request after a lost answer gets a 409 and not a
// second vault. The creating device gets the first envelope, at key version 1; further devices
// receive theirs through putWrappedKey or rotateKey.
Reply State::createVault(const Call& c) {
  std::string id = text(c, "id");
  std::string name = trimmed(text(c, "name"));
  std::string wrapped = text(c, "wrappedKey");
  if (!syncwire::ParseUUID(id)) throw BadRequest{"id must be a UUID"};
  if (name.empty()) throw BadRequest{"name is required"};
  auto key = base::DecodeBase64(wrapped);
  if (!key || key->empty()) throw BadRequest{"wrappedKey must be standard base64"};
  if (vaults_.contains(id)) return problem(409, "vault_exists", "a vault with this id exists");
  VaultRec& v = vaults_[id];
  v.id = id;
  v.name = name;
  v.ownerID = c.userID;
  v.envelopes[c.deviceID] = {wrapped, 1};
  // A running number that the vault list is sorted by, since the ids say nothing about age.
  v.created = ++vaultsCreated_;
  record(c, "vault.create", "vault", id);
  return ok(vaultView(id, name, "owner", "", 0, 1));
}

// `unlisted` hides a vault from this list only; routes that name its id still find it.
Reply State::vaults(const Call& c) {
  std::vector<const VaultRec*> list;
  for (const auto& [id, v] : vaults_) {
    if (!roleIn(v, c.userID).empty() && !unlisted.contains(id)) list.push_back(&v);
  }
  std::sort(list.begin(), list.end(), [](auto* a, auto* b) { return a->created < b->created; });
  ojson out = ojson::array();
  for (const auto* v : list) {
    out.push_back(vaultView(v->id, v->name, roleIn(*v, c.userID), v->teamID, v->head(), v->keyVersion));
  }
  return ok(out);
}

Reply State::renameVault(const Call& c) {
  auto a = vaultFor(c, c.params[0]);
  if (a.denied) return *a.denied;
  if (!mayManage(a.role)) return problem(403, "forbidden", "only owners and admins rename a vault");
  std::string name = trimmed(text(c, "name"));
  if (name.empty()) throw BadRequest{"name is required"};
  a.vault->name = name;
  record(c, "vault.rename", "vault", a.vault->id);
  return noContent();
}

// A team's owner does not pass, because roleIn reports that role as admin. The event is recorded
// first, while `a.vault` still points at an existing vault.
Reply State::deleteVault(const Call& c) {
  auto a = vaultFor(c, c.params[0]);
  if (a.denied) return *a.denied;
  if (a.role != "owner") return problem(403, "forbidden", "only the owner deletes a vault");
  record(c, "vault.delete", "vault", a.vault->id);
  vaults_.erase(a.vault->id);
  return noContent();
}

// Access to a vault and holding its key are separate things: a member's device gets 404 until
// someone hands it an envelope, and again after a rotation that left it out.
Reply State::wrappedKey(const Call& c) {
  auto a = vaultFor(c, c.params[0]);
  if (a.denied) return *a.denied;
  auto e = a.vault->envelopes.find(c.deviceID);
  if (e == a.vault->envelopes.end()) {
    return problem(404, "wrapped_key_not_found", "this device holds no key of the vault yet");
  }
  return ok(ojson{{"wrappedKey", e->second.wrappedKey}, {"keyVersion", e->second.keyVersion}});
}

// The receiving device is checked as well as the caller: its user needs a role in the vault and it
// must be active. The version has to be the current one. If the vault was rotated from 3 to 4 in
// the meantime, an envelope for 3 gets 409, so an outdated key is not stored as current.
Reply State::putWrappedKey(const Call& c) {
  auto a = vaultFor(c, c.params[0]);
  if (a.denied) return *a.denied;
  if (!mayManage(a.role)) return problem(403, "forbidden", "only owners and admins hand out keys");
  std::string wrapped = text(c, "wrappedKey");
  std::int64_t version = integer(c, "keyVersion");
  auto key = base::DecodeBase64(wrapped);
  if (!key || key->empty()) throw BadRequest{"wrappedKey must be standard base64"};
  auto d = devices_.find(c.params[1]);
  if (d == devices_.end()) return problem(404, "device_not_found", "no such device");
  if (roleIn(*a.vault, d->second.userID).empty()) {
    return problem(403, "forbidden", "the device's account has no access to this vault");
  }
  if (d->second.device.Status != "active") return problem(403, "forbidden", "the device is not active");
  if (version != a.vault->keyVersion) {
    return problem(409, "key_version_mismatch", "the vault's key version is " + std::to_string(a.vault->keyVersion));
  }
  a.vault->envelopes[d->first] = {wrapped, version};
  record(c, "vault.grant_key", "device", d->first);
  return noContent();
}

// The new envelopes are collected in `next` and put in place only after all checks, so a refused
// rotation leaves the old ones in force. The version must be exactly one higher: if two devices
// both rotate from 3 to 4, the second gets 409 because the next version is then 5.
Reply State::rotateKey(const Call& c) {
  auto a = vaultFor(c, c.params[0]);
  if (a.denied) return *a.denied;
  if (!mayManage(a.role)) return problem(403, "forbidden", "only owners and admins rotate keys");
  std::int64_t version = integer(c, "keyVersion");
  const auto* envelopes = member(c, "envelopes");
  if (envelopes != nullptr && !envelopes->is_object()) throw BadRequest{"envelopes must be an object"};
  std::map<std::string, Envelope> next;
  if (envelopes != nullptr) {
    for (const auto& [deviceID, value] : envelopes->items()) {
      // Text that does not decode is turned into an empty vector, so the one size test refuses bad
      // base64 and an empty envelope alike.
      if (!value.is_string() || !base::DecodeBase64(value.get<std::string>()).value_or(std::vector<std::uint8_t>{}).size()) {
        throw BadRequest{"envelope of " + deviceID + " must be standard base64"};
      }
      auto d = devices_.find(deviceID);
      if (d == devices_.end()) throw BadRequest{"unknown device " + deviceID};
      // A new key is for those who keep access, and for nobody else.
      if (roleIn(*a.vault, d->second.userID).empty() || d->second.device.Status != "active") {
        return problem(403, "forbidden", "device " + deviceID + " may not hold this vault's key");
      }
      next[deviceID] = {value.get<std::string>(), version};
    }
  }
  if (version != a.vault->keyVersion + 1) {
    return problem(409, "key_version_conflict", "the next key version is " + std::to_string(a.vault->keyVersion + 1));
  }
  // Devices left out lose the vault's key from now on.
  a.vault->envelopes = std::move(next);
  a.vault->keyVersion = version;
  record(c, "vault.rotate_key", "vault", a.vault->id, {{"keyVersion", version}});
  return noContent();
}

// Works in two passes: the first checks all changes and the second stores them, so a single
// invalid change keeps the whole push out. Accepted changes come back in request order with
// revision, time and conflict mark filled in. The log only grows, and the change with revision r
// sits at index r - 1, which pull and bootstrap rely on.
Reply State::push(const Call& c) {
  auto a = vaultFor(c, c.params[0]);
  if (a.denied) return *a.denied;
  if (a.role == "viewer") return problem(403, "forbidden", "viewers cannot change a vault");
  syncwire::PushRequest req;
  try {
    req = c.body.get<syncwire::PushRequest>();
  } catch (const std::exception& e) {
    // The conversion throws JSON exceptions, which the server does not catch around a handler, so
    // they are passed on as BadRequest.
    throw BadRequest{std::string("invalid push body: ") + e.what()};
  }
  if (req.Changes.size() > kMaxPushChanges) throw BadRequest{"too many changes in one push"};
  for (std::size_t i = 0; i < req.Changes.size(); ++i) {
    const auto& ch = req.Changes[i];
    if (auto st = ch.Validate(); !st) {
      return problem(400, "invalid_change", fmt::format("changes[{}]: {}", i, st.error().message()));
    }
    if (!ch.VaultID.empty() && ch.VaultID != a.vault->id) {
      return problem(400, "invalid_change", fmt::format("changes[{}]: vaultId does not match the vault", i));
    }
  }
  VaultRec& v = *a.vault;
  syncwire::PushResult result;
  for (auto ch : req.Changes) {
    // A change id seen before is answered with what was stored then, so a
    // repeated push after a lost answer stores nothing twice.
    if (auto seen = v.byChangeID.find(ch.ChangeID); seen != v.byChangeID.end()) {
      result.Accepted.push_back(v.log[seen->second]);
      continue;
    }
    // Fields the client left empty are filled in from the vault and the caller. This comes before
    // the conflict test, which compares device ids.
    if (ch.VaultID.empty()) ch.VaultID = v.id;
    if (ch.DeviceID.empty()) ch.DeviceID = c.deviceID;
    // Another device changed the object after the revision this change
    // was made on.
    if (auto last = v.latest.find(ch.ObjectID); last != v.latest.end()) {
      const auto& prev = v.log[last->second];
      // Say the object's latest change is revision 7 from device A. A change from B based on 5 is
      // a conflict, one based on 7 is not, and neither is A's own change based on 5. The mark is
      // information only: the change is stored in any case.
      ch.Conflict = prev.Revision > ch.BaseRevision && prev.DeviceID != ch.DeviceID;
    } else {
      ch.Conflict = false;
    }
    ch.Revision = v.head() + 1;
    ch.CreatedAt = now();
    // Log and both indexes are updated within the loop, so a change id repeated in the same push
    // is recognised, and a second change to an object is compared with the first.
    v.log.push_back(ch);
    v.byChangeID[ch.ChangeID] = v.log.size() - 1;
    v.latest[ch.ObjectID] = v.log.size() - 1;
    result.Accepted.push_back(ch);
  }
  result.HeadRevision = v.head();
  return ok(result);
}

// `after` is the last revision the client has, which is also the index of the next one: with 5
// changes and after=3, log[3] and log[4] go out as revisions 4 and 5. Beyond the head the page is
// empty. HeadRevision is the vault's head and not the page's end, so the client can tell whether
// more is waiting.
Reply State::pull(const Call& c) {
  auto a = vaultFor(c, c.params[0]);
  if (a.denied) return *a.denied;
  std::int64_t after = queryInt(c, "after", 0);
  std::int64_t limit = queryInt(c, "limit", kDefaultPullLimit);
  if (after < 0) throw BadRequest{"after must not be negative"};
  // Zero and negative limits fall back to 100 instead of failing, and large ones are cut: 900
  // becomes 500.
  if (limit <= 0) limit = kDefaultPullLimit;
  limit = std::min(limit, kMaxPullLimit);
  syncwire::PullResult page;
  const auto& log = a.vault->log;
  for (auto i = static_cast<std::size_t>(std::min(after, a.vault->head()));
       i < log.size() && static_cast<std::int64_t>(page.Changes.size()) < limit; ++i) {
    page.Changes.push_back(log[i]);
  }
  page.HeadRevision = a.vault->head();
  return ok(page);
}

// Sends one change per object instead of the whole history. A request without `through` gets the
// current head as HeadRevision. Passing that back as `through`, with the last received revision as
// `after`, keeps later pages on the same snapshot even if changes are pushed in between.
Reply State::bootstrap(const Call& c) {
  auto a = vaultFor(c, c.params[0]);
  if (a.denied) return *a.denied;
  std::int64_t after = queryInt(c, "after", 0);
  std::int64_t through = queryInt(c, "through", 0);
  if (after < 0 || through < 0) throw BadRequest{"after and through must not be negative"};
  const VaultRec& v = *a.vault;
  // The snapshot a device bootstraps from: the head of its first page.
  std::int64_t upper = through > 0 ? std::min(through, v.head()) : v.head();
  // Each object's newest small change up to the snapshot, in revision order.
  std::map<std::string, std::int64_t> newest;
  // Later revisions overwrite earlier ones. If revisions 1 and 3 belong to one object and 2 to
  // another, the map ends with 3 and 2, and after sorting the page holds 2 and 3.
  for (std::int64_t r = 1; r <= upper; ++r) newest[v.log[r - 1].ObjectID] = r;
  std::vector<std::int64_t> revisions;
  for (const auto& [object, r] : newest) {
    const auto& ch = v.log[r - 1];
    // The size test looks at the newest change only, so an object whose newest change is too large
    // is left out and not sent in an older state.
    if (r > after && ch.Ciphertext.size() <= kBootstrapCiphertextChars) revisions.push_back(r);
  }
  std::sort(revisions.begin(), revisions.end());
  syncwire::BootstrapResult page;
  for (std::size_t i = 0; i < revisions.size() && i < kBootstrapPage; ++i) {
    page.Changes.push_back(v.log[revisions[i] - 1]);
  }
  page.HeadRevision = through > 0 ? through : upper;
  // `revisions` holds everything still to send after `after`. With 150 objects the pages have 64,
  // 64 and 22 changes; 150, 86 and 22 are left at each request, so only the third is complete.
  page.Complete = revisions.size() <= kBootstrapPage;
  return ok(page);
}

Reply State::downloadCatalog(const Call& c) {
  auto a = vaultFor(c, c.params[0]);
  if (a.denied) return *a.denied;
  // The catalog is offered only while nothing follows it: a device that
  // starts from it then needs no change older than the catalog's head.
  syncwire::PullResult answer;
  answer.HeadRevision = a.vault->head();
  if (!a.vault->log.empty() && a.vault->log.back().ObjectType == "download-catalog") {
    answer.Changes.push_back(a.vault->log.back());
  }
  return ok(answer);
}

// Acquires, renews and takes over in one route. An expired lease counts as free, and `takeover`
// displaces a live holder. If another device keeps the lease, the answer is still 200, with that
// holder's name and expiry and `acquired` false.
Reply State::acquireLease(const Call& c) {
  auto a = vaultFor(c, c.params[0]);
  if (a.denied) return *a.denied;
  bool takeover = flag(c, "takeover");
  Lease& lease = a.vault->leases[c.params[1]];
  bool free = lease.deviceID.empty() || now() >= lease.expires;
  bool acquired = free || lease.deviceID == c.deviceID || takeover;
  if (acquired) {
    // Counts the holdings of a lease. It rises when B takes over from A and also when A returns
    // after its lease ran out, but not when A renews in time, so a changed number shows that the
    // holding was interrupted.
    if (lease.deviceID != c.deviceID || free) ++lease.generation;
    lease.deviceID = c.deviceID;
    lease.expires = now() + kLeaseLifetime;
  }
  cloudsync::ProjectLease view{a.vault->id, c.params[1], lease.deviceID,
                               devices_.at(lease.deviceID).device.Name, lease.generation,
                               lease.expires, acquired};
  return ok(view);
}

Reply State::releaseLease(const Call& c) {
  auto a = vaultFor(c, c.params[0]);
  if (a.denied) return *a.denied;
  auto it = a.vault->leases.find(c.params[1]);
  // Only the holder gives a lease up; anyone else's release changes nothing.
  if (it != a.vault->leases.end() && it->second.deviceID == c.deviceID) {
    // The entry itself stays, and with it the generation, so whoever comes next gets a higher
    // number.
    it->second.deviceID.clear();
    it->second.expires = {};
  }
  return noContent();
}

// ---- teams ----

State::TeamAccess State::teamFor(const Call& c, bool manage) {
  // Takes the team's id from the first path parameter. Without `manage` any membership is enough;
  // with it the member's role must also pass mayManage. As with vaultFor, `team` and `member` can
  // be set along with a refusal, so `denied` comes first.
  TeamAccess a;
  auto it = teams_.find(c.params[0]);
  if (it == teams_.end()) {
    a.denied = problem(404, "team_not_found", "no such team");
    return a;
  }
  a.team = &it->second;
  auto m = it->second.members.find(c.userID);
  if (m == it->second.members.end()) {
    a.denied = problem(403, "forbidden", "the account is no member of this team");
    return a;
  }
  a.member = &m->second;
  if (manage && !mayManage(m->second.role)) {
    a.denied = problem(403, "forbidden", "only owners and admins manage a team");
  }
  return a;
}

Reply State::teams(const Call& c) {
  ojson out = ojson::array();
  for (const auto& [id, t] : teams_) {
    auto m = t.members.find(c.userID);
    if (m != t.members.end()) out.push_back(cloudsync::Team{id, t.name, m->second.role, t.createdAt});
  }
  return ok(out);
}

Reply State::createTeam(const Call& c) {
  std::string name = trimmed(text(c, "name"));
  if (name.empty() || name.size() > 120) throw BadRequest{"name must be 1 to 120 characters"};
  std::string id = newID();
  TeamRec& t = teams_[id];
  t.id = id;
  t.name = name;
  t.createdAt = now();
  // The creator is a member without a grant, hence the empty grant id.
  t.members[c.userID] = Member{"owner", "", now()};
  record(c, "team.create", "team", id);
  return ok(cloudsync::Team{id, name, "owner", t.createdAt});
}

Reply State::renameTeam(const Call& c) {
  auto a = teamFor(c, true);
  if (a.denied) return *a.denied;
  std::string name = trimmed(text(c, "name"));
  if (name.empty() || name.size() > 120) throw BadRequest{"name must be 1 to 120 characters"};
  a.team->name = name;
  record(c, "team.rename", "team", a.team->id);
  return noContent();
}

// The vaults survive: they lose the team and stay with their owners, while the other members lose
// access because roleIn finds no team any more. teamFor is asked without `manage`, since the
// stricter test for owners follows.
Reply State::deleteTeam(const Call& c) {
  auto a = teamFor(c, false);
  if (a.denied) return *a.denied;
  if (a.member->role != "owner") return problem(403, "forbidden", "only owners delete a team");
  for (auto& [id, v] : vaults_) {
    if (v.teamID == a.team->id) v.teamID.clear();
  }
  for (auto it = invitations_.begin(); it != invitations_.end();) {
    it = it->second.invitation.TeamID == a.team->id ? invitations_.erase(it) : std::next(it);
  }
  record(c, "team.delete", "team", a.team->id);
  teams_.erase(a.team->id);
  return noContent();
}

// Active grants are skipped, because their users are in `members` already and would appear twice.
// Pending ones follow with an empty user id.
Reply State::teamMembers(const Call& c) {
  auto a = teamFor(c, false);
  if (a.denied) return *a.denied;
  ojson out = ojson::array();
  for (const auto& [userID, m] : a.team->members) {
    out.push_back(cloudsync::TeamMember{userID, m.grantID, users_.at(userID).email, "", m.role,
                                        "active", m.joined});
  }
  for (const auto& [grantID, g] : a.team->grants) {
    if (g.status == "pending") {
      out.push_back(cloudsync::TeamMember{"", grantID, g.email, "", g.role, "pending", g.created});
    }
  }
  return ok(out);
}

Reply State::teamDevices(const Call& c) {
  auto a = teamFor(c, false);
  if (a.denied) return *a.denied;
  ojson out = ojson::array();
  for (const auto& [id, d] : devices_) {
    // Every member device with its status, revoked ones included: the
    // client must not take a listed key as a right to the vault's key.
    if (a.team->members.contains(d.userID)) {
      out.push_back(cloudsync::TeamDevice{id, d.userID, users_.at(d.userID).email, d.device.Name,
                                          d.device.PublicKey, d.device.Fingerprint, d.device.Status});
    }
  }
  return ok(out);
}

// An address that has an account makes that user a member at once and the grant active. Otherwise
// the grant waits as pending until addUser creates a user with this address. Addresses are
// compared without regard to case, so one address cannot get two grants.
Reply State::grantEmail(const Call& c) {
  auto a = teamFor(c, true);
  if (a.denied) return *a.denied;
  std::string email = base::ToLower(trimmed(text(c, "email")));
  std::string role = text(c, "role");
  if (email.find('@') == std::string::npos) throw BadRequest{"a valid email is required"};
  if (!kGrantRoles.contains(role)) throw BadRequest{"role must be admin, editor or viewer"};
  for (const auto& [id, g] : a.team->grants) {
    if (base::EqualFold(g.email, email)) return problem(409, "grant_exists", "this email has a grant already");
  }
  Grant g{newID(), email, role, "pending", "", now()};
  if (User* u = userByEmail(email)) {
    if (a.team->members.contains(u->id)) return problem(409, "already_member", "the account is a member already");
    g.status = "active";
    g.userID = u->id;
    a.team->members[u->id] = Member{role, g.id, now()};
  }
  a.team->grants[g.id] = g;
  record(c, "team.grant", "grant", g.id, {{"email", email}, {"role", role}});
  return ok(cloudsync::EmailGrant{g.id, a.team->id, g.userID, g.email, g.role, g.status});
}

Reply State::updateGrant(const Call& c) {
  auto a = teamFor(c, true);
  if (a.denied) return *a.denied;
  auto it = a.team->grants.find(c.params[1]);
  if (it == a.team->grants.end()) return problem(404, "grant_not_found", "no such grant");
  std::string role = text(c, "role");
  if (!kGrantRoles.contains(role)) throw BadRequest{"role must be admin, editor or viewer"};
  it->second.role = role;
  // A pending grant has no user, so no member is found and only the grant changes; addUser later
  // takes the new role from it.
  if (auto m = a.team->members.find(it->second.userID); m != a.team->members.end()) m->second.role = role;
  record(c, "team.grant_update", "grant", it->first, {{"role", role}});
  return noContent();
}

Reply State::removeGrant(const Call& c) {
  auto a = teamFor(c, true);
  if (a.denied) return *a.denied;
  auto it = a.team->grants.find(c.params[1]);
  if (it == a.team->grants.end()) return problem(404, "grant_not_found", "no such grant");
  // The membership goes together with the grant; a pending grant has none yet.
  if (!it->second.userID.empty()) a.team->members.erase(it->second.userID);
  record(c, "team.grant_remove", "grant", it->first);
  a.team->grants.erase(it);
  return noContent();
}

// Nobody becomes a member here; that takes acceptInvitation with the token. The token is the map's
// key and is handed out in this answer alone, while the audit event carries the invitation's id
// and address.
Reply State::invite(const Call& c) {
  auto a = teamFor(c, true);
  if (a.denied) return *a.denied;
  std::string email = trimmed(text(c, "email"));
  std::string role = text(c, "role");
  if (email.find('@') == std::string::npos) throw BadRequest{"a valid email is required"};
  if (!kGrantRoles.contains(role)) throw BadRequest{"role must be admin, editor or viewer"};
  InvitationRec rec{cloudsync::Invitation{newID(), a.team->id, email, role, now() + kInvitationLifetime}};
  std::string token = newToken();
  invitations_[token] = rec;
  record(c, "team.invite", "invitation", rec.invitation.ID, {{"email", email}});
  return ok(cloudsync::InvitationResult{rec.invitation, token});
}

// An invitation works once, and a used one is answered like an unknown one. It is marked as
// accepted only after expiry and team have been checked, so a refused attempt does not use it up.
Reply State::acceptInvitation(const Call& c) {
  auto it = invitations_.find(text(c, "token"));
  if (it == invitations_.end() || it->second.accepted) {
    return problem(404, "invitation_not_found", "no such invitation");
  }
  if (now() >= it->second.invitation.ExpiresAt) return problem(410, "invitation_expired", "the invitation has expired");
  auto t = teams_.find(it->second.invitation.TeamID);
  if (t == teams_.end()) return problem(404, "team_not_found", "the team no longer exists");
  it->second.accepted = true;
  // The lookup creates an empty member for a newcomer, recognised by the empty role. Someone who
  // belongs to the team already keeps the present role, so an admin who accepts an invitation as
  // viewer stays admin.
  Member& m = t->second.members[c.userID];
  if (m.role.empty()) {
    m.role = it->second.invitation.Role;
    m.joined = now();
  }
  record(c, "team.join", "team", t->first);
  return ok(cloudsync::Team{t->first, t->second.name, m.role, t->second.createdAt});
}

Reply State::updateMember(const Call& c) {
  auto a = teamFor(c, true);
  if (a.denied) return *a.denied;
  auto it = a.team->members.find(c.params[1]);
  if (it == a.team->members.end()) return problem(404, "member_not_found", "no such member");
  std::string role = text(c, "role");
  if (!kTeamRoles.contains(role)) throw BadRequest{"role must be owner, admin, editor or viewer"};
  auto owners = std::count_if(a.team->members.begin(), a.team->members.end(),
                              [](const auto& m) { return m.second.role == "owner"; });
  // With a single owner, any other role for that one is refused, while setting owner again passes.
  // With two owners one of them can step down.
  if (it->second.role == "owner" && role != "owner" && owners == 1) {
    return problem(409, "last_owner", "a team keeps at least one owner");
  }
  it->second.role = role;
  record(c, "team.member_update", "user", it->first, {{"role", role}});
  return noContent();
}

Reply State::removeMember(const Call& c) {
  // Members may leave by themselves, so managing rights are needed only when the target is
  // somebody else.
  auto a = teamFor(c, c.params[1] != c.userID);
  if (a.denied) return *a.denied;
  auto it = a.team->members.find(c.params[1]);
  if (it == a.team->members.end()) return problem(404, "member_not_found", "no such member");
  auto owners = std::count_if(a.team->members.begin(), a.team->members.end(),
                              [](const auto& m) { return m.second.role == "owner"; });
  if (it->second.role == "owner" && owners == 1) {
    return problem(409, "last_owner", "a team keeps at least one owner");
  }
  // The user's grants go as well; a leftover one would make grantEmail answer grant_exists if the
  // address is to be added again.
  for (auto g = a.team->grants.begin(); g != a.team->grants.end();) {
    g = g->second.userID == it->first ? a.team->grants.erase(g) : std::next(g);
  }
  record(c, "team.member_remove", "user", it->first);
  a.team->members.erase(it);
  return noContent();
}

// The caller needs managing rights on both sides, in the team and in the vault. A vault has one
// team at a time, so sharing it with another replaces the first.
Reply State::shareVault(const Call& c) {
  auto t = teamFor(c, true);
  if (t.denied) return *t.denied;
  auto v = vaultFor(c, c.params[1]);
  if (v.denied) return *v.denied;
  if (!mayManage(v.role)) return problem(403, "forbidden", "only owners and admins share a vault");
  if (!c.body.is_object()) throw BadRequest{"the body must be a JSON object"};
  v.vault->teamID = t.team->id;
  record(c, "vault.share", "vault", v.vault->id, {{"teamId", t.team->id}});
  return noContent();
}

Reply State::unshareVault(const Call& c) {
  auto t = teamFor(c, true);
  if (t.denied) return *t.denied;
  auto v = vaultFor(c, c.params[1]);
  if (v.denied) return *v.denied;
  // The path's team has to be the one the vault is shared with, so managing one team does not
  // allow ending a share with another.
  if (v.vault->teamID != t.team->id) return problem(404, "vault_not_shared", "the vault is not shared with this team");
  if (!mayManage(v.role)) return problem(403, "forbidden", "only owners and admins unshare a vault");
  v.vault->teamID.clear();
  record(c, "vault.unshare", "vault", v.vault->id, {{"teamId", t.team->id}});
  return noContent();
}

// Walks backwards so that the newest events come first. The limit counts only the caller's events,
// so those of other users do not shorten the list.
Reply State::audit(const Call& c) {
  std::int64_t limit = queryInt(c, "limit", 50);
  if (limit <= 0) limit = 50;
  limit = std::min<std::int64_t>(limit, 500);
  ojson out = ojson::array();
  for (auto it = audit_.rbegin(); it != audit_.rend() && static_cast<std::int64_t>(out.size()) < limit; ++it) {
    if (it->userID == c.userID) out.push_back(it->event);
  }
  return ok(out);
}

// ---- AI and diagnostics ----

Reply State::aiStatus(const Call&) { return ok(aiState); }

// Returns the command text that was set, whatever the prompt says. `shellHint` is read merely so
// that a value of the wrong type is refused.
Reply State::aiCommand(const Call& c) {
  if (trimmed(text(c, "prompt")).empty()) throw BadRequest{"prompt is required"};
  (void)text(c, "shellHint");
  if (!aiState.Enabled) return problem(403, "ai_disabled", "AI is not enabled for this account");
  return ok(cloudsync::AICommand{aiCommandText, aiState.Provider});
}

Reply State::aiUsage(const Call&) { return ok(aiUsageState); }

Reply State::diagnostic(const Call& c) {
  std::string report = text(c, "report");
  (void)text(c, "version");
  if (report.empty()) throw BadRequest{"report is required"};
  diagnostics.push_back(report);
  return noContent();
}

// ---- project automation ----

Reply State::linkProject(const Call& c) {
  std::string vaultID = text(c, "vaultId");
  std::string repository = trimmed(text(c, "repository"));
  std::string profile = trimmed(text(c, "profile"));
  auto v = vaultFor(c, vaultID);
  if (v.denied) return *v.denied;
  if (v.role == "viewer") return problem(403, "forbidden", "viewers cannot link projects");
  if (repository.empty()) throw BadRequest{"repository is required"};
  // Reached only after all checks, because the lookup creates an empty entry for a new project.
  // Linking again updates the fields but keeps the ID, which is given out only while it is empty.
  cloudsync::VelmAIProject& p = projects_[c.params[0]];
  if (p.ID.empty()) p.ID = newID();
  p.VaultID = vaultID;
  p.ClientProjectID = c.params[0];
  p.Repository = repository;
  p.Profile = profile.empty() ? "default" : profile;
  p.ReleasePolicy = "manual";
  p.UpdatedAt = now();
  record(c, "velmai.link", "project", c.params[0]);
  return ok(p);
}

// Access is judged by the vault the project was linked with, so it takes a role in that vault to
// unlink.
Reply State::unlinkProject(const Call& c) {
  auto it = projects_.find(c.params[0]);
  if (it == projects_.end()) return problem(404, "project_not_linked", "the project is not linked");
  auto v = vaultFor(c, it->second.VaultID);
  if (v.denied) return *v.denied;
  projects_.erase(it);
  record(c, "velmai.unlink", "project", c.params[0]);
  return noContent();
}

// A project that is not linked is no error here: the answer is a default object without the
// project, whereas createRun gives 404 for it.
Reply State::capabilities(const Call& c) {
  cloudsync::VelmAICapabilities caps;
  if (auto it = projects_.find(c.params[0]); it != projects_.end()) {
    auto v = vaultFor(c, it->second.VaultID);
    if (v.denied) return *v.denied;
    caps.Project = it->second;
    caps.Capabilities = {"build", "test", "release"};
    caps.Configured = true;
  }
  return ok(caps);
}

// A build or test starts as queued, while a release waits in awaiting_approval until approveRun
// gets the matching confirmation.
Reply State::createRun(const Call& c) {
  auto p = projects_.find(c.params[0]);
  if (p == projects_.end()) return problem(404, "project_not_linked", "the project is not linked");
  auto v = vaultFor(c, p->second.VaultID);
  if (v.denied) return *v.denied;
  std::string action = text(c, "action"), branch = text(c, "branch"), commit = text(c, "commit");
  std::string version = text(c, "version"), key = text(c, "idempotencyKey");
  if (action != "build" && action != "test" && action != "release") {
    throw BadRequest{"unknown action " + action};
  }
  if (branch.empty() || commit.empty()) throw BadRequest{"branch and commit are required"};
  if (!key.empty()) {
    // A repeated request with the same key gets the first run in its present state, even if branch
    // or commit differ now. The project's id is part of the map key, so two projects can use the
    // same idempotency key without meeting.
    if (auto seen = runKeys_.find(c.params[0] + "\n" + key); seen != runKeys_.end()) {
      return ok(runs_.at(seen->second));
    }
  }
  cloudsync::VelmAIRun run;
  run.ID = newID();
  run.ProjectID = c.params[0];
  run.Action = action;
  run.Branch = branch;
  run.Commit = commit;
  run.Version = version;
  run.Plan = {action, branch, commit, version, p->second.Repository, {"build", "test"}, {}, ""};
  if (action == "release") {
    run.Phase = "awaiting_approval";
    run.Plan.Targets = {"release"};
    // approveRun demands exactly this text: version 1.2.0 gives "release 1.2.0", and without a
    // version the commit takes its place.
    run.Plan.Confirmation = "release " + (version.empty() ? commit : version);
  } else {
    run.Phase = "queued";
  }
  run.LeaseExpiresAt = now() + std::chrono::minutes(10);
  run.CreatedAt = run.UpdatedAt = now();
  runs_[run.ID] = run;
  if (!key.empty()) runKeys_[c.params[0] + "\n" + key] = run.ID;
  record(c, "velmai.run", "run", run.ID, {{"action", action}});
  return ok(run);
}

// Goes from the run to its project and on to the vault, because the right to a run depends on the
// vault. It returns null exactly when `denied` is set. Once a project is unlinked, its runs are
// reported as not found.
cloudsync::VelmAIRun* State::runFor(const Call& c, std::optional<Reply>& denied) {
  auto it = runs_.find(c.params[0]);
  auto p = it == runs_.end() ? projects_.end() : projects_.find(it->second.ProjectID);
  if (it == runs_.end() || p == projects_.end()) {
    denied = problem(404, "run_not_found", "no such run");
    return nullptr;
  }
  auto v = vaultFor(c, p->second.VaultID);
  denied = v.denied;
  return denied ? nullptr : &it->second;
}

Reply State::getRun(const Call& c) {
  std::optional<Reply> denied;
  auto* run = runFor(c, denied);
  return run ? ok(*run) : *denied;
}

// Moves a waiting release to running. The phase is tested first, so a second approval gets 409
// even with the right text. Action and confirmation must both repeat what the plan says, and a
// mismatch leaves the run waiting.
Reply State::approveRun(const Call& c) {
  std::optional<Reply> denied;
  auto* run = runFor(c, denied);
  if (!run) return *denied;
  if (run->Phase != "awaiting_approval") return problem(409, "run_not_awaiting_approval", "the run waits for no approval");
  if (text(c, "action") != run->Action || text(c, "confirmation") != run->Plan.Confirmation) {
    return problem(400, "confirmation_mismatch", "the confirmation does not match the plan");
  }
  run->Phase = "running";
  run->UpdatedAt = now();
  record(c, "velmai.approve", "run", run->ID);
  return ok(*run);
}

Reply State::cancelRun(const Call& c) {
  std::optional<Reply> denied;
  auto* run = runFor(c, denied);
  if (!run) return *denied;
  // These three phases are final, so cancelling a run twice gets 409.
  if (run->Phase == "succeeded" || run->Phase == "failed" || run->Phase == "cancelled") {
    return problem(409, "run_finished", "the run has finished");
  }
  run->Phase = "cancelled";
  run->UpdatedAt = now();
  record(c, "velmai.cancel", "run", run->ID);
  return ok(*run);
}

// ---- shared sessions ----

Reply State::createShare(const Call& c) {
  std::string id = text(c, "id");
  std::string hash = text(c, "relayTokenHash");
  std::int64_t seconds = integer(c, "expiresSeconds");
  if (!syncwire::ParseUUID(id)) throw BadRequest{"id must be a UUID"};
  // The client sends the hash and keeps the token; a viewer later shows the token and admitRelay
  // hashes it. The 32-byte test catches a malformed hash now, before viewers would fail on it.
  auto digest = base::DecodeBase64URL(hash);
  if (!digest || digest->size() != SHA256_DIGEST_LENGTH) {
    throw BadRequest{"relayTokenHash must be a SHA-256 digest in unpadded base64url"};
  }
  // From one second to 24 hours. An absent field reads as 0 and is refused here too.
  if (seconds < 1 || seconds > kMaxShareSeconds) throw BadRequest{"expiresSeconds is out of range"};
  if (shares_.contains(id)) return problem(409, "share_exists", "a share with this id exists");
  Share& s = shares_[id] = Share{c.userID, hash, now() + std::chrono::seconds(seconds)};
  record(c, "session_share.create", "session_share", id);
  return ok(cloudsync::SessionShare{id, s.expires});
}

// Only marks the share; the server closes the connected peers after the 204. The entry stays, so
// joining later gets 410 and not 404.
Reply State::revokeShare(const Call& c) {
  auto it = shares_.find(c.params[0]);
  if (it == shares_.end() || it->second.ownerID != c.userID) {
    return problem(404, "share_not_found", "no such share");
  }
  it->second.revoked = true;
  record(c, "session_share.revoke", "session_share", it->first);
  return noContent();
}

// Decides whether the caller may join and changes nothing; 204 means yes, and the server then does
// the upgrade. The owner is recognised by account. A viewer may use another account and shows the
// relay token instead.
Reply State::admitRelay(const Call& c) {
  auto it = shares_.find(c.params[0]);
  if (it == shares_.end()) return problem(404, "share_not_found", "no such share");
  const Share& s = it->second;
  if (s.revoked || now() >= s.expires) return problem(410, "share_ended", "the share has ended");
  auto role = c.query.find("role");
  if (role == c.query.end()) throw BadRequest{"role is required"};
  if (role->second == "owner") {
    if (s.ownerID != c.userID) return problem(403, "forbidden", "only the share's owner joins as owner");
  } else if (role->second == "viewer") {
    auto token = c.query.find("token");
    auto raw = base::DecodeBase64URL(token == c.query.end() ? "" : token->second);
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    // The hash is taken over the token's decoded bytes, not its text, and then encoded like the
    // stored one so that the two can be compared as strings.
    if (raw) SHA256(raw->data(), raw->size(), digest.data());
    if (!raw || !sameSecret(base::EncodeBase64URL(digest), s.tokenHash)) {
      return problem(403, "forbidden", "the relay token does not match");
    }
  } else {
    throw BadRequest{"role must be owner or viewer"};
  }
  return noContent();
}

// Changes the status alone: unlike revokeDevice it ends no session, and an unknown id is ignored.
void State::setDeviceStatus(const std::string& deviceID, const std::string& status) {
  if (auto it = devices_.find(deviceID); it != devices_.end()) it->second.device.Status = status;
}

// False means an unknown device. A malformed key throws BadRequest before the record changes.
// Envelopes already stored for the device are left as they are.
bool State::setDeviceKey(const std::string& deviceID, const std::string& publicKey) {
  auto it = devices_.find(deviceID);
  if (it == devices_.end()) return false;
  it->second.device.PublicKey = devicePublicKey(publicKey);
  it->second.device.Fingerprint = fingerprintOf(publicKey);
  return true;
}

std::vector<std::string> State::devicesNamed(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [id, d] : devices_) {
    if (d.device.Name == name) out.push_back(id);
  }
  return out;
}

// Plays a service that hands one device vault keys of its own making. They are random, wrapped for
// the device's public key like a regular envelope, and returned by version so that the caller
// knows them. An unknown vault or device throws.
std::map<std::int64_t, std::vector<std::uint8_t>> State::substituteKeyring(const std::string& vaultID,
                                                                           const std::string& deviceID,
                                                                           bool forgeOlder) {
  VaultRec& v = vaults_.at(vaultID);
  auto publicKey = base::DecodeBase64(devices_.at(deviceID).device.PublicKey).value();
  // From version 2 this goes to 3. Without `forgeOlder` the ring then holds key 3 alone, with it
  // also new keys 1 and 2 in place of the real ones. Only this device's envelope is replaced, so
  // others keep theirs with the older version.
  ++v.keyVersion;
  synccrypto::Keyring ring;
  ring.Current = v.keyVersion;
  std::map<std::int64_t, std::vector<std::uint8_t>> made;
  for (std::int64_t version = forgeOlder ? 1 : v.keyVersion; version <= v.keyVersion; ++version) {
    std::vector<std::uint8_t> key(synccrypto::kVaultKeySize);
    if (!base::RandomBytes(key)) throw std::runtime_error("no random bytes");
    // The ring takes its copy first, because the next line moves the bytes away.
    ring.Keys.emplace(std::to_string(version), synccrypto::SecretBytes(key));
    made.emplace(version, std::move(key));
  }
  auto plain = ring.Encode().value();
  auto envelope = synccrypto::Wrap(publicKey, plain.view(), synccrypto::VaultKeyAD(vaultID)).value();
  v.envelopes[deviceID] = {base::EncodeBase64(envelope), v.keyVersion};
  return made;
}

// ---- the route table ----

const std::vector<Route>& RouteTable() {
  // Built on first use and never changed, so pointers to its entries stay valid. The bearer column
  // says which kind of session the server demands before the handler runs; with Bearer::None the
  // handler gets a call without user or device.
  static const std::vector<Route> routes = {
      {"POST", "/v1/auth/register", Bearer::None, &State::registerAccount},
      {"POST", "/v1/auth/oidc/start", Bearer::None, &State::startOIDC},
      {"GET", "/v1/auth/oidc/authorize", Bearer::None, &State::authorizePage},
      {"POST", "/v1/auth/oidc/poll", Bearer::None, &State::pollOIDC},
      {"POST", "/v1/auth/login", Bearer::None, &State::login},
      {"POST", "/v1/auth/refresh", Bearer::None, &State::refresh},
      {"POST", "/v1/auth/logout", Bearer::None, &State::logout},
      {"POST", "/v1/auth/session", Bearer::Either, &State::forkSession},
      {"GET", "/v1/devices", Bearer::Vault, &State::devices},
      {"POST", "/v1/devices/presence", Bearer::Vault, &State::presence},
      {"DELETE", "/v1/devices/{deviceID}", Bearer::Vault, &State::revokeDevice},
      {"POST", "/v1/vaults", Bearer::Vault, &State::createVault},
      {"GET", "/v1/vaults", Bearer::Either, &State::vaults},
      {"PATCH", "/v1/vaults/{id}", Bearer::Vault, &State::renameVault},
      {"DELETE", "/v1/vaults/{id}", Bearer::Vault, &State::deleteVault},
      {"GET", "/v1/vaults/{id}/wrapped-key", Bearer::Vault, &State::wrappedKey},
      {"PUT", "/v1/vaults/{id}/wrapped-keys/{deviceID}", Bearer::Vault, &State::putWrappedKey},
      {"POST", "/v1/vaults/{id}/rotate-key", Bearer::Vault, &State::rotateKey},
      {"POST", "/v1/vaults/{id}/changes", Bearer::Vault, &State::push},
      {"GET", "/v1/vaults/{id}/changes", Bearer::Vault, &State::pull},
      {"GET", "/v1/vaults/{id}/bootstrap", Bearer::Vault, &State::bootstrap},
      {"GET", "/v1/vaults/{id}/download-catalog", Bearer::Vault, &State::downloadCatalog},
      {"POST", "/v1/vaults/{id}/projects/{projectID}/lease", Bearer::Vault, &State::acquireLease},
      {"DELETE", "/v1/vaults/{id}/projects/{projectID}/lease", Bearer::Vault, &State::releaseLease},
      {"GET", "/v1/teams", Bearer::Vault, &State::teams},
      {"POST", "/v1/teams", Bearer::Vault, &State::createTeam},
      {"PATCH", "/v1/teams/{teamID}", Bearer::Vault, &State::renameTeam},
      {"DELETE", "/v1/teams/{teamID}", Bearer::Vault, &State::deleteTeam},
      {"GET", "/v1/teams/{teamID}/members", Bearer::Vault, &State::teamMembers},
      {"GET", "/v1/teams/{teamID}/devices", Bearer::Vault, &State::teamDevices},
      {"POST", "/v1/teams/{teamID}/grants", Bearer::Vault, &State::grantEmail},
      {"PATCH", "/v1/teams/{teamID}/grants/{grantID}", Bearer::Vault, &State::updateGrant},
      {"DELETE", "/v1/teams/{teamID}/grants/{grantID}", Bearer::Vault, &State::removeGrant},
      {"POST", "/v1/teams/{teamID}/invitations", Bearer::Vault, &State::invite},
      {"POST", "/v1/invitations/accept", Bearer::Account, &State::acceptInvitation},
      {"PATCH", "/v1/teams/{teamID}/members/{userID}", Bearer::Vault, &State::updateMember},
      {"DELETE", "/v1/teams/{teamID}/members/{userID}", Bearer::Vault, &State::removeMember},
      {"PUT", "/v1/teams/{teamID}/vaults/{id}", Bearer::Vault, &State::shareVault},
      {"DELETE", "/v1/teams/{teamID}/vaults/{id}", Bearer::Vault, &State::unshareVault},
      {"GET", "/v1/audit", Bearer::Vault, &State::audit},
      {"GET", "/v1/ai/status", Bearer::Account, &State::aiStatus},
      {"POST", "/v1/ai/command", Bearer::Account, &State::aiCommand},
      {"GET", "/v1/ai/usage", Bearer::Account, &State::aiUsage},
      {"POST", "/v1/diagnostics/email", Bearer::Account, &State::diagnostic},
      {"POST", "/v1/velmai/projects/{projectID}/links", Bearer::Vault, &State::linkProject},
      {"DELETE", "/v1/velmai/projects/{projectID}/links", Bearer::Vault, &State::unlinkProject},
      {"GET", "/v1/velmai/projects/{projectID}/capabilities", Bearer::Vault, &State::capabilities},
      {"POST", "/v1/velmai/projects/{projectID}/runs", Bearer::Vault, &State::createRun},
      {"GET", "/v1/velmai/runs/{runID}", Bearer::Vault, &State::getRun},
      {"POST", "/v1/velmai/runs/{runID}/approvals", Bearer::Vault, &State::approveRun},
      {"DELETE", "/v1/velmai/runs/{runID}", Bearer::Vault, &State::cancelRun},
      {"POST", "/v1/session-shares", Bearer::Account, &State::createShare},
      {"DELETE", "/v1/session-shares/{shareID}", Bearer::Account, &State::revokeShare},
      {"GET", "/v1/session-shares/{shareID}/connect", Bearer::Account, &State::admitRelay},
  };
  return routes;
}

}  // namespace velmorane::accountdouble
