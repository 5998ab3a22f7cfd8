#pragma once
// A saved host as the page sees it.

#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"

namespace velmorane::hosts {

struct StoredHost;

// The page's view of a saved host: never a password, passphrase or
// environment value.
struct SavedHost {
  std::string UUID;
  std::string VaultID;
  std::string Label;
  std::string Host;
  int Port = 0;
  std::string User;
  std::string AuthType;
  std::string ConnectionType;
  std::string LocalShell;
  std::string StartupSnippetID;
  std::string Group;
  std::vector<std::string> Tags;
  bool HasSecret = false;
  std::string KeyUUID;
  std::string KeyName;
  std::string KeyPath;  // this device's own path
  bool UseLocalKeyPath = false;
  std::string IdentityUUID;
  std::string IdentityName;
  std::string JumpHostUUID;
  bool WireGuardEnabled = false;
  bool WireGuardDirect = false;
  std::string WireGuardPath;  // this device's own path
  bool UseAgent = false;
  std::string AgentFingerprint;
  bool ForwardAgent = false;
  std::string StartupCommand;
  std::string TerminalTheme;
  std::vector<std::string> EnvironmentKeys;  // sorted
  std::optional<base::WallTime> LastUsed;
};

// The view of host `uuid` of the vault. `identityName` and `keyName` are
// those of the records it names (empty when gone); `identityCredential`
// tells whether its identity holds a password or an existing key.
[[nodiscard]] SavedHost savedHostFrom(const std::string& uuid, const std::string& vaultID, const StoredHost& h,
                                      std::optional<base::WallTime> lastUsed, const std::string& identityName,
                                      const std::string& keyName, bool identityCredential);

}  // namespace velmorane::hosts
