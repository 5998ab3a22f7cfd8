#pragma once
// The one way to the account service: an HTTPS API below /v1/ that speaks
// JSON, authenticates with bearer tokens and reports failures as problem
// bodies. A Client holds no session: every call takes the bearer token it
// is made with, and nothing is refreshed, retried or cached. It is read-only
// after New and may be shared by any number of tasks.
//
// Every call fails with the texts of its one request routine:
// "sync: request failed: ..." (no connection, TLS, time-out, cancelled
// context), "sync: server response is too large" (an answer above 16 MiB,
// whatever its status), "sync: decode response: ..." (a 2xx answer that is
// not the expected JSON), or a Problem for any status outside 200..299,
// redirects included (they are never followed).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "cloudsync/records.hpp"
#include "syncwire/change.hpp"

namespace velmorane::cloudsync {

class WebSocket;

using ByteView = std::span<const std::uint8_t>;

// The error of a call the service answered with a status outside 200..299.
struct Problem {
  std::int64_t Status = 0;  // the HTTP status, unless the body names another
  std::string Type;         // a bare word, or a URI-like text ending in the word
  std::string Detail;       // written by the service for people

  // Detail, else "sync server returned status <Status>".
  [[nodiscard]] std::string Error() const;
};

// The Problem a failed call carries (also through wraps), or nullptr.
// Callers tell problems apart by status and type, never by text.
[[nodiscard]] const Problem* AsProblem(const base::Error& err) noexcept;

// "sync: invalid server URL", "sync: HTTPS is required outside localhost"
extern const base::Error ErrInvalidServerURL;
extern const base::Error ErrHTTPSRequired;
// "sync: server response is too large"
extern const base::Error ErrResponseTooLarge;

// True for "localhost" in any letter case and for loopback address literals
// (127.0.0.0/8, ::1); `host` carries no port and no brackets.
[[nodiscard]] bool loopback(std::string_view host);

// The answer of WrappedKey.
struct WrappedVaultKey {
  std::vector<std::uint8_t> Envelope;
  std::int64_t KeyVersion = 0;
};

class Client {
 public:
  // Validates and normalises the server URL: https to any host, http only to
  // localhost or loopback; no user information, query or fragment; trailing
  // "/" of the path cut.
  [[nodiscard]] static base::Result<Client> New(std::string_view serverURL);

  // The normalised base URL ("https://host:port/prefix").
  [[nodiscard]] std::string BaseURL() const;

  // A plain file below the base URL, fetched without signing in.
  struct TextFile {
    unsigned status = 0;
    std::string statusText;  // "404 Not Found"
    std::string body;        // at most the limit's bytes
    bool cut = false;        // the file was longer and was cut at the limit
  };
  // GET base + `path` (already encoded); transport failures carry only
  // their cause. Bounded by `ctx` and the request timeout.
  [[nodiscard]] base::Result<TextFile> GetText(const base::Context& ctx, std::string_view path,
                                               std::size_t limit) const;

  using Context = base::Context;
  template <typename T>
  using Result = base::Result<T>;
  using Status = base::Status;

  // Sign-in and sessions. Only ForkSession takes a bearer token; the others
  // carry their credentials in the body.
  [[nodiscard]] Result<Session> Register(const Context& ctx, const std::string& email,
                                         const std::string& password,
                                         const std::string& deviceName, ByteView publicKey) const;
  [[nodiscard]] Result<OIDCStart> StartOIDC(const Context& ctx, const std::string& deviceID,
                                            const std::string& deviceName,
                                            ByteView publicKey) const;
  [[nodiscard]] Result<OIDCPoll> PollOIDC(const Context& ctx, const std::string& transactionID,
                                          const std::string& pollSecret) const;
  [[nodiscard]] Result<Session> Login(const Context& ctx, const std::string& email,
                                      const std::string& password,
                                      const std::string& deviceID) const;
  [[nodiscard]] Result<RefreshResult> Refresh(const Context& ctx,
                                              const std::string& refreshToken) const;
  [[nodiscard]] Status Logout(const Context& ctx, const std::string& refreshToken) const;
  // A new session of the same user and device.
  [[nodiscard]] Result<Session> ForkSession(const Context& ctx, const std::string& token) const;

  // Devices.
  [[nodiscard]] Result<std::vector<Device>> Devices(const Context& ctx,
                                                    const std::string& token) const;
  [[nodiscard]] Result<Device> UpdatePresence(const Context& ctx, const std::string& token,
                                              const std::string& platform,
                                              const std::string& appVersion,
                                              const std::string& state, bool syncSucceeded) const;
  [[nodiscard]] Status RevokeDevice(const Context& ctx, const std::string& token,
                                    const std::string& deviceID) const;

  // Vaults, keys and changes. `id` is the remote vault id.
  [[nodiscard]] Result<Vault> CreateVault(const Context& ctx, const std::string& token,
                                          const std::string& id, const std::string& name,
                                          ByteView wrappedKey) const;
  [[nodiscard]] Result<std::vector<Vault>> Vaults(const Context& ctx,
                                                  const std::string& token) const;
  [[nodiscard]] Status RenameVault(const Context& ctx, const std::string& token,
                                   const std::string& id, const std::string& name) const;
  [[nodiscard]] Status DeleteVault(const Context& ctx, const std::string& token,
                                   const std::string& id) const;
  // This device's envelope of the vault's keyring. Besides the call's own
  // failures: "sync: decode wrapped vault key: ..." and "sync: server
  // returned an incomplete wrapped vault key".
  [[nodiscard]] Result<WrappedVaultKey> WrappedKey(const Context& ctx, const std::string& token,
                                                   const std::string& id) const;
  [[nodiscard]] Status PutWrappedKey(const Context& ctx, const std::string& token,
                                     const std::string& id, const std::string& deviceID,
                                     ByteView envelope, std::int64_t keyVersion) const;
  // `envelopes`: device id -> that device's envelope of the new keyring.
  [[nodiscard]] Status RotateVaultKey(
      const Context& ctx, const std::string& token, const std::string& id,
      std::int64_t keyVersion,
      const std::map<std::string, std::vector<std::uint8_t>>& envelopes) const;
  [[nodiscard]] Result<syncwire::PushResult> Push(const Context& ctx, const std::string& token,
                                                  const std::string& id,
                                                  const std::vector<syncwire::Change>& changes) const;
  // The changes after revision `after`, `limit` at most: the service may
  // answer with fewer. A page of 500 small changes fits the answer bound
  // many times over; a page of a few large ones may not, and is asked for
  // again in pages of kSmallPullPage.
  static constexpr std::int64_t kPullPage = 500;
  static constexpr std::int64_t kSmallPullPage = 2;
  [[nodiscard]] Result<syncwire::PullResult> Pull(const Context& ctx, const std::string& token,
                                                  const std::string& id, std::int64_t after,
                                                  std::int64_t limit = kPullPage) const;
  [[nodiscard]] Result<syncwire::BootstrapResult> PullBootstrap(const Context& ctx,
                                                                const std::string& token,
                                                                const std::string& id,
                                                                std::int64_t after,
                                                                std::int64_t through) const;
  [[nodiscard]] Result<syncwire::PullResult> DownloadCatalog(const Context& ctx,
                                                             const std::string& token,
                                                             const std::string& id) const;

  // Projects.
  [[nodiscard]] Result<ProjectLease> AcquireProjectLease(const Context& ctx,
                                                         const std::string& token,
                                                         const std::string& id,
                                                         const std::string& projectID,
                                                         bool takeover) const;
  [[nodiscard]] Status ReleaseProjectLease(const Context& ctx, const std::string& token,
                                           const std::string& id,
                                           const std::string& projectID) const;

  // Teams.
  [[nodiscard]] Result<std::vector<Team>> Teams(const Context& ctx, const std::string& token) const;
  [[nodiscard]] Result<Team> CreateTeam(const Context& ctx, const std::string& token,
                                        const std::string& name) const;
  [[nodiscard]] Status RenameTeam(const Context& ctx, const std::string& token,
                                  const std::string& teamID, const std::string& name) const;
  [[nodiscard]] Status DeleteTeam(const Context& ctx, const std::string& token,
                                  const std::string& teamID) const;
  [[nodiscard]] Result<std::vector<TeamMember>> TeamMembers(const Context& ctx,
                                                            const std::string& token,
                                                            const std::string& teamID) const;
  [[nodiscard]] Result<std::vector<TeamDevice>> TeamDevices(const Context& ctx,
                                                            const std::string& token,
                                                            const std::string& teamID) const;
  [[nodiscard]] Result<EmailGrant> GrantTeamEmail(const Context& ctx, const std::string& token,
                                                  const std::string& teamID,
                                                  const std::string& email,
                                                  const std::string& role) const;
  [[nodiscard]] Status UpdateTeamEmailGrant(const Context& ctx, const std::string& token,
                                            const std::string& teamID,
                                            const std::string& grantID,
                                            const std::string& role) const;
  [[nodiscard]] Status RemoveTeamEmailGrant(const Context& ctx, const std::string& token,
                                            const std::string& teamID,
                                            const std::string& grantID) const;
  [[nodiscard]] Result<InvitationResult> Invite(const Context& ctx, const std::string& token,
                                                const std::string& teamID,
                                                const std::string& email,
                                                const std::string& role) const;
  // The invitation token is sent without surrounding white space.
  [[nodiscard]] Result<Team> AcceptInvitation(const Context& ctx, const std::string& token,
                                              const std::string& invitationToken) const;
  [[nodiscard]] Status UpdateTeamMember(const Context& ctx, const std::string& token,
                                        const std::string& teamID, const std::string& userID,
                                        const std::string& role) const;
  [[nodiscard]] Status RemoveTeamMember(const Context& ctx, const std::string& token,
                                        const std::string& teamID,
                                        const std::string& userID) const;
  [[nodiscard]] Status ShareVault(const Context& ctx, const std::string& token,
                                  const std::string& teamID, const std::string& id) const;
  [[nodiscard]] Status UnshareVault(const Context& ctx, const std::string& token,
                                    const std::string& teamID, const std::string& id) const;
  [[nodiscard]] Result<std::vector<AuditEvent>> Audit(const Context& ctx,
                                                      const std::string& token,
                                                      std::int64_t limit) const;

  // AI and diagnostics.
  [[nodiscard]] Result<cloudsync::AIStatus> AIStatus(const Context& ctx,
                                                     const std::string& token) const;
  [[nodiscard]] Result<AICommand> GenerateCommand(const Context& ctx, const std::string& token,
                                                  const std::string& prompt,
                                                  const std::string& shellHint) const;
  [[nodiscard]] Result<cloudsync::AIUsage> AIUsage(const Context& ctx,
                                                   const std::string& token) const;
  [[nodiscard]] Status SendDiagnostic(const Context& ctx, const std::string& token,
                                      const std::string& report,
                                      const std::string& version) const;

  // Project automation.
  [[nodiscard]] Result<VelmAIProject> LinkVelmAIProject(const Context& ctx,
                                                        const std::string& token,
                                                        const std::string& id,
                                                        const std::string& projectID,
                                                        const std::string& repository,
                                                        const std::string& profile) const;
  [[nodiscard]] Status UnlinkVelmAIProject(const Context& ctx, const std::string& token,
                                           const std::string& projectID) const;
  [[nodiscard]] Result<VelmAICapabilities> VelmAIProjectCapabilities(
      const Context& ctx, const std::string& token, const std::string& projectID) const;
  // All five texts are sent, empty ones included.
  [[nodiscard]] Result<cloudsync::VelmAIRun> CreateVelmAIRun(
      const Context& ctx, const std::string& token, const std::string& projectID,
      const std::string& action, const std::string& branch, const std::string& commit,
      const std::string& version, const std::string& idempotencyKey) const;
  [[nodiscard]] Result<cloudsync::VelmAIRun> VelmAIRun(const Context& ctx,
                                                       const std::string& token,
                                                       const std::string& runID) const;
  [[nodiscard]] Result<cloudsync::VelmAIRun> ApproveVelmAIRun(const Context& ctx,
                                                              const std::string& token,
                                                              const std::string& runID,
                                                              const std::string& action,
                                                              const std::string& confirmation) const;
  [[nodiscard]] Result<cloudsync::VelmAIRun> CancelVelmAIRun(const Context& ctx,
                                                             const std::string& token,
                                                             const std::string& runID) const;

  // Shared sessions. The service learns a hash of the relay token only; the
  // lifetime is sent in whole seconds.
  [[nodiscard]] Result<SessionShare> CreateSessionShare(const Context& ctx,
                                                        const std::string& token,
                                                        const std::string& shareID,
                                                        ByteView relayToken,
                                                        std::chrono::nanoseconds lifetime) const;
  [[nodiscard]] Status RevokeSessionShare(const Context& ctx, const std::string& token,
                                          const std::string& shareID) const;
  // Opens the relay WebSocket of one share as "owner" or "viewer" (only a
  // viewer sends the relay token). Bounded by `ctx` alone. Fails with
  // "sync: shared session connect returned status <n>: ..." when the service
  // answered without upgrading, else "sync: shared session connect failed:
  // ...". Messages above 65,536 bytes end the connection.
  [[nodiscard]] Result<std::unique_ptr<WebSocket>> DialSessionShare(const Context& ctx,
                                                                    const std::string& token,
                                                                    const std::string& shareID,
                                                                    const std::string& role,
                                                                    ByteView relayToken) const;

 private:
  struct Base {
    bool tls = false;
    std::string scheme;     // "http" or "https", lower case
    std::string host;       // without brackets; for dialling and the certificate check
    std::string port;       // as written; empty for the scheme's default
    std::string authority;  // host (IPv6 in brackets) and ":port" when written
    std::string path;       // the prefix, without trailing "/"; may be empty
  };
  explicit Client(Base base) : base_(std::move(base)) {}

  // One request and its answer: the raw body of a 2xx answer, or the
  // failure. `path` is absolute below the base and may carry "?" and an
  // encoded query; `body` is JSON text when given.
  [[nodiscard]] Result<std::string> doRequest(const Context& ctx, std::string_view method,
                                              std::string_view path, const std::string& token,
                                              const std::optional<std::string>& body) const;
  Base base_;
};

// One identifier as a URL path segment: everything but letters, digits and
// "-._~$&+=:@" percent-encoded, so a "/" never splits the path.
[[nodiscard]] std::string PathSegment(std::string_view id);

}  // namespace velmorane::cloudsync
