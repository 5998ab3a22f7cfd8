// Handing a vault's keyring to other devices (rotation and provisioning),
// out of the device (recovery material), and back in from a recovery kit.
//
// The service lists the devices and their public keys, so a service that
// lies could slip its own key in. Every key is therefore pinned per vault on
// first sight (logged with its fingerprint, kept in the vault's private sync
// profile), and a different key under a pinned device id is refused unless
// the user confirmed it.

#include <optional>

#include "base/log.hpp"
#include "cloudsync/syncer.hpp"
#include "cloudsync/syncer_internal.hpp"
#include "synccrypto/devicekey.hpp"
#include "vault/errors.hpp"

namespace velmorane::cloudsync {

namespace {

// Runs over the whole table before RotateVaultKey pins or wraps anything, so one bad key stops the
// rotation while no pin is written yet. An empty table passes.
base::Status checkKeyLengths(const Syncer::DeviceTable& devices) {
  for (const auto& [id, key] : devices) {
    if (key.size() != synccrypto::kDeviceKeySize) return base::Fail("sync: active device has an invalid public key");
  }
  return base::Ok();
}

// Keeps the id next to the name, as in "B's laptop (id)", so two devices of the same name can be
// told apart in the log and in errors. A missing or empty name gives the bare id.
std::string deviceLabel(const std::string& id, const Syncer::DeviceTrust& trust) {
  auto it = trust.Names.find(id);
  if (it == trust.Names.end() || it->second.empty()) return id;
  return it->second + " (" + id + ")";
}

// The vault's session and its keyring, as every operation here opens with.
struct SessionRing {
  Client client;
  Syncer::KeyringState state;
};
// The session has to come first, because refreshKeyring works with its client and profile; the
// client is moved out after that use. Callers read the profile from the returned state, since the
// session's own copy is dropped here.
base::Result<SessionRing> sessionAndRing(const Syncer& syncer, const base::Context& ctx, const std::string& vaultID) {
  auto session = syncer.Session(ctx, vaultID);
  if (!session) return base::Fail(session.error());
  auto state = syncer.refreshKeyring(ctx, vaultID, session->Client, session->Profile);
  if (!state) return base::Fail(state.error());
  return SessionRing{std::move(session->Client), std::move(*state)};
}

}  // namespace

// Loads, compares and saves the profile within one WithSyncProfileLock call, so the pins compared
// are the pins updated. It must succeed before an envelope is sent. With a new device A and an
// unconfirmed change at B, the first loop fails at B and A stays unpinned too.
base::Status Syncer::trustDeviceKeys(const std::string& vaultID, const std::string& remoteVaultID,
                                     const DeviceTable& devices, const DeviceTrust& trust) const {
  return store_->WithSyncProfileLock([&]() -> base::Status {
    auto profile = store_->SyncProfile(vaultID);
    if (!profile) return base::Fail(profile.error());
    // Refusals first, so that a refused table records nothing.
    // Keys of the wrong length fail later, before anything is sealed for them.
    for (const auto& [id, key] : devices) {
      if (key.size() != synccrypto::kDeviceKeySize) continue;
      auto known = profile->KnownDeviceKeys.find(id);
      // An unknown id and an unchanged key both pass; a differing key goes on to the confirmation
      // check.
      if (known == profile->KnownDeviceKeys.end() || known->second == key) continue;
      if (trust.ConfirmedChanges.contains(id)) continue;
      return base::Fail(base::Error(
          fmt::format("sync: device {} lists a changed public key ({}); confirm it before sharing Vault keys with it",
                      deviceLabel(id, trust), synccrypto::DeviceKeyFingerprint(key)),
          ErrDeviceKeyChanged));
    }
    bool changed = false;
    for (const auto& [id, key] : devices) {
      if (key.size() != synccrypto::kDeviceKeySize) continue;
      // try_emplace leaves an existing entry alone, so when `added` is false known->second still
      // holds the old pin, and comparing it with `key` tells a confirmed change from an unchanged
      // key.
      auto [known, added] = profile->KnownDeviceKeys.try_emplace(id, key);
      if (!added && known->second == key) continue;
      base::Logf("sync: Vault {}: {} device key of {}: {}", remoteVaultID, added ? "new" : "confirmed changed",
                 deviceLabel(id, trust), synccrypto::DeviceKeyFingerprint(key));
      // Replaces the pin after a confirmed change. For a fresh entry it assigns the value that is
      // already there.
      known->second = key;
      changed = true;
    }
    // A table that brings nothing new causes no write of the profile.
    if (!changed) return base::Ok();
    return store_->SaveSyncProfile(vaultID, *profile);
  });
}

// Adds a fresh key one version above the current one, wraps the whole ring for the listed devices,
// sends the envelopes in one request and stores the ring locally last. From Current 1 the new ring
// holds "1" and "2", and 2 is returned. An empty table still rotates, with no envelopes.
base::Result<std::int64_t> Syncer::RotateVaultKey(const base::Context& ctx, const std::string& vaultID,
                                                  const DeviceTable& devices, const DeviceTrust& trust) const {
  auto opened = sessionAndRing(*this, ctx, vaultID);
  if (!opened) return base::Fail(opened.error());
  const Syncer::KeyringState& state = opened->state;
  const std::string& remoteID = state.Profile.RemoteVaultID;
  const std::int64_t next = state.Ring.Current + 1;

  auto dek = vault::NewDEK();
  if (!dek) return base::Fail(dek.error());
  synccrypto::Keyring ring;
  ring.Current = next;
  // Earlier keys are carried over because changes sealed under them must stay readable after the
  // rotation.
  for (const auto& [version, key] : state.Ring.Keys) ring.Keys.emplace(version, key);
  ring.Keys.emplace(std::to_string(next), synccrypto::SecretBytes(dek->Bytes()));
  auto plain = ring.Encode();
  if (!plain) return base::Fail(plain.error());

  // Has to precede trustDeviceKeys, which passes over keys of the wrong length instead of failing
  // and would pin the good ones beside them.
  if (auto st = checkKeyLengths(devices); !st) return base::Fail(st.error());
  if (auto st = trustDeviceKeys(vaultID, remoteID, devices, trust); !st) return base::Fail(st.error());
  std::map<std::string, std::vector<std::uint8_t>> envelopes;
  for (const auto& [id, key] : devices) {
    // An envelope carries the entire ring, not just the new key, so a device that opens its newest
    // one can read old and new changes alike.
    auto envelope = synccrypto::Wrap(key, plain->view(), synccrypto::VaultKeyAD(remoteID));
    if (!envelope) return base::Fail(envelope.error());
    envelopes.emplace(id, std::move(*envelope));
  }
  // Drops the encoded ring before the network call, as nothing below needs it.
  plain = synccrypto::SecretBytes();

  if (auto st = opened->client.RotateVaultKey(ctx, state.Profile.AccessToken, remoteID, next, envelopes); !st) {
    return base::Fail(st.error());
  }
  // Follows the service's acceptance: stored earlier, the new version would remain on this device
  // even if the request failed. An error from this step, however, comes after the service has
  // rotated.
  auto saved = updateProfile(vaultID, [&](vault::SyncProfile& p) { storeRing(p, ring); });
  if (!saved) return base::Fail(saved.error());
  return next;
}

// Hands out the existing ring under its current version, with one request per device. The first
// failure ends the loop, and envelopes sent before it are not taken back. An empty table succeeds
// and sends no envelope.
base::Status Syncer::ProvisionVaultKeys(const base::Context& ctx, const std::string& vaultID,
                                        const DeviceTable& devices, const DeviceTrust& trust) const {
  auto opened = sessionAndRing(*this, ctx, vaultID);
  if (!opened) return base::Fail(opened.error());
  const Syncer::KeyringState& state = opened->state;
  const std::string& remoteID = state.Profile.RemoteVaultID;
  auto plain = state.Ring.Encode();
  if (!plain) return base::Fail(plain.error());
  if (auto st = trustDeviceKeys(vaultID, remoteID, devices, trust); !st) return st;
  for (const auto& [id, key] : devices) {
    // trustDeviceKeys lets wrong lengths through, so this check is what keeps such a key away from
    // Wrap.
    if (key.size() != synccrypto::kDeviceKeySize) return base::Fail("sync: active device has an invalid public key");
    auto envelope = synccrypto::Wrap(key, plain->view(), synccrypto::VaultKeyAD(remoteID));
    if (!envelope) return base::Fail(envelope.error());
    if (auto st = opened->client.PutWrappedKey(ctx, state.Profile.AccessToken, remoteID, id, *envelope,
                                                state.Ring.Current);
        !st) {
      return st;
    }
  }
  return base::Ok();
}

// Returns the profile and the ring together: a kit takes its server, user and remote vault id from
// the one and its keys from the other. The client is discarded.
base::Result<Syncer::KeyringState> Syncer::RecoveryMaterial(const base::Context& ctx,
                                                            const std::string& vaultID) const {
  auto opened = sessionAndRing(*this, ctx, vaultID);
  if (!opened) return base::Fail(opened.error());
  return std::move(opened->state);
}

// Stores an envelope for this device at the service, then creates the local vault, links it
// through a sync profile and fills it with a first Sync. A failure after the creation deletes the
// local vault again; the envelope at the service stays.
base::Result<vault::VaultInfo> Syncer::RecoverVault(const base::Context& ctx, const std::string& serverURL,
                                                    const std::string& deviceName, const synccrypto::Keyring& ring,
                                                    const Vault& remote, ByteView devicePrivate,
                                                    ByteView devicePublic, const cloudsync::Session& session) const {
  // Tested before anything is sent, so a locked store leaves no envelope at the service.
  if (!store_->MasterUnlocked()) return base::Fail(vault::ErrMasterLocked);
  if (remote.ID.empty() || remote.Name.empty() || (remote.Role != "owner" && remote.Role != "admin")) {
    return base::Fail("recovery: current account may not recover this Vault");
  }
  if (!deviceKeysValid(devicePrivate, devicePublic) || session.Device.ID.empty()) {
    return base::Fail("recovery: invalid account device");
  }
  if (auto st = ring.Validate(); !st) return base::Fail(st.error());
  auto client = Client::New(serverURL);
  if (!client) return base::Fail(client.error());
  {
    // The enclosing block ends the life of the encoded ring before the local vault is built.
    auto plain = ring.Encode();
    if (!plain) return base::Fail(plain.error());
    auto envelope = synccrypto::Wrap(devicePublic, plain->view(), synccrypto::VaultKeyAD(remote.ID));
    if (!envelope) return base::Fail(envelope.error());
    if (auto st = client->PutWrappedKey(ctx, session.AccessToken, remote.ID, session.Device.ID, *envelope,
                                        ring.Current);
        !st) {
      return base::Fail(st.error());
    }
  }
  // The ring's current key becomes the key of the local vault. From here on a failure has to go
  // through `undo`, or a half-linked vault would remain.
  auto info = store_->CreateVaultFromKey(remote.Name, ring.CurrentKey().view());
  if (!info) return base::Fail(info.error());
  // The result of DeleteVault is dropped so that the caller gets the error that caused the undo.
  auto undo = [&](base::Error err) -> base::Result<vault::VaultInfo> {
    (void)store_->DeleteVault(info->ID);
    return base::Fail(std::move(err));
  };

  vault::SyncProfile p =
      linkedProfile(serverURL, deviceName, devicePrivate, devicePublic, session, nowSeconds());
  // The remote id and the ring must be in the profile before it is saved, because Sync below is
  // given nothing but the local vault id.
  p.RemoteVaultID = remote.ID;
  p.TeamID = remote.TeamID;
  storeRing(p, ring);
  if (auto st = store_->SaveSyncProfile(info->ID, p); !st) return undo(st.error());
  // The vault's records arrive with this run, so its failure counts as a failed recovery.
  if (auto run = Sync(ctx, info->ID); !run.Status) return undo(run.Status.error());
  return std::move(*info);
}

}  // namespace velmorane::cloudsync
