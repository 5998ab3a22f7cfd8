#pragma once
// The account service's answers, as plain data. Their JSON forms
// (records_json.hpp) are fixed by the service; several reach the page
// unchanged through bound methods, so they are that interface too.
//
// Texts such as roles, statuses, phases, actions and providers are the
// service's vocabulary and are passed on as they are. A time nobody set is
// WallTime{}; members that may be unknown are optional instead.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"

namespace velmorane::cloudsync {

using base::WallTime;

// Sign-in and sessions.

struct Device {
  std::string ID;
  std::string Name;
  std::string PublicKey;    // X25519, 32 bytes in standard base64
  std::string Fingerprint;  // as the service computes it
  std::string Status;       // "active" may receive vault keys
  std::string Platform;     // omitted when empty
  std::string AppVersion;   // omitted when empty
  std::string SyncState;    // omitted when empty: "idle", "syncing", "backoff"
  bool Online = false;
  std::optional<WallTime> PresenceSeenAt;
  std::optional<WallTime> SyncStartedAt;
  std::optional<WallTime> LastSyncAt;
};

struct User {
  std::string ID;
  std::string Email;
  std::string Name;  // omitted when empty
};

struct Session {
  struct User User;
  struct Device Device;  // the device this session belongs to
  std::string AccessToken;
  std::string RefreshToken;
  std::int64_t ExpiresIn = 0;  // seconds from now
};

struct RefreshResult {
  std::string AccessToken;
  std::string RefreshToken;
  std::int64_t ExpiresIn = 0;
};

struct OIDCStart {
  std::string TransactionID;
  std::string PollSecret;
  std::string AuthorizationURL;
  std::string ProviderName;
  std::int64_t ExpiresIn = 0;     // seconds the sign-in stays open
  std::int64_t PollInterval = 0;  // seconds between polls
};

struct OIDCPoll {
  std::string Status;                   // "pending", "ready" or "failed"
  std::optional<struct Session> Session;  // only once ready
  std::string Message;                  // omitted when empty
};

// Devices of every member of a team.
struct TeamDevice {
  std::string ID;
  std::string UserID;
  std::string UserEmail;
  std::string Name;
  std::string PublicKey;
  std::string Fingerprint;
  // Omitted when empty. A device the service lists as anything but
  // "active" (revoked, waiting for approval) gets no vault key.
  std::string Status;
};

// Vaults and projects.

struct Vault {
  std::string ID;
  std::string Name;
  std::string Role;    // "owner" and "admin" may manage keys and sharing
  std::string TeamID;  // omitted when empty
  std::int64_t HeadRevision = 0;
  std::int64_t KeyVersion = 0;
};

struct ProjectLease {
  std::string VaultID;
  std::string ProjectID;
  std::string DeviceID;
  std::string DeviceName;
  std::int64_t Generation = 0;
  WallTime ExpiresAt{};
  bool Acquired = false;  // the asking device holds the lease after the call
};

// Teams.

struct Team {
  std::string ID;
  std::string Name;
  std::string Role;
  WallTime CreatedAt{};
};

// A member, or a pending e-mail grant (which has no user id).
struct TeamMember {
  std::string UserID;     // omitted when empty
  std::string GrantID;    // omitted when empty
  std::string Email;
  std::string AvatarURL;  // omitted when empty
  std::string Role;
  std::string Status;
  WallTime Joined{};
};

struct EmailGrant {
  std::string ID;
  std::string TeamID;
  std::string UserID;  // omitted when empty
  std::string Email;
  std::string Role;
  std::string Status;
};

struct Invitation {
  std::string ID;
  std::string TeamID;
  std::string Email;
  std::string Role;
  WallTime ExpiresAt{};
};

struct InvitationResult {
  struct Invitation Invitation;
  std::string Token;  // what the invitee passes to AcceptInvitation
};

struct AuditEvent {
  std::int64_t ID = 0;
  std::string DeviceID;  // omitted when empty
  std::string Action;
  std::string TargetType;
  std::string TargetID;
  std::string Metadata;  // the JSON text of the object as it came; empty when absent
  WallTime CreatedAt{};
};

// AI.

struct AIStatus {
  bool Enabled = false;
  std::string Provider;
};

struct AICommand {
  std::string Command;
  std::string Provider;
};

struct AIUsageLimit {
  std::string ID;
  std::string Name;
  double UsedPercent = 0;
  std::int64_t WindowDurationMinutes = 0;
  std::int64_t ResetsAt = 0;  // seconds since the Unix epoch
};

struct AIUsageQuota {
  bool Available = false;
  std::vector<AIUsageLimit> Limits;
  std::int64_t ResetCredits = 0;
  std::int64_t ObservedAt = 0;  // passed on unread
};

struct AIRunnerMetrics {
  std::int64_t StartedAt = 0;  // passed on unread
  std::int64_t Requests = 0;
  std::int64_t Succeeded = 0;
  std::int64_t Failed = 0;
  std::int64_t Busy = 0;
  std::int64_t Active = 0;
  std::int64_t AverageDurationMS = 0;
};

struct AIUsage {
  std::string Provider;
  AIUsageQuota Quota;
  AIRunnerMetrics Runner;
};

// Project automation.

struct VelmAIProject {
  std::string ID;
  std::string VaultID;
  std::string ClientProjectID;  // the project id in the vault
  std::string Repository;
  std::string Profile;
  std::string ReleasePolicy;
  WallTime UpdatedAt{};
};

struct VelmAICapabilities {
  VelmAIProject Project;
  std::vector<std::string> Capabilities;
  bool Configured = false;
};

struct VelmAIPlan {
  std::string Action;
  std::string Branch;
  std::string Commit;
  std::string Version;  // omitted when empty
  std::string Repository;
  std::vector<std::string> Checks;
  std::vector<std::string> Targets;  // omitted when empty
  std::string Confirmation;  // omitted when empty; shown and sent back with the approval
};

struct VelmAIArtifact {
  std::string Name;
  std::string URL;     // omitted when empty
  std::string SHA256;  // omitted when empty; hex digest
};

// Every member omitted when empty.
struct VelmAIResult {
  std::string Summary;
  std::vector<VelmAIArtifact> Artifacts;
  std::map<std::string, std::string> Checks;  // by check name
};

struct VelmAIRun {
  std::string ID;
  std::string ProjectID;
  std::string Action;
  std::string Branch;
  std::string Commit;
  std::string Version;  // omitted when empty
  std::string Phase;
  VelmAIPlan Plan;
  VelmAIResult Result;
  std::string ExternalURL;  // omitted when empty
  std::string ErrorCode;    // omitted when empty
  std::string ErrorDetail;  // omitted when empty
  WallTime LeaseExpiresAt{};
  WallTime CreatedAt{};
  WallTime UpdatedAt{};
};

// Shared sessions.

struct SessionShare {
  std::string ID;
  WallTime ExpiresAt{};  // as the service sets it
};

}  // namespace velmorane::cloudsync
