/*
 * Lists, creates, renames, deletes and locks vaults by joining the local vault store with the
 * account service. Every public call first obtains the store through the shared vault access
 * object and returns its error if that fails. Creating, renaming and deleting report the change
 * through touchVaults only after the store has accepted it. For a synced vault the account service
 * acts before the local store, so a refusal there leaves the local vault as it was. Asking for the
 * master state is more than a read, since it may unlock the store with a secret kept in the
 * account profile.
 */
#include "bridge/vaults/vaultsapi.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>

#include "base/strings.hpp"
#include "bridge/common/appcontext.hpp"
#include "bridge/common/launchmode.hpp"
#include "bridge/common/vaultaccess.hpp"
#include "bridge/services.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {

namespace {

// Service calls of rename and delete may not hang the vault tab.
constexpr auto kVaultServiceTimeout = std::chrono::seconds(30);

std::string_view withoutTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

// A synced vault shown to another account would leak its name, so only
// the profile's own account sees it. An empty user id is an older profile
// and matches any user of the same server.
bool syncProfileBelongsToAccount(const VaultSyncProfile& sync, const AccountProfile& account) {
  if (!sync.userID.empty() && sync.userID != account.userID) return false;
  return withoutTrailingSlashes(sync.serverURL) == withoutTrailingSlashes(account.serverURL);
}

bool hasVault(const std::vector<vault::VaultInfo>& vaults, const std::string& id) {
  return std::any_of(vaults.begin(), vaults.end(), [&](const vault::VaultInfo& v) { return v.ID == id; });
}

}  // namespace

VaultsAPI::VaultsAPI(const Services& services, const LaunchMode& mode, const AppContext& app, VaultAccess& vaults)
    : services_(services), mode_(mode), app_(app), vaults_(vaults) {}

base::Result<std::vector<VaultStatus>> VaultsAPI::Vaults() {
  auto store = vaults_.vaultStore();
  if (!store) return base::Fail(store.error());
  auto vaults = (*store)->Vaults();
  if (!vaults) return base::Fail(vaults.error());

  // Stays empty when the account store is unavailable, the profile fails to load or it is not
  // connected. The list is then shown unfiltered instead of failing.
  std::optional<AccountProfile> account;
  if (auto accounts = vaults_.accountStore()) {
    if (auto profile = accounts->Load(); profile && profile->connected()) account = *profile;
  }

  std::vector<VaultStatus> out;
  for (const auto& v : *vaults) {
    if (account) {
      // A profile that cannot be read (none, locked vault, incomplete)
      // hides nothing.
      auto sync = services_.accountLink->SyncProfile(**store, v.ID);
      if (sync && !syncProfileBelongsToAccount(*sync, *account)) continue;
    }
    VaultStatus row;
    row.ID = v.ID;
    row.Name = v.Name;
    row.Unlocked = (*store)->IsUnlocked(v.ID);
    row.Download = services_.accountLink->Download(v.ID);
    out.push_back(std::move(row));
  }
  // Rows for vaults that exist only remotely come after the local ones and do not pass through the
  // account check above.
  for (auto& remote : services_.accountLink->RemoteOnlyVaults()) out.push_back(std::move(remote));
  return out;
}

base::Result<MasterState> VaultsAPI::Master() {
  auto store = vaults_.vaultStore();
  if (!store) return base::Fail(store.error());
  auto configured = (*store)->HasMaster();
  if (!configured) return base::Fail(configured.error());

  // Stricter than Vaults(): a profile that is simply not configured counts as no account, but any
  // other load error ends the call.
  std::optional<AccountProfile> profile;
  if (auto accounts = vaults_.accountStore()) {
    auto loaded = accounts->Load();
    if (loaded) {
      profile = std::move(*loaded);
    } else if (!base::Is(loaded.error(), ErrAccountNotConfigured)) {
      return base::Fail(loaded.error());
    }
  }

  // Either a switched-on lock or a stored device authentication counts as an interface lock. Both
  // mean the user has to act first, so the unlock below is skipped.
  bool interfaceLock = profile && (profile->lockEnabled || !profile->deviceAuth.empty());
  // Unlocks without asking only if a master exists, is still locked, and the profile is ready with
  // a secret of at least 32 bytes. A 31-byte secret is no error; the store just stays locked.
  if (profile && *configured && !(*store)->MasterUnlocked() && profile->masterReady &&
      profile->masterSecret.size() >= 32 && !interfaceLock) {
    if (auto st = (*store)->UnlockMaster(profile->masterSecret); !st) {
      return base::Fail(base::Wrap("restore account unlock: ", st.error()));
    }
    vaults_.notifyVaultsChanged();
  }

  // Read after the possible unlock above, so the caller sees its effect.
  bool unlocked = (*store)->MasterUnlocked();
  auto account = services_.accountLink->Status();
  if (!account) return base::Fail(account.error());

  MasterState state;
  state.configured = *configured;
  state.unlocked = unlocked;
  state.accountConfigured = account->configured;
  state.interfaceLock = account->interfaceLock;
  state.deviceUnlockEnabled = account->deviceUnlockEnabled;
  state.deviceUnlockAvailable = account->deviceUnlockAvailable;
  state.deviceUnlockProvider = account->deviceUnlockProvider;
  state.deviceUnlockReason = account->deviceUnlockReason;
  // Outside QA mode the service's answer passes through. In QA mode it is reported only with
  // qaLiveAccount set; otherwise it is false.
  state.migrationRequired = account->migrationRequired && (!mode_.qaMode || mode_.qaLiveAccount);
  return state;
}

base::Result<VaultStatus> VaultsAPI::CreateVault(std::string name) {
  auto store = vaults_.vaultStore();
  if (!store) return base::Fail(store.error());
  if (mode_.qaDownload) return base::Fail("QA download: creating Vaults is disabled in this test mode");
  auto info = (*store)->CreateVault(name);
  if (!info) return base::Fail(info.error());
  vaults_.touchVaults();
  services_.accountLink->VaultCreated(info->ID);
  VaultStatus row;
  row.ID = info->ID;
  row.Name = info->Name;
  row.Unlocked = true;
  return row;
}

// Returns false without an error when the store reports success but hands back no vault. Nothing
// was created then, so neither the change notice nor the account link is triggered.
base::Result<bool> VaultsAPI::CreateFirstVault(std::string name) {
  auto store = vaults_.vaultStore();
  if (!store) return base::Fail(store.error());
  if (mode_.qaDownload) return base::Fail("QA download: creating Vaults is disabled in this test mode");
  auto info = (*store)->CreateFirstVault(name);
  if (!info) return base::Fail(info.error());
  if (!*info) return false;
  vaults_.touchVaults();
  services_.accountLink->VaultCreated((*info)->ID);
  return true;
}

// Both run every local check before the account service is asked: once the
// service has renamed or deleted its copy there is no way back, so a local
// step that then fails would leave the two apart.
base::Status VaultsAPI::RenameVault(std::string vaultID, std::string name) {
  auto store = vaults_.vaultStore();
  if (!store) return base::Fail(store.error());
  std::string trimmed(base::TrimSpace(name));

  auto sync = services_.accountLink->SyncProfile(**store, vaultID);
  // Not found means the vault has no sync profile and is renamed only locally. Any other error
  // stops here, because it leaves open whether a remote copy exists.
  if (!sync && !base::Is(sync.error(), vault::ErrNotFound)) return base::Fail(sync.error());
  if (sync) {
    auto checked = vault::CheckVaultRename(trimmed);
    if (!checked) return base::Fail(checked.error());
    auto vaults = (*store)->Vaults();
    if (!vaults) return base::Fail(vaults.error());
    if (!hasVault(*vaults, vaultID)) return base::Fail(vault::ErrNotFound);
    // The deadline hangs on the application context. cancel runs before the result is examined, so
    // it is reached on success and failure alike.
    auto [ctx, cancel] = base::WithTimeout(app_.context(), kVaultServiceTimeout);
    auto st = services_.accountLink->RenameRemoteVault(ctx, **store, vaultID, *checked);
    cancel();
    if (!st) return st;
  }
  if (auto st = (*store)->RenameVault(vaultID, trimmed); !st) return st;
  vaults_.touchVaults();
  return base::Ok();
}

base::Status VaultsAPI::DeleteVault(std::string vaultID) {
  auto store = vaults_.vaultStore();
  if (!store) return base::Fail(store.error());

  auto sync = services_.accountLink->SyncProfile(**store, vaultID);
  if (!sync && !base::Is(sync.error(), vault::ErrNotFound)) return base::Fail(sync.error());
  if (sync) {
    // Checked here for synced vaults so that a locked master stops the call before the remote copy
    // is gone. For a local vault the store's own answer decides.
    if (!(*store)->MasterUnlocked()) return base::Fail(vault::ErrMasterLocked);
    auto vaults = (*store)->Vaults();
    if (!vaults) return base::Fail(vaults.error());
    if (!hasVault(*vaults, vaultID)) return base::Fail(vault::ErrNotFound);
    auto [ctx, cancel] = base::WithTimeout(app_.context(), kVaultServiceTimeout);
    auto st = services_.accountLink->DeleteRemoteVault(ctx, **store, vaultID);
    cancel();
    if (!st) return st;
  }
  if (auto st = (*store)->DeleteVault(vaultID); !st) return st;
  vaults_.touchVaults();
  return base::Ok();
}

base::Status VaultsAPI::LockVault(std::string vaultID) {
  auto store = vaults_.vaultStore();
  if (!store) return base::Fail(store.error());
  (*store)->Lock(vaultID);
  return base::Ok();
}

base::Status VaultsAPI::LockAllVaults() {
  auto store = vaults_.vaultStore();
  if (!store) return base::Fail(store.error());
  // A master secret kept in the profile without an interface lock (an
  // account's or this device's own) unlocks the vaults again at once;
  // locking them would only flicker.
  if (auto accounts = vaults_.accountStore()) {
    auto profile = accounts->Load();
    // Matches the profile conditions under which Master() unlocks by itself, so the two must
    // change together. Success is returned although nothing was locked. If the profile cannot be
    // loaded, locking goes ahead.
    if (profile && profile->masterReady && profile->masterSecret.size() >= 32 && !profile->lockEnabled &&
        profile->deviceAuth.empty()) {
      return base::Ok();
    }
  }
  (*store)->LockAll();
  return base::Ok();
}

base::Result<std::int64_t> VaultsAPI::LockAfterSeconds() {
  auto store = vaults_.vaultStore();
  if (!store) return base::Fail(store.error());
  auto after = (*store)->LockAfter();
  if (after.error) return base::Fail(*after.error);
  // The cast drops any fraction of a second, so 1.9 s would be returned as 1.
  return std::chrono::duration_cast<std::chrono::seconds>(after.value).count();
}

base::Status VaultsAPI::SetLockAfterSeconds(std::int64_t seconds) {
  auto store = vaults_.vaultStore();
  if (!store) return base::Fail(store.error());
  // Saturated rather than overflowing: the store refuses the negative end
  // and the positive end means practically never.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  // kLimit is 9,223,372,036, the most whole seconds that fit in 64-bit nanoseconds. A request for
  // 10,000,000,000 is cut to that value, and the clamp must come before the conversion to keep it
  // in range.
  vault::Duration after = std::chrono::seconds(std::clamp(seconds, -kLimit, kLimit));
  if (auto st = (*store)->SetLockAfter(after); !st) return st;
  // The running locker takes the new delay only once the store has accepted it, so a refused value
  // changes neither. Without a locker, only the store is updated.
  if (auto locker = vaults_.locker()) locker->SetAfter(after);
  return base::Ok();
}

}  // namespace velmorane::bridge
