/*
 * Turns the host dialog's request into a record ready to store, rewriting the request in place as
 * it goes. Common fields come first, because the later steps compare the trimmed, lower-cased
 * values; then the local or the remote rules, and for remote hosts the login check. The default
 * label needs the user that an identity may bring in, so it follows the login check. WireGuard
 * routing and the jump chain are checked on the cleaned request, and storedHostFrom finally merges
 * it with the stored host. A step that fails may leave the request partly rewritten.
 */
#include "hosts/savehost.hpp"

#include <algorithm>
#include <regex>
#include <set>
#include <utility>

#include "base/strings.hpp"
#include "hosts/jumpchain.hpp"
#include "hosts/record.hpp"
#include "keychain/identities.hpp"
#include "keychain/keys.hpp"
#include "localterm/localterm.hpp"

namespace velmorane::hosts {

namespace {

// The limits named Bytes are compared with std::string::size(), so a UTF-8 letter outside ASCII
// uses up more than one; the other two count entries. The error texts below repeat 64, 20 and 32
// as literals and must change along with these.
constexpr std::size_t kMaxTagBytes = 64;
constexpr std::size_t kMaxTags = 20;
constexpr std::size_t kMaxSnippetIDBytes = 100;
constexpr std::size_t kMaxStartupCommandBytes = 8192;
constexpr std::size_t kMaxEnvironment = 32;
constexpr std::size_t kMaxEnvironmentValueBytes = 4096;

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The cast matters where char is signed: the UTF-8 byte 0xC3 would be -61 there, fall below 0x20
// and get names with umlauts refused. Tabs and line breaks count as control characters.
bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

// Why a text that ends up in a generated OpenSSH file is refused: a line
// break in it would start a directive of its own.
base::Status refuseControl(std::string_view field, std::string_view value) {
  if (hasControl(value)) return base::Fail(base::Errorf("save host: {} must not contain control characters", field));
  return base::Ok();
}

// Expects the name as NormalizeShell returned it; any name not listed gets the general label.
std::string localShellLabel(std::string_view shell) {
  if (shell == "pwsh") return "PowerShell 7";
  if (shell == "cmd") return "Eingabeaufforderung";
  if (shell == "wsl") return "WSL";
  if (shell == "powershell") return "Windows PowerShell";
  return "Lokale Shell";
}

}  // namespace

base::Status normaliseHostFields(SaveHostRequest& req) {
  req.Host = trimmed(req.Host);
  req.User = trimmed(req.User);
  req.KeyPath = trimmed(req.KeyPath);
  req.KeyUUID = trimmed(req.KeyUUID);
  req.Label = trimmed(req.Label);
  req.Group = trimmed(req.Group);
  // Runs on the trimmed values, so only control characters that survive trimming cause a refusal.
  for (auto [field, value] : {std::pair<std::string_view, const std::string*>{"host", &req.Host},
                              {"user", &req.User},
                              {"label", &req.Label},
                              {"key path", &req.KeyPath}}) {
    if (auto st = refuseControl(field, *value); !st) return base::Fail(st.error());
  }

  std::vector<std::string> tags;
  std::set<std::string> seenTags;
  for (const auto& raw : req.Tags) {
    std::string tag = trimmed(raw);
    if (tag.empty()) continue;
    if (tag.size() > kMaxTagBytes) return base::Fail("save host: tags may contain at most 64 characters");
    // Tags that differ only in case are one tag, and the first spelling wins: "Prod", "prod" is
    // kept as "Prod".
    if (!seenTags.insert(base::ToLower(tag)).second) continue;
    tags.push_back(std::move(tag));
  }
  // Counted after blanks and repeats are gone, so 25 tags with five repeats among them still pass.
  if (tags.size() > kMaxTags) return base::Fail("save host: at most 20 tags are supported");
  req.Tags = std::move(tags);

  req.JumpHostUUID = trimmed(req.JumpHostUUID);
  req.StartupCommand = trimmed(req.StartupCommand);
  req.StartupSnippetID = trimmed(req.StartupSnippetID);
  req.TerminalTheme = trimmed(req.TerminalTheme);
  req.ConnectionType = base::ToLower(base::TrimSpace(req.ConnectionType));
  if (req.ConnectionType.empty()) req.ConnectionType = "ssh";
  if (req.ConnectionType != "ssh" && req.ConnectionType != "local") {
    return base::Fail("save host: unsupported connection type");
  }
  if (req.StartupSnippetID.size() > kMaxSnippetIDBytes || req.StartupSnippetID.find('\0') != std::string::npos) {
    return base::Fail("save host: invalid startup snippet");
  }
  // Agent forwarding and agent login both need the agent, so either one switches it on whatever
  // the request said. checkHostLogin relies on this when it accepts a key login without a key.
  if (req.ForwardAgent || req.AuthType == "agent") req.UseAgent = true;
  if (req.StartupCommand.size() > kMaxStartupCommandBytes) return base::Fail("save host: startup command is too long");
  // One letter plus up to 63 letters or digits, 64 characters at most. The pattern is static so
  // that it is compiled once, not on each save.
  static const std::regex themePattern("^[A-Za-z][A-Za-z0-9]{0,63}$");
  if (!req.TerminalTheme.empty() && !std::regex_match(req.TerminalTheme, themePattern)) {
    return base::Fail("save host: invalid terminal theme");
  }
  if (req.Environment.size() > kMaxEnvironment) {
    return base::Fail("save host: at most 32 environment variables are supported");
  }
  static const std::regex envPattern("^[A-Za-z_][A-Za-z0-9_]{0,63}$");
  for (const auto& [name, value] : req.Environment) {
    if (!std::regex_match(name, envPattern)) {
      return base::Fail(base::Errorf("save host: invalid environment variable name {}", base::Quote(name)));
    }
    if (value.size() > kMaxEnvironmentValueBytes) {
      return base::Fail(base::Errorf("save host: environment variable {} is too long", name));
    }
  }
  return base::Ok();
}

// The shell is checked first, so an unknown one fails before other fields are wiped. The wipe
// matters when an SSH host is edited into a local one, since leftover credentials or jump hosts
// would otherwise be stored with it.
base::Status normaliseLocalHost(SaveHostRequest& req) {
  auto shell = localterm::NormalizeShell(req.LocalShell);
  if (!shell) return base::Fail(base::Wrap("save host: ", shell.error()));
  req.LocalShell = *shell;
  req.Host.clear();
  req.Port = 0;
  req.User = "local";
  req.AuthType = "local";
  req.Password.clear();
  req.KeyUUID.clear();
  req.KeyPath.clear();
  req.UseLocalKeyPath = false;
  req.Passphrase.clear();
  req.IdentityUUID.clear();
  req.JumpHostUUID.clear();
  req.UseAgent = false;
  req.AgentFingerprint.clear();
  req.ForwardAgent = false;
  req.Environment.clear();
  // An empty environment alone means "keep the stored one" to storedHostFrom; this flag makes it
  // really empty.
  req.ClearEnvironment = true;
  return base::Ok();
}

base::Status normaliseRemoteHost(SaveHostRequest& req) {
  req.LocalShell.clear();
  if (req.Host.empty()) return base::Fail("save host: host is required");
  // A host name travels into generated OpenSSH files, where ssh hands it to
  // a shell for a jump host, and onto command lines: only names that mean
  // the same everywhere are kept.
  if (!base::ValidHostName(req.Host)) return base::Fail("save host: invalid host name");
  // "[::1]" has five characters, so substr(1, 3) leaves "::1". This relies on ValidHostName
  // accepting an opening bracket only together with the closing one at the end.
  if (req.Host.front() == '[') req.Host = req.Host.substr(1, req.Host.size() - 2);
  if (req.Port == 0) req.Port = 22;
  static const std::set<std::string> kAuthTypes = {"key", "identity", "agent", "automatic"};
  // An empty or unknown kind ends up as "password", so the later steps see only five possible
  // kinds for a remote host.
  if (kAuthTypes.count(req.AuthType) == 0) req.AuthType = "password";
  return base::Ok();
}

base::Result<HostLogin> checkHostLogin(vault::Store& store, const std::string& credentialVault, SaveHostRequest& req) {
  HostLogin login;
  if (req.AuthType == "identity") {
    req.IdentityUUID = trimmed(req.IdentityUUID);
    auto identity = keychain::loadIdentity(store, credentialVault, req.IdentityUUID);
    if (!identity) return base::Fail(base::Wrap("save host: identity: ", identity.error()));
    const keychain::StoredIdentity& id = identity->second;
    // The identity's user replaces whatever the request held, which is why only the other kinds
    // must name a user themselves.
    req.User = id.User;
    login.identityName = id.Name;
    login.identityCredential = !id.Password.empty();
    if (id.AuthType == "key") {
      auto key = keychain::loadKey(store, credentialVault, id.KeyUUID);
      if (!key) return base::Fail(base::Wrap("save host: identity key: ", key.error()));
      // For an identity that logs in by key, the private key decides whether there is a
      // credential, overriding the answer taken from its password.
      login.identityCredential = !key->second.PrivatePEM.empty();
    }
  } else if (req.User.empty()) {
    return base::Fail("save host: user is required");
  }
  // A key login has one source: a local path clears the keychain uuid, and the keychain branch
  // clears the path. Either may be blank if the agent is in use.
  if (req.AuthType == "key" && req.UseLocalKeyPath) {
    if (req.KeyPath.empty() && !req.UseAgent) return base::Fail("save host: local key path is required");
    req.KeyUUID.clear();
  } else if (req.AuthType == "key") {
    req.KeyPath.clear();
    if (!req.KeyUUID.empty()) {
      auto key = keychain::loadKey(store, credentialVault, req.KeyUUID);
      if (!key) return base::Fail(base::Wrap("save host: keychain key: ", key.error()));
      login.keyName = key->second.Name;
    } else if (!req.UseAgent) {
      return base::Fail("save host: select a keychain key or enable the SSH agent");
    }
  } else if (req.AuthType == "agent") {
    req.Password.clear();
    req.KeyUUID.clear();
    req.KeyPath.clear();
    req.UseLocalKeyPath = false;
    req.Passphrase.clear();
    req.AgentFingerprint = trimmed(req.AgentFingerprint);
  }
  return login;
}

void applyDefaultLabel(SaveHostRequest& req, bool local) {
  if (!req.Label.empty()) return;
  if (local) {
    req.Label = localShellLabel(req.LocalShell);
  } else {
    req.Label = req.User + "@" + req.Host;
    std::erase(req.Label, ' ');
  }
}

// The path in the result has three states: unset leaves the device's stored file alone, empty
// removes it, and a text replaces it. A local host is handled before the mode is looked at and
// gets no routing.
base::Result<WireGuardRouting> wireGuardRouting(
    const SaveHostRequest& req, const StoredHost* existing, bool local,
    const std::function<base::Status(const std::string& path)>& readProfile) {
  WireGuardRouting wg;
  if (local || req.WireGuardMode == "inherit") {
    wg.path = "";
  } else if (req.WireGuardMode == "direct") {
    wg.direct = true;
    wg.path = "";
  } else if (req.WireGuardMode.empty() || req.WireGuardMode == "file") {
    if (req.WireGuardPath) {
      std::string path = trimmed(*req.WireGuardPath);
      wg.enabled = !path.empty();
      wg.path = path;
    } else if (existing != nullptr) {
      // No path was sent, so the stored flags carry over and path stays unset. The profile is
      // therefore not read again.
      wg.enabled = existing->WireGuardEnabled;
      wg.direct = existing->WireGuardDirect;
    }
  } else {
    return base::Fail("WireGuard: invalid host routing mode");
  }
  if (wg.path && !wg.path->empty()) {
    if (auto st = readProfile(*wg.path); !st) return base::Fail(st.error());
  }
  // An explicit "file" must end up with a file, either sent now or already stored. With an empty
  // mode, a blank path just turns WireGuard off.
  if (!local && req.WireGuardMode == "file" && !wg.enabled) return base::Fail("WireGuard: select a configuration file");
  // This also covers flags carried over from the stored host: adding a jump host to one with
  // WireGuard enabled fails unless the routing is changed in the same request.
  if ((wg.enabled || wg.direct) && !req.JumpHostUUID.empty()) {
    return base::Fail("WireGuard: set the routing mode on the first jump host");
  }
  return wg;
}

base::Status checkJumpHosts(vault::Store& store, const SaveHostRequest& req) {
  if (req.JumpHostUUID.empty()) return base::Ok();
  auto noLocalShell = [](const std::string&, StoredHost& hop) -> base::Status {
    if (hop.ConnectionType == "local") return base::Fail("save host: a local shell cannot be used as a jump host");
    return base::Ok();
  };
  // Jump hosts are looked up in the request's own vault, not in the credential vault. An edited
  // host's uuid counts as already seen, so a chain leading back to it is a cycle.
  return walkJumpChain(store, req.VaultID, req.UUID, req.JumpHostUUID, "save host", noLocalShell);
}

StoredHost storedHostFrom(const SaveHostRequest& req, const WireGuardRouting& routing, const StoredHost* existing,
                          bool local, bool teamVault) {
  // KeyPath and WireGuardPath stay blank here because they belong to the device, not to the
  // record.
  StoredHost h;
  h.Label = req.Label;
  h.Host = req.Host;
  h.Port = req.Port;
  h.User = req.User;
  h.AuthType = req.AuthType;
  h.ConnectionType = req.ConnectionType;
  h.LocalShell = req.LocalShell;
  h.StartupSnippetID = req.StartupSnippetID;
  h.Group = req.Group;
  h.Tags = req.Tags;
  h.Password = req.Password;
  h.KeyUUID = req.KeyUUID;
  h.Passphrase = req.Passphrase;
  h.IdentityUUID = req.IdentityUUID;
  h.JumpHostUUID = req.JumpHostUUID;
  h.WireGuardEnabled = routing.enabled;
  h.WireGuardDirect = routing.direct;
  h.UseAgent = req.UseAgent;
  h.AgentFingerprint = req.AgentFingerprint;
  h.ForwardAgent = req.ForwardAgent;
  h.StartupCommand = req.StartupCommand;
  h.TerminalTheme = req.TerminalTheme;
  h.Environment = req.Environment;

  // The two secrets are kept as a pair: sending just one of them drops both stored values.
  // Identity and agent logins are left out so that old secrets do not return after a change of
  // login kind.
  if (existing != nullptr && !local && req.AuthType != "identity" && req.AuthType != "agent" && req.Password.empty() &&
      req.Passphrase.empty()) {
    h.Password = existing->Password;
    h.Passphrase = existing->Passphrase;
  }
  if (existing != nullptr && req.Environment.empty() && !req.ClearEnvironment) h.Environment = existing->Environment;

  // Has to come after the merge above, so that secrets carried over from the stored host are
  // removed too. The user name stays.
  if (teamVault && !local) {
    h.AuthType = "automatic";
    h.Password.clear();
    h.KeyUUID.clear();
    h.Passphrase.clear();
    h.IdentityUUID.clear();
    h.UseAgent = false;
    h.AgentFingerprint.clear();
    h.ForwardAgent = false;
  }
  return h;
}

}  // namespace velmorane::hosts
