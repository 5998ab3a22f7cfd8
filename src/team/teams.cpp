/*
 * Makes team and device changes at the account service and keeps vault keys in step with them.
 * Calls that widen access make the change first and then hand out the current key through
 * provisionVaultDevices. Calls that narrow it sync, set KeyRotationPending in the vault's sync
 * profile, make the change and then call rotate, which clears the mark last. reconcileVaultAccess
 * reads that mark later to choose between finishing a rotation and handing out the key. KeyAccess
 * decides which devices may receive a key, and a syncer from makeSyncer_ does the key work.
 */
#include "team/teams.hpp"

#include <set>

#include "account/identity.hpp"
#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "synccrypto/devicekey.hpp"
#include "team/devicekeys.hpp"
#include "vault/store.hpp"

namespace velmorane::team {

// Tests compare the text of the first three messages as whole strings, so a new wording has to be
// changed there too.
const base::Error ErrRemoteVaultNotFound("sync: remote vault not found");
const base::Error ErrInvitationCodeRequired("team: invitation code is required");
const base::Error ErrTargetDeviceNotActive("sync: target device is not active");
const base::Error ErrTargetDeviceKeyInvalid("sync: target device has an invalid public key");

// The match is exact and case-sensitive; any other role, such as "editor" or an empty one, gives
// false.
bool mayManageKeys(const std::string& role) { return role == "owner" || role == "admin"; }

std::vector<std::string> localVaultsForRemotes(vault::Store& store, const std::vector<cloudsync::Vault>& rows) {
  std::set<std::string> remote;
  for (const auto& row : rows) remote.insert(row.ID);
  std::vector<std::string> out;
  auto vaults = store.Vaults();
  // An unreadable vault list gives the same empty result as a store with no bound vaults.
  if (!vaults) return out;
  for (const auto& v : *vaults) {
    auto profile = store.SyncProfile(v.ID);
    if (profile && remote.contains(profile->RemoteVaultID)) out.push_back(v.ID);
  }
  return out;
}

base::Result<cloudsync::Team> acceptInvitation(const base::Context& ctx, const cloudsync::Client& client,
                                               const std::string& accessToken, const std::string& code) {
  std::string trimmed(base::TrimSpace(code));
  if (trimmed.empty()) return base::Fail(ErrInvitationCodeRequired);
  return client.AcceptInvitation(ctx, accessToken, trimmed);
}

// The store and the key access are held by reference and must outlive this object.
Teams::Teams(vault::Store& store, MakeSyncer makeSyncer, KeyAccess& keys)
    : store_(store), makeSyncer_(std::move(makeSyncer)), keys_(keys) {}

base::Result<cloudsync::Team> Teams::createTeam(const VaultSession& s, const std::string& name) const {
  return s.Client.CreateTeam(s.Ctx, s.AccessToken, name);
}

base::Status Teams::renameTeam(const VaultSession& s, const std::string& teamID, const std::string& name) const {
  return s.Client.RenameTeam(s.Ctx, s.AccessToken, teamID, std::string(base::TrimSpace(name)));
}

base::Result<std::string> Teams::vaultTeam(const VaultSession& s) const {
  auto rows = s.Client.Vaults(s.Ctx, s.AccessToken);
  if (!rows) return base::Fail(rows.error());
  auto row = std::find_if(rows->begin(), rows->end(), [&](const auto& r) { return r.ID == s.RemoteVaultID; });
  if (row == rows->end()) return base::Fail(ErrRemoteVaultNotFound);
  std::string teamID = row->TeamID;
  // The service is asked before the lock is taken, so no request runs under it. Reading the
  // profile again inside the lock keeps fields that another holder of the lock has just written.
  base::Status saved = store_.WithSyncProfileLock([&]() -> base::Status {
    // An unreadable profile leaves nothing to keep in step.
    auto profile = store_.SyncProfile(s.VaultID);
    // A team id that already matches causes no write.
    if (!profile || profile->TeamID == teamID) return base::Ok();
    profile->TeamID = teamID;
    return store_.SaveSyncProfile(s.VaultID, *profile);
  });
  if (!saved) return base::Fail(saved.error());
  return teamID;
}

base::Result<std::vector<cloudsync::TeamMember>> Teams::members(const VaultSession& s, const std::string& teamID,
                                                                const std::string& avatarBase) const {
  auto list = s.Client.TeamMembers(s.Ctx, s.AccessToken, teamID);
  if (!list) return base::Fail(list.error());
  // The service's avatar address is never shown: it could point anywhere.
  // A build without an avatar service shows none.
  for (auto& m : *list) m.AvatarURL = avatarBase.empty() ? "" : account::GravatarURL(m.Email, avatarBase);
  return list;
}

base::Result<cloudsync::EmailGrant> Teams::grantEmail(const VaultSession& s, const std::string& teamID,
                                                      const std::string& email, const std::string& role) const {
  auto grant = s.Client.GrantTeamEmail(s.Ctx, s.AccessToken, teamID, std::string(base::TrimSpace(email)), role);
  if (!grant) return base::Fail(grant.error());
  // The grant already stands at this point. A failure to list the vaults is still returned to the
  // caller, unlike a failed key hand-out below.
  auto rows = s.Client.Vaults(s.Ctx, s.AccessToken);
  if (!rows) return base::Fail(rows.error());
  for (const auto& row : *rows) {
    // A vault that is not shared has an empty TeamID and drops out here, as does one shared with
    // another team.
    if (row.ID != s.RemoteVaultID || row.TeamID != teamID || !mayManageKeys(row.Role)) continue;
    if (auto st = provisionVaultDevices(s, teamID); !st) {
      base::Logf("bridge: deferred team key provisioning after e-mail grant: {}", st.error().message());
    }
  }
  return grant;
}

base::Status Teams::share(const VaultSession& s, const std::string& teamID) const {
  // Sharing is the step whose failure counts. The key hand-out after it can be repeated by
  // reconcileVaultAccess, which finds the new team id in the service's vault list.
  if (auto st = s.Client.ShareVault(s.Ctx, s.AccessToken, teamID, s.RemoteVaultID); !st) return st;
  if (auto st = provisionVaultDevices(s, teamID); !st) {
    base::Logf("bridge: deferred team key provisioning after share: {}", st.error().message());
  }
  return base::Ok();
}

base::Status Teams::unshare(const VaultSession& s, const std::string& teamID) const {
  // A failed sync or a mark that cannot be saved ends the call before the service is asked to
  // detach the vault.
  if (auto st = syncAll(s.Ctx, {s.VaultID}); !st) return st;
  if (auto st = setRotationPending(s.VaultID, true); !st) return st;
  if (auto st = s.Client.UnshareVault(s.Ctx, s.AccessToken, teamID, s.RemoteVaultID); !st) {
    // Nothing narrowed: no new key is owed.
    (void)setRotationPending(s.VaultID, false);
    return st;
  }
  // With the share gone, the empty team id selects the account's own devices, and there is no team
  // left to fall back from. If this fails the mark stays set, so reconcileVaultAccess rotates
  // later.
  return rotate(s, s.VaultID, "", false);
}

base::Status Teams::changeTeamAccess(const VaultSession& s, const std::string& teamID, const Change& change) const {
  // The rows are read before the change because a deleted team can no longer be matched to its
  // vaults afterwards.
  auto rows = s.Client.Vaults(s.Ctx, s.AccessToken);
  if (!rows) return base::Fail(rows.error());
  std::vector<cloudsync::Vault> kept;
  for (const auto& row : *rows) {
    if (row.TeamID == teamID && mayManageKeys(row.Role)) kept.push_back(row);
  }
  // When no vault of the team is bound here the list is empty, the loops below do nothing and the
  // change is made alone.
  std::vector<std::string> local = localVaultsForRemotes(store_, kept);
  if (auto st = syncAll(s.Ctx, local); !st) return st;
  // Marks are saved for the whole list before the single change, so an interruption between two
  // rotations leaves the remaining vaults marked.
  for (const auto& id : local) {
    if (auto st = setRotationPending(id, true); !st) return st;
  }
  if (auto st = change(s.Ctx, s.Client, s.AccessToken); !st) {
    for (const auto& id : local) (void)setRotationPending(id, false);
    return st;
  }
  for (const auto& id : local) {
    auto profile = store_.SyncProfile(id);
    if (!profile) return base::Fail(profile.error());
    std::string team = teamID;
    for (const auto& row : kept) {
      if (row.ID == profile->RemoteVaultID && !row.TeamID.empty()) team = row.TeamID;
    }
    // Falling back covers the deleted team. In the tests, removing a member raises the key version
    // by one for those left, and deleting the team raises it once more for the account's own
    // devices.
    if (auto st = rotate(s, id, team, true); !st) return st;
  }
  return base::Ok();
}

base::Status Teams::revokeDevice(const VaultSession& s, const std::string& deviceID) const {
  auto rows = s.Client.Vaults(s.Ctx, s.AccessToken);
  if (!rows) return base::Fail(rows.error());
  // No filter by team or role here, unlike changeTeamAccess: the device belongs to the account and
  // may hold the key of any bound vault.
  std::vector<std::string> local = localVaultsForRemotes(store_, *rows);
  if (auto st = syncAll(s.Ctx, local); !st) return st;
  // Only a vault whose key this account may replace can owe a replacement
  // that a later sync would make.
  for (const auto& id : local) {
    auto profile = store_.SyncProfile(id);
    if (!profile) return base::Fail(profile.error());
    for (const auto& row : *rows) {
      if (row.ID != profile->RemoteVaultID || !mayManageKeys(row.Role)) continue;
      if (auto st = setRotationPending(id, true); !st) return st;
      break;
    }
  }
  if (auto st = s.Client.RevokeDevice(s.Ctx, s.AccessToken, deviceID); !st) {
    for (const auto& id : local) (void)setRotationPending(id, false);
    return st;
  }
  for (const auto& id : local) {
    auto profile = store_.SyncProfile(id);
    if (!profile) return base::Fail(profile.error());
    // Stays empty for a vault that is not shared, which makes rotate use the account's own
    // devices.
    std::string team;
    for (const auto& row : *rows) {
      if (row.ID == profile->RemoteVaultID) {
        team = row.TeamID;
        break;
      }
    }
    // Without the fallback, a team list that cannot be had is returned as an error. The first
    // failure ends the loop, and vaults marked above but not yet rotated keep their mark.
    if (auto st = rotate(s, id, team, false); !st) return st;
  }
  return base::Ok();
}

base::Status Teams::grantVaultAccess(const VaultSession& s, const std::string& deviceID) const {
  auto devices = s.Client.Devices(s.Ctx, s.AccessToken);
  if (!devices) return base::Fail(devices.error());
  // The status must be exactly "active"; a pending device is refused, and so is one without a
  // status.
  auto row = std::find_if(devices->begin(), devices->end(),
                          [&](const auto& d) { return d.ID == deviceID && d.Status == "active"; });
  if (row == devices->end()) return base::Fail(ErrTargetDeviceNotActive);
  auto key = base::DecodeBase64(row->PublicKey);
  if (!key || key->size() != synccrypto::kDeviceKeySize) return base::Fail(ErrTargetDeviceKeyInvalid);
  // The one device still goes through the same decision as every other
  // hand-out: a key the service swapped under a known id is held back.
  auto usable = keys_.usableDeviceKeys(s.Ctx, s.Client, s.AccessToken, s.VaultID, "");
  if (!usable) return base::Fail(usable.error());
  auto it = usable->Keys.find(deviceID);
  // A device that was held back, or whose listed key differs from the usable one, gets nothing,
  // yet the call succeeds. Comparing the bytes ties the upload to the key that passed the
  // decision.
  if (it == usable->Keys.end() || it->second != *key) return base::Ok();
  // A table with one entry limits the hand-out to this device, although the lookup returned the
  // others too.
  cloudsync::Syncer::DeviceTable one{{deviceID, it->second}};
  return makeSyncer_().ProvisionVaultKeys(s.Ctx, s.VaultID, one, usable->Trust);
}

base::Status Teams::provisionVaultDevices(const VaultSession& s, const std::string& teamID) const {
  // An empty team id asks for the account's own devices, as it does in rotate.
  auto usable = keys_.usableDeviceKeys(s.Ctx, s.Client, s.AccessToken, s.VaultID, teamID);
  if (!usable) return base::Fail(usable.error());
  // The devices held back wait for the user; the others need not.
  if (usable->Keys.empty()) return base::Ok();
  return makeSyncer_().ProvisionVaultKeys(s.Ctx, s.VaultID, usable->Keys, usable->Trust);
}

base::Result<bool> Teams::reconcileVaultAccess(const VaultSession& s) const {
  auto rows = s.Client.Vaults(s.Ctx, s.AccessToken);
  if (!rows) return base::Fail(rows.error());
  for (const auto& row : *rows) {
    // A vault that is missing from the list or held with a lesser role falls through to false,
    // without any key being sent.
    if (row.ID != s.RemoteVaultID || !mayManageKeys(row.Role)) continue;
    // The mark is read afresh, so a rotation left over from an earlier call is seen. After an
    // unshare whose rotation failed, the tests find the key version unchanged here, then one
    // higher with the mark cleared.
    auto profile = store_.SyncProfile(s.VaultID);
    if (!profile) return base::Fail(profile.error());
    // The new key goes to every entitled device: nothing is left to hand out.
    auto st = profile->KeyRotationPending ? rotate(s, s.VaultID, row.TeamID, true)
                                          : provisionVaultDevices(s, row.TeamID);
    if (!st) return base::Fail(st.error());
    return true;
  }
  return false;
}

base::Status Teams::setRotationPending(const std::string& vaultID, bool pending) const {
  return store_.WithSyncProfileLock([&]() -> base::Status {
    auto profile = store_.SyncProfile(vaultID);
    if (!profile) return base::Fail(profile.error());
    // An unchanged mark is not saved again, so clearing a vault that was never marked, as
    // revokeDevice may do after a refusal, writes nothing.
    if (profile->KeyRotationPending == pending) return base::Ok();
    profile->KeyRotationPending = pending;
    return store_.SaveSyncProfile(vaultID, *profile);
  });
}

base::Status Teams::rotate(const VaultSession& s, const std::string& vaultID, const std::string& teamID,
                           bool fallBack) const {
  auto usable = keys_.usableDeviceKeys(s.Ctx, s.Client, s.AccessToken, vaultID, teamID);
  // With an empty team id the second lookup would only repeat the first, so it is skipped.
  if (!usable && fallBack && !teamID.empty()) {
    // The team may be gone (a deleted team lists no devices): the key then
    // stays with the account's own devices.
    usable = keys_.usableDeviceKeys(s.Ctx, s.Client, s.AccessToken, vaultID, "");
  }
  if (!usable) return base::Fail(usable.error());
  // A rotation to nobody would lock every device out, this one included.
  if (usable->Keys.empty()) return base::Fail(ErrNoActiveDevice);
  auto rotated = makeSyncer_().RotateVaultKey(s.Ctx, vaultID, usable->Keys, usable->Trust);
  if (!rotated) return base::Fail(rotated.error());
  // Clearing comes after the rotation has succeeded: a stop between the two costs one extra
  // rotation later, never a missed one. The profile is read again there, so the key version stored
  // by the rotation survives.
  return setRotationPending(vaultID, false);
}

base::Status Teams::syncAll(const base::Context& ctx, const std::vector<std::string>& vaultIDs) const {
  // One syncer serves the whole list. A failure leaves the later vaults unsynced, and the callers
  // then return before changing anything at the service.
  cloudsync::Syncer syncer = makeSyncer_();
  for (const auto& id : vaultIDs) {
    if (auto run = syncer.Sync(ctx, id); !run.Status) return run.Status;
  }
  return base::Ok();
}

}  // namespace velmorane::team
