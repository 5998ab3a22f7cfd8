#pragma once
// Makes the local vaults follow the vaults the signed-in account may use:
// imports what the account lists and this device lacks, names local copies
// as the service does, drops surplus empty copies of one remote vault, lists
// the vaults that wait for this device's access, and sets aside (detaches,
// never destroys) copies whose remote vault the account no longer lists.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "bridge/common/launchmode.hpp"
#include "bridge/services.hpp"
#include "cloudsync/accountvaults.hpp"

namespace velmorane::vault {
class Store;
}

namespace velmorane::bridge {

class AccountSessions;
class AppContext;
class RemoteVaults;
class SyncSlots;
class VaultAccess;
class VaultSync;

struct AccountVaultImportResult {
  std::vector<VaultStatus> Imported;  // each {id, name, unlocked true}
  int RemoteCount = 0;
  int WaitingForAccess = 0;
  int Removed = 0;    // surplus copies deleted
  int KeptAside = 0;  // copies set aside: unlinked, kept as local vaults
  int Relinked = 0;   // set-aside copies linked to their remote vault again
  bool Changed = false;
};

class AccountVaults {
 public:
  AccountVaults(const Services& services, const AppContext& app, VaultAccess& vaults, AccountSessions& sessions,
                SyncSlots& slots, VaultSync& sync, RemoteVaults& remote, const LaunchMode& mode,
                std::string dataDir);

  // One pass; the caller holds the account-import slot. A manual pass tries
  // every waiting vault now instead of when its retry falls due.
  [[nodiscard]] base::Result<AccountVaultImportResult> importAccountVaults(const base::Context& ctx,
                                                                           vault::Store& store, bool manual);
  // One background pass, skipped when the import slot is taken; silent.
  void reconcileAccountVaults();
  // The page's import: waits up to 90 s for the slot, runs a manual pass,
  // then offers every local vault a run.
  [[nodiscard]] base::Result<AccountVaultImportResult> ImportAccountVaults();

  // A copy set aside after its remote vault went away, or a vault made
  // while no account was signed in: no background run connects it to the
  // account as a new vault. A set-aside copy is linked to its remote vault
  // again once the account lists that again; a vault kept local waits for
  // the user to connect it, from the vaults panel.
  [[nodiscard]] bool keptAside(const std::string& vaultID);
  // Kept aside, and from a remote vault it is linked to again when listed.
  [[nodiscard]] bool awaitsRelisting(const std::string& vaultID);
  // A vault made without an account stays on this device until the user
  // connects it.
  void keepLocal(const std::string& vaultID);
  // The user connected a vault kept aside: it syncs like any other now.
  void connectedByHand(const std::string& vaultID);

  // Where a set-aside copy came from.
  struct AsideFrom {
    std::string remoteId;
    std::string userId;
    std::string serverUrl;
  };

 private:
  struct Memory {
    // Local vault id -> the remote vault it was set aside from (empty for
    // a vault kept local, and for copies set aside by builds that did not
    // write it down).
    std::map<std::string, AsideFrom> keptAside;
    // Local vault id -> remote vault id, as last read from its profile; a
    // locked copy still names its remote vault through it.
    std::map<std::string, std::string> copies;
  };
  void loadLocked();
  void saveLocked();
  // Copies the set-aside ids for keptAside.
  void publishAsideLocked();
  [[nodiscard]] base::Status setAside(const base::Context& ctx, vault::Store& store,
                                      const vault::VaultInfo& info, const vault::SyncProfile& profile);

  const Services& services_;
  const AppContext& app_;
  VaultAccess& vaults_;
  AccountSessions& sessions_;
  SyncSlots& slots_;
  VaultSync& sync_;
  RemoteVaults& remote_;
  const LaunchMode& mode_;
  std::string path_;

  std::mutex mu_;  // guards the state below; passes never overlap (import slot)
  bool loaded_ = false;
  Memory memory_;
  cloudsync::AbsenceTracker absent_;
  cloudsync::AccessRetry retry_;

  // A copy of the set-aside vaults for keptAside, which runs after every
  // local change and must not wait for a pass on the network.
  std::mutex asideMu_;
  std::map<std::string, bool> aside_;  // id -> whether it awaits relisting
};

}  // namespace velmorane::bridge
