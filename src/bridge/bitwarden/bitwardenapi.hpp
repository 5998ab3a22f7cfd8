#pragma once
// Keychain keys exported to and imported from the password manager's
// command-line tool. The formats and checks are the bitwardenkeys
// package's; the keys come from and go to the keychain.

#include <string>

#include "base/error.hpp"
#include "bridge/keychain/keychainapi.hpp"

namespace velmorane::bridge {

class AppContext;
class VaultAccess;

class BitwardenAPI {
 public:
  BitwardenAPI(const AppContext& app, VaultAccess& vaults, KeychainAPI& keychain);

  // Creates a new SSH-key item holding the key.
  [[nodiscard]] base::Status ExportBitwardenKey(std::string vaultID, std::string keyUUID);
  // Stores the SSH-key item named by id or unique name as a new key.
  [[nodiscard]] base::Result<KeyView> ImportBitwardenKey(std::string vaultID, std::string reference);

 private:
  const AppContext& app_;
  VaultAccess& vaults_;
  KeychainAPI& keychain_;
};

}  // namespace velmorane::bridge
