// Team vaults as keys, identities and saved hosts see them. The team
// layer fills TeamVaults; until it is part of the build every vault is the
// user's own.

#include "bridge/app.hpp"
#include "vault/errors.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {

base::Result<std::optional<SyncProfile>> App::teamSyncProfile(vault::Store& store, const std::string& vaultID) {
  if (!services_.teams) return std::optional<SyncProfile>();
  return services_.teams->TeamSyncProfile(store, vaultID);
}

base::Result<std::vector<std::string>> App::personalVaultIDs(vault::Store& store, const SyncProfile& team) {
  if (!services_.teams) return std::vector<std::string>();
  return services_.teams->PersonalVaultIDs(store, team);
}

base::Result<std::string> App::requirePersonalVault(vault::Store& store, const SyncProfile& team) {
  if (!services_.teams) return base::Fail("team host: no account");
  return services_.teams->RequirePersonalVault(context(), store, team);
}

base::Result<std::string> App::findPersonalRecord(vault::Store& store, const std::string& uuid,
                                                  const std::string& type, const SyncProfile& team) {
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
