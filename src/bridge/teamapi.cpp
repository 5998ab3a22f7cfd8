// Team vaults as keys, identities and saved hosts see them: the account
// layer knows which vaults belong to a team, the team layer which personal
// vaults are the user's. Without them every vault is the user's own.

#include "bridge/app.hpp"
#include "vault/errors.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {

base::Result<std::optional<VaultSyncProfile>> App::teamSyncProfile(vault::Store& store, const std::string& vaultID) {
  auto sync = services_.accountLink->SyncProfile(store, vaultID);
  if (!sync) {
    if (base::Is(sync.error(), vault::ErrNotFound)) return std::optional<VaultSyncProfile>{};
    return base::Fail(sync.error());
  }
  if (sync->teamID.empty()) return std::optional<VaultSyncProfile>{};
  return std::optional<VaultSyncProfile>{*sync};
}

base::Result<std::vector<std::string>> App::personalVaultIDs(vault::Store& store, const VaultSyncProfile& team) {
  return services_.teamHosts->PersonalVaultIDs(store, team);
}

base::Result<std::string> App::requirePersonalVault(vault::Store& store, const VaultSyncProfile& team) {
  return services_.teamHosts->RequirePersonalVault(store, team);
}

base::Result<std::string> App::findPersonalRecord(vault::Store& store, const std::string& uuid,
                                                  const std::string& type, const VaultSyncProfile& team) {
  auto vaults = personalVaultIDs(store, team);
  if (!vaults) return base::Fail(vaults.error());
  for (const auto& v : *vaults) {
    auto r = store.Get(v, uuid);
    if (!r) {
      if (base::Is(r.error(), vault::ErrNotFound)) continue;
      return base::Fail(r.error());
    }
    if (r->Type == type) return v;
  }
  return base::Fail(base::Errorf("team host: {} ist nicht in deinem persönlichen Vault gespeichert", type));
}

}  // namespace velmorane::bridge
