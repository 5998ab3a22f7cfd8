#pragma once
// A stand-in for the account service, for tests and for running the program
// against on one machine: a real HTTP (or HTTPS) and WebSocket server on an
// ephemeral loopback port that answers every call of the service's API the
// way the client expects, keeps the service's rules (rotating refresh
// tokens, forked sessions, browser sign-in, one change log per vault,
// idempotent pushes, the conflict flag, bootstrap pages, the download
// catalog, wrapped keys per device, teams, invitations, leases, shared
// sessions and their relay), and lets a test inject faults per route and
// look at every request it received.
//
// Everything it holds lives in memory and ends with it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "cloudsync/records.hpp"

namespace velmorane::accountdouble {

// The two kinds of service session: the account's own, made by a sign-in
// (or forked from a vault's when the account's is lost), and a vault's,
// forked from the account's or made by a vault registration. A route takes
// the kind the system's endpoint list assigns it and refuses the other
// with 403 "wrong_session". Any is accepted everywhere: only the test
// hooks below make it.
enum class SessionKind { Account, Vault, Any };

struct Options {
  // 0: a port the system picks.
  std::uint16_t port = 0;
  // HTTPS instead of HTTP: the certificate chain and its private key in PEM.
  std::string certificatePEM;
  std::string privateKeyPEM;
  // What sign-in calls the identity provider.
  std::string providerName = "Velmorane Test Sign-In";
  // Lifetime of every access token the service hands out.
  std::chrono::seconds accessTokenLifetime{900};
  // The service's idea of now; must outlive the service.
  const base::Clock* clock = &base::SystemClock();
  // Told "METHOD /path -> status" for every request (never the query,
  // headers or body, which may hold secrets); called on the service's
  // thread.
  std::function<void(const std::string&)> log;
};

// What a route answers instead of doing its work, once or several times.
// Routes are named by method and pattern, as "GET /v1/vaults/{id}/changes";
// their list is Routes().
struct Fault {
  // Wait this long before answering (with the fault's answer or, when it
  // names none, the route's own).
  std::chrono::milliseconds delay{0};
  // Answer with this status; the body is `body` when given, else a problem
  // body with `type` and `detail` (none for a 2xx status).
  unsigned status = 0;
  std::string type;
  std::string detail;
  std::optional<std::string> body;
  std::string contentType = "application/json";
  // Answer 302 with this location.
  std::string redirect;
  // A body of exactly this many bytes (a valid JSON object), with `status`
  // or else 200.
  std::size_t oversize = 0;
  // The route's own status, but no body at all.
  bool emptyBody = false;
  // Holds the answer back (after `delay`) until this returns true; asked
  // on the service's thread every few milliseconds, for a minute at most.
  // The request is recorded before it is held, so a test can wait for it
  // to arrive, act, and then let it through.
  std::function<bool()> until;
  // How many requests it answers; below 1, every one from now on.
  int times = 1;
};

// One request as it arrived. Header names are lower case; the
// Authorization value is kept for assertions and never printed.
struct RecordedRequest {
  std::string route;   // "GET /v1/vaults/{id}" or "" when no route matched
  std::string method;
  std::string target;  // as sent: path and query, still encoded
  std::string path;
  std::string query;
  std::map<std::string, std::string> headers;
  std::string body;
  std::string sni;  // the server name the client sent with TLS
  bool hasHeader(const std::string& name) const { return headers.contains(name); }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// What the relay does wrong on purpose when a test asks, as a relay that
// must not be trusted might: Replay passes a frame on twice, Reorder holds
// it back until the next frame of the same direction has gone, Reflect
// sends it back to its sender instead of passing it on (an owner's frame
// with the relay's viewer prefix, as if a viewer had sent it).
struct RelayTamper {
  enum class Mode { Replay, Reorder, Reflect };
  Mode mode = Mode::Replay;
  // Frames from viewers to the owner; false: from the owner to viewers.
  bool toOwner = true;
  // How many frames of that direction it applies to.
  int times = 1;
};

// A WebSocket close the relay received from one side of a share.
struct RelayClose {
  std::string shareID;
  std::string role;  // "owner" or "viewer"
  unsigned code = 0;
  std::string reason;
};

class AccountService {
 public:
  explicit AccountService(Options options = {});
  // Stops the service if nobody did.
  ~AccountService();
  AccountService(const AccountService&) = delete;
  AccountService& operator=(const AccountService&) = delete;

  // Listens on 127.0.0.1 with a port the system picks.
  [[nodiscard]] base::Status Start();
  // Drops every connection and stops; later calls do nothing.
  void Stop();
  // "http://127.0.0.1:<port>" (or https) once started.
  [[nodiscard]] std::string URL() const;
  [[nodiscard]] std::uint16_t Port() const;

  // Every route, as "METHOD pattern".
  [[nodiscard]] static std::vector<std::string> Routes();

  void InjectFault(const std::string& route, Fault fault);
  void ClearFaults();

  // The account's vault list leaves this vault out (or lists it again),
  // as a service in trouble might; the vault itself stays usable.
  void LeaveOutOfList(const std::string& vaultID, bool leaveOut = true);
  // The service's clock runs this far ahead of the clock it was given:
  // tokens it handed out expire earlier than their holders think.
  void MoveClock(std::chrono::seconds ahead);

  // A hostile service that makes a vault key of its own: from now on the
  // vault's envelope for `deviceID` holds a keyring of the service's making
  // at the next key version, sealed to that device's public key (which the
  // service knows), and the vault list reports that version. With
  // `forgeOlder` the ring also names every older version with bytes of the
  // service's choosing; without, it holds the new version alone. Returns
  // the keys it made by version, so that a test can try them on what the
  // device sends afterwards.
  [[nodiscard]] std::map<std::int64_t, std::vector<std::uint8_t>> SubstituteKeyring(
      const std::string& vaultID, const std::string& deviceID, bool forgeOlder);

  // The most requests of `route` that were being answered at one time
  // since the service started.
  [[nodiscard]] std::size_t MostInFlight(const std::string& route) const;

  [[nodiscard]] std::vector<RecordedRequest> Requests() const;
  // The requests that matched `route`, in order of arrival.
  [[nodiscard]] std::vector<RecordedRequest> Requests(const std::string& route) const;
  void ClearRequests();

  // An account with one device and a signed-in session on it; the device
  // key is 32 bytes. The session is of the kind asked for: the account's
  // own, a vault's, or (for tests of the client's calls, which reach every
  // route with one session) either.
  [[nodiscard]] cloudsync::Session CreateAccount(const std::string& email,
                                                 const std::string& password,
                                                 const std::string& deviceName,
                                                 const std::vector<std::uint8_t>& devicePublicKey,
                                                 SessionKind kind = SessionKind::Any);
  // Another device of an existing account, signed in, as a browser sign-in
  // on a new machine makes it.
  [[nodiscard]] cloudsync::Session AddDevice(const std::string& email, const std::string& deviceName,
                                             const std::vector<std::uint8_t>& devicePublicKey,
                                             SessionKind kind = SessionKind::Any);
  // A device's status ("active" is what new devices get).
  void SetDeviceStatus(const std::string& deviceID, const std::string& status);
  // Lists another public key under the device's id, as a service that lies
  // about a device would; the key must be 32 bytes.
  [[nodiscard]] base::Status SetDevicePublicKey(const std::string& deviceID, const std::vector<std::uint8_t>& key);
  // The ids of the devices with that name.
  [[nodiscard]] std::vector<std::string> DevicesNamed(const std::string& name) const;

  // Browser sign-in: the transactions waiting for the user, and the two ways
  // the user can end one. Approving signs in the account of that e-mail
  // (created when missing).
  [[nodiscard]] std::vector<std::string> PendingSignIns() const;
  [[nodiscard]] base::Status ApproveSignIn(const std::string& transactionID,
                                           const std::string& email,
                                           const std::string& name = "");
  [[nodiscard]] base::Status FailSignIn(const std::string& transactionID,
                                        const std::string& message);
  // When set, opening the authorization page approves its sign-in as this
  // e-mail at once, as a user who is already signed in to the provider.
  void SetAutoApprove(std::optional<std::string> email);

  // Answers of the AI calls.
  void SetAIStatus(cloudsync::AIStatus status);
  void SetAICommand(std::string command);
  void SetAIUsage(cloudsync::AIUsage usage);
  // The relay's next frames of one direction go wrong as `tamper` says;
  // replaces what was asked for that direction before.
  void TamperRelay(RelayTamper tamper);
  // True while a tamper asked for has frames left to spoil.
  [[nodiscard]] bool RelayTamperPending() const;
  // Closes received on relay sockets, in order.
  [[nodiscard]] std::vector<RelayClose> RelayCloses() const;

  // The diagnostics reports received, in order.
  [[nodiscard]] std::vector<std::string> Diagnostics() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmorane::accountdouble
