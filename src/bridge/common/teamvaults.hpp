#pragma once
// Team vaults as keys, identities and saved hosts see them: the account
// layer knows which vaults belong to a team, the team layer which personal
// vaults are the user's. Without them every vault is the user's own.

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace velmorane::vault {
class Store;
}

namespace velmorane::bridge {

struct Services;
struct VaultSyncProfile;

class TeamVaults {
 public:
  explicit TeamVaults(const Services& services) : services_(services) {}

  // The vault's team profile; none for a vault of the user's own.
  [[nodiscard]] base::Result<std::optional<VaultSyncProfile>> teamSyncProfile(vault::Store& store,
                                                                              const std::string& vaultID);
  [[nodiscard]] base::Result<std::vector<std::string>> personalVaultIDs(vault::Store& store,
                                                                        const VaultSyncProfile& team);
  [[nodiscard]] base::Result<std::string> requirePersonalVault(vault::Store& store, const VaultSyncProfile& team);
  // The first personal vault holding a record of this uuid and type.
  [[nodiscard]] base::Result<std::string> findPersonalRecord(vault::Store& store, const std::string& uuid,
                                                             const std::string& type, const VaultSyncProfile& team);
  // The vaults whose keys and identities a vault's lists show.
  [[nodiscard]] base::Result<std::vector<std::string>> credentialVaults(vault::Store& store,
                                                                        const std::string& vaultID);

 private:
  const Services& services_;
};

}  // namespace velmorane::bridge
