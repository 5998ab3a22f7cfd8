#pragma once
// Which devices hold a vault's key. After each successful sync of a vault
// that this account owns or administers, the vault's current keyring is
// wrapped for every device entitled to it: the account's own active devices
// or, for a vault shared with a team, the team's devices. That is how a
// vault made on one device reaches the account's other devices.
//
// The service lists those devices and their keys, and a service that lies
// could slip a key of its own in. A key is pinned per vault the first time
// it is seen; a key that changed under a known device id is held back and
// shown to the user, and used only once the user has confirmed that very
// key.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "bridge/common/launchmode.hpp"
#include "cloudsync/syncer.hpp"
#include "team/devicekeys.hpp"

namespace velmorane::bridge {

class AccountSessions;
class VaultAccess;

// A device whose listed key differs from the one pinned for some vaults.
struct DeviceKeyChange {
  std::string DeviceID;
  std::string DeviceName;
  std::string Fingerprint;          // of the key the service lists now
  std::string PreviousFingerprint;  // of the key pinned before
  std::vector<std::string> VaultIDs;  // local vaults whose key it waits for
};

class DeviceAccess final : public team::KeyAccess {
 public:
  DeviceAccess(VaultAccess& vaults, AccountSessions& sessions, const LaunchMode& mode);

  // After a successful sync: when the account's role on the vault is
  // "owner" or "admin", an owed key replacement is made, else its keyring
  // goes to every entitled device; for other roles nothing happens.
  // Bounded by `ctx`.
  [[nodiscard]] base::Status reconcileServerVaultDeviceAccess(const base::Context& ctx, const std::string& vaultID);
  // The listed devices of `teamID` whose key is pinned for the vault, first
  // seen, or changed and confirmed by the user; the others are held back
  // and reported by changes().
  [[nodiscard]] base::Result<team::UsableDeviceKeys> usableDeviceKeys(const base::Context& ctx,
                                                                      const cloudsync::Client& client,
                                                                      const std::string& accessToken,
                                                                      const std::string& vaultID,
                                                                      const std::string& teamID) override;

  // The changed keys waiting for the user, by device.
  [[nodiscard]] std::vector<DeviceKeyChange> changes() const;
  // The user accepts the key with `fingerprint` for the device; the vaults
  // that waited for it. Fails when no such change waits.
  [[nodiscard]] base::Result<std::vector<std::string>> confirm(const std::string& deviceID,
                                                               const std::string& fingerprint);

 private:
  // A sync engine as the vault sessions of this program need it.
  [[nodiscard]] cloudsync::Syncer syncer(vault::Store& store) const;

  struct Held {
    std::string name;
    std::vector<std::uint8_t> key;
    std::string previousFingerprint;
  };
  // Replaces what the vault waits for with `held`; tells the page when
  // that changed.
  void noteHeld(const std::string& vaultID, const std::map<std::string, Held>& held);

  VaultAccess& vaults_;
  AccountSessions& sessions_;
  const LaunchMode& mode_;

  mutable std::mutex mu_;  // guards the two below; never held across I/O
  // Device id -> the changed key, and the vaults that wait for it.
  struct Pending {
    Held change;
    std::set<std::string> vaults;  // local vault ids
  };
  std::map<std::string, Pending> pending_;
  // Device id -> the new key the user accepted; only that key is used.
  std::map<std::string, std::vector<std::uint8_t>> confirmed_;
};

}  // namespace velmorane::bridge
