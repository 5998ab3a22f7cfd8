#pragma once
// The account as the page manages it: its status, the browser sign-in, the
// one-time move of a password-protected vault store onto the account's
// master secret, the interface lock (PIN and device unlock) and sign-out.
//
// With an account the vault master key comes from a random secret kept in
// the sealed profile, so the vaults open without a password; the interface
// lock stops that and asks for the PIN or the device check first.
//
// PINs, passwords and old master secrets handed in by the page are never
// logged, and their bytes are wiped before a call returns.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.hpp"

namespace velmorane::account {
class PINGate;
struct Profile;
class Store;
}  // namespace velmorane::account

namespace velmorane::vault {
class Store;
}

namespace velmorane::bridge {

class AppContext;
class Desktop;
class RemoteVaults;
struct LaunchMode;
class SyncSlots;
class VaultAccess;
struct Services;

// The account's state for the lock screen and the account panel.
struct AccountState {
  bool Configured = false;
  bool Connected = false;
  std::string ServerURL;
  std::string ProviderName;
  std::string Email;
  std::string Name;
  std::string AvatarURL;
  std::string DeviceName;
  bool InterfaceLock = false;
  bool PinLock = false;
  bool DeviceUnlockEnabled = false;
  bool DeviceUnlockAvailable = false;
  std::string DeviceUnlockProvider;
  std::string DeviceUnlockReason;
  bool Locked = false;
  bool MigrationRequired = false;
  // The service used when the sign-in names none; empty when the build and
  // the environment name none.
  std::string DefaultServerURL;
  // Seconds the next interface PIN still waits after wrong ones.
  std::int64_t PinRetrySeconds = 0;
};

// Who is signed in, for views that show the user.
struct AccountIdentity {
  std::string Email;
  std::string Name;
  std::string AvatarURL;
  bool Connected = false;
};

// "bridge: browser integration unavailable"
extern const base::Error ErrBrowserUnavailable;
extern const base::Error ErrLoginCancelled;
// "account: current interface PIN required": the lock may change only from
// an unlocked interface or with the PIN that opens it.
extern const base::Error ErrCurrentPINRequired;
// "Gib die Adresse deines Account-Servers ein.": a sign-in that names no
// service where the build names none either.
extern const base::Error ErrServerAddressRequired;

class AccountAPI {
 public:
  // `mode` tells a QA mode, whose devices are named as such.
  AccountAPI(const Services& services, const AppContext& app, VaultAccess& vaults, Desktop& desktop,
             SyncSlots& slots, RemoteVaults& remote, const LaunchMode& mode);
  ~AccountAPI();

  [[nodiscard]] base::Result<AccountState> AccountStatus();
  [[nodiscard]] base::Result<AccountIdentity> CurrentAccountIdentity();
  // Signs in through the system browser (at most 6 minutes) and keys or
  // unlocks the vault master with the account's secret.
  // When the browser cannot be opened, the page hears "account:browser-failed"
  // with the address to open elsewhere, and the sign-in goes on waiting.
  [[nodiscard]] base::Result<AccountState> LoginWithOIDC(std::string serverURL, std::string deviceName);
  // Ends the sign-in that is waiting for the browser; it fails with
  // ErrLoginCancelled. Nothing waiting: nothing happens.
  void CancelLogin();
  // Re-keys a password-protected master to the account's secret.
  [[nodiscard]] base::Status MigrateAccountUnlock(std::string password);
  // Sets a new PIN (device unlock off) or removes the lock. While a lock is
  // active, only an unlocked interface or its current PIN may change it.
  [[nodiscard]] base::Status SetInterfaceLock(bool enabled, std::string pin, std::string currentPin);
  // Opens the interface with the PIN; each wrong PIN makes the next try
  // wait longer.
  [[nodiscard]] base::Status UnlockInterface(std::string pin);
  // Switches device unlock on (after the device check) or off; like the
  // PIN, only from an unlocked interface or with the current PIN.
  [[nodiscard]] base::Status SetDeviceUnlock(bool enabled, std::string currentPin);
  [[nodiscard]] base::Status UnlockInterfaceWithDevice();
  // Signs out here, telling the service when it can be reached; keeps the
  // device identity, the master secret and the lock.
  [[nodiscard]] base::Status LogoutAccount();
  // This device's own vault master, without an account: a new secret kept
  // in the sealed profile where a signed-in account keeps it, or the one
  // kept there already. The vaults open at once unless the interface lock
  // is on. An account signed in later adds sync to the same master.
  [[nodiscard]] base::Status UseWithoutAccount();

 private:
  [[nodiscard]] base::Result<std::shared_ptr<account::Store>> accountStore();
  [[nodiscard]] base::Result<account::PINGate*> pinGate();
  [[nodiscard]] base::Status unlockInterfaceProfile(const account::Profile& profile);
  // A lock change is allowed: no lock is active, the interface is unlocked,
  // or `currentPin` opens the lock.
  [[nodiscard]] base::Status mayChangeLock(const account::Profile& profile, const std::string& currentPin);
  // A new master secret, kept in the profile (marked not ready) before any
  // vault is keyed to it.
  [[nodiscard]] base::Status keepNewMasterSecret(account::Store& accounts, account::Profile& profile);
  void setLockerAfter(std::chrono::seconds after);

  const Services& services_;
  const AppContext& app_;
  VaultAccess& vaults_;
  Desktop& desktop_;
  SyncSlots& slots_;
  RemoteVaults& remote_;
  const LaunchMode& mode_;

  // Serialises making and keying the master, so that two calls never key
  // the vaults to different secrets.
  std::mutex masterMu_;
  std::mutex mu_;  // guards the three below
  std::shared_ptr<account::Store> gateStore_;
  std::unique_ptr<account::PINGate> gate_;
  // Ends the running sign-in; empty when none runs.
  std::function<void()> cancelLogin_;
};

}  // namespace velmorane::bridge
