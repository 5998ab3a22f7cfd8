/*
 * Asks each level in turn and stops at the first that has made a choice. A failed store read is
 * passed up as an error rather than treated as "no choice".
 */
#include "bridge/wireguard/wireguardsettings.hpp"

#include "hosts/record.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {

base::Result<std::string> wireGuardDefault(vault::Store& store, const std::string& vaultID) {
  if (!vaultID.empty()) {
    auto rules = store.WireGuardRules(vaultID);
    if (!rules) return base::Fail(rules.error());
    // An empty path can be a choice too: with DefaultDirect set it is returned here, and the
    // global default is not consulted.
    if (rules->DefaultDirect || !rules->DefaultPath.empty()) return rules->DefaultPath;
  }
  auto global = store.GlobalWireGuardProfiles();
  if (!global) return base::Fail(global.error());
  return global->DefaultPath;
}

base::Result<WireGuardRoute> effectiveWireGuard(vault::Store& store, const std::string& vaultID,
                                                const hosts::StoredHost& host) {
  if (host.WireGuardEnabled || host.WireGuardDirect) return WireGuardRoute{host.WireGuardEnabled, host.WireGuardPath};
  auto path = wireGuardDefault(store, vaultID);
  if (!path) return base::Fail(path.error());
  return WireGuardRoute{!path->empty(), *path};
}

}  // namespace velmorane::bridge
