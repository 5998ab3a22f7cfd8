// The keychain's identity calls: listing, saving and deleting identities, the
// reusable logins of a user with a password or a keychain key.

#include <map>

#include "base/strings.hpp"
#include "bridge/common/teamvaults.hpp"
#include "bridge/common/vaultaccess.hpp"
#include "bridge/keychain/keychainapi.hpp"
#include "bridge/services.hpp"
#include "keychain/identities.hpp"
#include "keychain/keys.hpp"
#include "sshkey/sshkey.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {

namespace {

IdentityView viewOf(const vault::Record& r, const keychain::StoredIdentity& id, const std::string& keyName) {
  return IdentityView{
      r.UUID,      r.VaultID,  id.Name, id.User,
      id.AuthType, id.KeyUUID, keyName, !id.Password.empty() || (!id.KeyUUID.empty() && !keyName.empty())};
}

}  // namespace

base::Result<std::vector<IdentityView>> KeychainAPI::Identities(std::string vaultID) {
  auto store = vaults_.vaultStore();
  if (!store) return base::Fail(store.error());
  auto vaults = teams_.credentialVaults(**store, vaultID);
  if (!vaults) return base::Fail(vaults.error());
  vaults_.touchVaults();
  std::map<std::string, std::string> keyNames;
  std::vector<vault::Record> identities;
  for (const auto& v : *vaults) {
    auto records = (*store)->ListTypes(v, {"key", "identity"});
    if (!records) return base::Fail(records.error());
    for (auto& r : *records) {
      if (r.Type == "key") {
        if (auto k = keychain::decodeStoredKey(r)) {
          keyNames[r.UUID] = k->Name;
          sshkey::Wipe(k->PrivatePEM);
        }
      } else if (r.Type == "identity") {
        identities.push_back(std::move(r));
      }
    }
  }
  std::vector<IdentityView> out;
  for (const auto& r : identities) {
    auto id = keychain::decodeStoredIdentity(r);
    if (!id) continue;
    auto name = keyNames.find(id->KeyUUID);
    out.push_back(viewOf(r, *id, name == keyNames.end() ? std::string() : name->second));
  }
  return out;
}

base::Result<IdentityView> KeychainAPI::SaveIdentity(SaveIdentityRequest req) {
  auto store = vaults_.vaultStore();
  if (!store) return base::Fail(store.error());
  std::string name(base::TrimSpace(req.Name));
  std::string user(base::TrimSpace(req.User));
  std::string keyUUID(base::TrimSpace(req.KeyUUID));
  if (name.empty() || user.empty()) return base::Fail("save identity: name and user are required");
  // The user goes into generated OpenSSH configuration; a line feed there
  // would add directives of its own.
  if (base::HasControlCharacters(user)) return base::Fail("save identity: user must not contain control characters");

  std::string target = req.VaultID;
  auto team = teams_.teamSyncProfile(**store, req.VaultID);
  if (!team) return base::Fail(team.error());
  if (*team) {
    auto personal = req.AuthType == "key" && !keyUUID.empty()
                        ? teams_.findPersonalRecord(**store, keyUUID, "key", **team)
                        : teams_.requirePersonalVault(**store, **team);
    if (!personal) return base::Fail(personal.error());
    target = *personal;
  }
  if (!req.UUID.empty()) {
    if (auto st = keychain::checkIdentityRecord(**store, target, req.UUID); !st) return base::Fail(st.error());
  }

  keychain::StoredIdentity body{name, user, "", "", ""};
  std::string keyName;
  if (req.AuthType == "key") {
    if (keyUUID.empty()) return base::Fail("save identity: key is required");
    auto key = keychain::loadKey(**store, target, keyUUID);
    if (!key) return base::Fail(key.error());
    sshkey::Wipe(key->second.PrivatePEM);
    keyName = key->second.Name;
    body.AuthType = "key";
    body.KeyUUID = keyUUID;
  } else {
    body.AuthType = "password";
    body.Password = req.Password;
    if (!req.UUID.empty() && body.Password.empty()) {
      // An edit that leaves the password blank keeps the stored one.
      if (auto old = keychain::loadIdentity(**store, target, req.UUID); old && old->second.AuthType == "password") {
        body.Password = old->second.Password;
      }
    }
  }
  std::string data = keychain::encodeStoredIdentity(body);
  vault::Record rec{.UUID = req.UUID, .Type = "identity", .Data = vault::Blob(data.begin(), data.end())};
  sshkey::Wipe(data);
  sshkey::Wipe(req.Password);
  auto put = (*store)->Put(target, rec);
  std::fill(rec.Data.begin(), rec.Data.end(), 0);
  if (!put) return base::Fail(put.error());
  vaults_.touchVaults();
  vaults_.triggerVaultSync(target);
  IdentityView view = viewOf(*put, body, keyName);
  sshkey::Wipe(body.Password);
  return view;
}

base::Status KeychainAPI::DeleteIdentity(std::string vaultID, std::string uuid) {
  auto store = vaults_.vaultStore();
  if (!store) return base::Fail(store.error());
  // A record that does not open is deleted all the same, or it would stay
  // for ever.
  if (auto loaded = keychain::loadIdentity(**store, vaultID, uuid);
      !loaded && !base::Is(loaded.error(), vault::ErrDecryptionFailed)) {
    return base::Fail(loaded.error());
  }
  if (auto st = keychain::checkIdentityUnused(**store, vaultID, uuid); !st) return st;
  if (auto st = (*store)->Delete(vaultID, uuid); !st) return st;
  vaults_.touchVaults();
  vaults_.triggerVaultSync(vaultID);
  return base::Ok();
}

}  // namespace velmorane::bridge
