/*
 * Links a local vault to a remote one and drops that link again. RegisterVault and ConnectVault
 * publish a local vault: both end in connectVault, which seals the vault's own key to the device
 * and creates the remote copy. ImportVault and RelinkVault go the other way, opening the remote
 * keyring through remoteKeyring and building the profile around it. A link exists once its profile
 * is saved, which is why saving comes last in each path. Detach removes the profile but keeps
 * revisions and cursor, while Disconnect clears those too.
 */
#include "cloudsync/syncer.hpp"
#include "cloudsync/syncer_internal.hpp"
#include "synccrypto/devicekey.hpp"
#include "vault/errors.hpp"

namespace velmorane::cloudsync {

// Fills in the server, device and session part of a profile; RemoteVaultID, KeyVersion and
// SyncKeys are left to the caller. The expiry becomes an absolute time: with now = 1,000 and
// ExpiresIn = 900 it is 1,900, and Syncer::Session renews the token from 1,780 on. The key bytes
// are copied, so the profile does not depend on the storage behind the views.
vault::SyncProfile linkedProfile(const std::string& serverURL, const std::string& deviceName,
                                 ByteView devicePrivate, ByteView devicePublic,
                                 const Session& session, std::int64_t now) {
  vault::SyncProfile p;
  p.ServerURL = serverURL;
  p.UserID = session.User.ID;
  p.DeviceID = session.Device.ID;
  p.DeviceName = deviceName;
  p.DevicePrivate.assign(devicePrivate.begin(), devicePrivate.end());
  p.DevicePublic.assign(devicePublic.begin(), devicePublic.end());
  p.AccessToken = session.AccessToken;
  p.RefreshToken = session.RefreshToken;
  p.AccessExpires = now + session.ExpiresIn;
  return p;
}

base::Result<vault::SyncProfile> Syncer::RegisterVault(const base::Context& ctx,
                                                       const std::string& vaultID,
                                                       const std::string& serverURL,
                                                       const std::string& email,
                                                       const std::string& password,
                                                       const std::string& deviceName) const {
  // Tested before any request, so that a locked vault does not leave a newly registered account
  // behind.
  if (!store_->IsUnlocked(vaultID)) return base::Fail(vault::ErrLocked);
  auto client = Client::New(serverURL);
  if (!client) return base::Fail(client.error());
  // A new key pair for this device: Register sends the public half, while the private half goes
  // only into the profile that connectVault saves.
  auto pair = synccrypto::Generate();
  if (!pair) return base::Fail(pair.error());
  auto session = client->Register(ctx, email, password, deviceName, pair->Public);
  if (!session) return base::Fail(session.error());
  return connectVault(ctx, vaultID, serverURL, deviceName, pair->Private.view(), pair->Public,
                      *client, *session);
}

base::Result<vault::SyncProfile> Syncer::ConnectVault(const base::Context& ctx,
                                                      const std::string& vaultID,
                                                      const std::string& serverURL,
                                                      const std::string& deviceName,
                                                      ByteView devicePrivate, ByteView devicePublic,
                                                      const cloudsync::Session& session) const {
  if (!store_->IsUnlocked(vaultID)) return base::Fail(vault::ErrLocked);
  // The keyring is sealed to the public key and later opened with the private one from the
  // profile, so a bad pair is refused before a remote vault is created.
  if (!deviceKeysValid(devicePrivate, devicePublic)) {
    return base::Fail("sync: invalid account device key");
  }
  auto client = Client::New(serverURL);
  if (!client) return base::Fail(client.error());
  return connectVault(ctx, vaultID, serverURL, deviceName, devicePrivate, devicePublic, *client,
                      session);
}

// Expects an unlocked vault and a checked key pair, which both callers see to. The remote vault is
// created first, then the local sync state is reset and the profile saved, so an error before the
// last step leaves no new profile.
base::Result<vault::SyncProfile> Syncer::connectVault(const base::Context& ctx,
                                                      const std::string& vaultID,
                                                      const std::string& serverURL,
                                                      const std::string& deviceName,
                                                      ByteView devicePrivate, ByteView devicePublic,
                                                      const Client& client,
                                                      const cloudsync::Session& session) const {
  auto vaults = store_->Vaults();
  if (!vaults) return base::Fail(vaults.error());
  // Stands in when the store lists no vault with this id.
  std::string name = "Vault";
  for (const auto& v : *vaults) {
    if (v.ID == vaultID) name = v.Name;
  }
  synccrypto::Keyring ring;
  {
    auto exported = store_->ExportVaultKey(vaultID);
    if (!exported) return base::Fail(exported.error());
    synccrypto::SecretBytes key(std::move(*exported));
    if (key.size() != synccrypto::kVaultKeySize) return base::Fail("sync: invalid initial Vault key");
    ring.Current = 1;
    // Version 1 is the vault's existing data key, not a new one. RelinkVault depends on this: with
    // no cached keys left, it looks for that same key in the remote keyring.
    ring.Keys.emplace("1", std::move(key));
  }
  // The id is chosen here and not by the service, because the envelope is bound to it through
  // VaultKeyAD and has to be sealed before the request is sent.
  auto remoteID = syncwire::NewUUID();
  if (!remoteID) return base::Fail(remoteID.error());
  auto plain = ring.Encode();
  if (!plain) return base::Fail(plain.error());
  auto envelope = synccrypto::Wrap(devicePublic, plain->view(), synccrypto::VaultKeyAD(*remoteID));
  // The encoded keyring is dropped as soon as it is sealed, so it does not stay in memory during
  // the request, which carries only the envelope.
  plain = synccrypto::SecretBytes();
  if (!envelope) return base::Fail(envelope.error());
  auto created = client.CreateVault(ctx, session.AccessToken, *remoteID, name, *envelope);
  if (!created) return base::Fail(created.error());

  vault::SyncProfile p =
      linkedProfile(serverURL, deviceName, devicePrivate, devicePublic, session, nowSeconds());
  p.RemoteVaultID = created->ID;
  p.KeyVersion = 1;
  p.SyncKeys.emplace("1", ring.Keys.at("1").copy());
  // A new remote copy must receive every version the vault holds, and no
  // cursor of an earlier remote copy may skip its changes.
  if (auto st = store_->ResetSyncState(vaultID); !st) return base::Fail(st.error());
  // Saved after the reset, so a stored link is never paired with the cursor of an earlier remote
  // copy.
  if (auto st = store_->SaveSyncProfile(vaultID, p); !st) return base::Fail(st.error());
  return p;
}

namespace {

// The remote vault's keyring as the service seals it to this device.
base::Result<synccrypto::Keyring> remoteKeyring(const base::Context& ctx, const std::string& serverURL,
                                                const Vault& remote, ByteView devicePrivate, ByteView devicePublic,
                                                const Session& session) {
  if (!deviceKeysValid(devicePrivate, devicePublic)) {
    return base::Fail("sync: invalid account device key");
  }
  auto client = Client::New(serverURL);
  if (!client) return base::Fail(client.error());
  auto wrapped = client->WrappedKey(ctx, session.AccessToken, remote.ID);
  if (!wrapped) return base::Fail(wrapped.error());
  // The remote id is passed as associated data, so an envelope sealed for another vault does not
  // open here, even with the right device key.
  auto plain = synccrypto::Unwrap(devicePrivate, wrapped->Envelope, synccrypto::VaultKeyAD(remote.ID));
  if (!plain) return base::Fail(base::Wrap("sync: unwrap remote vault key: ", plain.error()));
  return synccrypto::DecodeKeyring(plain->view(), wrapped->KeyVersion);
}

}  // namespace

base::Result<Syncer::Imported> Syncer::ImportVault(const base::Context& ctx,
                                                   const std::string& serverURL,
                                                   const std::string& deviceName,
                                                   const Vault& remote, ByteView devicePrivate,
                                                   ByteView devicePublic, const cloudsync::Session& session,
                                                   vault::VaultInfo* created) const {
  // There is no local vault to test yet, so the store's master lock is what counts.
  if (!store_->MasterUnlocked()) return base::Fail(vault::ErrMasterLocked);
  // The name is required as well because the new local vault takes it; RelinkVault needs only the
  // id.
  if (remote.ID.empty() || remote.Name.empty()) return base::Fail("sync: incomplete remote vault");
  auto ring = remoteKeyring(ctx, serverURL, remote, devicePrivate, devicePublic, session);
  if (!ring) return base::Fail(ring.error());

  // Runs only once the keyring has been opened, so a failed download creates no local vault. If
  // the ring holds versions 1 to 3 with 3 current, the vault is built on key 3 and all three go
  // into the profile below.
  auto info = store_->CreateVaultFromKey(remote.Name, ring->CurrentKey().view());
  if (!info) return base::Fail(info.error());
  if (created != nullptr) *created = *info;

  vault::SyncProfile p =
      linkedProfile(serverURL, deviceName, devicePrivate, devicePublic, session, nowSeconds());
  p.RemoteVaultID = remote.ID;
  p.TeamID = remote.TeamID;
  p.KeyVersion = ring->Current;
  for (const auto& [version, key] : ring->Keys) p.SyncKeys.emplace(version, key.copy());
  // The vault was created just now and has no earlier link, so there is no sync state to reset as
  // in connectVault.
  if (auto st = store_->SaveSyncProfile(info->ID, p); !st) return base::Fail(st.error());
  return Imported{*info, std::move(p)};
}

// A vault that was not linked still has its sync state reset, since Detach reports success for it.
// If Detach fails, the state is left as it was.
base::Status Syncer::Disconnect(const base::Context& ctx, const std::string& vaultID) const {
  if (auto st = Detach(ctx, vaultID); !st) return st;
  // Whatever this vault is linked to next must not inherit the old remote
  // copy's revisions and cursor.
  return store_->ResetSyncState(vaultID);
}

// Revisions and cursor stay in the store, so that RelinkVault can carry on with the same remote
// vault.
base::Status Syncer::Detach(const base::Context& ctx, const std::string& vaultID) const {
  auto profile = store_->SyncProfile(vaultID);
  if (!profile) {
    // Having no profile already is the wanted end state, so a repeated call succeeds.
    if (base::Is(profile.error(), vault::ErrNotFound)) return base::Ok();
    return base::Fail(profile.error());
  }
  // The logout is a courtesy to the service: its result is ignored and an unusable URL skips it,
  // so a vault can be unlinked while offline.
  if (auto client = Client::New(profile->ServerURL)) {
    (void)client->Logout(ctx, profile->RefreshToken);
  }
  return store_->DeleteSyncProfile(vaultID);
}

// Unlike connectVault, this does not reset the sync state: the remote vault is the same one, so
// the kept revisions and cursor still apply.
base::Result<vault::SyncProfile> Syncer::RelinkVault(const base::Context& ctx, const std::string& vaultID,
                                                     const std::string& serverURL, const std::string& deviceName,
                                                     const Vault& remote, ByteView devicePrivate,
                                                     ByteView devicePublic, const cloudsync::Session& session) const {
  if (!store_->IsUnlocked(vaultID)) return base::Fail(vault::ErrLocked);
  if (remote.ID.empty()) return base::Fail("sync: incomplete remote vault");
  auto ring = remoteKeyring(ctx, serverURL, remote, devicePrivate, devicePublic, session);
  if (!ring) return base::Fail(ring.error());
  // The remote vault of that id must be the one this vault was linked to:
  // its keyring holds the key this vault's records are sealed with (the
  // profile, and the keys it cached, went with the link).
  auto changed = firstKeyNotKept(vaultID, vault::SyncProfile{}, *ring);
  if (!changed) return base::Fail(changed.error());
  // The outer result tells whether the comparison could be made; a value inside it names a key
  // that the ring lacks, and then nothing is saved.
  if (*changed) return base::Fail("sync: relinked Vault key changed");

  vault::SyncProfile p =
      linkedProfile(serverURL, deviceName, devicePrivate, devicePublic, session, nowSeconds());
  p.RemoteVaultID = remote.ID;
  p.TeamID = remote.TeamID;
  storeRing(p, *ring);
  if (auto st = store_->SaveSyncProfile(vaultID, p); !st) return base::Fail(st.error());
  return p;
}

}  // namespace velmorane::cloudsync
