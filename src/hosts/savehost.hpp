#pragma once
// The rules a saved host obeys before it is stored: what the host dialog
// sends, trimmed, checked and normalised step by step. Each step fails with
// the text the dialog shows and leaves nothing stored.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace velmorane::vault {
class Store;
}

namespace velmorane::hosts {

struct StoredHost;

// What the host dialog sends. An empty UUID saves a new host; a null
// WireGuardPath was not sent.
struct SaveHostRequest {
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
  std::string Password;
  std::string KeyUUID;
  std::string KeyPath;
  bool UseLocalKeyPath = false;
  std::string Passphrase;
  std::string IdentityUUID;
  std::string JumpHostUUID;
  std::optional<std::string> WireGuardPath;
  std::string WireGuardMode;
  bool UseAgent = false;
  std::string AgentFingerprint;
  bool ForwardAgent = false;
  std::string StartupCommand;
  std::string TerminalTheme;
  std::map<std::string, std::string> Environment;
  bool ClearEnvironment = false;
};

// Trims and checks what every host has: names, tags, connection type,
// startup snippet and command, theme and environment. Texts that end up in
// a generated OpenSSH file are refused with control characters in them.
[[nodiscard]] base::Status normaliseHostFields(SaveHostRequest& req);

// A local shell host: a known shell, and no target or login at all.
[[nodiscard]] base::Status normaliseLocalHost(SaveHostRequest& req);

// An SSH host: a target (a DNS name or an IP address, without brackets;
// port 22 unless given) and a known login kind; anything else logs in with
// a password.
[[nodiscard]] base::Status normaliseRemoteHost(SaveHostRequest& req);

// What the host's login shows in the host list.
struct HostLogin {
  std::string identityName;
  std::string keyName;
  bool identityCredential = true;  // the identity holds a password or a key
};

// Checks an SSH host's login against the keys and identities of
// `credentialVault` and keeps only what its kind uses: an identity brings
// its user, a keychain key must exist, the agent stores no secret.
[[nodiscard]] base::Result<HostLogin> checkHostLogin(vault::Store& store, const std::string& credentialVault,
                                                     SaveHostRequest& req);

// "user@host" for an SSH host, the shell's name for a local one.
void applyDefaultLabel(SaveHostRequest& req, bool local);

// Where a host's traffic goes. `path` is set when the save decides the
// host's device-local WireGuard file (empty: remove it).
struct WireGuardRouting {
  bool enabled = false;
  bool direct = false;
  std::optional<std::string> path;
};

// The routing the request asks for; a request that sends no path keeps
// what `existing` (the stored host, when editing) has. A chosen file must
// pass `readProfile`.
[[nodiscard]] base::Result<WireGuardRouting> wireGuardRouting(
    const SaveHostRequest& req, const StoredHost* existing, bool local,
    const std::function<base::Status(const std::string& path)>& readProfile);

// The request's jump hosts: at most five, no cycle, no local shell.
[[nodiscard]] base::Status checkJumpHosts(vault::Store& store, const SaveHostRequest& req);

// The record to store. An edit that sends no secrets keeps the stored
// ones, and no environment keeps the stored one unless told to clear it;
// a team vault's SSH host keeps no login of its own.
[[nodiscard]] StoredHost storedHostFrom(const SaveHostRequest& req, const WireGuardRouting& routing,
                                        const StoredHost* existing, bool local, bool teamVault);

}  // namespace velmorane::hosts
