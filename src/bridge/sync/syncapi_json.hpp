/*
 * Converts sync states, key changes and import results to JSON, and link requests from it, through
 * the to_json and from_json overloads that nlohmann::json finds by argument type. Readers must
 * expect optional keys to be absent and some empty lists to be null.
 */
#pragma once
// The JSON forms of the sync calls. Include only where JSON is built.

#include <nlohmann/json.hpp>

#include "bridge/sync/syncapi.hpp"
#include "bridge/vaults/vaultsapi_json.hpp"
#include "cloudsync/syncer_json.hpp"
#include "vault/sync_json.hpp"

namespace velmorane::bridge {

inline void to_json(nlohmann::json& j, const ServerSyncStatus& s) {
  j = nlohmann::json::object();
  j["connected"] = s.Connected;
  // Empty texts are left out, so an unlinked vault yields just connected, pending, cursor and
  // conflicts, plus a kept flag if one is set.
  if (!s.ServerURL.empty()) j["serverUrl"] = s.ServerURL;
  if (!s.DeviceName.empty()) j["deviceName"] = s.DeviceName;
  if (!s.DeviceID.empty()) j["deviceId"] = s.DeviceID;
  if (!s.RemoteVaultID.empty()) j["remoteVaultId"] = s.RemoteVaultID;
  j["pending"] = s.Pending;
  j["cursor"] = s.Cursor;
  if (s.Conflicts.empty()) {
    // Null stands for no conflicts; assigning the empty vector would give [] instead.
    j["conflicts"] = nullptr;
  } else {
    j["conflicts"] = s.Conflicts;
  }
  if (s.KeptLocal) j["keptLocal"] = true;
  if (s.KeptAside) j["keptAside"] = true;
}

inline void to_json(nlohmann::json& j, const DeviceKeyChange& c) {
  j = {{"deviceId", c.DeviceID},
       {"deviceName", c.DeviceName},
       {"fingerprint", c.Fingerprint},
       {"previousFingerprint", c.PreviousFingerprint},
       {"vaultIds", c.VaultIDs}};
}

inline void from_json(const nlohmann::json& j, ServerSyncRequest& r) {
  auto text = [&](const char* key, std::string& out) {
    // A missing or null key leaves the field as it was, while a value that isn't a string makes
    // get throw.
    if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<std::string>();
  };
  text("vaultId", r.VaultID);
  text("serverUrl", r.ServerURL);
  text("email", r.Email);
  text("password", r.Password);
  text("deviceName", r.DeviceName);
}

inline void to_json(nlohmann::json& j, const AccountVaultImportResult& r) {
  j = nlohmann::json::object();
  if (r.Imported.empty()) {
    j["imported"] = nullptr;
  } else {
    j["imported"] = r.Imported;
  }
  j["remoteCount"] = r.RemoteCount;
  j["waitingForAccess"] = r.WaitingForAccess;
  j["removed"] = r.Removed;
  j["keptAside"] = r.KeptAside;
  j["relinked"] = r.Relinked;
  j["changed"] = r.Changed;
}

}  // namespace velmorane::bridge
