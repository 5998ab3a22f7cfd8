// Opening a saved host: its login, its jump chain and its startup text
// turned into a connect request (or a local shell), and its last use
// remembered; and opening an ad-hoc target as an identity.

#include <algorithm>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "bridge/common/appcontext.hpp"
#include "bridge/common/sshconnect.hpp"
#include "bridge/common/terminalregistrar.hpp"
#include "bridge/common/vaultaccess.hpp"
#include "bridge/hosts/hostsapi.hpp"
#include "bridge/services.hpp"
#include "bridge/wireguard/wireguardsettings.hpp"
#include "hosts/jumpchain.hpp"
#include "hosts/record.hpp"
#include "hosts/startup.hpp"
#include "keychain/agent.hpp"
#include "keychain/identities.hpp"
#include "keychain/keys.hpp"
#include "sshkey/sshkey.hpp"
#include "vault/errors.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {

using base::Fail;

namespace {

// Copies the host's own credentials (or the identity's or keychain key's
// it names) from `credentialVault` into the request.
base::Status copyStoredAuth(vault::Store& store, const std::string& credentialVault, ConnectRequest& r,
                            const hosts::StoredHost& h) {
  // Forwarding needs the agent too, so ForwardAgent alone turns UseAgent on: stored false and true
  // become true and true. All three fields are set before the kind of login is looked at, so they
  // hold for every kind and overwrite what the caller put there.
  r.UseAgent = h.UseAgent || h.ForwardAgent;
  r.AgentFingerprint = h.AgentFingerprint;
  r.ForwardAgent = h.ForwardAgent;
  // An identity carries its own user, which replaces the one taken from the host record. Only one
  // secret is copied: a key wins, and the password is used just when the identity has no key.
  if (h.AuthType == "identity") {
    auto login = keychain::identityLogin(store, credentialVault, h.IdentityUUID);
    if (!login) return Fail(login.error());
    r.User = std::move(login->User);
    if (!login->KeyPEM.empty()) {
      r.PrivateKeyPEM = std::move(login->KeyPEM);
    } else {
      r.Password = std::move(login->Password);
    }
    return base::Ok();
  }
  if (h.AuthType == "key") {
    // A local path wins over the keychain: with both a KeyUUID and a KeyPath the path is used, and
    // the UUID counts only while KeyPath is empty. With neither, the request gets an empty path
    // and no error is raised here.
    if (h.KeyUUID.empty() || !h.KeyPath.empty()) {
      r.PrivateKeyPath = h.KeyPath;
      r.Passphrase = h.Passphrase;
      return base::Ok();
    }
    auto key = keychain::loadKey(store, credentialVault, h.KeyUUID);
    if (!key) return Fail(key.error());
    auto pem = keychain::keyForSSHLayer(key->second);
    // The stored key is wiped before the conversion is checked, so the error return does not leave
    // it behind either.
    sshkey::Wipe(key->second.PrivatePEM);
    if (!pem) return Fail(pem.error());
    r.PrivateKeyPEM = std::move(*pem);
    return base::Ok();
  }
  // Every AuthType other than "identity" and "key" ends here. An empty password is copied as it
  // is; whether the login can work without one is not decided here.
  r.Password = h.Password;
  return base::Ok();
}

}  // namespace

// An agent that holds at least one key ends the search, and no vault is read. Otherwise the
// private keys of `vaults` are collected in the order given, which is the order they have in the
// request. The user is left untouched.
base::Status HostsAPI::applyAutomaticAuth(vault::Store& store, const std::vector<std::string>& vaults,
                                          ConnectRequest& r) {
  if (auto agent = keychain::agentStatus(app_.context()); agent.Available && agent.KeyCount > 0) {
    r.UseAgent = true;
    // connectSaved may already have copied the host's stored fingerprint into the request; the
    // automatic login drops it, so that choice plays no part here.
    r.AgentFingerprint.clear();
    return base::Ok();
  }
  for (const auto& v : vaults) {
    auto records = store.ListTypes(v, {"key"});
    if (!records) return Fail(records.error());
    for (const auto& rec : *records) {
      auto key = keychain::decodeStoredKey(rec);
      // A record that does not decode or has no private part is passed over, so the other keys can
      // still be used. A failed listing or conversion, by contrast, ends the whole login.
      if (!key || key->PrivatePEM.empty()) continue;
      auto pem = keychain::keyForSSHLayer(*key);
      sshkey::Wipe(key->PrivatePEM);
      if (!pem) return Fail(pem.error());
      r.PrivateKeyPEMs.push_back(std::move(*pem));
    }
  }
  // Also reached when `vaults` is empty, so a member without personal vaults gets the same advice
  // as one without keys.
  if (r.PrivateKeyPEMs.empty()) {
    return Fail(
        "keine persönliche Anmeldung gefunden; Host bearbeiten und eigene Anmeldung speichern oder SSH-Agent "
        "aktivieren");
  }
  return base::Ok();
}

// Decides whose credentials apply. In a vault without a team the host record's own login is used;
// in a team vault the record must say "automatic", and the login comes from the member, either as
// one saved for this host or from the agent or personal keys. It runs for the target and for every
// jump host, so each hop settles its login by itself.
base::Status HostsAPI::applyStoredAuth(vault::Store& store, const std::string& vaultID, const std::string& hostUUID,
                                       ConnectRequest& r, const hosts::StoredHost& h) {
  auto sync = services_.accountLink->SyncProfile(store, vaultID);
  // A missing sync profile just means a vault without a team. Any other error has to stop here,
  // since going on would treat a possible team vault as a personal one and use the login in the
  // shared record.
  if (!sync && !base::Is(sync.error(), vault::ErrNotFound)) return Fail(sync.error());
  if (!sync || sync->teamID.empty()) {
    if (h.AuthType == "automatic") return applyAutomaticAuth(store, {vaultID}, r);
    return copyStoredAuth(store, vaultID, r, h);
  }
  // Checked before the member's own login is looked up, so having one does not help as long as the
  // shared record still names a kind such as "password".
  if (h.AuthType != "automatic") {
    return Fail(
        "team host: gemeinsam gespeicherte Legacy-Anmeldung ist deaktiviert; Host bearbeiten und eigene Anmeldung "
        "speichern");
  }
  auto login = services_.teamHosts->LoadLogin(store, hostUUID, *sync);
  if (!login) return Fail(login.error());
  // A successful lookup can still hold nothing: an error is handled above, while an empty value
  // means the member saved no login for this host.
  if (*login) {
    // The member's login is laid over a copy of the record so that copyStoredAuth can serve both
    // cases and `h` stays unchanged for the caller.
    hosts::StoredHost own = h;
    own.AuthType = (*login)->authType;
    own.Password = (*login)->password;
    own.KeyUUID = (*login)->keyUUID;
    own.IdentityUUID = (*login)->identityUUID;
    own.UseAgent = (*login)->useAgent;
    own.AgentFingerprint = (*login)->agentFingerprint;
    own.ForwardAgent = (*login)->forwardAgent;
    // An empty user keeps the host's. This has to come before copyStoredAuth, because an identity
    // may replace the user once more.
    if (!(*login)->user.empty()) r.User = (*login)->user;
    // The key and identity UUIDs belong to the vault the login names, so they are looked up there
    // and not in the team vault.
    auto st = copyStoredAuth(store, (*login)->vaultID, r, own);
    // The callers wipe only their own record, so the password in this copy has to be cleared here,
    // whether or not copying worked.
    sshkey::Wipe(own.Password);
    return st;
  }
  auto personal = services_.teamHosts->PersonalVaultIDs(store, *sync);
  if (!personal) return Fail(personal.error());
  return applyAutomaticAuth(store, *personal, r);
}

// The walk starts at the jump host nearest the target and moves outwards, while the caller needs
// the hops in dialling order. For a target behind `inner` behind `outer` the walk collects inner,
// outer and the result is outer, inner.
base::Result<std::vector<ConnectRequest>> HostsAPI::resolveJumpChain(vault::Store& store, const std::string& vaultID,
                                                                     const std::string& hostUUID,
                                                                     const std::string& firstJump) {
  std::vector<ConnectRequest> hops;
  auto addHop = [&](const std::string& uuid, hosts::StoredHost& hop) -> base::Status {
    ConnectRequest r;
    r.Host = hop.Host;
    r.Port = hop.Port;
    r.User = hop.User;
    // Which hop is the outermost is known only after the walk, so each one gets its route here and
    // all but the first lose it again below.
    auto route = effectiveWireGuard(store, vaultID, hop);
    if (!route) return Fail(route.error());
    r.guardEnabled = route->enabled;
    r.guardPath = route->path;
    auto st = applyStoredAuth(store, vaultID, uuid, r, hop);
    // Wiped before the status is checked, so a refused login clears the hop's secrets as well.
    sshkey::Wipe(hop.Password);
    sshkey::Wipe(hop.Passphrase);
    if (!st) return Fail(base::Wrap("connect saved: jump host auth: ", st.error()));
    hops.push_back(std::move(r));
    return base::Ok();
  };
  auto walked = hosts::walkJumpChain(store, vaultID, hostUUID, firstJump, "connect saved", addHop);
  if (!walked) return Fail(walked.error());
  std::reverse(hops.begin(), hops.end());
  // Only the outermost hop is dialled from here; the others go through it.
  for (std::size_t i = 1; i < hops.size(); ++i) {
    // hops[0] keeps its route. With no hop or just one the loop body does not run.
    hops[i].guardEnabled = false;
    hops[i].guardPath.clear();
  }
  return hops;
}

// Called once the session is open, so a failed write is only logged: returning it would report a
// working connection as failed.
void HostsAPI::touchSavedHost(vault::Store& store, const std::string& hostUUID) {
  if (auto st = store.TouchHostUsed(hostUUID, services_.clock->Now()); !st) {
    base::Logf("velmorane: letzter Verbindungszeitpunkt nicht geschrieben: {}", st.error());
  }
}

// Common road of the four ConnectSaved methods. A local host ends early with a shell; otherwise
// login, jump chain and route are settled in that order before anything is dialled. Only a
// successful open counts as a use of the host. With `sftp` set there is no startup text, no agent
// forwarding and no local host.
base::Result<ConnectResponse> HostsAPI::connectSaved(const std::string& vaultID, const std::string& hostUUID,
                                                     const std::string& extraCommand, int cols, int rows, bool sftp,
                                                     const std::string& traceID) {
  auto opened = vaults_.vaultStore();
  if (!opened) return Fail(opened.error());
  vault::Store& store = **opened;
  auto h = hosts::loadSecret(store, vaultID, hostUUID);
  if (!h) return Fail(h.error());
  // Clears the secrets on every return below, early errors included. It refers to the record in
  // `h`, so it must be declared after `h`: it is then destroyed first, while the record still
  // exists.
  struct Wipe {
    hosts::StoredHost& h;
    ~Wipe() {
      sshkey::Wipe(h.Password);
      sshkey::Wipe(h.Passphrase);
    }
  } wipe{*h};
  vaults_.touchVaults();
  std::string startup = sftp ? "" : hosts::combineStartupCommands(h->StartupCommand, extraCommand);

  if (h->ConnectionType == "local") {
    if (sftp) return Fail("connect saved sftp: local terminals do not support SFTP");
    auto resp = terminals_.connectLocalAt(h->LocalShell.empty() ? "default" : h->LocalShell, startup, "", cols, rows);
    if (!resp) return Fail(resp.error());
    touchSavedHost(store, hostUUID);
    return resp;
  }

  ConnectRequest r;
  r.Host = h->Host;
  r.Port = h->Port;
  r.User = h->User;
  r.Cols = cols;
  r.Rows = rows;
  r.TraceID = traceID;
  // These values matter for an automatic login, which does not go through copyStoredAuth and
  // leaves ForwardAgent as set here. The other kinds write all three again.
  r.UseAgent = h->UseAgent;
  r.AgentFingerprint = h->AgentFingerprint;
  r.ForwardAgent = h->ForwardAgent;
  r.Environment = h->Environment;
  r.StartupCommand = std::move(startup);
  if (auto st = applyStoredAuth(store, vaultID, hostUUID, r, *h); !st) return Fail(st.error());
  auto hops = resolveJumpChain(store, vaultID, hostUUID, h->JumpHostUUID);
  if (!hops) return Fail(hops.error());
  r.jumps = std::move(*hops);
  // With jump hosts the first of them reaches the network, not the target.
  if (r.jumps.empty()) {
    auto route = effectiveWireGuard(store, vaultID, *h);
    if (!route) return Fail(route.error());
    r.guardEnabled = route->enabled;
    r.guardPath = route->path;
  }
  // Has to follow applyStoredAuth, which may set the flag again. UseAgent stays, so the agent can
  // still log in to the target.
  if (sftp) r.ForwardAgent = false;

  auto resp = ssh_.connect(false, std::move(r));
  if (!resp) return Fail(resp.error());
  touchSavedHost(store, hostUUID);
  return resp;
}

base::Result<ConnectResponse> HostsAPI::ConnectSaved(std::string vaultID, std::string hostUUID, int cols, int rows) {
  return connectSaved(vaultID, hostUUID, "", cols, rows, false, "");
}

base::Result<ConnectResponse> HostsAPI::ConnectSavedTraced(std::string vaultID, std::string hostUUID, int cols,
                                                           int rows, std::string traceID) {
  return connectSaved(vaultID, hostUUID, "", cols, rows, false, traceID);
}

base::Result<ConnectResponse> HostsAPI::ConnectSavedWithStartup(std::string vaultID, std::string hostUUID,
                                                                std::string command, int cols, int rows) {
  // Tested before the vault is opened, so a bad snippet is refused even when the host does not
  // exist.
  if (auto st = hosts::checkStartupSnippet(command); !st) return Fail(st.error());
  return connectSaved(vaultID, hostUUID, command, cols, rows, false, "");
}

base::Result<ConnectResponse> HostsAPI::ConnectSavedWithStartupTraced(std::string vaultID, std::string hostUUID,
                                                                      std::string command, int cols, int rows,
                                                                      std::string traceID) {
  if (auto st = hosts::checkStartupSnippet(command); !st) return Fail(st.error());
  return connectSaved(vaultID, hostUUID, command, cols, rows, false, traceID);
}

// There is no host record here: address and port come from the caller, and neither jump hosts nor
// a startup text apply. Success is written to the connection history, where connectSaved updates
// the host's last use instead.
base::Result<ConnectResponse> HostsAPI::connectIdentity(const std::string& vaultID, const std::string& identityUUID,
                                                        const std::string& host, int port, int cols, int rows,
                                                        const std::string& traceID) {
  auto store = vaults_.vaultStore();
  if (!store) return base::Fail(store.error());
  auto login = keychain::identityLogin(**store, vaultID, identityUUID);
  if (!login) return base::Fail(login.error());
  ConnectRequest r;
  r.Host = host;
  r.Port = port;
  // Copied, not moved, because the history entry below still reads the user after the connect.
  r.User = login->User;
  r.Password = std::move(login->Password);
  r.PrivateKeyPEM = std::move(login->KeyPEM);
  r.Cols = cols;
  r.Rows = rows;
  r.TraceID = traceID;
  auto route = wireGuardDefault(**store, vaultID);
  if (!route) return base::Fail(route.error());
  // An empty default path means no tunnel, so the flag follows from the path alone.
  r.guardEnabled = !route->empty();
  r.guardPath = *route;
  vaults_.touchVaults();
  auto resp = ssh_.connect(false, std::move(r));
  if (!resp) return base::Fail(resp.error());
  vault::HistoryEntry entry;
  entry.Host = host;
  entry.Port = port;
  entry.User = login->User;
  entry.AuthType = "identity";
  entry.VaultID = vaultID;
  entry.IdentityUUID = identityUUID;
  entry.LastUsed = services_.clock->Now();
  // The session is already open, so a history that cannot be written is logged and the connection
  // is still returned.
  if (auto st = (*store)->RecordHistory(entry); !st) {
    base::Logf("velmorane: Identity-Verlauf nicht geschrieben: {}", st.error());
  }
  return resp;
}

base::Result<ConnectResponse> HostsAPI::ConnectIdentity(std::string vaultID, std::string identityUUID, std::string host,
                                                        int port, int cols, int rows) {
  return connectIdentity(vaultID, identityUUID, host, port, cols, rows, "");
}

base::Result<ConnectResponse> HostsAPI::ConnectIdentityTraced(std::string vaultID, std::string identityUUID,
                                                              std::string host, int port, int cols, int rows,
                                                              std::string traceID) {
  return connectIdentity(vaultID, identityUUID, host, port, cols, rows, traceID);
}

}  // namespace velmorane::bridge
