#pragma once
// The page's WireGuard calls: the global and per-vault lists of profile
// files, their defaults, choosing files, and the status of busy tunnels.

#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "vault/types.hpp"
#include "transport/wireguard/pool.hpp"

namespace velmorane::bridge {

class Desktop;
class VaultAccess;

class WireGuardAPI {
 public:
  WireGuardAPI(VaultAccess& vaults, const Desktop& desktop, wireguard::Pool& pool);

  [[nodiscard]] base::Result<vault::WireGuardProfiles> WireGuardProfiles();
  [[nodiscard]] base::Result<vault::WireGuardRules> VaultWireGuardRules(std::string vaultID);
  // Each path is read as a profile first; one bad file stores none.
  [[nodiscard]] base::Status AddWireGuardProfiles(std::string vaultID, std::vector<std::string> paths);
  [[nodiscard]] base::Status AddWireGuardProfile(std::string vaultID, std::string path);
  // The scope's default cannot be removed.
  [[nodiscard]] base::Status RemoveWireGuardProfile(std::string vaultID, std::string path);
  // A vault's default may be "direct"; the global one is direct when empty.
  [[nodiscard]] base::Status SetWireGuardDefault(std::string vaultID, std::string path, bool direct);
  // A checked profile file from the native dialog; "" when cancelled.
  [[nodiscard]] base::Result<std::string> ChooseWireGuardFile();
  [[nodiscard]] base::Result<std::vector<std::string>> ChooseWireGuardFiles();
  [[nodiscard]] std::vector<wireguard::TunnelStatus> WireGuardStatus();

 private:
  VaultAccess& vaults_;
  const Desktop& desktop_;
  wireguard::Pool& pool_;
  // Makes each change of the lists and defaults one read-modify-write.
  std::mutex settingsMu_;
};

}  // namespace velmorane::bridge
