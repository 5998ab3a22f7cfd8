#include "bridge/account/accountapi.hpp"

#include "account/identity.hpp"
#include "account/login.hpp"
#include "account/pin.hpp"
#include "account/store.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"
#include "bridge/account/accountsessions.hpp"
#include "bridge/common/appcontext.hpp"
#include "bridge/common/desktop.hpp"
#include "bridge/common/launchmode.hpp"
#include "bridge/common/remotevaults.hpp"
#include "bridge/common/syncslots.hpp"
#include "bridge/common/vaultaccess.hpp"
#include "bridge/services.hpp"
#include "cloudsync/client.hpp"
#include "deviceauth/authenticator.hpp"
#include "vault/crypto.hpp"
#include "vault/errors.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {

const base::Error ErrBrowserUnavailable("bridge: browser integration unavailable");
const base::Error ErrCurrentPINRequired("account: current interface PIN required");

namespace {

// The browser sign-in waits for the user; the service's own transaction
// lives at most 10 minutes, and this bounds the whole call.
constexpr auto kLoginLimit = std::chrono::minutes(6);
// Sign-out never waits on an unreachable service longer than this.
constexpr auto kLogoutLimit = std::chrono::seconds(10);
// The lock policy a new PIN gets when none is set.
constexpr auto kDefaultLockAfter = std::chrono::seconds(300);
constexpr std::size_t kMasterSecretSize = 32;

constexpr const char* kNoMigrationPending = "account: no legacy master migration is pending";
constexpr const char* kFinishMigration = "account: finish vault migration first";
constexpr const char* kDeviceNeedsPIN = "Für den Recovery-Fall zuerst eine lokale Interface-PIN aktivieren.";
constexpr const char* kDeviceUnavailable = "Geräteentsperrung ist nicht verfügbar";
constexpr const char* kDeviceNotEnabled = "Geräteentsperrung ist für Velmorane nicht aktiviert";
constexpr const char* kDeviceProviderMissing = "Der eingerichtete Geräteanbieter ist auf diesem System nicht verfügbar";

// Wipes the bytes of the page's secret arguments on every way out.
class Wiped {
 public:
  explicit Wiped(std::string& a) : a_(a) {}
  Wiped(std::string& a, std::string& b) : a_(a), b_(&b) {}
  ~Wiped() {
    vault::wipeText(a_);
    if (b_ != nullptr) vault::wipeText(*b_);
  }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;

 private:
  std::string& a_;
  std::string* b_ = nullptr;
};

base::Result<account::Profile> loadProfile(account::Store& store, bool missingIsEmpty) {
  auto profile = store.Load();
  if (!profile && missingIsEmpty && base::Is(profile.error(), account::ErrNotConfigured)) return account::Profile{};
  return profile;
}

}  // namespace

AccountAPI::AccountAPI(const Services& services, const AppContext& app, VaultAccess& vaults, Desktop& desktop,
                       SyncSlots& slots, RemoteVaults& remote, const LaunchMode& mode)
    : services_(services), app_(app), vaults_(vaults), desktop_(desktop), slots_(slots), remote_(remote), mode_(mode) {}

AccountAPI::~AccountAPI() = default;

base::Result<std::shared_ptr<account::Store>> AccountAPI::accountStore() {
  auto port = vaults_.accountStore();
  std::shared_ptr<account::Store> store = port ? port->profiles() : nullptr;
  if (!store) return base::Fail(ErrAccountUnavailable);
  return store;
}

base::Result<account::PINGate*> AccountAPI::pinGate() {
  auto store = accountStore();
  if (!store) return base::Fail(store.error());
  std::lock_guard lock(mu_);
  // One gate per profile store: it serialises the tries, so that parallel
  // guesses cannot share one wait.
  if (!gate_ || gateStore_ != *store) {
    gateStore_ = *store;
    gate_ = std::make_unique<account::PINGate>(*gateStore_, *services_.clock);
  }
  return gate_.get();
}

void AccountAPI::setLockerAfter(std::chrono::seconds after) {
  if (auto locker = vaults_.locker()) locker->SetAfter(after);
}

base::Status AccountAPI::mayChangeLock(const account::Profile& profile, const std::string& currentPin) {
  if (!profile.Lock.Active() || vaults_.interfaceUnlocked()) return base::Ok();
  if (currentPin.empty()) return base::Fail(ErrCurrentPINRequired);
  auto gate = pinGate();
  if (!gate) return base::Fail(gate.error());
  auto checked = (*gate)->Check(app_.context(), currentPin);
  if (!checked) return base::Fail(checked.error());
  return base::Ok();
}

base::Status AccountAPI::unlockInterfaceProfile(const account::Profile& profile) {
  auto store = vaults_.vaultStore();
  if (!store) return base::Fail(store.error());
  if (auto st = (*store)->UnlockMaster(profile.MasterSecret.view()); !st) {
    return base::Fail(base::Wrap("account: unlock vaults: ", st.error()));
  }
  vaults_.touchVaults();
  slots_.requestCloudSync();
  return base::Ok();
}

base::Result<AccountState> AccountAPI::AccountStatus() {
  auto accounts = accountStore();
  if (!accounts) return base::Fail(accounts.error());
  auto profile = (*accounts)->Load();
  if (!profile) {
    if (base::Is(profile.error(), account::ErrNotConfigured)) {
      AccountState state;
      state.DeviceName = account::DefaultDeviceName(mode_.qaMode);
      return state;
    }
    return base::Fail(profile.error());
  }
  if (isLegacyAccountServerURL(services_, profile->ServerURL)) {
    // Changed under the store's lock, so that a session renewed meanwhile
    // is not undone.
    auto moved = (*accounts)->Update([&](account::Profile& p) {
      if (isLegacyAccountServerURL(services_, p.ServerURL)) p.ServerURL = services_.accountServerURL;
      return base::Ok();
    });
    if (!moved) return base::Fail(moved.error());
    profile = std::move(moved);
  }
  auto store = vaults_.vaultStore();
  if (!store) return base::Fail(store.error());

  const account::Profile& p = *profile;
  AccountState state;
  state.Configured = !p.ServerURL.empty();
  state.Connected = p.Connected();
  state.ServerURL = p.ServerURL;
  state.ProviderName = account::ProviderDisplayName(p.ProviderName);
  state.Email = p.Email;
  state.Name = p.Name;
  if (!services_.avatarBaseURL.empty()) state.AvatarURL = account::GravatarURL(p.Email, services_.avatarBaseURL);
  state.DeviceName = std::string(base::TrimSpace(p.DeviceName));
  if (state.DeviceName.empty()) state.DeviceName = account::DefaultDeviceName(mode_.qaMode);
  state.InterfaceLock = p.Lock.Active();
  state.PinLock = p.Lock.Enabled;
  state.PinRetrySeconds = account::PINWaitLeft(p.Lock, base::UnixSeconds(services_.clock->Now())).count();
  state.DeviceUnlockEnabled = !p.Lock.DeviceAuth.empty();
  if (services_.deviceAuth) {
    deviceauth::Status device = services_.deviceAuth->status();
    state.DeviceUnlockAvailable = device.Available;
    state.DeviceUnlockProvider = device.Label;
    state.DeviceUnlockReason = device.Reason;
  }
  state.Locked = !(*store)->MasterUnlocked();
  state.MigrationRequired = p.Connected() && !p.MasterReady;
  return state;
}

base::Result<AccountIdentity> AccountAPI::CurrentAccountIdentity() {
  auto accounts = accountStore();
  if (!accounts) return base::Fail(accounts.error());
  auto profile = (*accounts)->Load();
  if (!profile) {
    if (base::Is(profile.error(), account::ErrNotConfigured)) return AccountIdentity{};
    return base::Fail(profile.error());
  }
  AccountIdentity id;
  id.Email = profile->Email;
  id.Name = profile->Name;
  if (!services_.avatarBaseURL.empty()) id.AvatarURL = account::GravatarURL(profile->Email, services_.avatarBaseURL);
  id.Connected = profile->Connected();
  return id;
}

base::Result<AccountState> AccountAPI::LoginWithOIDC(std::string serverURL, std::string deviceName) {
  auto accounts = accountStore();
  if (!accounts) return base::Fail(accounts.error());
  auto current = loadProfile(**accounts, true);
  if (!current) return base::Fail(current.error());
  auto browserOpen = desktop_.browserOpen;
  if (!browserOpen) return base::Fail(ErrBrowserUnavailable);

  auto [ctx, cancel] = base::WithTimeout(app_.context(), kLoginLimit);
  struct Cancel {
    base::CancelFunc& f;
    ~Cancel() { f(); }
  } cancelOnExit{cancel};

  std::string server(base::TrimSpace(serverURL));
  if (server.empty()) server = services_.accountServerURL;
  std::string device(base::TrimSpace(deviceName));
  // The sign-in goes on whatever the browser says: the user can still open
  // the page by hand, and the service's deadline ends a sign-in nobody
  // finishes.
  account::BrowserOpener opener = [this, browserOpen](const std::string& url) -> base::Status {
    if (auto st = browserOpen(app_.context(), url); !st) base::Logf("bridge: open browser: {}", st.error());
    return base::Ok();
  };
  auto signedIn = account::Login(ctx, server, device, opener, *current, {.clock = services_.clock});
  if (!signedIn) return base::Fail(signedIn.error());
  account::Profile profile = std::move(*signedIn);

  auto store = vaults_.vaultStore();
  if (!store) return base::Fail(store.error());

  if (profile.MasterSecret.size() < kMasterSecretSize) {
    vault::Blob fresh(kMasterSecretSize);
    if (auto st = base::RandomBytes(fresh); !st) {
      vault::wipe(fresh);
      return base::Fail(st.error());
    }
    profile.MasterSecret = account::SecretBytes(std::move(fresh));
    // Kept before anything is keyed to it, marked not ready: whatever stops
    // us between here and the end, the vaults are never keyed to a secret
    // that is stored nowhere. A later sign-in or migration finishes it.
    profile.MasterReady = false;
    if (auto st = (*accounts)->Save(profile); !st) return base::Fail(st.error());
  }

  auto hasMaster = (*store)->HasMaster();
  if (!hasMaster) return base::Fail(hasMaster.error());
  if (!*hasMaster) {
    if (auto st = (*store)->SetMaster(profile.MasterSecret.view()); !st) return base::Fail(st.error());
    // A new master opens the vaults; behind the interface lock they stay
    // shut until the user unlocks the interface.
    if (profile.Lock.Active()) (*store)->LockAll();
    profile.MasterReady = true;
  } else if (profile.MasterReady) {
    if (!profile.Lock.Active()) {
      if (auto st = (*store)->UnlockMaster(profile.MasterSecret.view()); !st) return base::Fail(st.error());
    }
  } else if ((*store)->MasterUnlocked()) {
    if (auto st = (*store)->ChangeUnlockedMasterSecret(profile.MasterSecret.view()); !st) return base::Fail(st.error());
    profile.MasterReady = true;
  }

  if (profile.MasterReady && !profile.Lock.Active()) {
    (void)(*store)->SetLockAfter(std::chrono::seconds(0));
    setLockerAfter(std::chrono::seconds(0));
  }
  if (auto st = (*accounts)->Save(profile); !st) return base::Fail(st.error());

  remote_.clearRemoteVaults();
  vaults_.touchVaults();
  slots_.requestCloudSync();
  return AccountStatus();
}

base::Status AccountAPI::MigrateAccountUnlock(std::string password) {
  Wiped wiped(password);
  auto accounts = accountStore();
  if (!accounts) return base::Fail(accounts.error());
  auto profile = (*accounts)->Load();
  if (!profile) return base::Fail(profile.error());
  if (!profile->Connected() || profile->MasterReady || profile->MasterSecret.size() < kMasterSecretSize) {
    return base::Fail(kNoMigrationPending);
  }
  auto store = vaults_.vaultStore();
  if (!store) return base::Fail(store.error());

  // A store already keyed to the secret (a migration stopped before its
  // save) opens with it, whatever password was typed.
  if (auto st = (*store)->UnlockMaster(profile->MasterSecret.view()); !st) {
    if (!base::Is(st.error(), vault::ErrDecryptionFailed)) {
      return base::Fail(base::Wrap("account: verify migrated master: ", st.error()));
    }
    auto old = vault::ByteView(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
    if (auto changed = (*store)->ChangeMasterPassword(old, profile->MasterSecret.view()); !changed) {
      return base::Fail(base::Wrap("account: migrate legacy master: ", changed.error()));
    }
  }

  bool lockActive = profile->Lock.Active();
  if (!lockActive) {
    (void)(*store)->SetLockAfter(std::chrono::seconds(0));
    setLockerAfter(std::chrono::seconds(0));
  }
  auto saved = (*accounts)->Update([](account::Profile& p) {
    p.MasterReady = true;
    return base::Ok();
  });
  if (!saved) return base::Fail(saved.error());
  vaults_.touchVaults();
  slots_.requestCloudSync();
  return base::Ok();
}

base::Status AccountAPI::SetInterfaceLock(bool enabled, std::string pin, std::string currentPin) {
  Wiped wiped(pin, currentPin);
  auto accounts = accountStore();
  if (!accounts) return base::Fail(accounts.error());
  auto profile = (*accounts)->Load();
  if (!profile) return base::Fail(profile.error());
  if (!profile->MasterReady) return base::Fail(kFinishMigration);
  auto store = vaults_.vaultStore();
  if (!store) return base::Fail(store.error());
  if (auto st = mayChangeLock(*profile, currentPin); !st) return st;

  account::Lock next;
  if (enabled) {
    auto made = account::NewLock(pin);
    if (!made) return base::Fail(made.error());
    next = std::move(*made);
    auto policy = (*store)->LockAfter();
    auto after = std::chrono::duration_cast<std::chrono::seconds>(policy.value);
    if (policy.error || after <= std::chrono::seconds(0)) {
      (void)(*store)->SetLockAfter(kDefaultLockAfter);
      after = kDefaultLockAfter;
    }
    setLockerAfter(after);
  } else {
    if (auto st = (*store)->UnlockMaster(profile->MasterSecret.view()); !st) return st;
    (void)(*store)->SetLockAfter(std::chrono::seconds(0));
    setLockerAfter(std::chrono::seconds(0));
  }
  // Only the lock is replaced: a session renewed meanwhile stays.
  auto saved = (*accounts)->Update([&](account::Profile& p) {
    p.Lock = next;
    return base::Ok();
  });
  if (!saved) return base::Fail(saved.error());
  return base::Ok();
}

base::Status AccountAPI::UnlockInterface(std::string pin) {
  Wiped wiped(pin);
  auto gate = pinGate();
  if (!gate) return base::Fail(gate.error());
  auto profile = (*gate)->Check(app_.context(), pin);
  if (!profile) return base::Fail(profile.error());
  return unlockInterfaceProfile(*profile);
}

base::Status AccountAPI::SetDeviceUnlock(bool enabled, std::string currentPin) {
  Wiped wiped(currentPin);
  auto accounts = accountStore();
  if (!accounts) return base::Fail(accounts.error());
  auto profile = (*accounts)->Load();
  if (!profile) return base::Fail(profile.error());
  if (!profile->MasterReady) return base::Fail(kFinishMigration);

  std::string provider;
  if (enabled) {
    if (!profile->Lock.Enabled) return base::Fail(kDeviceNeedsPIN);
    if (!services_.deviceAuth) return base::Fail(kDeviceUnavailable);
    deviceauth::Status device = services_.deviceAuth->status();
    if (!device.Available) return base::Fail(device.Reason.empty() ? std::string(kDeviceUnavailable) : device.Reason);
    provider = device.Provider;
  }
  auto store = vaults_.vaultStore();
  if (!store) return base::Fail(store.error());
  if (auto st = mayChangeLock(*profile, currentPin); !st) return st;
  if (enabled) {
    if (auto st = services_.deviceAuth->Verify("Windows Hello für Velmorane aktivieren"); !st) return st;
  }
  auto saved = (*accounts)->Update([&](account::Profile& p) {
    p.Lock.DeviceAuth = provider;
    return base::Ok();
  });
  if (!saved) return base::Fail(saved.error());
  return base::Ok();
}

base::Status AccountAPI::UnlockInterfaceWithDevice() {
  auto accounts = accountStore();
  if (!accounts) return base::Fail(accounts.error());
  auto profile = (*accounts)->Load();
  if (!profile) return base::Fail(profile.error());
  if (profile->Lock.DeviceAuth.empty()) return base::Fail(kDeviceNotEnabled);
  if (!services_.deviceAuth || profile->Lock.DeviceAuth != services_.deviceAuth->status().Provider) {
    return base::Fail(kDeviceProviderMissing);
  }
  if (auto st = services_.deviceAuth->Verify("Velmorane entsperren"); !st) return st;
  return unlockInterfaceProfile(*profile);
}

base::Status AccountAPI::LogoutAccount() {
  auto accounts = accountStore();
  if (!accounts) return base::Fail(accounts.error());
  auto profile = (*accounts)->Load();
  if (!profile) return base::Fail(profile.error());
  if (profile->Connected()) {
    if (auto client = cloudsync::Client::New(profile->ServerURL); client) {
      auto [ctx, cancel] = base::WithTimeout(app_.context(), kLogoutLimit);
      // Sign-out never fails because the service cannot be reached.
      (void)client->Logout(ctx, profile->RefreshToken);
      cancel();
    }
  }
  auto saved = (*accounts)->Update([](account::Profile& p) {
    account::SignOut(p);
    return base::Ok();
  });
  if (!saved) return base::Fail(saved.error());
  remote_.clearRemoteVaults();
  return base::Ok();
}

}  // namespace velmorane::bridge
