/*
 * Turns the account state and identity into JSON for the page. The functions sit in the same
 * namespace as their types, so the JSON library finds them by itself on conversion. Empty texts
 * are left out, so readers must treat a missing key as empty, while flags are written even when
 * false.
 */
#pragma once
// JSON forms of the account's state and identity (bridge sources only).

#include "bridge/account/accountapi.hpp"
#include "bridge/json.hpp"

namespace velmorane::bridge {

inline void to_json(nlohmann::json& j, const AccountState& s) {
  auto text = [&j](const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
  };
  // Replaces the whole value, so it has to come before the text calls that add keys to it.
  j = {{"configured", s.Configured}, {"connected", s.Connected}};
  text("serverUrl", s.ServerURL);
  text("providerName", s.ProviderName);
  text("email", s.Email);
  text("name", s.Name);
  text("avatarUrl", s.AvatarURL);
  text("deviceName", s.DeviceName);
  j["interfaceLock"] = s.InterfaceLock;
  j["pinLock"] = s.PinLock;
  j["deviceUnlockEnabled"] = s.DeviceUnlockEnabled;
  j["deviceUnlockAvailable"] = s.DeviceUnlockAvailable;
  text("deviceUnlockProvider", s.DeviceUnlockProvider);
  text("deviceUnlockReason", s.DeviceUnlockReason);
  j["locked"] = s.Locked;
  j["migrationRequired"] = s.MigrationRequired;
  j["pinRetrySeconds"] = s.PinRetrySeconds;
}

inline void to_json(nlohmann::json& j, const AccountIdentity& id) {
  j = nlohmann::json::object();
  if (!id.Email.empty()) j["email"] = id.Email;
  if (!id.Name.empty()) j["name"] = id.Name;
  if (!id.AvatarURL.empty()) j["avatarUrl"] = id.AvatarURL;
  j["connected"] = id.Connected;
}

}  // namespace velmorane::bridge
