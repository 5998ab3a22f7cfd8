/*
 * Flattens a decoded host record into the page's view, together with the names and the credential
 * flag its caller has already looked up. It reads nothing from the vault, so the result is only as
 * current as those arguments. Secrets are reduced to facts on the way: a password only raises
 * HasSecret, and the environment gives up just its names.
 */
#include "hosts/view.hpp"

#include "hosts/record.hpp"
#include "localterm/localterm.hpp"

namespace velmorane::hosts {

SavedHost savedHostFrom(const std::string& uuid, const std::string& vaultID, const StoredHost& h,
                        std::optional<base::WallTime> lastUsed, const std::string& identityName,
                        const std::string& keyName, bool identityCredential) {
  SavedHost v;
  v.UUID = uuid;
  v.VaultID = vaultID;
  v.Label = h.Label;
  v.Host = h.Host;
  v.Port = h.Port;
  v.User = h.User;
  v.AuthType = h.AuthType;
  v.ConnectionType = h.ConnectionType.empty() ? "ssh" : h.ConnectionType;
  v.LocalShell = h.LocalShell;
  if (v.ConnectionType == "local") {
    // A shell that does not normalise keeps its stored text; " CMD " becomes "cmd" and an empty
    // one "default".
    if (auto shell = localterm::NormalizeShell(h.LocalShell)) v.LocalShell = *shell;
  }
  v.StartupSnippetID = h.StartupSnippetID;
  v.Group = h.Group;
  v.Tags = h.Tags;
  v.KeyUUID = h.KeyUUID;
  v.KeyName = keyName;
  v.KeyPath = h.KeyPath;
  v.UseLocalKeyPath = h.AuthType == "key" && !h.KeyPath.empty();
  v.IdentityUUID = h.IdentityUUID;
  v.IdentityName = identityName;
  v.JumpHostUUID = h.JumpHostUUID;
  v.WireGuardEnabled = h.WireGuardEnabled;
  v.WireGuardDirect = h.WireGuardDirect;
  v.WireGuardPath = h.WireGuardPath;
  v.UseAgent = h.UseAgent;
  v.AgentFingerprint = h.AgentFingerprint;
  v.ForwardAgent = h.ForwardAgent;
  v.StartupCommand = h.StartupCommand;
  v.TerminalTheme = h.TerminalTheme;
  for (const auto& [name, value] : h.Environment) v.EnvironmentKeys.push_back(name);
  v.LastUsed = lastUsed;
  // A key reference counts only with a non-empty keyName, so for a host whose key is gone the
  // answer is left to the identity branch, and stays false without one.
  if (v.ConnectionType == "local") {
    v.HasSecret = true;
  } else if (h.AuthType == "automatic" || h.UseAgent || !h.Password.empty() || !h.KeyPath.empty() ||
             (!h.KeyUUID.empty() && !keyName.empty())) {
    v.HasSecret = true;
  } else if (h.AuthType == "identity") {
    v.HasSecret = identityCredential;
  }
  return v;
}

}  // namespace velmorane::hosts
