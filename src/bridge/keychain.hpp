#pragma once
// Keys and identities as the page sees and sends them; the records behind
// them are the keychain package's.

#include <string>

#include "keychain/agent.hpp"
#include "keychain/keys.hpp"

namespace velmorane::bridge {

// What the front end sees of a key; never the private key.
struct KeyView {
  std::string UUID;
  std::string VaultID;  // the vault that holds the record
  std::string Name;
  std::string KeyType;
  std::string PublicKey;
  bool PairedPublic = false;
};

struct ImportKeyRequest {
  std::string VaultID;
  std::string Name;
  std::string Path;
  std::string Passphrase;
};

// What the front end sees of an identity; never the password.
struct IdentityView {
  std::string UUID;
  std::string VaultID;
  std::string Name;
  std::string User;
  std::string AuthType;
  std::string KeyUUID;  // omitted when empty
  std::string KeyName;  // omitted when empty
  bool HasSecret = false;
};

struct SaveIdentityRequest {
  std::string UUID;  // empty for a new identity
  std::string VaultID;
  std::string Name;
  std::string User;
  std::string AuthType;
  std::string Password;
  std::string KeyUUID;
};

}  // namespace velmorane::bridge
