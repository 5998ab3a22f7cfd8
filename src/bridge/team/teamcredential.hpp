#pragma once
// A team vault's hosts carry no member's secret. Each member keeps an own
// login for such a host in a "team-host-auth" record of one of the
// member's personal vaults (connected to the same account, shared with no
// team), which sync only between the member's own devices. The first own
// login of a member without a personal vault makes one ("Persönlich") and
// connects it to the account.

#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "bridge/services.hpp"

namespace velmorane::bridge {

class AccountSessions;
class AccountVaults;
class AppContext;
class SyncSlots;
class VaultAccess;
struct LaunchMode;

// "team host: dein persönlicher Sync-Vault wartet auf Gerätefreigabe"
extern const base::Error ErrPersonalVaultAwaitsApproval;

class TeamCredentials final : public TeamHosts {
 public:
  TeamCredentials(const AppContext& app, VaultAccess& vaults, AccountSessions& sessions, SyncSlots& slots,
                  AccountVaults& accountVaults, const LaunchMode& mode);

  // The unlocked vaults of the team's account that no team shares: those
  // named "Persönlich" or "Personal" first, each group by vault id.
  [[nodiscard]] base::Result<std::vector<std::string>> PersonalVaultIDs(vault::Store& store,
                                                                        const VaultSyncProfile& team) override;
  // The first personal vault; without one, one is made (within 90 s).
  [[nodiscard]] base::Result<std::string> RequirePersonalVault(vault::Store& store,
                                                               const VaultSyncProfile& team) override;
  [[nodiscard]] base::Result<std::optional<TeamHostLogin>> LoadLogin(vault::Store& store, const std::string& hostUUID,
                                                                    const VaultSyncProfile& team) override;
  // Writes the login where `login.vaultID` says (else where it was, else
  // the first personal vault) and removes it from a vault it moved out of.
  // A password login saved without a password keeps the stored one.
  [[nodiscard]] base::Status SaveLogin(vault::Store& store, const std::string& hostUUID, const TeamHostLogin& login,
                                       const VaultSyncProfile& team) override;
  [[nodiscard]] base::Status DeleteLogin(vault::Store& store, const std::string& hostUUID,
                                         const VaultSyncProfile& team) override;

  // Makes a personal vault exist: the account's own vaults are imported
  // first; only when that brings none is a local one taken or made and
  // connected. Waits for the account import's slot, which keeps vault
  // syncs out meanwhile.
  [[nodiscard]] base::Result<std::string> ensurePersonalVault(const base::Context& ctx, vault::Store& store,
                                                              const VaultSyncProfile& team);

 private:
  struct Stored;
  [[nodiscard]] base::Result<std::optional<Stored>> load(vault::Store& store, const std::string& hostUUID,
                                                         const VaultSyncProfile& team);

  const AppContext& app_;
  VaultAccess& vaults_;
  AccountSessions& sessions_;
  SyncSlots& slots_;
  AccountVaults& accountVaults_;
  const LaunchMode& mode_;
};

}  // namespace velmorane::bridge
