#pragma once
// The service's state and the work of each route, apart from the network:
// server.cpp decodes a request into a Call, finds its route, and sends the
// Reply. Every member runs under the service's one lock.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accountservice.hpp"
#include "syncwire/change.hpp"

namespace velmorane::accountdouble {

using ojson = nlohmann::ordered_json;

// A request as its route sees it.
struct Call {
  std::vector<std::string> params;  // the pattern's {…} segments, decoded, in order
  std::map<std::string, std::string> query;
  nlohmann::json body;  // null when there was none
  std::string baseURL;  // scheme and Host of the request, for links to the service itself
  // The caller, for routes that take a bearer token.
  std::string userID;
  std::string deviceID;
  SessionKind session = SessionKind::Any;
};

struct Reply {
  unsigned status = 200;
  std::optional<ojson> body;  // none: an empty body
  std::optional<std::string> html;
};

[[nodiscard]] Reply problem(unsigned status, const std::string& type, const std::string& detail);

// Thrown by a route that finds its request malformed; answered with 400.
struct BadRequest {
  std::string detail;
};

// The session a route takes, as the system's endpoint list assigns them:
// none, the account's own, a vault's, or either.
enum class Bearer { None, Account, Vault, Either };

class State;
struct Route {
  const char* method;
  const char* pattern;
  Bearer bearer;
  Reply (State::*handle)(const Call&);
};
// Every route of the API, the relay's upgrade included.
[[nodiscard]] const std::vector<Route>& RouteTable();
inline constexpr const char* kRelayRoute = "GET /v1/session-shares/{shareID}/connect";

class State {
 public:
  explicit State(const Options& options);

  // The caller of a bearer token, or the problem to answer: also when the
  // token is of the other kind of session than the route takes.
  [[nodiscard]] std::optional<Reply> authenticate(const std::string& authorization, Bearer need, Call& call);

  // Sign-in and sessions.
  Reply registerAccount(const Call& c);
  Reply startOIDC(const Call& c);
  Reply authorizePage(const Call& c);
  Reply pollOIDC(const Call& c);
  Reply login(const Call& c);
  Reply refresh(const Call& c);
  Reply logout(const Call& c);
  Reply forkSession(const Call& c);
  // Devices.
  Reply devices(const Call& c);
  Reply presence(const Call& c);
  Reply revokeDevice(const Call& c);
  // Vaults, keys and changes.
  Reply createVault(const Call& c);
  Reply vaults(const Call& c);
  Reply renameVault(const Call& c);
  Reply deleteVault(const Call& c);
  Reply wrappedKey(const Call& c);
  Reply putWrappedKey(const Call& c);
  Reply rotateKey(const Call& c);
  Reply push(const Call& c);
  Reply pull(const Call& c);
  Reply bootstrap(const Call& c);
  Reply downloadCatalog(const Call& c);
  Reply acquireLease(const Call& c);
  Reply releaseLease(const Call& c);
  // Teams.
  Reply teams(const Call& c);
  Reply createTeam(const Call& c);
  Reply renameTeam(const Call& c);
  Reply deleteTeam(const Call& c);
  Reply teamMembers(const Call& c);
  Reply teamDevices(const Call& c);
  Reply grantEmail(const Call& c);
  Reply updateGrant(const Call& c);
  Reply removeGrant(const Call& c);
  Reply invite(const Call& c);
  Reply acceptInvitation(const Call& c);
  Reply updateMember(const Call& c);
  Reply removeMember(const Call& c);
  Reply shareVault(const Call& c);
  Reply unshareVault(const Call& c);
  Reply audit(const Call& c);
  // AI and diagnostics.
  Reply aiStatus(const Call& c);
  Reply aiCommand(const Call& c);
  Reply aiUsage(const Call& c);
  Reply diagnostic(const Call& c);
  // Project automation.
  Reply linkProject(const Call& c);
  Reply unlinkProject(const Call& c);
  Reply capabilities(const Call& c);
  Reply createRun(const Call& c);
  Reply getRun(const Call& c);
  Reply approveRun(const Call& c);
  Reply cancelRun(const Call& c);
  // Shared sessions.
  Reply createShare(const Call& c);
  Reply revokeShare(const Call& c);
  // The relay's admission: none when the caller may join the share in that
  // role, else the problem to answer.
  Reply admitRelay(const Call& c);

  // For the test hooks of AccountService.
  cloudsync::Session createAccount(const std::string& email, const std::string& password,
                                   const std::string& deviceName, const std::string& publicKey, SessionKind kind);
  cloudsync::Session addSignedInDevice(const std::string& email, const std::string& deviceName,
                                       const std::string& publicKey, SessionKind kind);
  void setDeviceStatus(const std::string& deviceID, const std::string& status);
  bool setDeviceKey(const std::string& deviceID, const std::string& publicKey);
  std::vector<std::string> devicesNamed(const std::string& name) const;
  std::map<std::int64_t, std::vector<std::uint8_t>> substituteKeyring(const std::string& vaultID,
                                                                      const std::string& deviceID,
                                                                      bool forgeOlder);
  std::vector<std::string> pendingSignIns() const;
  base::Status approveSignIn(const std::string& transactionID, const std::string& email,
                             const std::string& name);
  base::Status failSignIn(const std::string& transactionID, const std::string& message);
  std::optional<std::string> autoApprove;
  cloudsync::AIStatus aiState;
  std::string aiCommandText = "ls -la";
  cloudsync::AIUsage aiUsageState;
  std::vector<std::string> diagnostics;
  // Fault injection: vaults the list leaves out, and how far the service's
  // clock runs ahead.
  std::set<std::string> unlisted;
  std::chrono::seconds clockAhead{0};

 private:
  struct User {
    std::string id, email, name, password;
  };
  struct DeviceRec {
    cloudsync::Device device;
    std::string userID;
  };
  struct SessionRec {
    std::string userID, deviceID, accessToken, refreshToken;
    SessionKind kind = SessionKind::Any;
    base::WallTime accessExpires{};
    bool ended = false;
  };
  struct SignIn {
    std::string pollSecret, deviceID, deviceName, publicKey;
    base::WallTime expires{};
    std::string status = "pending";  // "pending", "approved", "failed"
    std::string userID, message;
  };
  struct Envelope {
    std::string wrappedKey;  // base64, as sent
    std::int64_t keyVersion = 0;
  };
  struct Lease {
    std::string deviceID;
    std::int64_t generation = 0;
    base::WallTime expires{};
  };
  struct VaultRec {
    std::string id, name, ownerID, teamID;
    std::int64_t keyVersion = 1;
    std::map<std::string, Envelope> envelopes;  // by device id
    std::vector<syncwire::Change> log;          // log[i].Revision == i + 1
    std::map<std::string, std::size_t> byChangeID;
    std::map<std::string, std::size_t> latest;  // object id -> its newest change
    std::map<std::string, Lease> leases;         // by project id
    std::int64_t created = 0;                    // order of creation
    std::int64_t head() const { return static_cast<std::int64_t>(log.size()); }
  };
  struct Member {
    std::string role, grantID;
    base::WallTime joined{};
  };
  struct Grant {
    std::string id, email, role, status, userID;
    base::WallTime created{};
  };
  struct TeamRec {
    std::string id, name;
    base::WallTime createdAt{};
    std::map<std::string, Member> members;  // by user id
    std::map<std::string, Grant> grants;    // by grant id
  };
  struct InvitationRec {
    cloudsync::Invitation invitation;
    bool accepted = false;
  };
  struct Share {
    std::string ownerID, tokenHash;
    base::WallTime expires{};
    bool revoked = false;
  };
  struct Audited {
    std::string userID;
    cloudsync::AuditEvent event;
  };

  base::WallTime now() const { return options_.clock->Now() + clockAhead; }
  std::string newID() const;
  std::string newToken() const;
  User& addUser(const std::string& email, const std::string& name, const std::string& password);
  DeviceRec& addDevice(const std::string& userID, const std::string& name,
                       const std::string& publicKey);
  cloudsync::Session openSession(const std::string& userID, const std::string& deviceID, SessionKind kind);
  ojson sessionJSON(const cloudsync::Session& s) const;
  cloudsync::Device deviceView(const DeviceRec& d) const;
  User* userByEmail(const std::string& email);
  void record(const Call& c, const std::string& action, const std::string& targetType,
              const std::string& targetID, ojson metadata = ojson::object());

  // The vault of the path and the caller's role in it, or the problem.
  struct VaultAccess {
    VaultRec* vault = nullptr;
    std::string role;
    std::optional<Reply> denied;
  };
  VaultAccess vaultFor(const Call& c, const std::string& id);
  std::string roleIn(const VaultRec& v, const std::string& userID) const;
  // The team of the path and the caller's membership, or the problem.
  struct TeamAccess {
    TeamRec* team = nullptr;
    Member* member = nullptr;
    std::optional<Reply> denied;
  };
  TeamAccess teamFor(const Call& c, bool manage);
  bool mayManage(const std::string& role) const { return role == "owner" || role == "admin"; }
  cloudsync::VelmAIRun* runFor(const Call& c, std::optional<Reply>& denied);

  Options options_;
  std::map<std::string, User> users_;
  std::map<std::string, DeviceRec> devices_;
  std::map<std::string, SessionRec> sessions_;       // by session id
  std::map<std::string, std::string> accessTokens_;  // token -> session id
  std::map<std::string, std::string> refreshTokens_;
  std::map<std::string, std::string> usedRefreshTokens_;
  std::map<std::string, SignIn> signIns_;
  std::map<std::string, VaultRec> vaults_;
  std::int64_t vaultsCreated_ = 0;
  std::map<std::string, TeamRec> teams_;
  std::map<std::string, InvitationRec> invitations_;  // by token
  std::map<std::string, cloudsync::VelmAIProject> projects_;  // by client project id
  std::map<std::string, cloudsync::VelmAIRun> runs_;
  std::map<std::string, std::string> runKeys_;  // project id + idempotency key -> run id
  std::map<std::string, Share> shares_;
  std::vector<Audited> audit_;
};

}  // namespace velmorane::accountdouble
