#pragma once
// A vault's link to a git repository for its public keys, and publishing
// the keys this device chose. The link is a synced vault record; the work in
// the repository is the gitpub package's.

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace velmorane::vault {
class Store;
struct Record;
}  // namespace velmorane::vault

namespace velmorane::bridge {

class AppContext;
class KeychainAPI;
class TeamVaults;
class VaultAccess;

// The repository URL of the vault's first "git-public-keys-config" record
// ("" and no record when there is none).
[[nodiscard]] base::Result<std::pair<std::string, std::optional<vault::Record>>> gitPublicKeysRecord(
    vault::Store& store, const std::string& vaultID);

class GitPublicKeysAPI {
 public:
  GitPublicKeysAPI(const AppContext& app, VaultAccess& vaults, TeamVaults& teams, KeychainAPI& keychain);

  [[nodiscard]] base::Result<std::string> GitPublicKeysRepo(std::string vaultID);
  // Saves (or, for an empty URL, removes) the link; the repository itself
  // is left as it is.
  [[nodiscard]] base::Status ConfigureGitPublicKeys(std::string vaultID, std::string url);
  [[nodiscard]] base::Status TestGitPublicKeysRepo(std::string url);
  // Publishes the selected keys ("<vault id>:<key uuid>"). Files of other
  // keys stay, since another device may have published them, unless this
  // device knows the key was deleted or `deselected` names it (chosen here
  // before and no longer). True when the repository changed.
  [[nodiscard]] base::Result<bool> SyncGitPublicKeys(std::string vaultID, std::vector<std::string> selection,
                                                     std::vector<std::string> deselected);

 private:
  const AppContext& app_;
  VaultAccess& vaults_;
  TeamVaults& teams_;
  KeychainAPI& keychain_;
  // One publish or link change at a time in the process.
  std::mutex gitPublicKeysMu_;
};

}  // namespace velmorane::bridge
