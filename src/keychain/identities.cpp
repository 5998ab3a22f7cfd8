/*
 * Turns identity records into StoredIdentity and back, and guards the steps around them. Loading
 * fetches the record, checks its type and only then decodes it; identityLogin builds on that and,
 * for a key identity, goes on to fetch and convert the key. Store and decoding failures come back
 * as errors. The check before a deletion reads host and team records leniently instead, passing
 * over those it cannot parse.
 */
#include "keychain/identities.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/strings.hpp"
#include "keychain/keys.hpp"
#include "sshkey/sshkey.hpp"
#include "vault/store.hpp"

namespace velmorane::keychain {

using nlohmann::json;
using nlohmann::ordered_json;

std::string encodeStoredIdentity(const StoredIdentity& identity) {
  // An ordered_json writes its members in the order they are assigned here. Empty Password and
  // KeyUUID are left out, and decoding reads a missing member as empty, so both survive the round
  // trip.
  ordered_json j;
  j["name"] = identity.Name;
  j["user"] = identity.User;
  j["authType"] = identity.AuthType;
  if (!identity.Password.empty()) j["password"] = identity.Password;
  if (!identity.KeyUUID.empty()) j["keyUuid"] = identity.KeyUUID;
  return j.dump();
}

base::Result<StoredIdentity> decodeStoredIdentity(const vault::Record& record) {
  try {
    json j = json::parse(record.Data.begin(), record.Data.end());
    StoredIdentity id;
    // A missing member yields the default, but one of the wrong type throws, as does data that is
    // not an object; the handler below turns both into a decode error.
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

namespace {
base::Status requireIdentity(const vault::Record& r, const std::string& uuid) {
  if (r.Type == "identity") return base::Ok();
  return base::Fail(base::Errorf("record {} is not an identity", uuid));
}
}  // namespace

base::Status checkIdentityRecord(vault::Store& store, const std::string& vaultID, const std::string& uuid) {
  auto r = store.Get(vaultID, uuid);
  if (!r) return base::Fail(r.error());
  auto st = requireIdentity(*r, uuid);
  // Only the type was needed and the data may hold a password, so its bytes are zeroed before the
  // record goes.
  std::fill(r->Data.begin(), r->Data.end(), 0);
  return st;
}

base::Result<std::pair<vault::Record, StoredIdentity>> loadIdentity(vault::Store& store, const std::string& vaultID,
                                                                    const std::string& uuid) {
  auto r = store.Get(vaultID, uuid);
  if (!r) return base::Fail(r.error());
  if (auto st = requireIdentity(*r, uuid); !st) return base::Fail(st.error());
  auto id = decodeStoredIdentity(*r);
  if (!id) return base::Fail(base::Wrap("decode identity record: ", id.error()));
  return std::make_pair(std::move(*r), std::move(*id));
}

base::Result<IdentityLogin> identityLogin(vault::Store& store, const std::string& vaultID, const std::string& uuid) {
  auto id = loadIdentity(store, vaultID, uuid);
  if (!id) return base::Fail(id.error());
  IdentityLogin login{id->second.User, "", ""};
  // Every type other than "key" takes the password way, an empty one included, and leaves KeyPEM
  // empty.
  if (id->second.AuthType != "key") {
    login.Password = std::move(id->second.Password);
    return login;
  }
  auto key = loadKey(store, vaultID, id->second.KeyUUID);
  if (!key) return base::Fail(key.error());
  auto pem = keyForSSHLayer(key->second);
  // The wipe comes before the check of pem so that a failed conversion clears the stored key text
  // too.
  sshkey::Wipe(key->second.PrivatePEM);
  if (!pem) return base::Fail(pem.error());
  login.KeyPEM = std::move(*pem);
  return login;
}

base::Status checkIdentityUnused(vault::Store& store, const std::string& vaultID, const std::string& uuid) {
  auto records = store.List(vaultID);
  if (!records) return base::Fail(records.error());
  for (const auto& r : *records) {
    if (r.Type != "host" && r.Type != "team-host-auth") continue;
    // With exceptions switched off a parse error gives a discarded value, which is not an object
    // and is skipped on the next line.
    json j = json::parse(r.Data.begin(), r.Data.end(), nullptr, false);
    if (!j.is_object()) continue;
    auto used = j.find("identityUuid");
    if (used == j.end() || !used->is_string() || used->get<std::string>() != uuid) continue;
    if (r.Type == "team-host-auth") {
      return base::Fail("delete identity: still used by your personal Team host authentication");
    }
    // A host without a text label is still reported, with an empty quoted name.
    auto label = j.find("label");
    return base::Fail(
        base::Errorf("delete identity: still used by host {}",
                     base::Quote(label != j.end() && label->is_string() ? label->get<std::string>() : "")));
  }
  return base::Ok();
}

}  // namespace velmorane::keychain
