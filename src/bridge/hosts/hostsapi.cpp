// Saved hosts: storing them by the hosts package's rules, listing them for
// the vault tab, deleting them. A team vault's host keeps the member's own
// login in one of the member's personal vaults.

#include "bridge/hosts/hostsapi.hpp"

#include <map>
#include <set>

#include "base/strings.hpp"
#include "bridge/common/teamvaults.hpp"
#include "bridge/common/vaultaccess.hpp"
#include "bridge/hosts/hostsapi_json.hpp"
#include "bridge/services.hpp"
#include "hosts/record.hpp"
#include "hosts/savehost.hpp"
#include "hosts/view.hpp"
#include "keychain/identities.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {

namespace {

// Copies the trimmed view into a string of its own, so the result does not depend on the argument
// staying alive.
std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// A team member's own login laid over the team's copy of the host.
void overlayLogin(hosts::StoredHost& h, const TeamHostLogin& login) {
  // An empty user in the login keeps the user of the team's copy. The assignments below have no
  // such test, so an empty password or key in the login replaces whatever the shared record held.
  if (!login.user.empty()) h.User = login.user;
  h.AuthType = login.authType;
  h.Password = login.password;
  h.KeyUUID = login.keyUUID;
  h.IdentityUUID = login.identityUUID;
  h.UseAgent = login.useAgent;
  h.AgentFingerprint = login.agentFingerprint;
  h.ForwardAgent = login.forwardAgent;
}

}  // namespace

HostsAPI::HostsAPI(const Services& services, const AppContext& app, VaultAccess& vaults, TeamVaults& teams,
                   TerminalRegistrar& terminals, SSHConnector& ssh)
    : services_(services), app_(app), vaults_(vaults), teams_(teams), terminals_(terminals), ssh_(ssh) {}

base::Result<hosts::SavedHost> HostsAPI::SaveHost(hosts::SaveHostRequest req) { return saveHost(true, std::move(req)); }

// The request is normalised and checked first, then the record is put, and then the state keyed by
// the host's uuid follows: the member's login and this device's key path. A request refused by the
// checks therefore stores no host record.
base::Result<hosts::SavedHost> HostsAPI::saveHost(bool sync, hosts::SaveHostRequest req) {
  auto opened = vaults_.vaultStore();
  if (!opened) return base::Fail(opened.error());
  vault::Store& store = **opened;

  // Must precede the comparison with "local" below, which is exact, while a request may arrive as
  // " Local ".
  if (auto st = hosts::normaliseHostFields(req); !st) return base::Fail(st.error());
  auto team = teams_.teamSyncProfile(store, req.VaultID);
  if (!team) return base::Fail(team.error());

  bool local = req.ConnectionType == "local";
  // Stays the host's own vault unless a team host's login is found in a personal one.
  std::string credentialVault = req.VaultID;
  hosts::HostLogin login;
  std::string requestedAuth;
  if (local) {
    if (auto st = hosts::normaliseLocalHost(req); !st) return base::Fail(st.error());
  } else {
    if (auto st = hosts::normaliseRemoteHost(req); !st) return base::Fail(st.error());
    // The auth type as normalised. It stays empty for a local shell and decides after the put
    // whether a team member's login is saved or removed.
    requestedAuth = req.AuthType;

    if (*team) {
      if (req.UseLocalKeyPath) {
        return base::Fail(
            "save host: lokale Schlüsselpfade können nicht als persönliche Team-Anmeldung synchronisiert werden");
      }
      // Starts as the host's vault, so an auth type without a branch here, such as "automatic",
      // keeps credentialVault at the team vault. Agent and password logins need a personal vault
      // to be kept in; an identity or key is looked up among the member's personal records.
      base::Result<std::string> found = req.VaultID;
      if (req.AuthType == "agent" || req.AuthType == "password") {
        found = services_.teamHosts->RequirePersonalVault(store, **team);
      } else if (req.AuthType == "identity") {
        found = teams_.findPersonalRecord(store, trimmed(req.IdentityUUID), "identity", **team);
      } else if (req.AuthType == "key") {
        found = teams_.findPersonalRecord(store, req.KeyUUID, "key", **team);
      }
      if (!found) return base::Fail(base::Wrap("save host: ", found.error()));
      credentialVault = *found;
    }

    // Checked against credentialVault rather than req.VaultID: a team host's identity or key lives
    // in the vault just found. The names in the result go into the answer at the end.
    auto checked = hosts::checkHostLogin(store, credentialVault, req);
    if (!checked) return base::Fail(checked.error());
    login = std::move(*checked);
  }
  // Runs after normalisation, so that a host sent as " db1 " for root is labelled "root@db1".
  hosts::applyDefaultLabel(req, local);

  std::optional<hosts::StoredHost> existing;
  // An empty uuid means a new host. For an edit the stored record is loaded, so that fields left
  // blank, such as the password, can be carried over; an unknown uuid fails here, before the put.
  if (!req.UUID.empty()) {
    auto stored = hosts::loadSecret(store, req.VaultID, req.UUID);
    if (!stored) return base::Fail(stored.error());
    existing = std::move(*stored);
  }
  // Points into `existing`, which has to outlive the two calls that take it.
  const hosts::StoredHost* before = existing ? &*existing : nullptr;
  auto routing = hosts::wireGuardRouting(req, before, local, services_.readWireGuardProfile);
  if (!routing) return base::Fail(routing.error());
  if (auto st = hosts::checkJumpHosts(store, req); !st) return base::Fail(st.error());
  // The last argument marks a team host, whose shared record is stored with auth type "automatic"
  // and without the member's password.
  hosts::StoredHost h = hosts::storedHostFrom(req, *routing, before, local, team->has_value());

  vault::Record record = hosts::hostRecord(req.UUID, h);
  // A path chosen by the routing goes to the store together with the record. When the routing
  // names none, as when an edit sends no path, the plain put is used.
  auto put = routing->path ? store.PutWithHostWireGuardPath(req.VaultID, record, *routing->path)
                           : store.Put(req.VaultID, record);
  if (!put) return base::Fail(put.error());
  // A new host gets its uuid from the put, so the steps below use this one and not req.UUID, which
  // may be empty.
  const std::string& uuid = put->UUID;

  if (*team && !local) {
    // Going back to "automatic" removes the login an earlier save may have left, or it would still
    // be laid over the shared record.
    if (requestedAuth == "automatic") {
      if (auto st = services_.teamHosts->DeleteLogin(store, uuid, **team); !st) {
        return base::Fail(base::Wrap("save host: persönliche Anmeldung entfernen: ", st.error()));
      }
    } else {
      // Filled by position: the order here must match the fields of TeamHostLogin.
      TeamHostLogin own{credentialVault, req.User,         req.AuthType, req.Password,
                        req.KeyUUID,     req.IdentityUUID, req.UseAgent, trimmed(req.AgentFingerprint),
                        req.ForwardAgent};
      if (auto st = services_.teamHosts->SaveLogin(store, uuid, own, **team); !st) {
        return base::Fail(base::Wrap("save host: persönliche Anmeldung: ", st.error()));
      }
    }
  }

  // Empty for a host that does not use a local key path, and written regardless, so that changing
  // a host from a key file to a password clears the path kept on this device.
  std::string localKeyPath = (req.AuthType == "key" && req.UseLocalKeyPath) ? req.KeyPath : "";
  if (auto st = store.SetHostLocalKeyPath(uuid, localKeyPath); !st) return base::Fail(st.error());
  vaults_.touchVaults();
  // Comes after the last write, so a save that failed in a step above asks for no sync.
  if (sync) vaults_.triggerVaultSync(req.VaultID);

  // The stored record does not carry the key path, so the answer takes it from here. The WireGuard
  // path is read back from the store because an edit that keeps its routing sends none.
  h.KeyPath = localKeyPath;
  if (h.WireGuardEnabled) {
    auto path = store.HostWireGuardPath(uuid);
    if (!path) return base::Fail(path.error());
    h.WireGuardPath = *path;
  }
  // Without this the answer for a team host would show the shared "automatic" instead of the login
  // just saved.
  if (*team && !local && requestedAuth != "automatic") {
    auto own = services_.teamHosts->LoadLogin(store, uuid, **team);
    if (!own) return base::Fail(own.error());
    if (*own) overlayLogin(h, **own);
  }
  return hosts::savedHostFrom(uuid, req.VaultID, h, std::nullopt, login.identityName, login.keyName,
                              login.identityCredential);
}

namespace {
// Vaults whose answers are kept; a user works in a few at a time.
constexpr std::size_t kKeptAnswers = 4;
}  // namespace

// A kept answer is used when the write count, the store object and the unlocked state all agree;
// otherwise the records are read anew. The lock is held for the lookup and the insertion but not
// for the reading, so two callers may build the same answer side by side.
base::Result<HostsAPI::Listing> HostsAPI::listing(const std::string& vaultID) {
  auto opened = vaults_.vaultStore();
  if (!opened) return base::Fail(opened.error());
  // Counted before anything is read: a write that ends while the answer is
  // made leaves the count behind it, and the next call makes it anew.
  const std::uint64_t writes = (*opened)->WriteCount();
  // A team vault's own logins are the team service's, which may keep them
  // outside the store: its answer is made anew every time.
  auto team = teams_.teamSyncProfile(**opened, vaultID);
  if (!team) return base::Fail(team.error());
  if (*team) {
    auto out = listHosts(**opened, vaultID);
    if (!out) return base::Fail(out.error());
    return Listing{std::make_shared<const std::vector<hosts::SavedHost>>(std::move(*out)), nullptr, false};
  }
  {
    std::lock_guard lock(answersMu_);
    auto it = answers_.find(vaultID);
    // A weak pointer to a store that is gone locks to null and cannot equal the open one. The
    // unlocked test keeps a vault locked since from being answered out of memory.
    if (it != answers_.end() && it->second.writes == writes && it->second.store.lock() == *opened &&
        (*opened)->IsUnlocked(vaultID)) {
      // A kept answer counts as use of the vaults too, as listHosts does when it reads.
      vaults_.touchVaults();
      return Listing{it->second.hosts, it->second.encoded, true};
    }
  }
  auto out = listHosts(**opened, vaultID);
  if (!out) return base::Fail(out.error());
  auto kept = std::make_shared<const std::vector<hosts::SavedHost>>(std::move(*out));
  std::lock_guard lock(answersMu_);
  // Makes room when a fifth vault comes in; replacing a vault's own entry evicts nothing. The one
  // dropped is the first in key order, not the oldest.
  if (answers_.size() >= kKeptAnswers && !answers_.contains(vaultID)) answers_.erase(answers_.begin());
  // Stored under the count from before the reading: if that was 7 and a save made it 8 meanwhile,
  // the next call compares 7 with 8 and reads again.
  answers_[vaultID] = Answer{*opened, writes, kept, nullptr};
  return Listing{kept, nullptr, true};
}

base::Result<std::vector<hosts::SavedHost>> HostsAPI::Hosts(std::string vaultID) {
  auto l = listing(vaultID);
  if (!l) return base::Fail(l.error());
  // Copies the list, so that the caller's changes do not reach the shared answer.
  return *l->hosts;
}

base::Result<EncodedJSON> HostsAPI::HostsJSON(std::string vaultID) {
  auto l = listing(vaultID);
  if (!l) return base::Fail(l.error());
  if (l->encoded) return EncodedJSON{l->encoded};
  // Encoded outside the lock: thousands of hosts take a while.
  auto text = std::make_shared<const std::string>(encodeAnswer(nlohmann::json(*l->hosts)));
  if (l->kept) {
    // The comparison below is of pointers: a list rebuilt meanwhile is a different object even
    // when its contents are equal.
    std::lock_guard lock(answersMu_);
    // Kept with its answer only while that is still the kept one.
    if (auto it = answers_.find(vaultID); it != answers_.end() && it->second.hosts == l->hosts) {
      it->second.encoded = text;
    }
  }
  return EncodedJSON{std::move(text)};
}

base::Result<std::vector<hosts::SavedHost>> HostsAPI::listHosts(vault::Store& store, const std::string& vaultID) {
  // Identities and keys come along in the same call, so that names are resolved from memory
  // instead of by a read per host.
  auto records = store.ListTypes(vaultID, {std::string(hosts::kHostRecordType), "identity", "key"});
  if (!records) return base::Fail(records.error());
  vaults_.touchVaults();

  auto lastUsed = store.HostLastUsed();
  std::set<std::string> keyIDs;
  std::map<std::string, std::string> keyNames;
  std::map<std::string, keychain::StoredIdentity> identities;
  // Records a key's uuid even when its name cannot be read, because the credential test below
  // needs just the uuid. On a duplicate uuid the first record learnt wins, which is the listed
  // vault's own.
  auto learn = [&](const std::vector<vault::Record>& list) {
    for (const auto& r : list) {
      if (r.Type == "key") {
        keyIDs.insert(r.UUID);
        if (auto name = hosts::keyRecordName(r)) keyNames.emplace(r.UUID, *name);
      } else if (r.Type == "identity") {
        if (auto id = keychain::decodeStoredIdentity(r)) identities.emplace(r.UUID, *id);
      }
    }
  };
  learn(*records);

  auto team = teams_.teamSyncProfile(store, vaultID);
  if (!team) return base::Fail(team.error());
  if (*team) {
    // A member's login may point to a key or identity in a personal vault, so those are learnt
    // before the hosts are built.
    auto personal = services_.teamHosts->PersonalVaultIDs(store, **team);
    if (!personal) return base::Fail(personal.error());
    for (const auto& id : *personal) {
      auto list = store.ListTypes(id, {"identity", "key"});
      if (!list) return base::Fail(list.error());
      learn(*list);
    }
  }

  auto keyPaths = store.HostLocalKeyPaths();
  std::vector<hosts::SavedHost> out;
  out.reserve(records->size());
  for (const auto& r : *records) {
    if (r.Type != hosts::kHostRecordType) continue;
    auto h = hosts::decodeHostRecord(r);
    // A record that does not decode is skipped, so it cannot hide the other hosts.
    if (!h) continue;
    if (h->WireGuardEnabled) {
      if (auto path = store.HostWireGuardPath(r.UUID)) h->WireGuardPath = *path;
    }
    if (keyPaths) {
      if (auto it = keyPaths->find(r.UUID); it != keyPaths->end() && !it->second.empty()) h->KeyPath = it->second;
    }
    // Must come before the lookups below: the login replaces the auth type, identity and key they
    // go by.
    if (*team) {
      auto login = services_.teamHosts->LoadLogin(store, r.UUID, **team);
      if (!login) return base::Fail(login.error());
      if (*login) overlayLogin(*h, **login);
    }
    // Stays true for hosts that do not log in by identity. An identity counts when it holds a
    // password or names a key learnt above; one with neither, or one not found, gives false.
    bool identityCredential = true;
    std::string identityName;
    if (auto it = identities.find(h->IdentityUUID); it != identities.end()) identityName = it->second.Name;
    if (h->AuthType == "identity") {
      auto it = identities.find(h->IdentityUUID);
      identityCredential =
          it != identities.end() &&
          (!it->second.Password.empty() || (!it->second.KeyUUID.empty() && keyIDs.count(it->second.KeyUUID) != 0));
    }
    std::optional<base::WallTime> used;
    // A failed read of the last uses leaves them blank and does not fail the listing; the key
    // paths are treated likewise.
    if (lastUsed) {
      if (auto it = lastUsed->find(r.UUID); it != lastUsed->end()) used = it->second;
    }
    std::string keyName;
    if (auto it = keyNames.find(h->KeyUUID); it != keyNames.end()) keyName = it->second;
    out.push_back(hosts::savedHostFrom(r.UUID, vaultID, *h, used, identityName, keyName, identityCredential));
  }
  return out;
}

base::Status HostsAPI::DeleteHost(std::string vaultID, std::string hostUUID) {
  auto opened = vaults_.vaultStore();
  if (!opened) return base::Fail(opened.error());
  vault::Store& store = **opened;
  // Asked before the delete, so that a failure here leaves the host in place.
  auto team = teams_.teamSyncProfile(store, vaultID);
  if (!team) return base::Fail(team.error());
  // A record that does not open cannot show its type; it is deleted all the
  // same, or it would stay for ever.
  if (auto st = hosts::checkHostRecord(store, vaultID, hostUUID);
      !st && !base::Is(st.error(), vault::ErrDecryptionFailed)) {
    return st;
  }
  if (auto st = store.Delete(vaultID, hostUUID); !st) return st;
  if (*team) {
    if (auto st = services_.teamHosts->DeleteLogin(store, hostUUID, **team); !st) return st;
  }
  // The key path is kept on this device apart from the record, so it is cleared separately.
  if (auto st = store.SetHostLocalKeyPath(hostUUID, ""); !st) return st;
  vaults_.touchVaults();
  vaults_.triggerVaultSync(vaultID);
  return base::Ok();
}

}  // namespace velmorane::bridge
