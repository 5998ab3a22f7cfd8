#pragma once
// The vault store as every domain reaches it: the open store (or "bridge:
// vault storage is unavailable"), the account profile store, the activity
// that postpones the auto-lock, the "vaults:changed" event and background
// sync. Start-up opens the stores and shut-down takes them away.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.hpp"

namespace velmorane::vault {
class Store;
class AutoLocker;
}  // namespace velmorane::vault

namespace velmorane::bridge {

class AppContext;
class AccountStore;
struct Services;

// "bridge: vault storage is unavailable"
extern const base::Error ErrVaultUnavailable;
// "account: interface is locked": what every bound method that is not the
// lock screen's own answers while the interface lock holds.
extern const base::Error ErrInterfaceLocked;

class VaultAccess {
 public:
  VaultAccess(const Services& services, const AppContext& app);

  // Start-up: the opened stores stay usable from here on.
  void open(std::shared_ptr<vault::Store> store, std::shared_ptr<AccountStore> accounts);
  // Shut-down: the store, which nobody gets from here on.
  [[nodiscard]] std::shared_ptr<vault::Store> take();
  [[nodiscard]] bool isOpen() const;

  [[nodiscard]] base::Result<std::shared_ptr<vault::Store>> vaultStore() const;
  // None without an account layer, or before start-up.
  [[nodiscard]] std::shared_ptr<AccountStore> accountStore() const;

  // The auto-locker start-up runs; false when one runs already.
  [[nodiscard]] bool setLocker(std::shared_ptr<vault::AutoLocker> locker);
  [[nodiscard]] std::shared_ptr<vault::AutoLocker> locker() const;

  // The vaults are open for use: the master key is held and the idle lock
  // is not due yet (the ticker may not have locked yet, but the lock screen
  // is already owed).
  [[nodiscard]] bool interfaceUnlocked() const;
  // The interface lock holds: a lock (PIN or device unlock) is set and the
  // vaults are not open for use. A profile that cannot be read counts as
  // locked. Cheap enough for every keystroke: nothing is read while the
  // vaults are open, and the profile only when its file changed.
  [[nodiscard]] bool interfaceLocked() const;

  // Activity that postpones the auto-lock; runs for every keystroke.
  void touchVaults();
  // Tells the page to reload its vault views; nothing before start-up.
  void notifyVaultsChanged();
  // Starts a background sync of the vault when the account layer can.
  void triggerVaultSync(const std::string& vaultID);

 private:
  const Services& services_;
  const AppContext& app_;

  mutable std::mutex mu_;  // guards the three below; never held across I/O
  std::shared_ptr<vault::Store> vaults_;
  std::shared_ptr<AccountStore> accounts_;
  std::shared_ptr<vault::AutoLocker> lockerOwner_;
  // Set once with lockerOwner_ and never cleared, so keystrokes read it
  // without the lock.
  std::atomic<vault::AutoLocker*> locker_{nullptr};
};

}  // namespace velmorane::bridge
