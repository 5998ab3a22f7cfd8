#pragma once
// Keychain keys and identities as the page sees and changes them, and the
// local SSH agent. Keys and identities added while a team vault is selected
// go into the user's personal vault, and a team vault lists the personal
// vaults' ones. The records and their rules are the keychain package's.

#include <string>
#include <vector>

#include "base/error.hpp"

namespace velmorane::platform {
struct FileDialogOptions;
}

namespace velmorane::keychain {
struct KeyImportSelection;
struct SSHAgentState;
struct StoredKey;
}  // namespace velmorane::keychain

namespace velmorane::bridge {

class AppContext;
class Desktop;
class TeamVaults;
class VaultAccess;
struct Services;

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

class KeychainAPI {
 public:
  KeychainAPI(const Services& services, const AppContext& app, const Desktop& desktop, VaultAccess& vaults,
              TeamVaults& teams);

  // A key file, or the one key of a folder, chosen in the native dialog;
  // the empty selection when the user cancels.
  [[nodiscard]] base::Result<keychain::KeyImportSelection> ChooseKeyFile();
  [[nodiscard]] base::Result<keychain::KeyImportSelection> ChooseKeyDirectory();
  // The keys a vault's list shows.
  [[nodiscard]] base::Result<std::vector<KeyView>> Keys(std::string vaultID);
  // A key file (or folder) in stored form, named by the request or its
  // ".pub" companion.
  [[nodiscard]] base::Result<KeyView> ImportKey(ImportKeyRequest req);
  // The private key on the clipboard, named after its type when unnamed.
  [[nodiscard]] base::Result<KeyView> ImportKeyClipboard(std::string vaultID, std::string name, std::string passphrase);
  // A new Ed25519 key.
  [[nodiscard]] base::Result<KeyView> GenerateKey(std::string vaultID, std::string name);
  [[nodiscard]] base::Result<KeyView> RenameKey(std::string vaultID, std::string uuid, std::string name);
  // Refused while an identity, saved host or team login uses the key.
  [[nodiscard]] base::Status DeleteKey(std::string vaultID, std::string uuid);
  // The identities a vault's list shows.
  [[nodiscard]] base::Result<std::vector<IdentityView>> Identities(std::string vaultID);
  // An edit that leaves the password blank keeps the stored one.
  [[nodiscard]] base::Result<IdentityView> SaveIdentity(SaveIdentityRequest req);
  // Refused while a saved host or team login uses the identity.
  [[nodiscard]] base::Status DeleteIdentity(std::string vaultID, std::string uuid);
  // The local SSH agent's state within 1.5 s; failures are reported in it.
  keychain::SSHAgentState SSHAgentStatus();
  // Appends the key's public half to the authorized keys of the account
  // that terminal `sessionID` is logged into: "added", or "already" when
  // the key is there.
  [[nodiscard]] base::Result<std::string> InstallPublicKey(std::string sessionID, std::string vaultID,
                                                           std::string keyUUID);

  // Stores a new key record (in the personal vault for a team vault).
  [[nodiscard]] base::Result<KeyView> putKey(const std::string& vaultID, const keychain::StoredKey& key);

 private:
  [[nodiscard]] base::Result<keychain::KeyImportSelection> chooseKeyPath(const platform::FileDialogOptions& options,
                                                                         bool folder);

  const Services& services_;
  const AppContext& app_;
  const Desktop& desktop_;
  VaultAccess& vaults_;
  TeamVaults& teams_;
};

}  // namespace velmorane::bridge
