/*
 * Links a vault to a Git repository and publishes chosen public keys there. The link is a record
 * inside the vault, which gitPublicKeysRecord looks up afresh on each call that needs it.
 * ConfigureGitPublicKeys writes or deletes that record, while SyncGitPublicKeys collects owners,
 * keys and dropped keys from the store and hands them to gitpub::Sync. Both hold the same mutex to
 * the end, so the link cannot be reconfigured here during a sync.
 */
#include "bridge/gitpub/gitpubapi.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "base/strings.hpp"
#include "bridge/common/appcontext.hpp"
#include "bridge/common/teamvaults.hpp"
#include "bridge/common/vaultaccess.hpp"
#include "bridge/keychain/keychainapi.hpp"
#include "gitpub/gitpub.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {

namespace {

// Stored with each link record, so with a different value here the links already saved would no
// longer be found.
constexpr const char* kRecordType = "git-public-keys-config";

}  // namespace

// Returns the address together with its record, so that a caller can update or delete that same
// record. An empty address without a record means that no repository is linked, which is not an
// error. The first record of the type is the one used.
base::Result<std::pair<std::string, std::optional<vault::Record>>> gitPublicKeysRecord(vault::Store& store,
                                                                                       const std::string& vaultID) {
  auto records = store.ListTypes(vaultID, {kRecordType});
  if (!records) return base::Fail(records.error());
  for (const auto& r : *records) {
    if (r.Type != kRecordType) continue;
    // With exceptions turned off, broken JSON comes back as a discarded value. A missing "repo" is
    // accepted and reads as empty, but {"repo": 5} has to be turned down here, because value()
    // below would throw on the wrong type.
    auto data = nlohmann::json::parse(r.Data.begin(), r.Data.end(), nullptr, false);
    if (data.is_discarded() || !data.is_object() || (data.contains("repo") && !data["repo"].is_string())) {
      return base::Fail("Git-Repository: Konfiguration unlesbar");
    }
    return std::pair{data.value("repo", std::string()), std::optional<vault::Record>(r)};
  }
  return std::pair{std::string(), std::optional<vault::Record>()};
}

GitPublicKeysAPI::GitPublicKeysAPI(const AppContext& app, VaultAccess& vaults, TeamVaults& teams, KeychainAPI& keychain)
    : app_(app), vaults_(vaults), teams_(teams), keychain_(keychain) {}

base::Result<std::string> GitPublicKeysAPI::GitPublicKeysRepo(std::string vaultID) {
  auto store = vaults_.vaultStore();
  if (!store) return base::Fail(store.error());
  auto link = gitPublicKeysRecord(**store, vaultID);
  if (!link) return base::Fail(link.error());
  return link->first;
}

base::Status GitPublicKeysAPI::ConfigureGitPublicKeys(std::string vaultID, std::string url) {
  std::lock_guard lock(gitPublicKeysMu_);
  std::string trimmed(base::TrimSpace(url));
  if (auto st = gitpub::validateGitRepo(trimmed); !st) return st;
  auto store = vaults_.vaultStore();
  if (!store) return base::Fail(store.error());
  auto link = gitPublicKeysRecord(**store, vaultID);
  if (!link) return base::Fail(link.error());
  const auto& existing = link->second;
  // An empty address removes the link. Without a record there is nothing to remove, so no activity
  // is noted and no sync started.
  if (trimmed.empty()) {
    if (!existing) return base::Ok();
    if (auto st = (*store)->Delete(vaultID, existing->UUID); !st) return st;
  } else {
    std::string data = nlohmann::json{{"repo", trimmed}}.dump();
    // Keeps the UUID of an existing record, so a new address replaces the old one instead of
    // adding a second link that the lookup might pass over.
    vault::Record rec{.UUID = existing ? existing->UUID : "", .Type = kRecordType,
                      .Data = vault::Blob(data.begin(), data.end())};
    if (auto put = (*store)->Put(vaultID, rec); !put) {
      return base::Fail(base::Wrap("Git-Repository: Konfiguration speichern: ", put.error()));
    }
  }
  // Reached only after a successful write or delete, so a failed change starts no sync.
  vaults_.touchVaults();
  vaults_.triggerVaultSync(vaultID);
  return base::Ok();
}

base::Status GitPublicKeysAPI::TestGitPublicKeysRepo(std::string url) {
  std::string trimmed(base::TrimSpace(url));
  if (trimmed.empty()) return base::Fail("Git-Repository: URL fehlt");
  if (auto st = gitpub::validateGitRepo(trimmed); !st) return st;
  // ls-remote over a slow network answers well within this; a remote that
  // does not answer must not leave the dialog busy.
  auto [ctx, cancel] = base::WithTimeout(app_.context(), std::chrono::seconds(20));
  auto st = gitpub::TestRemote(ctx, trimmed);
  cancel();
  if (!st) return base::Fail(base::Wrap("git public keys: remote unavailable: ", st.error()));
  return base::Ok();
}

// Returns false without touching the remote when no repository is linked, otherwise the result of
// gitpub::Sync. All store reads come before that call, so a failed read leaves the repository as
// it was.
base::Result<bool> GitPublicKeysAPI::SyncGitPublicKeys(std::string vaultID, std::vector<std::string> selection,
                                                       std::vector<std::string> deselected) {
  std::lock_guard lock(gitPublicKeysMu_);
  auto store = vaults_.vaultStore();
  if (!store) return base::Fail(store.error());
  auto link = gitPublicKeysRecord(**store, vaultID);
  if (!link) return base::Fail(link.error());
  const std::string& url = link->first;
  if (url.empty()) return false;
  // Checked again, because the record need not have been written by ConfigureGitPublicKeys on this
  // device.
  if (auto st = gitpub::validateGitRepo(url); !st) return base::Fail(st.error());

  auto ownerIDs = teams_.credentialVaults(**store, vaultID);
  if (!ownerIDs) return base::Fail(ownerIDs.error());
  auto vaults = (*store)->Vaults();
  if (!vaults) return base::Fail(vaults.error());
  std::map<std::string, std::string> names;
  for (const auto& v : *vaults) names[v.ID] = v.Name;
  // The lookup of names[vaultID] further down relies on this check; for an unknown vault it would
  // insert an empty name.
  if (!names.contains(vaultID)) return base::Fail("Git-Repository: Vault nicht gefunden");
  std::vector<gitpub::Owner> owners;
  for (const auto& id : *ownerIDs) {
    auto it = names.find(id);
    // One owner without a known vault stops the whole sync, so the repository is never updated
    // from a partial list of owners.
    if (it == names.end()) return base::Fail("Git-Repository: Schlüssel-Vault nicht gefunden");
    owners.push_back({id, it->second});
  }

  auto keys = keychain_.Keys(vaultID);
  if (!keys) return base::Fail(keys.error());
  std::set<std::string> chosen(selection.begin(), selection.end());
  std::vector<gitpub::Key> publish;
  for (const auto& k : *keys) {
    // A selection entry is the vault's ID, a colon and the key's UUID: "v1:k7" picks key k7 of
    // vault v1. An entry that matches no key is passed over without an error.
    if (chosen.contains(k.VaultID + ":" + k.UUID)) publish.push_back({k.UUID, k.VaultID, k.Name, k.PublicKey});
  }
  // Only files of keys this device knows are gone (deleted here or merged
  // as deleted) or were dropped from its choice go: any other file may be a
  // key another device published and this one has not synced yet.
  gitpub::DroppedKeys dropped;
  for (const auto& id : deselected) {
    // Splits at the first colon, so "v1:k7" puts k7 under v1; an entry without a colon is skipped.
    if (auto colon = id.find(':'); colon != std::string::npos) dropped[id.substr(0, colon)].insert(id.substr(colon + 1));
  }
  // Asks each owner vault and not just the linked one, since the keys can belong to any of them.
  for (const auto& owner : owners) {
    auto tombstones = (*store)->Tombstones(owner.ID);
    if (!tombstones) return base::Fail(tombstones.error());
    for (const auto& t : *tombstones) dropped[owner.ID].insert(t.UUID);
  }
  // Cloning and pushing a small repository fits easily; a hanging remote
  // must not hold the lock for ever.
  auto [ctx, cancel] = base::WithTimeout(app_.context(), std::chrono::seconds(90));
  auto changed = gitpub::Sync(ctx, url, vaultID, names[vaultID], owners, publish, dropped);
  cancel();
  return changed;
}

}  // namespace velmorane::bridge
