#pragma once
// The decisions of the account vault import that need no service and no
// application: which of two local copies of one remote vault goes, whether a
// copy holds anything worth keeping, which name a remote vault gets locally,
// when a vault the account stopped listing is really gone, and when a vault
// that waits for access is tried again.

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "vault/store.hpp"

namespace velmorane::cloudsync {

// Whether a local vault holds anything worth keeping: a record other than
// its sync profile, a tombstone, changes waiting to be sent or an open
// conflict. Needs the vault unlocked.
[[nodiscard]] base::Result<bool> vaultHasPortableData(vault::Store& store, const std::string& vaultID);

struct DuplicateDecision {
  vault::VaultInfo Kept;
  vault::VaultInfo Removed;
  bool Act = false;  // false: both copies stay, `first` remains the known one
};

// Two local copies of one remote vault, `first` met earlier in the store's
// order: an empty copy goes (the second when both are empty); two copies
// that both hold data both stay.
[[nodiscard]] base::Result<DuplicateDecision> resolveDuplicateVault(vault::Store& store,
                                                                    const vault::VaultInfo& first,
                                                                    const vault::VaultInfo& second);

// The name a remote vault gets locally: the remote name when the store
// accepts it, else the name trimmed, with invalid UTF-8 replaced, cut to the
// store's 120 bytes on a character boundary, or "Vault" and the start of the
// remote id when nothing is left.
[[nodiscard]] std::string localVaultName(std::string_view remoteName, std::string_view remoteID);

// Vaults the account stopped listing. A single answer may be incomplete,
// so a vault counts as gone only when it was missing from two answers at
// least `confirmAfter` apart, with no answer in between that listed it.
class AbsenceTracker {
 public:
  explicit AbsenceTracker(std::chrono::seconds confirmAfter = std::chrono::minutes(1))
      : confirmAfter_(confirmAfter) {}

  // The remote vault was listed: any absence noted so far is forgotten.
  void listed(const std::string& remoteID) { firstMissing_.erase(remoteID); }
  // The remote vault was missing from the answer at `now`; true when its
  // absence is now confirmed.
  [[nodiscard]] bool missing(const std::string& remoteID, base::WallTime now);
  // Forgets a vault (its local copy is gone).
  void forget(const std::string& remoteID) { firstMissing_.erase(remoteID); }

 private:
  std::chrono::seconds confirmAfter_;
  std::map<std::string, base::WallTime> firstMissing_;
};

// When a remote vault that waits for access is tried again: a minute after
// the first refusal, then twice as long after each further one, at most an
// hour.
class AccessRetry {
 public:
  // True when an import of the remote vault may be tried at `now`.
  [[nodiscard]] bool due(const std::string& remoteID, base::WallTime now) const;
  // The service refused it again at `now`.
  void refused(const std::string& remoteID, base::WallTime now);
  // Imported, or no longer listed: the next refusal starts over.
  void forget(const std::string& remoteID) { waits_.erase(remoteID); }
  // Forgets every vault not in `listed`.
  void retain(const std::set<std::string>& listed) {
    std::erase_if(waits_, [&](const auto& w) { return !listed.contains(w.first); });
  }

 private:
  struct Wait {
    base::WallTime next{};
    std::chrono::seconds delay{0};
  };
  std::map<std::string, Wait> waits_;
};

}  // namespace velmorane::cloudsync
