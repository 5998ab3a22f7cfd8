/*
 * Works out which vaults a given vault draws its credentials from. The account link says whether
 * the vault belongs to a team, and the team hosts service lists the personal vaults for that team;
 * credentialVaults chains the two, and findPersonalRecord searches the same list in order. Errors
 * are passed on, except for a not-found, which is treated as an ordinary answer.
 */
#include "bridge/common/teamvaults.hpp"

#include "bridge/services.hpp"
#include "vault/errors.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {

base::Result<std::optional<VaultSyncProfile>> TeamVaults::teamSyncProfile(vault::Store& store,
                                                                          const std::string& vaultID) {
  auto sync = services_.accountLink->SyncProfile(store, vaultID);
  if (!sync) {
    // A vault without a sync profile is simply not a team vault. Other errors must go up, or a
    // team vault could be taken for a personal one.
    if (base::Is(sync.error(), vault::ErrNotFound)) return std::optional<VaultSyncProfile>{};
    return base::Fail(sync.error());
  }
  if (sync->teamID.empty()) return std::optional<VaultSyncProfile>{};
  return std::optional<VaultSyncProfile>{*sync};
}

base::Result<std::vector<std::string>> TeamVaults::personalVaultIDs(vault::Store& store, const VaultSyncProfile& team) {
  return services_.teamHosts->PersonalVaultIDs(store, team);
}

base::Result<std::string> TeamVaults::requirePersonalVault(vault::Store& store, const VaultSyncProfile& team) {
  return services_.teamHosts->RequirePersonalVault(store, team);
}

base::Result<std::string> TeamVaults::findPersonalRecord(vault::Store& store, const std::string& uuid,
                                                         const std::string& type, const VaultSyncProfile& team) {
  auto vaults = personalVaultIDs(store, team);
  if (!vaults) return base::Fail(vaults.error());
  for (const auto& v : *vaults) {
    auto r = store.Get(v, uuid);
    if (!r) {
      if (base::Is(r.error(), vault::ErrNotFound)) continue;
      return base::Fail(r.error());
    }
    // A record with the right uuid but another type does not end the search; a later vault may
    // still match.
    if (r->Type == type) return v;
  }
  return base::Fail(base::Errorf("team host: {} ist nicht in deinem persönlichen Vault gespeichert", type));
}

base::Result<std::vector<std::string>> TeamVaults::credentialVaults(vault::Store& store, const std::string& vaultID) {
  auto team = teamSyncProfile(store, vaultID);
  if (!team) return base::Fail(team.error());
  // The outer dereference opens the result, the inner one the optional. For a team vault the
  // personal list is returned as it is, without adding vaultID.
  if (*team) return personalVaultIDs(store, **team);
  return std::vector<std::string>{vaultID};
}

}  // namespace velmorane::bridge
