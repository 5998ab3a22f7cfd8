#pragma once
// The "host" record of a vault: a saved host as stored, and the reader
// that fills in this device's own paths. Three things of a host never
// travel with the vault: its local key path, its WireGuard path and its last
// use; they live in the store's device-local tables under the host's uuid.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "vault/types.hpp"

namespace velmorane::vault {
class Store;
}

namespace velmorane::hosts {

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

// The record of `h` under `uuid` (empty for a new one).
[[nodiscard]] vault::Record hostRecord(const std::string& uuid, const StoredHost& h);
[[nodiscard]] base::Result<StoredHost> decodeHostRecord(const vault::Record& r);

// Reads one host of the vault with this device's WireGuard path (when it
// routes through WireGuard) and local key path (when there is one).
[[nodiscard]] base::Result<StoredHost> loadSecret(vault::Store& store, const std::string& vaultID,
                                                  const std::string& uuid);
// Whether `uuid` names a host of the vault ("record %s is of type %q, not a
// host" otherwise), for the calls that change it without reading it.
[[nodiscard]] base::Status checkHostRecord(vault::Store& store, const std::string& vaultID, const std::string& uuid);

// Only the name of a "key" record: listing hosts has no use for the
// private key, so it is never decoded there.
[[nodiscard]] base::Result<std::string> keyRecordName(const vault::Record& r);

}  // namespace velmorane::hosts
