#pragma once
// Keys and identities as the vault keeps them: the "key" and "identity"
// records, and the functions that the saved hosts, the connect road, the
// key installer and the password-manager exchange share with the keychain's
// bound methods.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "vault/types.hpp"

namespace velmorane::vault {
class Store;
}

namespace velmorane::sshkey {
class PrivateKey;
}

namespace velmorane::bridge {

// The data of a "key" record: always one unencrypted PKCS#8 PEM and the
// matching authorized-keys line.
struct StoredKey {
  std::string Name;
  std::string KeyType;     // "RSA", "ECDSA" or "ED25519"
  std::string PrivatePEM;  // the PEM text ("PRIVATE KEY")
  std::string PublicKey;   // no line feed; a comment only when paired
  bool PairedPublic = false;
};

// The data of an "identity" record.
struct StoredIdentity {
  std::string Name;
  std::string User;
  std::string AuthType;  // "key" or "password"
  std::string Password;  // password identities only
  std::string KeyUUID;   // key identities only
};

// What the front end sees of a key; never the private key.
struct KeyView {
  std::string UUID;
  std::string VaultID;  // the vault that holds the record
  std::string Name;
  std::string KeyType;
  std::string PublicKey;
  bool PairedPublic = false;
};

// A chosen key file; an empty path means nothing was chosen.
struct KeyImportSelection {
  std::string Path;
  std::string SuggestedName;
  bool PublicKeyFound = false;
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

// One key the local SSH agent offers.
struct SSHAgentKey {
  std::string Type;
  std::string Fingerprint;
  std::string Comment;  // omitted when empty
};

// Whether the local SSH agent answers, and what it holds.
struct SSHAgentState {
  bool Available = false;
  int KeyCount = 0;
  std::vector<SSHAgentKey> Keys;  // an empty list, never null
  std::string Message;
};

// What a connection as an identity logs in with.
struct IdentityLogin {
  std::string User;
  std::string Password;  // password identities
  std::string KeyPEM;    // key identities: the key in the form the SSH layer signs with
};

// Record JSON, keys in the stored order.
[[nodiscard]] std::string encodeStoredKey(const StoredKey& key);
[[nodiscard]] base::Result<StoredKey> decodeStoredKey(const vault::Record& record);
[[nodiscard]] std::string encodeStoredIdentity(const StoredIdentity& identity);
[[nodiscard]] base::Result<StoredIdentity> decodeStoredIdentity(const vault::Record& record);

// One record of type "key" ("record %s is not a key" otherwise).
[[nodiscard]] base::Result<std::pair<vault::Record, StoredKey>> loadKey(vault::Store& store,
                                                                       const std::string& vaultID,
                                                                       const std::string& uuid);
// One record of type "identity" ("record %s is not an identity" otherwise).
[[nodiscard]] base::Result<std::pair<vault::Record, StoredIdentity>> loadIdentity(vault::Store& store,
                                                                                 const std::string& vaultID,
                                                                                 const std::string& uuid);

// The stored key as an unencrypted OpenSSH private key, the form to hand
// the SSH layer: it cannot sign with an Ed25519 key read from PKCS#8.
[[nodiscard]] base::Result<std::string> keyForSSHLayer(const StoredKey& key);

// The login of an identity: its user and its password or its key (from the
// same vault). A key that is gone fails with the store's not-found error.
[[nodiscard]] base::Result<IdentityLogin> identityLogin(vault::Store& store, const std::string& vaultID,
                                                        const std::string& uuid);

// The chosen file, or the one private key of a chosen folder, with the
// name its ".pub" companion suggests.
[[nodiscard]] base::Result<KeyImportSelection> inspectKeyImportPath(std::string_view path);
[[nodiscard]] base::Result<std::string> privateKeyFromDirectory(const std::string& folder);
[[nodiscard]] bool bytesContainPrivateKeyHeader(std::string_view bytes);
// Any private-key file (encrypted ones with `passphrase`) in stored form.
[[nodiscard]] base::Result<StoredKey> normalisePrivateKey(std::string name, std::string_view keyBytes,
                                                          std::string_view passphrase);
[[nodiscard]] base::Result<StoredKey> storedKeyFromRaw(std::string name, const sshkey::PrivateKey& key);
// Takes the public line and its comment from "<file>.pub" when that holds
// the same key.
void applyPairedPublicKey(const std::string& privateKeyPath, StoredKey& key);

}  // namespace velmorane::bridge
