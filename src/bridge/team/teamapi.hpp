#pragma once
// Teams, the account's devices, project leases and the audit log as the
// page reaches them. Each call names a local vault connected to the account
// service and runs in that vault's own service session; the team layer
// (team::Teams) makes the calls and hands vault keys out or replaces them
// where access widens or narrows. Every call fails with "bridge: vault
// storage is unavailable" while the vault store is not open.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "cloudsync/records.hpp"

namespace velmorane::cloudsync {
class Client;
}
namespace velmorane::team {
struct VaultSession;
class Teams;
}  // namespace velmorane::team

namespace velmorane::bridge {

class AccountSessions;
class AppContext;
class DeviceAccess;
class VaultAccess;
struct LaunchMode;
struct Services;

class TeamAPI {
 public:
  TeamAPI(const Services& services, const AppContext& app, VaultAccess& vaults, AccountSessions& sessions,
          DeviceAccess& access, const LaunchMode& mode);

  // Single service calls.
  [[nodiscard]] base::Result<std::vector<cloudsync::Team>> ServerTeams(std::string vaultID);
  // Reports this device as idle first; a refused report does not matter.
  [[nodiscard]] base::Result<std::vector<cloudsync::Device>> ServerDevices(std::string vaultID);
  [[nodiscard]] base::Status UpdateServerPresence(std::string vaultID, std::string state, bool syncSucceeded);
  // Reports this device as idle first, like ServerDevices.
  [[nodiscard]] base::Result<cloudsync::ProjectLease> AcquireProjectActivity(std::string vaultID,
                                                                             std::string projectID, bool takeover);
  [[nodiscard]] base::Status ReleaseProjectActivity(std::string vaultID, std::string projectID);
  // `limit` is sent as given, zero and negative ones included.
  [[nodiscard]] base::Result<std::vector<cloudsync::AuditEvent>> ServerAuditEvents(std::string vaultID,
                                                                                   std::int64_t limit);

  // Team management.
  [[nodiscard]] base::Result<cloudsync::Team> CreateServerTeam(std::string vaultID, std::string name);
  [[nodiscard]] base::Status RenameServerTeam(std::string vaultID, std::string teamID, std::string name);
  [[nodiscard]] base::Status DeleteServerTeam(std::string vaultID, std::string teamID);
  [[nodiscard]] base::Result<std::string> ServerVaultTeam(std::string vaultID);
  [[nodiscard]] base::Result<std::vector<cloudsync::TeamMember>> ServerTeamMembers(std::string vaultID,
                                                                                   std::string teamID);
  [[nodiscard]] base::Result<cloudsync::InvitationResult> InviteServerTeam(std::string vaultID, std::string teamID,
                                                                           std::string email, std::string role);
  [[nodiscard]] base::Result<cloudsync::EmailGrant> GrantServerTeamEmail(std::string vaultID, std::string teamID,
                                                                         std::string email, std::string role);
  [[nodiscard]] base::Status UpdateServerTeamEmailGrant(std::string vaultID, std::string teamID,
                                                        std::string grantID, std::string role);
  [[nodiscard]] base::Status RemoveServerTeamEmailGrant(std::string vaultID, std::string teamID,
                                                        std::string grantID);
  // In the account's own session; no vault is involved.
  [[nodiscard]] base::Result<cloudsync::Team> AcceptServerInvitation(std::string code);
  [[nodiscard]] base::Status UpdateServerTeamMember(std::string vaultID, std::string teamID, std::string userID,
                                                    std::string role);
  [[nodiscard]] base::Status RemoveServerTeamMember(std::string vaultID, std::string teamID, std::string userID);
  [[nodiscard]] base::Status ShareServerVaultWithTeam(std::string vaultID, std::string teamID);
  [[nodiscard]] base::Status UnshareServerVaultFromTeam(std::string vaultID, std::string teamID);

  // One device's vault access.
  [[nodiscard]] base::Status RevokeServerDevice(std::string vaultID, std::string deviceID);
  [[nodiscard]] base::Status GrantServerVaultAccess(std::string vaultID, std::string deviceID);

 private:
  using Call = std::function<base::Status(const team::VaultSession&, const team::Teams&)>;
  // Opens the vault's service session (renewed or recovered as needed) and
  // runs `call` in it; `limit` bounds the session's renewal and the call.
  [[nodiscard]] base::Status withServerSession(const std::string& vaultID, const Call& call,
                                               std::chrono::seconds limit = std::chrono::seconds(30));
  // Removes team access: the vaults of the team are synced before and get
  // a new key after `change`.
  using Change = std::function<base::Status(const base::Context&, const cloudsync::Client&, const std::string&)>;
  [[nodiscard]] base::Status changeTeamAccess(const std::string& vaultID, const std::string& teamID,
                                              const Change& change);

  const Services& services_;
  const AppContext& app_;
  VaultAccess& vaults_;
  AccountSessions& sessions_;
  DeviceAccess& access_;
  const LaunchMode& mode_;
};

}  // namespace velmorane::bridge
