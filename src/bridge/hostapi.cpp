// Saved hosts: validating and storing them, listing them for the vault tab,
// deleting them. Three things of a host never travel with the vault: its
// local key path, its WireGuard path and its last use; they live in the
// store's device-local tables under the host's uuid.

#include <algorithm>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "base/strings.hpp"
#include "bridge/app.hpp"
#include "bridge/hosts.hpp"
#include "keychain/identities.hpp"
#include "keychain/keys.hpp"
#include "localterm/localterm.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Turns a save request into a host record, and stored records into the view for the vault tab.
// Saving normalises and checks the request, finds the credential it names, settles WireGuard
// routing and the jump chain, and then writes, so a refused request leaves the stored host as it
// was. In a team vault the shared record is stripped of its login, which is kept as a personal
// login and laid over the host again for the view. The personal login and the local key path
// follow the record, because both are keyed by the uuid the store returns.
constexpr std::size_t kMaxTagBytes = 64;
constexpr std::size_t kMaxTags = 20;
constexpr std::size_t kMaxSnippetIDBytes = 100;
constexpr std::size_t kMaxStartupCommandBytes = 8192;
constexpr std::size_t kMaxEnvironment = 32;
constexpr std::size_t kMaxEnvironmentValueBytes = 4096;
// Each hop is one more SSH connection in the chain; beyond five the connect
// road refuses anyway.
constexpr int kMaxJumpHosts = 5;

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, the bytes of an umlaut would be negative and pass for control
    // characters; the cast keeps them at 0x80 and above.
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

// ---- the record's JSON ----

template <typename T>
void readField(const json& j, const char* key, T& out) {
  // A missing or null field leaves the default in out. A value of the wrong type throws, which
  // decodeHostRecord turns into an error.
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

// The key names must match those in encodeHost. WireGuardPath is not read here, since loadSecret
// and Hosts take it from the device-local table.
StoredHost decodeHost(const json& j) {
  StoredHost h;
  readField(j, "label", h.Label);
  readField(j, "host", h.Host);
  readField(j, "port", h.Port);
  readField(j, "user", h.User);
  readField(j, "authType", h.AuthType);
  readField(j, "connectionType", h.ConnectionType);
  readField(j, "localShell", h.LocalShell);
  readField(j, "startupSnippetId", h.StartupSnippetID);
  readField(j, "group", h.Group);
  readField(j, "tags", h.Tags);
  readField(j, "password", h.Password);
  readField(j, "keyUuid", h.KeyUUID);
  readField(j, "keyPath", h.KeyPath);
  readField(j, "passphrase", h.Passphrase);
  readField(j, "identityUuid", h.IdentityUUID);
  readField(j, "jumpHostUuid", h.JumpHostUUID);
  readField(j, "wireGuardEnabled", h.WireGuardEnabled);
  readField(j, "wireGuardDirect", h.WireGuardDirect);
  readField(j, "useAgent", h.UseAgent);
  readField(j, "agentFingerprint", h.AgentFingerprint);
  readField(j, "forwardAgent", h.ForwardAgent);
  readField(j, "startupCommand", h.StartupCommand);
  readField(j, "terminalTheme", h.TerminalTheme);
  readField(j, "environment", h.Environment);
  return h;
}

// Writes five basic fields in every case and the others just when they are set, so an absent key
// reads back as the default. Fields go out in the order assigned here, because ordered_json keeps
// insertion order.
std::string encodeHost(const StoredHost& h) {
  ordered_json j;
  j["label"] = h.Label;
  j["host"] = h.Host;
  j["port"] = h.Port;
  j["user"] = h.User;
  j["authType"] = h.AuthType;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto flag = [&](const char* key, bool v) {
    if (v) j[key] = true;
  };
  text("connectionType", h.ConnectionType);
  text("localShell", h.LocalShell);
  text("startupSnippetId", h.StartupSnippetID);
  text("group", h.Group);
  if (!h.Tags.empty()) j["tags"] = h.Tags;
  text("password", h.Password);
  text("keyUuid", h.KeyUUID);
  text("keyPath", h.KeyPath);
  text("passphrase", h.Passphrase);
  text("identityUuid", h.IdentityUUID);
  text("jumpHostUuid", h.JumpHostUUID);
  flag("wireGuardEnabled", h.WireGuardEnabled);
  flag("wireGuardDirect", h.WireGuardDirect);
  flag("useAgent", h.UseAgent);
  text("agentFingerprint", h.AgentFingerprint);
  flag("forwardAgent", h.ForwardAgent);
  text("startupCommand", h.StartupCommand);
  text("terminalTheme", h.TerminalTheme);
  if (!h.Environment.empty()) j["environment"] = h.Environment;
  return j.dump();
}

std::string dataText(const vault::Record& r) { return std::string(r.Data.begin(), r.Data.end()); }

// For a new host uuid is empty, and the uuid to use afterwards is the one in the record that the
// store's put returns.
vault::Record hostRecord(const std::string& uuid, const StoredHost& h) {
  vault::Record r;
  r.UUID = uuid;
  r.Type = kHostRecordType;
  std::string data = encodeHost(h);
  r.Data.assign(data.begin(), data.end());
  return r;
}

// Catches both broken JSON and fields of the wrong type, such as a port stored as text, so callers
// deal with a Result and no exception.
base::Result<StoredHost> decodeHostRecord(const vault::Record& r) {
  try {
    return decodeHost(json::parse(dataText(r)));
  } catch (const json::exception& e) {
    return base::Fail(base::Errorf("decode host record: {}", e.what()));
  }
}

// ---- what a host list needs of key records ----

// Only the name: listing hosts has no use for the private key, so it is
// never decoded here.
base::Result<std::string> keyName(const vault::Record& r) {
  try {
    json j = json::parse(dataText(r));
    // A key record without a name yields "" as a success, not an error.
    std::string name;
    readField(j, "name", name);
    return name;
  } catch (const json::exception& e) {
    return base::Fail(base::Errorf("decode key record: {}", e.what()));
  }
}

// ---- team vaults ----

void overlayLogin(StoredHost& h, const TeamHostLogin& login) {
  // An empty user in the login keeps the shared host's user. The other fields replace the host's
  // even when empty, so nothing of an earlier login mixes in.
  if (!login.user.empty()) h.User = login.user;
  h.AuthType = login.authType;
  h.Password = login.password;
  h.KeyUUID = login.keyUUID;
  h.IdentityUUID = login.identityUUID;
  h.UseAgent = login.useAgent;
  h.AgentFingerprint = login.agentFingerprint;
  h.ForwardAgent = login.forwardAgent;
}

// ---- the view ----

std::string localShellLabel(std::string_view shell) {
  if (shell == "pwsh") return "PowerShell 7";
  if (shell == "cmd") return "Eingabeaufforderung";
  if (shell == "wsl") return "WSL";
  if (shell == "powershell") return "Windows PowerShell";
  return "Lokale Shell";
}

// Builds what the interface may see. Password and passphrase are not copied; HasSecret merely
// tells whether the host has something to log in with.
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
    // A shell that cannot be normalised keeps its stored name, so the host still shows up in the
    // list.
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
  // Only the names of the variables go into the view, not their values.
  for (const auto& [name, value] : h.Environment) v.EnvironmentKeys.push_back(name);
  v.LastUsed = lastUsed;
  if (v.ConnectionType == "local") {
    v.HasSecret = true;
  } else if (h.AuthType == "automatic" || h.UseAgent || !h.Password.empty() || !h.KeyPath.empty() ||
             (!h.KeyUUID.empty() && !keyName.empty())) {
    // A key uuid counts just when its name was found. With a uuid whose key is gone, keyName is
    // empty and, without another credential, HasSecret keeps its default.
    v.HasSecret = true;
  } else if (h.AuthType == "identity") {
    v.HasSecret = identityCredential;
  }
  return v;
}

// Why a text that ends up in a generated OpenSSH file is refused: a line
// break in it would start a directive of its own.
base::Status refuseControl(std::string_view field, std::string_view value) {
  if (hasControl(value)) return base::Fail(base::Errorf("save host: {} must not contain control characters", field));
  return base::Ok();
}

}  // namespace

base::Result<StoredHost> loadSecret(vault::Store& store, const std::string& vaultID, const std::string& uuid) {
  auto r = store.Get(vaultID, uuid);
  if (!r) return base::Fail(r.error());
  // The uuid may belong to a key or identity in the same vault, so the type is checked before
  // decoding.
  if (r->Type != kHostRecordType) {
    return base::Fail(base::Errorf("record {} is of type {}, not a host", uuid, base::Quote(r->Type)));
  }
  auto h = decodeHostRecord(*r);
  if (!h) return h;
  // A failed lookup is an error here, because the host is marked to use a tunnel and its path
  // would be missing.
  if (h->WireGuardEnabled) {
    auto path = store.HostWireGuardPath(uuid);
    if (!path) return base::Fail(path.error());
    h->WireGuardPath = *path;
  }
  // The device's own path wins over one in the record. If the table cannot be read, the record's
  // value stays in place.
  if (auto paths = store.HostLocalKeyPaths(); paths) {
    if (auto it = paths->find(uuid); it != paths->end() && !it->second.empty()) h->KeyPath = it->second;
  }
  return h;
}

base::Result<SavedHost> App::SaveHost(SaveHostRequest req) { return saveHost(true, std::move(req)); }

// Works in a fixed order: trim and check, resolve the credential, settle routing, walk the jump
// chain, write. With sync false the host is saved in the same way, but no vault sync is triggered.
base::Result<SavedHost> App::saveHost(bool sync, SaveHostRequest req) {
  auto opened = vaultStore();
  if (!opened) return base::Fail(opened.error());
  vault::Store& store = **opened;

  req.Host = trimmed(req.Host);
  req.User = trimmed(req.User);
  req.KeyPath = trimmed(req.KeyPath);
  req.KeyUUID = trimmed(req.KeyUUID);
  req.Label = trimmed(req.Label);
  req.Group = trimmed(req.Group);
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
    // Compares without regard to case and keeps the first spelling: " Prod", "prod" and "" become
    // the single tag "Prod". The limit below counts what is left after this.
    if (!seenTags.insert(base::ToLower(tag)).second) continue;
    tags.push_back(std::move(tag));
  }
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
  // Forwarding needs an agent, so it switches one on. This must come before the key checks further
  // down, which accept a login without a key when the agent is in use.
  if (req.ForwardAgent || req.AuthType == "agent") req.UseAgent = true;
  if (req.StartupCommand.size() > kMaxStartupCommandBytes) return base::Fail("save host: startup command is too long");
  // One letter and up to 63 letters or digits, so 64 characters at most. The pattern is static so
  // that it is compiled once.
  static const std::regex themePattern("^[A-Za-z][A-Za-z0-9]{0,63}$");
  if (!req.TerminalTheme.empty() && !std::regex_match(req.TerminalTheme, themePattern)) {
    return base::Fail("save host: invalid terminal theme");
  }
  if (req.Environment.size() > kMaxEnvironment) {
    return base::Fail("save host: at most 32 environment variables are supported");
  }
  static const std::regex envPattern("^[A-Za-z_][A-Za-z0-9_]{0,63}$");
  // A name may start with a letter or underscore: "_A1" passes and "1A" is refused. The value is
  // checked for length alone.
  for (const auto& [name, value] : req.Environment) {
    if (!std::regex_match(name, envPattern)) {
      return base::Fail(base::Errorf("save host: invalid environment variable name {}", base::Quote(name)));
    }
    if (value.size() > kMaxEnvironmentValueBytes) {
      return base::Fail(base::Errorf("save host: environment variable {} is too long", name));
    }
  }

  // Two levels: an error when the profile cannot be read, and an empty value inside a success when
  // the vault is not a team vault.
  auto team = teamSyncProfile(store, req.VaultID);
  if (!team) return base::Fail(team.error());

  bool local = req.ConnectionType == "local";
  std::string credentialVault = req.VaultID;
  std::string identityName, keyName;
  // Stays true unless an identity proves to lack a credential; savedHostFrom reads it just for
  // identity logins.
  bool identityCredential = true;
  std::string requestedAuth;
  if (local) {
    auto shell = localterm::NormalizeShell(req.LocalShell);
    if (!shell) return base::Fail(base::Wrap("save host: ", shell.error()));
    req.LocalShell = *shell;
    // Clears all that belongs to a remote login, so that a host changed from ssh to local keeps no
    // old address or credential in its record.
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
    // An empty environment alone means "unchanged" further down and would bring back the stored
    // variables.
    req.ClearEnvironment = true;
  } else {
    req.LocalShell.clear();
    if (req.Host.empty()) return base::Fail("save host: host is required");
    if (req.Port == 0) req.Port = 22;
    static const std::set<std::string> kAuthTypes = {"key", "identity", "agent", "automatic"};
    // An unknown or empty login type falls back to password and is not refused.
    if (kAuthTypes.count(req.AuthType) == 0) req.AuthType = "password";
    requestedAuth = req.AuthType;

    if (*team) {
      if (req.UseLocalKeyPath) {
        return base::Fail(
            "save host: lokale Schlüsselpfade können nicht als persönliche Team-Anmeldung synchronisiert werden");
      }
      // Finds the vault that holds the credential. Agent and password logins need a personal
      // vault, identities and keys are searched for in the personal ones, and "automatic" stays
      // with the team vault's id.
      base::Result<std::string> found = req.VaultID;
      if (req.AuthType == "agent" || req.AuthType == "password") {
        found = services_.teamHosts->RequirePersonalVault(store, **team);
      } else if (req.AuthType == "identity") {
        found = findPersonalRecord(store, trimmed(req.IdentityUUID), "identity", **team);
      } else if (req.AuthType == "key") {
        found = findPersonalRecord(store, req.KeyUUID, "key", **team);
      }
      if (!found) return base::Fail(base::Wrap("save host: ", found.error()));
      credentialVault = *found;
    }

    if (req.AuthType == "identity") {
      req.IdentityUUID = trimmed(req.IdentityUUID);
      auto identity = keychain::loadIdentity(store, credentialVault, req.IdentityUUID);
      if (!identity) return base::Fail(base::Wrap("save host: identity: ", identity.error()));
      const keychain::StoredIdentity& id = identity->second;
      // The identity decides the user and overrides whatever the request held. That is why the
      // check for an empty user sits in the other branch.
      req.User = id.User;
      identityName = id.Name;
      identityCredential = !id.Password.empty();
      // For an identity with a key, the private key alone decides; a password found a line earlier
      // no longer counts.
      if (id.AuthType == "key") {
        auto key = keychain::loadKey(store, credentialVault, id.KeyUUID);
        if (!key) return base::Fail(base::Wrap("save host: identity key: ", key.error()));
        identityCredential = !key->second.PrivatePEM.empty();
      }
    } else if (req.User.empty()) {
      return base::Fail("save host: user is required");
    }
    // A key login draws on a local file or a keychain key, and each branch clears the other source
    // so that one remains. Either may be empty if the agent is in use.
    if (req.AuthType == "key" && req.UseLocalKeyPath) {
      if (req.KeyPath.empty() && !req.UseAgent) return base::Fail("save host: local key path is required");
      req.KeyUUID.clear();
    } else if (req.AuthType == "key") {
      req.KeyPath.clear();
      if (!req.KeyUUID.empty()) {
        auto key = keychain::loadKey(store, credentialVault, req.KeyUUID);
        if (!key) return base::Fail(base::Wrap("save host: keychain key: ", key.error()));
        keyName = key->second.Name;
      } else if (!req.UseAgent) {
        return base::Fail("save host: select a keychain key or enable the SSH agent");
      }
    } else if (req.AuthType == "agent") {
      // The agent holds the keys, so a password, key or passphrase left over from another login
      // type is dropped.
      req.Password.clear();
      req.KeyUUID.clear();
      req.KeyPath.clear();
      req.UseLocalKeyPath = false;
      req.Passphrase.clear();
      req.AgentFingerprint = trimmed(req.AgentFingerprint);
    }
  }

  if (req.Label.empty()) {
    if (local) {
      req.Label = localShellLabel(req.LocalShell);
    } else {
      // Runs after the identity has set the user, so the label shows the real login: deploy on
      // web1 gives "deploy@web1". Blanks are removed.
      req.Label = req.User + "@" + req.Host;
      std::erase(req.Label, ' ');
    }
  }

  // WireGuard routing. `wgPath` is set when this save decides the host's
  // device-local path (empty: remove it).
  bool wgEnabled = false, wgDirect = false;
  std::optional<std::string> wgPath;
  std::optional<StoredHost> existing;
  // A uuid means an update, and the host must already exist in this vault. The stored values are
  // needed below wherever the request leaves something out.
  if (!req.UUID.empty()) {
    auto stored = loadSecret(store, req.VaultID, req.UUID);
    if (!stored) return base::Fail(stored.error());
    existing = std::move(*stored);
  }
  if (local || req.WireGuardMode == "inherit") {
    wgPath = "";
  } else if (req.WireGuardMode == "direct") {
    wgDirect = true;
    wgPath = "";
  } else if (req.WireGuardMode.empty() || req.WireGuardMode == "file") {
    // A path in the request decides, and an empty one turns the tunnel off. Without a path the
    // stored flags are carried over and wgPath stays unset, which leaves the device's path alone.
    if (req.WireGuardPath) {
      std::string path = trimmed(*req.WireGuardPath);
      wgEnabled = !path.empty();
      wgPath = path;
    } else if (existing) {
      wgEnabled = existing->WireGuardEnabled;
      wgDirect = existing->WireGuardDirect;
    }
  } else {
    return base::Fail("WireGuard: invalid host routing mode");
  }
  // The profile is read before anything is written, so a file that cannot be used stops the save.
  if (wgPath && !wgPath->empty()) {
    if (auto st = services_.readWireGuardProfile(*wgPath); !st) return base::Fail(st.error());
  }
  if (!local && req.WireGuardMode == "file" && !wgEnabled) return base::Fail("WireGuard: select a configuration file");
  // With a jump host, this device connects to the first hop and not to the host itself, so the
  // routing has to be set on that hop.
  if ((wgEnabled || wgDirect) && !req.JumpHostUUID.empty()) {
    return base::Fail("WireGuard: set the routing mode on the first jump host");
  }

  if (!req.JumpHostUUID.empty()) {
    std::set<std::string> visited;
    // The host counts as visited from the start. Saving A with the chain B, C, A adds B and C and
    // then fails to add A, which is the cycle. A new host has no uuid yet, so no chain can lead
    // back to it.
    if (!req.UUID.empty()) visited.insert(req.UUID);
    std::string next = req.JumpHostUUID;
    for (int hops = 0; !next.empty(); ++hops) {
      // Hops 0 to 4 load five jump hosts. If a sixth is named, the loop arrives here with hops at
      // 5 and refuses; if not, next is empty and the loop ends.
      if (hops == kMaxJumpHosts) return base::Fail("save host: at most five jump hosts are supported");
      if (!visited.insert(next).second) return base::Fail("save host: jump host chain contains a cycle");
      auto hop = loadSecret(store, req.VaultID, next);
      if (!hop) return base::Fail(base::Wrap("save host: jump host: ", hop.error()));
      if (hop->ConnectionType == "local") return base::Fail("save host: a local shell cannot be used as a jump host");
      next = hop->JumpHostUUID;
    }
  }

  // KeyPath is left out on purpose: the record travels with the vault and the path must not. It is
  // filled in for the view after the write.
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
  h.WireGuardEnabled = wgEnabled;
  h.WireGuardDirect = wgDirect;
  h.UseAgent = req.UseAgent;
  h.AgentFingerprint = req.AgentFingerprint;
  h.ForwardAgent = req.ForwardAgent;
  h.StartupCommand = req.StartupCommand;
  h.TerminalTheme = req.TerminalTheme;
  h.Environment = req.Environment;

  // The view does not return secrets, so a form sent back without them means "keep what is
  // stored". Giving one replaces both: with a new passphrase alone, the stored password is not
  // carried over.
  if (existing && !local && req.AuthType != "identity" && req.AuthType != "agent" && req.Password.empty() &&
      req.Passphrase.empty()) {
    h.Password = existing->Password;
    h.Passphrase = existing->Passphrase;
  }
  // Likewise, an empty environment keeps the stored one unless the request asks to clear it.
  if (existing && req.Environment.empty() && !req.ClearEnvironment) h.Environment = existing->Environment;

  // Other members read this record, so it carries no credential and says "automatic". The request
  // still holds the chosen login, which is saved separately below.
  if (*team && !local) {
    h.AuthType = "automatic";
    h.Password.clear();
    h.KeyUUID.clear();
    h.Passphrase.clear();
    h.IdentityUUID.clear();
    h.UseAgent = false;
    h.AgentFingerprint.clear();
    h.ForwardAgent = false;
  }

  vault::Record record = hostRecord(req.UUID, h);
  // With wgPath set, the record and the device's path are written in one call, where an empty path
  // removes it. A plain Put leaves the path as it is.
  auto put = wgPath ? store.PutWithHostWireGuardPath(req.VaultID, record, *wgPath) : store.Put(req.VaultID, record);
  if (!put) return base::Fail(put.error());
  const std::string& uuid = put->UUID;

  if (*team && !local) {
    // "automatic" means no login of one's own, so an earlier one is removed. This has to follow
    // the Put, because a new host has no uuid before it.
    if (requestedAuth == "automatic") {
      if (auto st = services_.teamHosts->DeleteLogin(store, uuid, **team); !st) {
        return base::Fail(base::Wrap("save host: persönliche Anmeldung entfernen: ", st.error()));
      }
    } else {
      // The fingerprint is trimmed here because the agent branch above is the one place that
      // trimmed it before.
      TeamHostLogin login{credentialVault, req.User,        req.AuthType,    req.Password,
                          req.KeyUUID,     req.IdentityUUID, req.UseAgent,   trimmed(req.AgentFingerprint),
                          req.ForwardAgent};
      if (auto st = services_.teamHosts->SaveLogin(store, uuid, login, **team); !st) {
        return base::Fail(base::Wrap("save host: persönliche Anmeldung: ", st.error()));
      }
    }
  }

  // Written even when empty, so that a host which no longer uses a local key file loses its old
  // path.
  std::string localKeyPath = (req.AuthType == "key" && req.UseLocalKeyPath) ? req.KeyPath : "";
  if (auto st = store.SetHostLocalKeyPath(uuid, localKeyPath); !st) return base::Fail(st.error());
  touchVaults();
  if (sync) triggerVaultSync(req.VaultID);

  h.KeyPath = localKeyPath;
  if (h.WireGuardEnabled) {
    auto path = store.HostWireGuardPath(uuid);
    if (!path) return base::Fail(path.error());
    h.WireGuardPath = *path;
  }
  // The record in h was stripped for the team, so the login is read back to let the view show what
  // was really chosen.
  if (*team && !local && requestedAuth != "automatic") {
    auto login = services_.teamHosts->LoadLogin(store, uuid, **team);
    if (!login) return base::Fail(login.error());
    if (*login) overlayLogin(h, **login);
  }
  return savedHostFrom(uuid, req.VaultID, h, std::nullopt, identityName, keyName, identityCredential);
}

// Loads hosts, identities and keys in one query, builds lookup maps from them and joins each host
// with its device-local values and its login. A host that cannot be decoded is skipped, so one
// broken record does not hide the others.
base::Result<std::vector<SavedHost>> App::Hosts(std::string vaultID) {
  auto opened = vaultStore();
  if (!opened) return base::Fail(opened.error());
  vault::Store& store = **opened;
  auto records = store.ListTypes(vaultID, {std::string(kHostRecordType), "identity", "key"});
  if (!records) return base::Fail(records.error());
  touchVaults();

  auto lastUsed = store.HostLastUsed();
  // Kept apart from the names: a key whose name cannot be decoded still exists and can serve an
  // identity.
  std::set<std::string> keyIDs;
  std::map<std::string, std::string> keyNames;
  std::map<std::string, keychain::StoredIdentity> identities;
  // Also runs over the personal vaults. emplace keeps the first entry, so for the same uuid the
  // listed vault's record wins.
  auto learn = [&](const std::vector<vault::Record>& list) {
    for (const auto& r : list) {
      if (r.Type == "key") {
        keyIDs.insert(r.UUID);
        if (auto name = keyName(r)) keyNames.emplace(r.UUID, *name);
      } else if (r.Type == "identity") {
        if (auto id = keychain::decodeStoredIdentity(r)) identities.emplace(r.UUID, *id);
      }
    }
  };
  learn(*records);

  auto team = teamSyncProfile(store, vaultID);
  if (!team) return base::Fail(team.error());
  // Logins of team hosts point to identities and keys in personal vaults, whose names would
  // otherwise be missing from the list.
  if (*team) {
    auto personal = services_.teamHosts->PersonalVaultIDs(store, **team);
    if (!personal) return base::Fail(personal.error());
    for (const auto& id : *personal) {
      auto list = store.ListTypes(id, {"identity", "key"});
      if (!list) return base::Fail(list.error());
      learn(*list);
    }
  }

  auto keyPaths = store.HostLocalKeyPaths();
  std::vector<SavedHost> out;
  for (const auto& r : *records) {
    if (r.Type != kHostRecordType) continue;
    auto h = decodeHostRecord(r);
    if (!h) continue;
    if (h->WireGuardEnabled) {
      if (auto path = store.HostWireGuardPath(r.UUID)) h->WireGuardPath = *path;
    }
    // Local key paths and last-use times are extras: if either table cannot be read, the list
    // still appears without them.
    if (keyPaths) {
      if (auto it = keyPaths->find(r.UUID); it != keyPaths->end() && !it->second.empty()) h->KeyPath = it->second;
    }
    // Must come before the lookups below, because the login replaces the identity and key uuids
    // they search for.
    if (*team) {
      auto login = services_.teamHosts->LoadLogin(store, r.UUID, **team);
      if (!login) return base::Fail(login.error());
      if (*login) overlayLogin(*h, **login);
    }
    bool identityCredential = true;
    std::string identityName;
    if (auto it = identities.find(h->IdentityUUID); it != identities.end()) identityName = it->second.Name;
    if (h->AuthType == "identity") {
      auto it = identities.find(h->IdentityUUID);
      // Here an identity's key record merely has to exist, so that no private key is opened for a
      // list. An identity with no password and a deleted key gives false.
      identityCredential = it != identities.end() &&
                           (!it->second.Password.empty() ||
                            (!it->second.KeyUUID.empty() && keyIDs.count(it->second.KeyUUID) != 0));
    }
    std::optional<base::WallTime> used;
    if (lastUsed) {
      if (auto it = lastUsed->find(r.UUID); it != lastUsed->end()) used = it->second;
    }
    std::string keyName;
    // An unknown key leaves the name empty, and savedHostFrom then does not count that key as a
    // secret.
    if (auto it = keyNames.find(h->KeyUUID); it != keyNames.end()) keyName = it->second;
    out.push_back(savedHostFrom(r.UUID, vaultID, *h, used, identityName, keyName, identityCredential));
  }
  return out;
}

// The team profile is read before anything is deleted, because it is needed to remove the personal
// login afterwards. The sync comes last, once the record, the login and the local key path are
// dealt with.
base::Status App::DeleteHost(std::string vaultID, std::string hostUUID) {
  auto opened = vaultStore();
  if (!opened) return base::Fail(opened.error());
  vault::Store& store = **opened;
  auto team = teamSyncProfile(store, vaultID);
  if (!team) return base::Fail(team.error());
  if (auto st = store.Delete(vaultID, hostUUID); !st) return st;
  if (*team) {
    if (auto st = services_.teamHosts->DeleteLogin(store, hostUUID, **team); !st) return st;
  }
  if (auto st = store.SetHostLocalKeyPath(hostUUID, ""); !st) return st;
  touchVaults();
  triggerVaultSync(vaultID);
  return base::Ok();
}

}  // namespace velmorane::bridge
