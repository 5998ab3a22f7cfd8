#pragma once
// The "host" record of a vault as the saved-host methods and the saved-host
// connect road read it.

#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace velmorane::vault {
class Store;
}

namespace velmorane::bridge {

// A saved host as stored, with this device's own paths filled in by
// loadSecret. WireGuardPath is never part of the record; KeyPath is written
// only by older versions and otherwise comes from this device.
struct StoredHost {
  std::string Label;
  std::string Host;
  int Port = 0;
  std::string User;
  std::string AuthType;
  std::string ConnectionType;  // empty reads as "ssh"
  std::string LocalShell;
  std::string StartupSnippetID;
  std::string Group;
  std::vector<std::string> Tags;
  std::string Password;
  std::string KeyUUID;
  std::string KeyPath;
  std::string Passphrase;
  std::string IdentityUUID;
  std::string JumpHostUUID;
  bool WireGuardEnabled = false;
  bool WireGuardDirect = false;
  bool UseAgent = false;
  std::string AgentFingerprint;
  bool ForwardAgent = false;
  std::string StartupCommand;
  std::string TerminalTheme;
  std::map<std::string, std::string> Environment;
  std::string WireGuardPath;
};

inline constexpr std::string_view kHostRecordType = "host";

// Reads one host of the vault with this device's WireGuard path (when it
// routes through WireGuard) and local key path (when there is one).
[[nodiscard]] base::Result<StoredHost> loadSecret(vault::Store& store, const std::string& vaultID,
                                                  const std::string& uuid);

}  // namespace velmorane::bridge

namespace velmorane::bridge {

// The host's startup command followed by an extra one (a snippet), each
// with CR line ends and without a trailing one, joined by one CR; blank
// texts are dropped.
[[nodiscard]] std::string combineStartupCommands(const std::string& hostCommand, const std::string& extraCommand);

}  // namespace velmorane::bridge
