/*
 * Carries out the page's account calls by keeping two stores in step: the account store, whose
 * profile holds the master secret and the lock, and the vault store, whose master is keyed to that
 * secret. Sign-in, migration and use without an account each keep the secret first, key or open
 * the vaults next, and mark the profile MasterReady last, so a stop in between can be picked up
 * again. Unlocking checks a PIN or the device and then opens the vaults with the kept secret. The
 * master mutex covers creating and keying the master in sign-in and account-free use; a second
 * mutex covers the PIN gate and the cancel hook.
 */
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
#include "bridge/json.hpp"
#include "bridge/services.hpp"
#include "cloudsync/client.hpp"
#include "deviceauth/authenticator.hpp"
#include "vault/crypto.hpp"
#include "vault/errors.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {

const base::Error ErrBrowserUnavailable("bridge: browser integration unavailable");
const base::Error ErrLoginCancelled("Anmeldung abgebrochen.");
const base::Error ErrCurrentPINRequired("account: current interface PIN required");
const base::Error ErrServerAddressRequired("Gib die Adresse deines Account-Servers ein.");

namespace {

// The browser sign-in waits for the user; the service's own transaction
// lives at most 10 minutes, and this bounds the whole call.
constexpr auto kLoginLimit = std::chrono::minutes(6);
// Sign-out never waits on an unreachable service longer than this.
constexpr auto kLogoutLimit = std::chrono::seconds(10);
// The lock policy a new PIN gets when none is set.
constexpr auto kDefaultLockAfter = std::chrono::seconds(300);
// Length in bytes. A stored secret shorter than this counts as missing, so the checks below
// compare sizes instead of testing for empty.
constexpr std::size_t kMasterSecretSize = 32;

constexpr const char* kNoMigrationPending = "account: no legacy master migration is pending";
constexpr const char* kFinishMigration = "account: finish vault migration first";
// Device unlock is refused with this until a PIN exists, because the PIN is the way in when the
// device check fails.
constexpr const char* kDeviceNeedsPIN = "Für den Recovery-Fall zuerst eine lokale Interface-PIN aktivieren.";
constexpr const char* kDeviceUnavailable = "Geräteentsperrung ist nicht verfügbar";
constexpr const char* kDeviceNotEnabled = "Geräteentsperrung ist für Velmorane nicht aktiviert";
constexpr const char* kDeviceProviderMissing = "Der eingerichtete Geräteanbieter ist auf diesem System nicht verfügbar";

// An address typed without a scheme: the service's https address, or its
// http one on this machine, the only place the client allows plain http.
std::string withDefaultScheme(const std::string& server) {
  // An address that names a scheme is passed on unchanged, so the choice below applies only to
  // bare hosts.
  if (server.find("://") != std::string::npos) return server;
  std::string_view host(server);
  if (host.starts_with('[')) {
    // A bracketed IPv6 host contains colons itself, so it is cut at the bracket: for "[::1]:8080"
    // the bracket closes at index 4, and the 3 characters from index 1 give "::1".
    host = host.substr(1, host.find(']') - 1);
  } else {
    // Port and path are dropped for the test only: "localhost:8080/x" is tested as "localhost",
    // while the result keeps the whole text after the scheme.
    host = host.substr(0, host.find_first_of(":/"));
  }
  return (cloudsync::loopback(host) ? "http://" : "https://") + server;
}

// The sign-in's first request got no answer at all (a refused or lost
// connection, a name that does not resolve): the service is not there,
// which the user hears with the address that was tried.
bool serviceUnreachable(const base::Error& err) {
  // Both conditions are needed: a problem sent by the service proves that it answered. The second
  // compares the literal error text, so rewording that prefix where the error is built would let
  // the raw error through to the user.
  return cloudsync::AsProblem(err) == nullptr &&
         err.message().starts_with("account: start server login: sync: request failed: ");
}

// Wipes the bytes of the page's secret arguments on every way out.
class Wiped {
 public:
  // Keeps references, so the strings must outlive this object. The calls below pass their own
  // by-value parameters, which live until after the locals are destroyed.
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

// With missingIsEmpty, only ErrNotConfigured becomes an empty profile. Other load errors still
// fail, so a profile that exists but cannot be read is not taken for a fresh start and then
// replaced.
base::Result<account::Profile> loadProfile(account::Store& store, bool missingIsEmpty) {
  auto profile = store.Load();
  if (!profile && missingIsEmpty && base::Is(profile.error(), account::ErrNotConfigured)) return account::Profile{};
  return profile;
}

}  // namespace

// Stores references only; the objects passed in must outlive this one.
AccountAPI::AccountAPI(const Services& services, const AppContext& app, VaultAccess& vaults, Desktop& desktop,
                       SyncSlots& slots, RemoteVaults& remote, const LaunchMode& mode)
    : services_(services), app_(app), vaults_(vaults), desktop_(desktop), slots_(slots), remote_(remote), mode_(mode) {}

// Defined here because the header only forward-declares PINGate, and destroying the unique_ptr
// needs the complete type.
AccountAPI::~AccountAPI() = default;

// A missing port and a port without a profile store give the same error, so callers have one case
// to handle. The shared pointer keeps the store alive while the caller works with it.
base::Result<std::shared_ptr<account::Store>> AccountAPI::accountStore() {
  auto port = vaults_.accountStore();
  std::shared_ptr<account::Store> store = port ? port->profiles() : nullptr;
  if (!store) return base::Fail(ErrAccountUnavailable);
  return store;
}

// Builds the gate on first use and again when accountStore returns a different store; otherwise
// repeated calls get the same gate. The store is fetched before mu_ is taken, so the mutex covers
// only the cached pair.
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

// Passes the delay to the running locker; without one this does nothing. The delay kept in the
// vault store is set separately by the callers through SetLockAfter.
void AccountAPI::setLockerAfter(std::chrono::seconds after) {
  if (auto locker = vaults_.locker()) locker->SetAfter(after);
}

base::Status AccountAPI::mayChangeLock(const account::Profile& profile, const std::string& currentPin) {
  if (!profile.Lock.Active() || vaults_.interfaceUnlocked()) return base::Ok();
  // An empty PIN is refused before it reaches the gate, so the page can ask for one without using
  // up a try.
  if (currentPin.empty()) return base::Fail(ErrCurrentPINRequired);
  auto gate = pinGate();
  if (!gate) return base::Fail(gate.error());
  auto checked = (*gate)->Check(app_.context(), currentPin);
  if (!checked) return base::Fail(checked.error());
  return base::Ok();
}

// Leaves the profile argument holding the secret the store ended up with, which need not be the
// one generated here.
base::Status AccountAPI::keepNewMasterSecret(account::Store& accounts, account::Profile& profile) {
  vault::Blob fresh(kMasterSecretSize);
  // The buffer may be partly filled when the generator fails, so it is wiped on that path too.
  if (auto st = base::RandomBytes(fresh); !st) {
    vault::wipe(fresh);
    return base::Fail(st.error());
  }
  const account::SecretBytes secret(std::move(fresh));
  // Kept before anything is keyed to it, marked not ready: whatever stops
  // us before the end, the vaults are never keyed to a secret that is
  // stored nowhere. A secret stored meanwhile by another call wins, so that
  // both key the vaults to the same one.
  auto kept = accounts.Update([&](account::Profile& p) {
    // If two calls both found no secret, the first update stores its 32 bytes; the second then
    // sees size 32, leaves them alone and drops its own.
    if (p.MasterSecret.size() < kMasterSecretSize) {
      p.MasterSecret = secret;
      p.MasterReady = false;
    }
    return base::Ok();
  });
  if (!kept) return base::Fail(kept.error());
  // Copied back from the stored result, so the caller keys the vaults to what was really kept.
  profile.MasterSecret = kept->MasterSecret;
  profile.MasterReady = kept->MasterReady;
  return base::Ok();
}

// Makes no check of its own: callers must have passed the PIN or the device check first. Sync is
// requested only after the master has opened.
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
    // No profile yet is a normal answer, not an error: only the suggested server address and
    // device name are filled in, and the vault store is not consulted.
    if (base::Is(profile.error(), account::ErrNotConfigured)) {
      AccountState state;
      state.DefaultServerURL = services_.accountServerURL;
      state.DeviceName = account::DefaultDeviceName(mode_.qaMode);
      return state;
    }
    return base::Fail(profile.error());
  }
  if (isLegacyAccountServerURL(services_, profile->ServerURL)) {
    // Changed under the store's lock, so that a session renewed meanwhile
    // is not undone.
    auto moved = (*accounts)->Update([&](account::Profile& p) {
      // Tested again inside the update, because the stored address may have changed since the load
      // above. The updated profile then replaces the loaded one for the rest of the call.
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
  // Depends on the server address, not on the profile's existence, so a profile without an address
  // still reports as not configured.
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
  // The wait left at this moment by the service clock; the page has to count down or ask again.
  state.PinRetrySeconds = account::PINWaitLeft(p.Lock, base::UnixSeconds(services_.clock->Now())).count();
  state.DeviceUnlockEnabled = !p.Lock.DeviceAuth.empty();
  // Without an authenticator the availability fields keep their defaults, false and empty, even
  // when the profile has a provider enrolled.
  if (services_.deviceAuth) {
    deviceauth::Status device = services_.deviceAuth->status();
    state.DeviceUnlockAvailable = device.Available;
    state.DeviceUnlockProvider = device.Label;
    state.DeviceUnlockReason = device.Reason;
  }
  // Taken from the vault store's actual state, whereas InterfaceLock above only says that a lock
  // is set up.
  state.Locked = !(*store)->MasterUnlocked();
  // Signed in, but the vaults are not yet marked as keyed to the kept secret. MigrateAccountUnlock
  // clears this.
  state.MigrationRequired = p.Connected() && !p.MasterReady;
  state.DefaultServerURL = services_.accountServerURL;
  return state;
}

// Reads only the profile, so it works without the vault store. A missing profile gives an empty
// identity that is not connected.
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

// Works in three stages: the browser sign-in, then keying or opening the vaults under masterMu_,
// then saving the profile. A failure in the first stage leaves the vaults and the stored profile
// untouched by this call.
base::Result<AccountState> AccountAPI::LoginWithOIDC(std::string serverURL, std::string deviceName) {
  auto accounts = accountStore();
  if (!accounts) return base::Fail(accounts.error());
  auto current = loadProfile(**accounts, true);
  if (!current) return base::Fail(current.error());
  auto browserOpen = desktop_.browserOpen;
  if (!browserOpen) return base::Fail(ErrBrowserUnavailable);

  auto [ctx, cancel] = base::WithTimeout(app_.context(), kLoginLimit);
  // Cancelling and running out of time both end the context; this flag tells them apart, so only a
  // user's cancel is reported as ErrLoginCancelled. It is shared because the stored hook holds its
  // own copy.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mu_);
    cancelLogin_ = [cancel, cancelled] {
      cancelled->store(true);
      cancel();
    };
  }
  // Runs on every return: ends the context, then removes the hook so that a later CancelLogin
  // finds nothing to call.
  struct Cancel {
    AccountAPI& api;
    base::CancelFunc& f;
    ~Cancel() {
      f();
      std::lock_guard lock(api.mu_);
      api.cancelLogin_ = nullptr;
    }
  } cancelOnExit{*this, cancel};

  std::string server(base::TrimSpace(serverURL));
  // The page's address wins, then the configured default; with neither, the call fails before any
  // request is made.
  if (server.empty()) server = services_.accountServerURL;
  if (server.empty()) return base::Fail(ErrServerAddressRequired);
  server = withDefaultScheme(server);
  std::string device(base::TrimSpace(deviceName));
  // The sign-in goes on whatever the browser says: the page shows the
  // address to open elsewhere, and the user finishes there or cancels.
  account::BrowserOpener opener = [this, browserOpen](const std::string& url) -> base::Status {
    auto st = browserOpen(app_.context(), url);
    if (st) return base::Ok();
    std::string failure = base::Wrap("account: open browser: ", st.error()).message();
    base::Logf("bridge: {}", failure);
    app_.emit(Channel::Account, "account:browser-failed", nlohmann::json{{"url", url}, {"error", failure}}.dump());
    return base::Ok();
  };
  auto signedIn = account::Login(ctx, server, device, opener, *current, {.clock = services_.clock});
  // Tested before the unreachable case, since a cancelled request also ends in an error. A cancel
  // that arrives after a successful sign-in does not discard it.
  if (!signedIn && cancelled->load()) return base::Fail(ErrLoginCancelled);
  if (!signedIn && serviceUnreachable(signedIn.error())) {
    return base::Fail(base::Error(fmt::format("Der Account-Dienst unter {} ist nicht erreichbar.", server),
                                  signedIn.error()));
  }
  if (!signedIn) return base::Fail(signedIn.error());
  account::Profile profile = std::move(*signedIn);

  auto store = vaults_.vaultStore();
  if (!store) return base::Fail(store.error());

  // Held until the call returns, including the final AccountStatus. The mutex is not recursive, so
  // nothing called from here on may take it again.
  std::lock_guard master(masterMu_);
  if (profile.MasterSecret.size() < kMasterSecretSize) {
    if (auto st = keepNewMasterSecret(**accounts, profile); !st) return base::Fail(st.error());
  }

  auto hasMaster = (*store)->HasMaster();
  if (!hasMaster) return base::Fail(hasMaster.error());
  // Three cases lead to a master that fits the secret: none exists and one is set, it is already
  // marked ready, or it is open and can be re-keyed. A closed master not marked ready is left
  // alone; the profile is saved as not ready, and migration needs the old password.
  if (!*hasMaster) {
    if (auto st = (*store)->SetMaster(profile.MasterSecret.view()); !st) return base::Fail(st.error());
    // A new master opens the vaults; behind the interface lock they stay
    // shut until the user unlocks the interface.
    if (profile.Lock.Active()) (*store)->LockAll();
    profile.MasterReady = true;
  } else if (profile.MasterReady) {
    // Behind an active lock the vaults are not opened here; signing in does not replace the PIN or
    // the device check.
    if (!profile.Lock.Active()) {
      if (auto st = (*store)->UnlockMaster(profile.MasterSecret.view()); !st) return base::Fail(st.error());
    }
  } else if ((*store)->MasterUnlocked()) {
    // An open master can be re-keyed without asking for the old password.
    if (auto st = (*store)->ChangeUnlockedMasterSecret(profile.MasterSecret.view()); !st) return base::Fail(st.error());
    profile.MasterReady = true;
  }

  // With no interface lock there is nothing to ask on reopening, so the delay is set to zero in
  // the store and the running locker. SetInterfaceLock reads zero as no policy.
  if (profile.MasterReady && !profile.Lock.Active()) {
    (void)(*store)->SetLockAfter(std::chrono::seconds(0));
    setLockerAfter(std::chrono::seconds(0));
  }
  // Saved after the keying, so MasterReady is not stored as true when a vault step above has
  // failed.
  if (auto st = (*accounts)->Save(profile); !st) return base::Fail(st.error());

  remote_.clearRemoteVaults();
  vaults_.touchVaults();
  slots_.requestCloudSync();
  return AccountStatus();
}

void AccountAPI::CancelLogin() {
  std::lock_guard lock(mu_);
  // Called with mu_ held, so the sign-in cannot remove the hook meanwhile. The hook itself must
  // not take mu_, or this would deadlock.
  if (cancelLogin_) cancelLogin_();
}

base::Status AccountAPI::MigrateAccountUnlock(std::string password) {
  Wiped wiped(password);
  auto accounts = accountStore();
  if (!accounts) return base::Fail(accounts.error());
  auto profile = (*accounts)->Load();
  if (!profile) return base::Fail(profile.error());
  // Migration needs all three: a signed-in account, a master not marked ready, and a complete
  // secret to key it to.
  if (!profile->Connected() || profile->MasterReady || profile->MasterSecret.size() < kMasterSecretSize) {
    return base::Fail(kNoMigrationPending);
  }
  auto store = vaults_.vaultStore();
  if (!store) return base::Fail(store.error());

  // A store already keyed to the secret (a migration stopped before its
  // save) opens with it, whatever password was typed.
  if (auto st = (*store)->UnlockMaster(profile->MasterSecret.view()); !st) {
    // Only a failed decryption means the master is still keyed to something else, such as the old
    // password. Other errors stop here, before any attempt to re-key.
    if (!base::Is(st.error(), vault::ErrDecryptionFailed)) {
      return base::Fail(base::Wrap("account: verify migrated master: ", st.error()));
    }
    // A view into the password without a copy, so no second buffer needs wiping.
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
  // Marked ready only once the vaults open with the secret. If this save fails, a repeated call
  // gets through by the unlock above.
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
  // Comes before any change, so a wrong or missing PIN leaves the lock and its delay as they were.
  if (auto st = mayChangeLock(*profile, currentPin); !st) return st;

  // Stays default when the lock is removed. It replaces the whole stored lock below, so an
  // enrolled device provider goes with it in both directions.
  account::Lock next;
  if (enabled) {
    auto made = account::NewLock(pin);
    if (!made) return base::Fail(made.error());
    next = std::move(*made);
    auto policy = (*store)->LockAfter();
    auto after = std::chrono::duration_cast<std::chrono::seconds>(policy.value);
    // A usable delay is kept and a missing one gets the default: 600 seconds stays 600, while 0 or
    // a read error becomes 300. The cast truncates, so a delay under one second also counts as 0.
    if (policy.error || after <= std::chrono::seconds(0)) {
      (void)(*store)->SetLockAfter(kDefaultLockAfter);
      after = kDefaultLockAfter;
    }
    setLockerAfter(after);
  } else {
    // The vaults must open with the kept secret before the lock goes; if they do not, the call
    // ends here and the stored lock stays.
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
  // The gate returns the profile it checked the PIN against, and its secret opens the vaults.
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

  // Stays empty when switching off, and an empty DeviceAuth is what marks device unlock as
  // disabled.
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
  // The right to change the lock is settled before the device prompt appears. Switching off needs
  // no device check, only this one.
  if (auto st = mayChangeLock(*profile, currentPin); !st) return st;
  if (enabled) {
    if (auto st = services_.deviceAuth->Verify("Windows Hello für Velmorane aktivieren"); !st) return st;
  }
  auto saved = (*accounts)->Update([&](account::Profile& p) {
    // Changes this field alone, so the PIN lock stored beside it is kept.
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
  // The provider enrolled in the profile must be the one present now; a different one does not
  // count, even if it could verify the user.
  if (!services_.deviceAuth || profile->Lock.DeviceAuth != services_.deviceAuth->status().Provider) {
    return base::Fail(kDeviceProviderMissing);
  }
  if (auto st = services_.deviceAuth->Verify("Velmorane entsperren"); !st) return st;
  return unlockInterfaceProfile(*profile);
}

// The service is told on a best-effort basis; the local sign-out follows whatever it answers. An
// address from which no client can be made skips the request.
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

// Loads the profile under masterMu_, so a secret kept by a sign-in that has just finished is found
// and reused.
base::Status AccountAPI::UseWithoutAccount() {
  auto accounts = accountStore();
  if (!accounts) return base::Fail(accounts.error());
  auto store = vaults_.vaultStore();
  if (!store) return base::Fail(store.error());
  std::lock_guard master(masterMu_);
  auto current = loadProfile(**accounts, true);
  if (!current) return base::Fail(current.error());
  account::Profile profile = std::move(*current);
  auto hasMaster = (*store)->HasMaster();
  if (!hasMaster) return base::Fail(hasMaster.error());
  // A master made elsewhere, with no secret kept here, cannot be opened
  // without its password.
  if (*hasMaster && profile.MasterSecret.size() < kMasterSecretSize) return base::Fail(vault::ErrMasterLocked);

  if (profile.MasterSecret.size() < kMasterSecretSize) {
    if (auto st = keepNewMasterSecret(**accounts, profile); !st) return st;
  }
  // With the lock active and the secret already marked ready, neither branch below runs and the
  // vaults stay as they are.
  const bool lockActive = profile.Lock.Active();
  if (!*hasMaster) {
    // Setting a master leaves the vaults open, so an active lock has to shut them again.
    if (auto st = (*store)->SetMaster(profile.MasterSecret.view()); !st) return st;
    if (lockActive) (*store)->LockAll();
  } else if (!profile.MasterReady || !lockActive) {
    // A secret not yet marked ready must be the one the vaults are keyed
    // to before it is; behind the lock they are shut again at once.
    if (auto st = (*store)->UnlockMaster(profile.MasterSecret.view()); !st) {
      return base::Fail(base::Wrap("account: unlock vaults: ", st.error()));
    }
    if (lockActive) (*store)->LockAll();
  }
  // Reached only after the vaults were keyed to the secret or opened with it, which is what the
  // flag promises.
  if (!profile.MasterReady) {
    auto saved = (*accounts)->Update([](account::Profile& p) {
      p.MasterReady = true;
      return base::Ok();
    });
    if (!saved) return base::Fail(saved.error());
  }
  if (!lockActive) {
    (void)(*store)->SetLockAfter(std::chrono::seconds(0));
    setLockerAfter(std::chrono::seconds(0));
  }
  vaults_.touchVaults();
  return base::Ok();
}

}  // namespace velmorane::bridge
