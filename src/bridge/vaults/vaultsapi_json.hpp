/*
 * These overloads are found by nlohmann::json through argument-dependent lookup, so a vault row or
 * the lock screen's state converts by plain assignment. A row's download progress passes through
 * its own overload and becomes a nested object. Optional members are absent from the result, not
 * null, when they hold nothing.
 */
#pragma once
// JSON forms of the vault list and the lock screen's state (bridge sources
// only).

#include "bridge/json.hpp"
#include "bridge/services.hpp"
#include "bridge/vaults/vaultsapi.hpp"

namespace velmorane::bridge {

inline void to_json(nlohmann::json& j, const VaultDownloadProgress& p) {
  j = {{"active", p.active}, {"received", p.received}, {"cursor", p.cursor}, {"head", p.head}, {"failed", p.failed}};
}

inline void to_json(nlohmann::json& j, const VaultStatus& v) {
  // The braced assignment replaces the whole of j, so optional keys have to be added after it.
  j = {{"id", v.ID}, {"name", v.Name}, {"unlocked", v.Unlocked}};
  if (!v.RemoteID.empty()) j["remoteId"] = v.RemoteID;
  if (!v.Role.empty()) j["role"] = v.Role;
  if (v.PendingAccess) j["pendingAccess"] = true;
  if (v.Download) j["download"] = *v.Download;
  j["masterBacked"] = v.MasterBacked;
}

inline void to_json(nlohmann::json& j, const MasterState& m) {
  j = {{"configured", m.configured},
       {"unlocked", m.unlocked},
       {"accountConfigured", m.accountConfigured},
       {"interfaceLock", m.interfaceLock},
       {"deviceUnlockEnabled", m.deviceUnlockEnabled},
       {"deviceUnlockAvailable", m.deviceUnlockAvailable}};
  if (!m.deviceUnlockProvider.empty()) j["deviceUnlockProvider"] = m.deviceUnlockProvider;
  if (!m.deviceUnlockReason.empty()) j["deviceUnlockReason"] = m.deviceUnlockReason;
  j["migrationRequired"] = m.migrationRequired;
}

}  // namespace velmorane::bridge
