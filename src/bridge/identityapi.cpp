// Identities: reusable logins, a user with a password or a keychain key,
// kept as sealed "identity" records.

#include <map>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "bridge/app.hpp"
#include "sshkey/sshkey.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The last field tells whether a login can be completed: a password is stored, or a key is
// referenced and its name was found. A KeyUUID of "k1" with an empty keyName gives false, so
// callers must pass an empty name when the key cannot be resolved.
IdentityView viewOf(const vault::Record& r, const StoredIdentity& id, const std::string& keyName) {
  return IdentityView{r.UUID,     r.VaultID,  id.Name,
                      id.User,    id.AuthType, id.KeyUUID,
                      keyName,    !id.Password.empty() || (!id.KeyUUID.empty() && !keyName.empty())};
}

}  // namespace

// Name, user and authType are written even when empty, while an empty password or key is left out.
// decodeStoredIdentity turns a missing member back into an empty string, so the round trip loses
// nothing. ordered_json keeps the members in the order they are assigned here.
std::string encodeStoredIdentity(const StoredIdentity& identity) {
  ordered_json j;
  j["name"] = identity.Name;
  j["user"] = identity.User;
  j["authType"] = identity.AuthType;
  if (!identity.Password.empty()) j["password"] = identity.Password;
  if (!identity.KeyUUID.empty()) j["keyUuid"] = identity.KeyUUID;
  return j.dump();
}

// Missing members become empty strings, but malformed JSON, a top level that is not an object or a
// member of the wrong type throws inside the try block and comes back as a failure.
base::Result<StoredIdentity> decodeStoredIdentity(const vault::Record& record) {
  try {
    json j = json::parse(record.Data.begin(), record.Data.end());
    StoredIdentity id;
    id.Name = j.value("name", std::string());
    id.User = j.value("user", std::string());
    id.AuthType = j.value("authType", std::string());
    id.Password = j.value("password", std::string());
    id.KeyUUID = j.value("keyUuid", std::string());
    return id;
  } catch (const json::exception& e) {
    return base::Fail(e.what());
  }
}

base::Result<std::pair<vault::Record, StoredIdentity>> loadIdentity(vault::Store& store, const std::string& vaultID,
                                                                    const std::string& uuid) {
  auto r = store.Get(vaultID, uuid);
  if (!r) return base::Fail(r.error());
  // The type is checked before decoding because another JSON record, such as a key, could decode
  // without error into an identity with mostly empty fields.
  if (r->Type != "identity") return base::Fail(base::Errorf("record {} is not an identity", uuid));
  auto id = decodeStoredIdentity(*r);
  if (!id) return base::Fail(base::Wrap("decode identity record: ", id.error()));
  return std::make_pair(std::move(*r), std::move(*id));
}

base::Result<IdentityLogin> identityLogin(vault::Store& store, const std::string& vaultID, const std::string& uuid) {
  auto id = loadIdentity(store, vaultID, uuid);
  if (!id) return base::Fail(id.error());
  IdentityLogin login{id->second.User, "", ""};
  // Every authType other than "key", including an empty one from a record without that member, is
  // handled as a password login.
  if (id->second.AuthType != "key") {
    login.Password = std::move(id->second.Password);
    return login;
  }
  // The key is looked up in the identity's own vault. SaveIdentity keeps to this by loading the
  // key from the vault it writes to.
  auto key = loadKey(store, vaultID, id->second.KeyUUID);
  if (!key) return base::Fail(key.error());
  auto pem = keyForSSHLayer(key->second);
  // Wiping before the check on pem clears the decoded private key whether or not the conversion
  // succeeded.
  sshkey::Wipe(key->second.PrivatePEM);
  if (!pem) return base::Fail(pem.error());
  login.KeyPEM = std::move(*pem);
  return login;
}

base::Result<std::vector<IdentityView>> App::Identities(std::string vaultID) {
  auto store = vaultStore();
  if (!store) return base::Fail(store.error());
  auto vaults = credentialVaults(**store, vaultID);
  if (!vaults) return base::Fail(vaults.error());
  touchVaults();
  // Names are gathered from all listed vaults before any view is built, since an identity may be
  // read before the key it refers to. The map is keyed by UUID alone, without the vault.
  std::map<std::string, std::string> keyNames;
  std::vector<vault::Record> identities;
  for (const auto& v : *vaults) {
    auto records = (*store)->ListTypes(v, {"key", "identity"});
    if (!records) return base::Fail(records.error());
    for (auto& r : *records) {
      if (r.Type == "key") {
        // Only the name is needed, so the decoded private key is wiped at once. A key that does
        // not decode gets no entry, and identities using it are listed with an empty key name.
        if (auto k = decodeStoredKey(r)) {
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
    auto id = decodeStoredIdentity(r);
    // One unreadable identity is left out of the list instead of failing the whole call.
    if (!id) continue;
    auto name = keyNames.find(id->KeyUUID);
    out.push_back(viewOf(r, *id, name == keyNames.end() ? std::string() : name->second));
  }
  return out;
}

base::Result<IdentityView> App::SaveIdentity(SaveIdentityRequest req) {
  auto store = vaultStore();
  if (!store) return base::Fail(store.error());
  std::string name(base::TrimSpace(req.Name));
  std::string user(base::TrimSpace(req.User));
  std::string keyUUID(base::TrimSpace(req.KeyUUID));
  if (name.empty() || user.empty()) return base::Fail("save identity: name and user are required");
  // The user goes into generated OpenSSH configuration; a line feed there
  // would add directives of its own.
  if (base::HasControlCharacters(user)) return base::Fail("save identity: user must not contain control characters");

  std::string target = req.VaultID;
  auto team = teamSyncProfile(**store, req.VaultID);
  if (!team) return base::Fail(team.error());
  // For a team vault the identity is written to a personal vault instead. With a key chosen, that
  // is the vault findPersonalRecord returns for the key; otherwise requirePersonalVault picks it.
  // A key login without a key takes the second path and is refused further down.
  if (*team) {
    auto personal = req.AuthType == "key" && !keyUUID.empty() ? findPersonalRecord(**store, keyUUID, "key", **team)
                                                               : requirePersonalVault(**store, **team);
    if (!personal) return base::Fail(personal.error());
    target = *personal;
  }

  StoredIdentity body{name, user, "", "", ""};
  std::string keyName;
  if (req.AuthType == "key") {
    if (keyUUID.empty()) return base::Fail("save identity: key is required");
    // Loading the key from target proves that it exists beside the identity, which identityLogin
    // depends on, and supplies the name for the returned view.
    auto key = loadKey(**store, target, keyUUID);
    if (!key) return base::Fail(key.error());
    sshkey::Wipe(key->second.PrivatePEM);
    keyName = key->second.Name;
    body.AuthType = "key";
    body.KeyUUID = keyUUID;
  } else {
    body.AuthType = "password";
    body.Password = req.Password;
    // Only an edit, which carries a UUID, looks for an old password. Switching from a key to a
    // password with a blank field finds authType "key" and stores no password.
    if (!req.UUID.empty() && body.Password.empty()) {
      // An edit that leaves the password blank keeps the stored one.
      if (auto old = loadIdentity(**store, target, req.UUID); old && old->second.AuthType == "password") {
        body.Password = old->second.Password;
      }
    }
  }
  std::string data = encodeStoredIdentity(body);
  vault::Record rec{.UUID = req.UUID, .Type = "identity", .Data = vault::Blob(data.begin(), data.end())};
  // rec.Data holds its own copy by now, so the encoded string can go. That copy must last until
  // Put has run and is zeroed before the result is checked, which covers a failed write too.
  sshkey::Wipe(data);
  sshkey::Wipe(req.Password);
  auto put = (*store)->Put(target, rec);
  std::fill(rec.Data.begin(), rec.Data.end(), 0);
  if (!put) return base::Fail(put.error());
  touchVaults();
  triggerVaultSync(target);
  // The view is built from the record Put returned, because rec has no vault ID and its UUID is
  // empty for a new identity. It must also come before the wipe, as viewOf looks at body.Password.
  IdentityView view = viewOf(*put, body, keyName);
  sshkey::Wipe(body.Password);
  return view;
}

base::Status App::DeleteIdentity(std::string vaultID, std::string uuid) {
  auto store = vaultStore();
  if (!store) return base::Fail(store.error());
  // Stops early when the UUID is unknown, names another type of record or does not decode.
  if (auto loaded = loadIdentity(**store, vaultID, uuid); !loaded) return base::Fail(loaded.error());
  auto records = (*store)->List(vaultID);
  if (!records) return base::Fail(records.error());
  for (const auto& r : *records) {
    if (r.Type != "host" && r.Type != "team-host-auth") continue;
    // With exceptions turned off, bad JSON yields a discarded value, which is not an object, so an
    // unreadable record is passed over and does not block the deletion.
    json j = json::parse(r.Data.begin(), r.Data.end(), nullptr, false);
    if (!j.is_object()) continue;
    auto used = j.find("identityUuid");
    if (used == j.end() || !used->is_string() || used->get<std::string>() != uuid) continue;
    if (r.Type == "team-host-auth") {
      return base::Fail("delete identity: still used by your personal Team host authentication");
    }
    // A missing or non-string label is reported as an empty quoted name; the deletion is refused
    // either way.
    auto label = j.find("label");
    return base::Fail(base::Errorf("delete identity: still used by host {}",
                                   base::Quote(label != j.end() && label->is_string() ? label->get<std::string>() : "")));
  }
  if (auto st = (*store)->Delete(vaultID, uuid); !st) return st;
  touchVaults();
  triggerVaultSync(vaultID);
  return base::Ok();
}

}  // namespace velmorane::bridge

namespace velmorane::bridge {

base::Result<ConnectResponse> App::connectIdentity(const std::string& vaultID, const std::string& identityUUID,
                                                   const std::string& host, int port, int cols, int rows,
                                                   const std::string& traceID) {
  auto store = vaultStore();
  if (!store) return base::Fail(store.error());
  auto login = identityLogin(**store, vaultID, identityUUID);
  if (!login) return base::Fail(login.error());
  ConnectRequest r;
  r.Host = host;
  r.Port = port;
  // User is copied while the secrets are moved, because the history entry below still reads
  // login->User.
  r.User = login->User;
  r.Password = std::move(login->Password);
  r.PrivateKeyPEM = std::move(login->KeyPEM);
  r.Cols = cols;
  r.Rows = rows;
  r.TraceID = traceID;
  touchVaults();
  auto resp = connect(false, std::move(r));
  if (!resp) return base::Fail(resp.error());
  // History is recorded only after a successful connect and refers to the identity by UUID,
  // without its secrets. A failed write is just logged, so the caller still gets the open
  // connection.
  vault::HistoryEntry entry;
  entry.Host = host;
  entry.Port = port;
  entry.User = login->User;
  entry.AuthType = "identity";
  entry.VaultID = vaultID;
  entry.IdentityUUID = identityUUID;
  entry.LastUsed = services_.clock->Now();
  if (auto st = (*store)->RecordHistory(entry); !st) {
    base::Logf("velmorane: Identity-Verlauf nicht geschrieben: {}", st.error());
  }
  return resp;
}

base::Result<ConnectResponse> App::ConnectIdentity(std::string vaultID, std::string identityUUID, std::string host,
                                                   int port, int cols, int rows) {
  // An empty trace ID marks a call that brought none; otherwise both public variants behave the
  // same.
  return connectIdentity(vaultID, identityUUID, host, port, cols, rows, "");
}

base::Result<ConnectResponse> App::ConnectIdentityTraced(std::string vaultID, std::string identityUUID,
                                                         std::string host, int port, int cols, int rows,
                                                         std::string traceID) {
  return connectIdentity(vaultID, identityUUID, host, port, cols, rows, traceID);
}

}  // namespace velmorane::bridge
