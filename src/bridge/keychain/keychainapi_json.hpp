#pragma once
// JSON forms of the keychain's and the identities' requests and answers
// (bindings and tests only). Missing request fields take their zero value.

#include "bridge/json.hpp"
#include "bridge/keychain/keychainapi.hpp"
#include "keychain/agent.hpp"
#include "keychain/keys.hpp"

namespace velmorane::bridge {

inline void to_json(nlohmann::json& j, const KeyView& k) {
  j = {{"uuid", k.UUID},       {"vaultId", k.VaultID},     {"name", k.Name},
       {"keyType", k.KeyType}, {"publicKey", k.PublicKey}, {"pairedPublic", k.PairedPublic}};
}

inline void from_json(const nlohmann::json& j, ImportKeyRequest& r) {
  r.VaultID = j.value("vaultId", std::string());
  r.Name = j.value("name", std::string());
  r.Path = j.value("path", std::string());
  r.Passphrase = j.value("passphrase", std::string());
}

inline void to_json(nlohmann::json& j, const IdentityView& v) {
  j = {{"uuid", v.UUID}, {"vaultId", v.VaultID}, {"name", v.Name},
       {"user", v.User}, {"authType", v.AuthType}, {"hasSecret", v.HasSecret}};
  if (!v.KeyUUID.empty()) j["keyUuid"] = v.KeyUUID;
  if (!v.KeyName.empty()) j["keyName"] = v.KeyName;
}

inline void from_json(const nlohmann::json& j, SaveIdentityRequest& r) {
  r.UUID = j.value("uuid", std::string());
  r.VaultID = j.value("vaultId", std::string());
  r.Name = j.value("name", std::string());
  r.User = j.value("user", std::string());
  r.AuthType = j.value("authType", std::string());
  r.Password = j.value("password", std::string());
  r.KeyUUID = j.value("keyUuid", std::string());
}

}  // namespace velmorane::bridge

namespace velmorane::keychain {

inline void to_json(nlohmann::json& j, const KeyImportSelection& s) {
  j = {{"path", s.Path}, {"suggestedName", s.SuggestedName}, {"publicKeyFound", s.PublicKeyFound}};
}

inline void to_json(nlohmann::json& j, const SSHAgentKey& k) {
  j = {{"type", k.Type}, {"fingerprint", k.Fingerprint}};
  if (!k.Comment.empty()) j["comment"] = k.Comment;
}

inline void to_json(nlohmann::json& j, const SSHAgentState& s) {
  j = {{"available", s.Available},
       {"keyCount", s.KeyCount},
       {"keys", s.Keys.empty() ? nlohmann::json::array() : nlohmann::json(s.Keys)},
       {"message", s.Message}};
}

}  // namespace velmorane::keychain
