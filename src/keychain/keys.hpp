#pragma once
// Keychain keys as the vault keeps them: "key" records holding one
// unencrypted PKCS#8 PEM and the matching authorized-keys line, whatever the
// key's source (a file, a folder, the clipboard, a new Ed25519 key).

#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "vault/types.hpp"

namespace velmorane::vault {
class Store;
}

namespace velmorane::sshkey {
class PrivateKey;
}

namespace velmorane::keychain {

// The data of a "key" record: always one unencrypted PKCS#8 PEM and the
// matching authorized-keys line.
struct StoredKey {
  std::string Name;
  std::string KeyType;     // "RSA", "ECDSA" or "ED25519"
  std::string PrivatePEM;  // the PEM text ("PRIVATE KEY")
  std::string PublicKey;   // no line feed; a comment only when paired
  bool PairedPublic = false;
};

// A chosen key file; an empty path means nothing was chosen.
struct KeyImportSelection {
  std::string Path;
  std::string SuggestedName;
  bool PublicKeyFound = false;
};

// Record JSON, keys in the stored order.
[[nodiscard]] std::string encodeStoredKey(const StoredKey& key);
[[nodiscard]] base::Result<StoredKey> decodeStoredKey(const vault::Record& record);

// One record of type "key" ("record %s is not a key" otherwise).
[[nodiscard]] base::Result<std::pair<vault::Record, StoredKey>> loadKey(vault::Store& store, const std::string& vaultID,
                                                                        const std::string& uuid);

// The stored key as an unencrypted OpenSSH private key, the form to hand
// the SSH layer: it cannot sign with an Ed25519 key read from PKCS#8.
[[nodiscard]] base::Result<std::string> keyForSSHLayer(const StoredKey& key);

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

// Refuses to delete a key while an identity, saved host or team login of
// the vault names it.
[[nodiscard]] base::Status checkKeyUnused(vault::Store& store, const std::string& vaultID, const std::string& uuid);

}  // namespace velmorane::keychain
