#include "bridge/common/accountvaults.hpp"

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "account/session.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "bridge/account/accountsessions.hpp"
#include "bridge/common/appcontext.hpp"
#include "bridge/common/remotevaults.hpp"
#include "bridge/common/syncslots.hpp"
#include "bridge/common/vaultaccess.hpp"
#include "bridge/common/vaultsync.hpp"
#include "cloudsync/syncer.hpp"
#include "vault/errors.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {

namespace {

// A background pass that takes longer is stuck on the network; the next
// one, 3 seconds later, starts over.
constexpr auto kBackgroundImportLimit = std::chrono::seconds(60);
// The page's import also waits for running vault synchronisations.
constexpr auto kManualImportLimit = std::chrono::seconds(90);
// Logging a vault session out is courtesy to the service; never wait long.
constexpr auto kLogoutLimit = std::chrono::seconds(10);

std::string withoutTrailingSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

VaultStatus pendingRow(const cloudsync::Vault& remote, const std::string& name) {
  VaultStatus row;
  row.ID = "remote:" + remote.ID;
  row.Name = name;
  row.RemoteID = remote.ID;
  row.Role = remote.Role;
  row.PendingAccess = true;
  return row;
}

}  // namespace

AccountVaults::AccountVaults(const Services& services, const AppContext& app, VaultAccess& vaults,
                             AccountSessions& sessions, SyncSlots& slots, VaultSync& sync, RemoteVaults& remote,
                             const LaunchMode& mode, std::string dataDir)
    : services_(services),
      app_(app),
      vaults_(vaults),
      sessions_(sessions),
      slots_(slots),
      sync_(sync),
      remote_(remote),
      mode_(mode),
      path_((std::filesystem::path(dataDir) / "account-vaults.json").string()) {
  // Read now, not at the first pass: a vault kept aside must be known as
  // such to the first run after a start, which may come before any pass.
  loadLocked();
}

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(AccountVaults::AsideFrom, remoteId, userId, serverUrl)

void AccountVaults::loadLocked() {
  if (loaded_) return;
  loaded_ = true;
  auto bytes = base::ReadFile(path_);
  if (!bytes) {
    if (!base::Is(bytes.error(), base::ErrNotExist)) base::Logf("bridge: read {}: {}", path_, bytes.error());
    return;
  }
  try {
    auto j = nlohmann::json::parse(*bytes);
    const auto& aside = j.at("keptAside");
    if (aside.is_array()) {
      // Written before the remote vault was kept beside each id.
      for (const auto& id : aside) memory_.keptAside[id.get<std::string>()] = {};
    } else {
      memory_.keptAside = aside.get<std::map<std::string, AsideFrom>>();
    }
    memory_.copies = j.at("copies").get<std::map<std::string, std::string>>();
  } catch (const nlohmann::json::exception& e) {
    base::Logf("bridge: read {}: {}", path_, e.what());
    memory_ = {};
  }
  publishAsideLocked();
}

void AccountVaults::saveLocked() {
  nlohmann::json j{{"keptAside", memory_.keptAside}, {"copies", memory_.copies}};
  if (auto st = base::WriteFileAtomicIfChanged(path_, j.dump()); !st) {
    base::Logf("bridge: write {}: {}", path_, st.error());
  }
  publishAsideLocked();
}

void AccountVaults::publishAsideLocked() {
  std::map<std::string, bool> ids;
  for (const auto& [id, from] : memory_.keptAside) ids.emplace(id, !from.remoteId.empty());
  std::lock_guard lock(asideMu_);
  aside_ = std::move(ids);
}

bool AccountVaults::keptAside(const std::string& vaultID) {
  std::lock_guard lock(asideMu_);
  return aside_.contains(vaultID);
}

bool AccountVaults::awaitsRelisting(const std::string& vaultID) {
  std::lock_guard lock(asideMu_);
  auto it = aside_.find(vaultID);
  return it != aside_.end() && it->second;
}

void AccountVaults::keepLocal(const std::string& vaultID) {
  // Passes take this lock only while an account is signed in, and a vault
  // is kept local only while none is: no wait on the network here.
  std::lock_guard lock(mu_);
  loadLocked();
  if (memory_.keptAside.try_emplace(vaultID).second) saveLocked();
}

void AccountVaults::connectedByHand(const std::string& vaultID) {
  // Vault runs and passes exclude each other, so no pass holds the lock.
  std::lock_guard lock(mu_);
  loadLocked();
  if (memory_.keptAside.erase(vaultID) > 0) saveLocked();
}

base::Status AccountVaults::setAside(const base::Context& ctx, vault::Store& store, const vault::VaultInfo& info,
                                     const vault::SyncProfile& profile) {
  // Written down before the link goes, so that no run connects the copy
  // to the account again as a new vault, whatever happens next.
  memory_.keptAside[info.ID] = {profile.RemoteVaultID, profile.UserID, profile.ServerURL};
  memory_.copies.erase(info.ID);
  saveLocked();
  auto [logoutCtx, cancel] = base::WithTimeout(ctx, kLogoutLimit);
  auto st = cloudsync::Syncer(store).Detach(logoutCtx, info.ID);
  cancel();
  if (!st) return st;
  base::Logf("bridge: vault {} kept as a local copy: the account no longer lists its remote vault {}", info.ID,
             profile.RemoteVaultID);
  return base::Ok();
}

base::Result<AccountVaultImportResult> AccountVaults::importAccountVaults(const base::Context& ctx,
                                                                         vault::Store& store, bool manual) {
  AccountVaultImportResult result;
  if (!store.MasterUnlocked()) return result;
  auto transport = sessions_.accountTransport(ctx);
  if (!transport) return base::Fail(transport.error());
  const account::Profile& account = transport->Profile;
  auto listed = transport->Client.Vaults(ctx, account.AccessToken);
  if (!listed) return base::Fail(listed.error());
  result.RemoteCount = static_cast<int>(listed->size());
  auto locals = store.Vaults();
  if (!locals) return base::Fail(locals.error());

  std::lock_guard lock(mu_);
  loadLocked();
  const base::WallTime now = services_.clock->Now();

  struct Known {
    vault::VaultInfo info;
    vault::SyncProfile profile;
  };
  std::map<std::string, Known> known;
  // Remote vaults that a locked local copy may hold: never imported twice.
  std::set<std::string> lockedCopies;
  bool unknownLocked = false;
  std::set<std::string> localIDs;
  for (const auto& v : *locals) localIDs.insert(v.ID);
  std::erase_if(memory_.keptAside, [&](const auto& entry) { return !localIDs.contains(entry.first); });
  std::erase_if(memory_.copies, [&](const auto& entry) { return !localIDs.contains(entry.first); });

  for (const auto& v : *locals) {
    auto profile = store.SyncProfile(v.ID);
    if (!profile) {
      if (base::Is(profile.error(), vault::ErrNotFound)) {
        memory_.copies.erase(v.ID);
      } else if (auto it = memory_.copies.find(v.ID); it != memory_.copies.end()) {
        lockedCopies.insert(it->second);
      } else if (!memory_.keptAside.contains(v.ID)) {
        unknownLocked = true;
      }
      continue;
    }
    // Linked again by hand: an ordinary synchronised vault from now on.
    memory_.keptAside.erase(v.ID);
    const std::string remoteID = profile->RemoteVaultID;
    memory_.copies[v.ID] = remoteID;
    auto it = known.find(remoteID);
    if (it == known.end()) {
      known.emplace(remoteID, Known{v, std::move(*profile)});
      continue;
    }
    auto decision = cloudsync::resolveDuplicateVault(store, it->second.info, v);
    if (!decision) {
      saveLocked();
      return base::Fail(decision.error());
    }
    if (!decision->Act) continue;
    if (auto st = store.DeleteVault(decision->Removed.ID); !st) {
      saveLocked();
      return base::Fail(st.error());
    }
    memory_.copies.erase(decision->Removed.ID);
    if (decision->Kept.ID == v.ID) it->second = Known{v, std::move(*profile)};
    ++result.Removed;
    result.Changed = true;
  }

  // Set-aside copies of this account on this service, by the remote vault
  // they came from: when it is listed again, the copy is linked to it
  // again rather than a second copy imported.
  const std::string server = withoutTrailingSlash(account.ServerURL);
  std::map<std::string, vault::VaultInfo> asideByRemote;
  for (const auto& v : *locals) {
    auto it = memory_.keptAside.find(v.ID);
    if (it == memory_.keptAside.end() || it->second.remoteId.empty()) continue;
    if (it->second.userId != account.UserID || withoutTrailingSlash(it->second.serverUrl) != server) continue;
    asideByRemote.emplace(it->second.remoteId, v);
  }

  // A fork whose import the service refused serves the next import; one
  // left over is logged out, so retries leave no live sessions behind.
  std::optional<account::AccountSession::Forked> spare;
  auto logoutSpare = [&] {
    if (!spare) return;
    if (auto client = cloudsync::Client::New(spare->Profile.ServerURL); client) {
      auto [logoutCtx, cancel] = base::WithTimeout(ctx, kLogoutLimit);
      (void)client->Logout(logoutCtx, spare->Session.RefreshToken);
      cancel();
    }
    spare.reset();
  };
  auto fail = [&](const base::Error& err) -> base::Result<AccountVaultImportResult> {
    logoutSpare();
    saveLocked();
    return base::Fail(err);
  };
  auto rename = [&](vault::VaultInfo& info, const std::string& name, const std::string& remoteName,
                    const std::string& remoteID) {
    if (info.Name == name) return;
    if (name != remoteName) {
      base::Logf("bridge: remote vault {} has a name the vault store refuses; using \"{}\"", remoteID, name);
    }
    if (auto st = store.RenameVault(info.ID, name); !st) {
      base::Logf("bridge: rename vault {}: {}", info.ID, st.error());
      return;
    }
    info.Name = name;
    vaults_.touchVaults();
    result.Changed = true;
  };

  std::vector<VaultStatus> pending;
  std::set<std::string> listedIDs;
  for (const auto& remote : *listed) {
    listedIDs.insert(remote.ID);
    absent_.listed(remote.ID);
    const std::string name = cloudsync::localVaultName(remote.Name, remote.ID);
    if (auto it = known.find(remote.ID); it != known.end()) {
      retry_.forget(remote.ID);
      rename(it->second.info, name, remote.Name, remote.ID);
      continue;
    }
    auto aside = asideByRemote.find(remote.ID);
    if (aside != asideByRemote.end() && !store.IsUnlocked(aside->second.ID)) continue;
    if (aside == asideByRemote.end() && (unknownLocked || lockedCopies.contains(remote.ID))) continue;
    if (!manual && !retry_.due(remote.ID, now)) {
      pending.push_back(pendingRow(remote, name));
      ++result.WaitingForAccess;
      continue;
    }
    if (!spare) {
      auto forked = sessions_.accountVaultSession(ctx);
      if (!forked) return fail(forked.error());
      spare = std::move(*forked);
    }
    cloudsync::Syncer syncer(store);
    syncer.WithSessionRecovery(sessions_.accountSyncer()).WithDownloadOnly(mode_.qaDownload);
    cloudsync::Vault wanted = remote;
    wanted.Name = name;
    const account::Profile& owner = spare->Profile;
    std::optional<base::Error> refused;
    if (aside != asideByRemote.end()) {
      vault::VaultInfo info = aside->second;
      auto relinked = syncer.RelinkVault(ctx, info.ID, owner.ServerURL, owner.DeviceName, wanted,
                                         owner.DevicePrivate.view(), owner.DevicePublic, spare->Session);
      if (relinked) {
        spare.reset();  // the relinked vault's profile keeps it
        retry_.forget(remote.ID);
        memory_.keptAside.erase(info.ID);
        memory_.copies[info.ID] = remote.ID;
        base::Logf("bridge: vault {} linked to its remote vault {} again", info.ID, remote.ID);
        ++result.Relinked;
        result.Changed = true;
        rename(info, name, remote.Name, remote.ID);
        known.emplace(remote.ID, Known{info, std::move(*relinked)});
        continue;
      }
      if (cloudsync::AsProblem(relinked.error()) == nullptr) {
        // Not the service refusing: the copy stays aside, and is tried
        // again later, never imported a second time.
        base::Logf("bridge: vault {} stays a local copy: {}", info.ID, relinked.error());
        retry_.refused(remote.ID, now);
        continue;
      }
      refused = relinked.error();
    } else {
      auto imported = syncer.ImportVault(ctx, owner.ServerURL, owner.DeviceName, wanted,
                                         owner.DevicePrivate.view(), owner.DevicePublic, spare->Session);
      if (imported) {
        if (name != remote.Name) {
          base::Logf("bridge: remote vault {} has a name the vault store refuses; using \"{}\"", remote.ID, name);
        }
        spare.reset();  // the new vault's profile keeps it
        retry_.forget(remote.ID);
        memory_.copies[imported->Vault.ID] = remote.ID;
        VaultStatus row;
        row.ID = imported->Vault.ID;
        row.Name = imported->Vault.Name;
        row.Unlocked = true;
        result.Imported.push_back(std::move(row));
        known.emplace(remote.ID, Known{imported->Vault, imported->Profile});
        result.Changed = true;
        continue;
      }
      refused = imported.error();
    }
    const cloudsync::Problem* problem = cloudsync::AsProblem(*refused);
    if (problem != nullptr && (problem->Status == 403 || problem->Status == 404)) {
      retry_.refused(remote.ID, now);
      pending.push_back(pendingRow(remote, name));
      ++result.WaitingForAccess;
      continue;
    }
    return fail(*refused);
  }
  logoutSpare();
  retry_.retain(listedIDs);

  // An empty answer proves nothing (a service in trouble may give one), so
  // it never removes a copy; any other absence must be seen twice.
  if (!listed->empty()) {
    for (const auto& [remoteID, copy] : known) {
      if (listedIDs.contains(remoteID)) continue;
      if (copy.profile.UserID != account.UserID || withoutTrailingSlash(copy.profile.ServerURL) != server) continue;
      if (!absent_.missing(remoteID, now)) continue;
      if (auto st = setAside(ctx, store, copy.info, copy.profile); !st) return fail(st.error());
      absent_.forget(remoteID);
      ++result.KeptAside;
      result.Changed = true;
    }
  }
  if (result.Removed > 0 || result.KeptAside > 0) vaults_.touchVaults();
  if (remote_.replace(std::move(pending))) result.Changed = true;
  saveLocked();
  return result;
}

void AccountVaults::reconcileAccountVaults() {
  auto opened = vaults_.vaultStore();
  if (!opened) return;
  if (!slots_.beginSync(kAccountImportKey)) return;
  auto [ctx, cancel] = base::WithTimeout(app_.context(), kBackgroundImportLimit);
  base::Result<AccountVaultImportResult> pass = AccountVaultImportResult{};
  try {
    pass = importAccountVaults(ctx, **opened, false);
  } catch (const std::exception& e) {
    pass = base::Fail(base::Errorf("bridge: account vault import: {}", e.what()));
  }
  cancel();
  slots_.endSync(kAccountImportKey);
  if (pass && pass->Changed) vaults_.notifyVaultsChanged();
}

base::Result<AccountVaultImportResult> AccountVaults::ImportAccountVaults() {
  auto opened = vaults_.vaultStore();
  if (!opened) return base::Fail(opened.error());
  auto [ctx, cancel] = base::WithTimeout(app_.context(), kManualImportLimit);
  // Counted like a background run: shut-down waits for the pass before the
  // store closes.
  if (auto st = slots_.waitForBackgroundSync(ctx, kAccountImportKey); !st) {
    cancel();
    return base::Fail(st.error());
  }
  base::Result<AccountVaultImportResult> pass = AccountVaultImportResult{};
  try {
    pass = importAccountVaults(ctx, **opened, true);
  } catch (const std::exception& e) {
    pass = base::Fail(base::Errorf("bridge: account vault import: {}", e.what()));
  }
  cancel();
  opened->reset();
  slots_.endSync(kAccountImportKey);
  slots_.backgroundDone();
  if (!pass) return pass;
  if (pass->Changed) vaults_.notifyVaultsChanged();
  sync_.syncLocalVaults();
  return pass;
}

}  // namespace velmorane::bridge
