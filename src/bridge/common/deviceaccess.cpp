/*
 * Sorts out which devices' public keys a vault may use and holds back a key that differs from the
 * one pinned in the vault's sync profile. A reconcile pass opens the vault's session and gives
 * this object to the team code; usableDeviceKeys sorts the listed keys, noteHeld records the held
 * ones per device with the vaults that wait, changes lists them and confirm releases one. pending_
 * and confirmed_ are shared under mu_, which is let go before logging and notifying.
 */
#include "bridge/common/deviceaccess.hpp"

#include "base/log.hpp"
#include "bridge/account/accountsessions.hpp"
#include "bridge/common/vaultaccess.hpp"
#include "cloudsync/client.hpp"
#include "synccrypto/devicekey.hpp"
#include "team/teams.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {

namespace {

const base::Error ErrNoKeyChangeWaiting("sync: no changed key of this device waits for confirmation");

}  // namespace

DeviceAccess::DeviceAccess(VaultAccess& vaults, AccountSessions& sessions, const LaunchMode& mode)
    : vaults_(vaults), sessions_(sessions), mode_(mode) {}

cloudsync::Syncer DeviceAccess::syncer(vault::Store& store) const {
  cloudsync::Syncer out(store);
  out.WithSessionRecovery(sessions_.accountSyncer()).WithDownloadOnly(mode_.qaDownload);
  return out;
}

base::Status DeviceAccess::reconcileServerVaultDeviceAccess(const base::Context& ctx, const std::string& vaultID) {
  auto opened = vaults_.vaultStore();
  if (!opened) return base::Fail(opened.error());
  vault::Store& store = **opened;
  auto session = syncer(store).Session(ctx, vaultID);
  if (!session) return base::Fail(session.error());
  // The factory refers to the store, which `opened` keeps for as long as `teams` lives.
  team::Teams teams(store, [this, &store] { return syncer(store); }, *this);
  auto managed = teams.reconcileVaultAccess(team::VaultSession{ctx, session->Client, session->Profile.AccessToken,
                                                               vaultID, session->Profile.RemoteVaultID});
  if (!managed) return base::Fail(managed.error());
  // Not this account's to hand out (any more): nothing waits here for the
  // user either.
  if (!*managed) noteHeld(vaultID, {});
  return base::Ok();
}

base::Result<team::UsableDeviceKeys> DeviceAccess::usableDeviceKeys(const base::Context& ctx,
                                                                   const cloudsync::Client& client,
                                                                   const std::string& accessToken,
                                                                   const std::string& vaultID,
                                                                   const std::string& teamID) {
  auto set = team::activeVaultDeviceKeys(ctx, client, accessToken, teamID);
  if (!set) return base::Fail(set.error());
  auto opened = vaults_.vaultStore();
  if (!opened) return base::Fail(opened.error());
  auto pinned = (*opened)->SyncProfile(vaultID);
  if (!pinned) return base::Fail(pinned.error());

  team::UsableDeviceKeys out;
  out.Trust.Names = set->Names;
  std::map<std::string, Held> held;
  {
    std::lock_guard lock(mu_);
    // With key A pinned for a device, a listed A passes and a listed B is held. Once B is
    // confirmed it passes and the device's id goes into ConfirmedChanges; a later C matches
    // neither and is held again. An id with no pinned key passes at once.
    for (auto& [id, key] : set->Keys) {
      auto known = pinned->KnownDeviceKeys.find(id);
      if (known == pinned->KnownDeviceKeys.end() || known->second == key) {
        out.Keys.emplace(id, std::move(key));
        continue;
      }
      if (auto ok = confirmed_.find(id); ok != confirmed_.end() && ok->second == key) {
        out.Trust.ConfirmedChanges.insert(id);
        out.Keys.emplace(id, std::move(key));
        continue;
      }
      held.emplace(id, Held{set->Names[id], std::move(key), synccrypto::DeviceKeyFingerprint(known->second)});
    }
  }
  // Called even with nothing held, since that is what clears this vault from earlier waits; mu_ is
  // free again because noteHeld takes it.
  noteHeld(vaultID, held);
  return out;
}

void DeviceAccess::noteHeld(const std::string& vaultID, const std::map<std::string, Held>& held) {
  bool changed = false;
  std::vector<std::string> announce;
  {
    std::lock_guard lock(mu_);
    // Takes this vault off each entry whose key it no longer holds; an entry goes with its last
    // vault. If v1 and v2 wait on one device, an empty `held` for v1 leaves v2 waiting.
    for (auto it = pending_.begin(); it != pending_.end();) {
      auto now = held.find(it->first);
      bool stillHeld = now != held.end() && now->second.key == it->second.change.key;
      if (!stillHeld && it->second.vaults.erase(vaultID) > 0) changed = true;
      it = it->second.vaults.empty() ? pending_.erase(it) : std::next(it);
    }
    for (const auto& [id, change] : held) {
      auto [it, added] = pending_.try_emplace(id);
      // A different key replaces the entry and empties its vault set, as those vaults waited for
      // the earlier key; each joins again when its own call reports the new one. Only new or
      // replaced entries are logged, so repeated passes over the same key stay silent.
      if (added || it->second.change.key != change.key) {
        it->second = Pending{change, {}};
        announce.push_back(fmt::format("{} ({}): {} instead of {}", change.name, id,
                                       synccrypto::DeviceKeyFingerprint(change.key), change.previousFingerprint));
      }
      if (it->second.vaults.insert(vaultID).second) changed = true;
    }
  }
  for (const auto& line : announce) {
    base::Logf("bridge: device {} lists a changed public key; vault keys wait for the user's confirmation", line);
  }
  if (changed) vaults_.notifyVaultsChanged();
}

std::vector<DeviceKeyChange> DeviceAccess::changes() const {
  std::lock_guard lock(mu_);
  std::vector<DeviceKeyChange> out;
  for (const auto& [id, p] : pending_) {
    out.push_back(DeviceKeyChange{id, p.change.name, synccrypto::DeviceKeyFingerprint(p.change.key),
                                  p.change.previousFingerprint,
                                  std::vector<std::string>(p.vaults.begin(), p.vaults.end())});
  }
  return out;
}

base::Result<std::vector<std::string>> DeviceAccess::confirm(const std::string& deviceID,
                                                             const std::string& fingerprint) {
  std::vector<std::string> vaults;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(deviceID);
    // The fingerprint the user saw must be the key that is waiting: a key
    // that changed again meanwhile is not what they confirmed.
    if (it == pending_.end() || synccrypto::DeviceKeyFingerprint(it->second.change.key) != fingerprint) {
      return base::Fail(ErrNoKeyChangeWaiting);
    }
    // The key itself is kept, not just the device id, so the confirmation covers no later key. The
    // vaults are copied out before the erase destroys their set.
    confirmed_[deviceID] = it->second.change.key;
    vaults.assign(it->second.vaults.begin(), it->second.vaults.end());
    pending_.erase(it);
  }
  base::Logf("bridge: device {}: changed public key {} confirmed by the user", deviceID, fingerprint);
  vaults_.notifyVaultsChanged();
  return vaults;
}

}  // namespace velmorane::bridge
