#pragma once
// Identities as the vault keeps them: "identity" records, reusable logins
// of a user with a password or a keychain key of the same vault.

#include <string>
#include <utility>

#include "base/error.hpp"
#include "vault/types.hpp"

namespace velmorane::vault {
class Store;
}

namespace velmorane::keychain {

// The data of an "identity" record.
struct StoredIdentity {
  std::string Name;
  std::string User;
  std::string AuthType;  // "key" or "password"
  std::string Password;  // password identities only
  std::string KeyUUID;   // key identities only
};

// What a connection as an identity logs in with.
struct IdentityLogin {
  std::string User;
  std::string Password;  // password identities
  std::string KeyPEM;    // key identities: the key in the form the SSH layer signs with
};

// Record JSON, keys in the stored order.
[[nodiscard]] std::string encodeStoredIdentity(const StoredIdentity& identity);
[[nodiscard]] base::Result<StoredIdentity> decodeStoredIdentity(const vault::Record& record);

// One record of type "identity" ("record %s is not an identity" otherwise).
[[nodiscard]] base::Result<std::pair<vault::Record, StoredIdentity>> loadIdentity(vault::Store& store,
                                                                                  const std::string& vaultID,
                                                                                  const std::string& uuid);

// Whether `uuid` names an identity of the vault, for a save under that
// uuid: a record of another type must never be overwritten by one.
[[nodiscard]] base::Status checkIdentityRecord(vault::Store& store, const std::string& vaultID,
                                               const std::string& uuid);

// The login of an identity: its user and its password or its key (from the
// same vault). A key that is gone fails with the store's not-found error.
[[nodiscard]] base::Result<IdentityLogin> identityLogin(vault::Store& store, const std::string& vaultID,
                                                        const std::string& uuid);

// Refuses to delete an identity while a saved host or team login of the
// vault names it.
[[nodiscard]] base::Status checkIdentityUnused(vault::Store& store, const std::string& vaultID,
                                               const std::string& uuid);

}  // namespace velmorane::keychain
