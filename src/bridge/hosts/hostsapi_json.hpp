/*
 * Turns the host dialog's JSON into a save request and a saved host into JSON for the page. Both
 * functions stand in the namespace of their types, where nlohmann::json finds them by
 * argument-dependent lookup; callers convert without naming them. The two directions are not
 * mirror images: the request carries a password, a passphrase and environment values, while the
 * saved host gives a hasSecret flag and the variables' names.
 */
#pragma once
// JSON forms of the host dialog's request and of a saved host as the page
// sees it (bridge sources only). Fields the page may leave out take their
// zero value.

#include "bridge/json.hpp"
#include "hosts/savehost.hpp"
#include "hosts/view.hpp"
#include "vault/json.hpp"

namespace velmorane::hosts {

inline void from_json(const nlohmann::json& j, SaveHostRequest& r) {
  auto text = [&](const char* key, std::string& out) {
    // A null counts as left out, so the field keeps the value the request already had.
    if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
  };
  auto flag = [&](const char* key, bool& out) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
  };
  text("uuid", r.UUID);
  text("vaultId", r.VaultID);
  text("label", r.Label);
  text("host", r.Host);
  r.Port = j.value("port", 0);
  text("user", r.User);
  text("authType", r.AuthType);
  text("connectionType", r.ConnectionType);
  text("localShell", r.LocalShell);
  text("startupSnippetId", r.StartupSnippetID);
  text("group", r.Group);
  if (auto it = j.find("tags"); it != j.end() && !it->is_null()) it->get_to(r.Tags);
  text("password", r.Password);
  text("keyUuid", r.KeyUUID);
  text("keyPath", r.KeyPath);
  flag("useLocalKeyPath", r.UseLocalKeyPath);
  text("passphrase", r.Passphrase);
  text("identityUuid", r.IdentityUUID);
  text("jumpHostUuid", r.JumpHostUUID);
  // The path is optional so that two cases stay apart: absent or null lets an edit keep its stored
  // routing, while an empty string sends an empty path.
  if (auto it = j.find("wireGuardPath"); it != j.end() && !it->is_null()) r.WireGuardPath = it->get<std::string>();
  text("wireGuardMode", r.WireGuardMode);
  flag("useAgent", r.UseAgent);
  text("agentFingerprint", r.AgentFingerprint);
  flag("forwardAgent", r.ForwardAgent);
  text("startupCommand", r.StartupCommand);
  text("terminalTheme", r.TerminalTheme);
  if (auto it = j.find("environment"); it != j.end() && !it->is_null()) it->get_to(r.Environment);
  flag("clearEnvironment", r.ClearEnvironment);
}

inline void to_json(nlohmann::json& j, const SavedHost& h) {
  j = nlohmann::json::object();
  auto text = [&](const char* key, const std::string& v) {
    // Empty texts are left out, so the page must read a missing key as empty. Fields assigned
    // directly, such as "group" and "keyPath", are present even when empty.
    if (!v.empty()) j[key] = v;
  };
  auto flag = [&](const char* key, bool v) {
    // A missing flag means false.
    if (v) j[key] = true;
  };
  j["uuid"] = h.UUID;
  j["vaultId"] = h.VaultID;
  j["label"] = h.Label;
  j["host"] = h.Host;
  j["port"] = h.Port;
  j["user"] = h.User;
  j["authType"] = h.AuthType;
  text("connectionType", h.ConnectionType);
  text("localShell", h.LocalShell);
  text("startupSnippetId", h.StartupSnippetID);
  j["group"] = h.Group;
  if (!h.Tags.empty()) j["tags"] = h.Tags;
  j["hasSecret"] = h.HasSecret;
  text("keyUuid", h.KeyUUID);
  text("keyName", h.KeyName);
  j["keyPath"] = h.KeyPath;
  j["useLocalKeyPath"] = h.UseLocalKeyPath;
  text("identityUuid", h.IdentityUUID);
  text("identityName", h.IdentityName);
  text("jumpHostUuid", h.JumpHostUUID);
  flag("wireGuardEnabled", h.WireGuardEnabled);
  flag("wireGuardDirect", h.WireGuardDirect);
  text("wireGuardPath", h.WireGuardPath);
  j["useAgent"] = h.UseAgent;
  text("agentFingerprint", h.AgentFingerprint);
  j["forwardAgent"] = h.ForwardAgent;
  text("startupCommand", h.StartupCommand);
  text("terminalTheme", h.TerminalTheme);
  if (!h.EnvironmentKeys.empty()) j["environmentKeys"] = h.EnvironmentKeys;
  // Absent for a host without a recorded use.
  if (h.LastUsed) j["lastUsed"] = vault::FormatRFC3339(*h.LastUsed);
}

}  // namespace velmorane::hosts
