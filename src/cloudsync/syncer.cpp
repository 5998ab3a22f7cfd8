/*
 * Supplies what other sync steps need before they touch the service: a session with a usable token
 * and a keyring that can be relied on to hold this device's keys. Session reads the profile,
 * renews its token or takes a replacement from the recovery hook, and saves the result.
 * refreshKeyring then works from that profile, using its cached keys or fetching the envelope.
 * Keyrings fetched here pass through firstKeyNotKept before they are accepted. Profile changes are
 * made under the store's sync-profile lock on a freshly read copy, so concurrent tasks do not
 * overwrite each other's tokens.
 */
#include "cloudsync/syncer.hpp"
#include "cloudsync/syncer_internal.hpp"

#include <optional>

#include <fmt/core.h>

#include "base/log.hpp"
#include "synccrypto/devicekey.hpp"
#include "vault/errors.hpp"

namespace velmorane::cloudsync {

namespace {

// A token that expires within this margin is renewed before use, so that it
// cannot lapse in the middle of a run's requests.
constexpr std::int64_t kRefreshMarginSeconds = 120;

// Copies the cached keys without judging them; the caller has to run Validate on the ring.
synccrypto::Keyring ringFromProfile(const vault::SyncProfile& p) {
  synccrypto::Keyring ring;
  ring.Current = p.KeyVersion;
  for (const auto& [version, key] : p.SyncKeys) ring.Keys.emplace(version, synccrypto::SecretBytes(ByteView(key)));
  return ring;
}

// Opens a vault keyring envelope meant for the profile's device key.
base::Result<synccrypto::Keyring> openKeyring(const vault::SyncProfile& p,
                                              const WrappedVaultKey& wrapped,
                                              std::string_view unwrapPrefix) {
  auto plain = synccrypto::Unwrap(p.DevicePrivate, wrapped.Envelope,
                                  synccrypto::VaultKeyAD(p.RemoteVaultID));
  if (!plain) {
    // With an empty prefix the caller gets the bare error, as verifyRecoveredDevice asks for.
    if (unwrapPrefix.empty()) return base::Fail(plain.error());
    return base::Fail(base::Wrap(unwrapPrefix, plain.error()));
  }
  return synccrypto::DecodeKeyring(plain->view(), wrapped.KeyVersion);
}

}  // namespace

const base::Error ErrNothingAccepted("sync: server accepted no pending changes");
const base::Error ErrDeviceKeyChanged("sync: device key changed");

// Replaces the whole cache instead of merging, so versions absent from the ring disappear; callers
// that must not lose keys compare with firstKeyNotKept first. Only the given profile changes until
// it is saved.
void storeRing(vault::SyncProfile& p, const synccrypto::Keyring& ring) {
  // Clearing the map frees the memory without erasing it, so the old key bytes are overwritten
  // first.
  for (auto& [version, key] : p.SyncKeys) vault::wipe(key);
  p.SyncKeys.clear();
  p.KeyVersion = ring.Current;
  for (const auto& [version, key] : ring.Keys) p.SyncKeys.emplace(version, key.copy());
}

// Keeps a plain pointer, so the store must outlive the Syncer.
Syncer::Syncer(vault::Store& store)
    : store_(&store), now_([] { return base::SystemClock().Now(); }) {}

// Without a hook, Session returns a rejected refresh as an error.
Syncer& Syncer::WithSessionRecovery(SessionRecovery hook) {
  sessionRecovery_ = std::move(hook);
  return *this;
}
Syncer& Syncer::WithDownloadOnly(bool downloadOnly) {
  downloadOnly_ = downloadOnly;
  return *this;
}
Syncer& Syncer::WithPullProgress(PullProgress hook) {
  pullProgress_ = std::move(hook);
  return *this;
}
Syncer& Syncer::WithTransferProgress(TransferProgress hook) {
  transferProgress_ = std::move(hook);
  return *this;
}
Syncer& Syncer::WithClock(Now now) {
  now_ = std::move(now);
  return *this;
}

bool isInvalidRefresh(const base::Error& err) {
  const Problem* p = AsProblem(err);
  if (p == nullptr || p->Status != 401) return false;
  std::string_view type = p->Type;
  while (!type.empty() && type.back() == '/') type.remove_suffix(1);
  constexpr std::string_view kWord = "invalid_refresh";
  if (type == kWord) return true;
  // The character before the word must be a slash: "problems/invalid_refresh" has one at index 24
  // - 15 - 1 = 8 and matches, while "not_invalid_refresh" has an underscore there and does not.
  // The size test comes first and keeps that index from going below zero.
  return type.size() > kWord.size() && type.ends_with(kWord) &&
         type[type.size() - kWord.size() - 1] == '/';
}

// Works in up to three phases: under the lock it uses or refreshes the stored token; without the
// lock it asks the recovery hook and checks the answer; under the lock again it stores the
// replacement. The last two happen only when the service rejected the refresh token and a hook is
// set.
base::Result<VaultSession> Syncer::Session(const base::Context& ctx,
                                           const std::string& vaultID) const {
  // What the locked first half decided: a ready session, or a rejected
  // refresh that the recovery hook has to replace.
  std::optional<VaultSession> ready;
  // This snapshot also serves the last phase, which compares its refresh token with the stored one
  // to see whether another task was quicker.
  std::optional<vault::SyncProfile> lost;
  std::optional<Client> lostClient;
  // The refresh request is made inside the lock, so two tasks do not send the same refresh token;
  // the second one reads the profile that the first has saved.
  auto st = store_->WithSyncProfileLock([&]() -> base::Status {
    auto profile = store_->SyncProfile(vaultID);
    if (!profile) return base::Fail(profile.error());
    auto client = Client::New(profile->ServerURL);
    if (!client) return base::Fail(client.error());
    if (!profile->AccessToken.empty() &&
        profile->AccessExpires > nowSeconds() + kRefreshMarginSeconds) {
      ready = VaultSession{std::move(*client), std::move(*profile)};
      return base::Ok();
    }
    auto fresh = client->Refresh(ctx, profile->RefreshToken);
    if (fresh) {
      profile->AccessToken = fresh->AccessToken;
      profile->RefreshToken = fresh->RefreshToken;
      profile->AccessExpires = nowSeconds() + fresh->ExpiresIn;
      // Saved before the session is handed out. If saving fails the call fails, so no caller works
      // with tokens the profile does not hold.
      if (auto saved = store_->SaveSyncProfile(vaultID, *profile); !saved) return saved;
      ready = VaultSession{std::move(*client), std::move(*profile)};
      return base::Ok();
    }
    // Other failures, such as an unreachable service, say nothing about the refresh token and must
    // not trigger a recovery.
    if (!sessionRecovery_ || !isInvalidRefresh(fresh.error())) {
      return base::Fail(base::Wrap("sync: refresh session: ", fresh.error()));
    }
    lost = std::move(*profile);
    lostClient = std::move(*client);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  if (ready) return std::move(*ready);

  // The hook may itself reach for vault sessions of this store (the account
  // session's fallback), so it runs without the store-wide lock held.
  auto replacement = sessionRecovery_(ctx);
  if (!replacement) return base::Fail(base::Wrap("sync: recover session: ", replacement.error()));
  const cloudsync::Session& r = *replacement;
  // A missing user id is accepted at this point, but a different one is not. A lifetime of zero or
  // less would store a token that has already expired.
  if (r.AccessToken.empty() || r.RefreshToken.empty() || r.ExpiresIn <= 0 ||
      (!r.User.ID.empty() && r.User.ID != lost->UserID)) {
    return base::Fail("sync: recovered session does not match the Vault account device");
  }
  // A replacement that names no device counts as the same device.
  bool otherDevice = !r.Device.ID.empty() && r.Device.ID != lost->DeviceID;
  // Another device id is accepted only if the session names the same user and the keyring check
  // passes. That check needs a request, so it is evaluated last.
  if (otherDevice && (r.User.ID.empty() || r.User.ID != lost->UserID ||
                      !verifyRecoveredDevice(ctx, vaultID, *lostClient, *lost, r))) {
    return base::Fail("sync: recovered session does not match the Vault account device or key");
  }

  st = store_->WithSyncProfileLock([&]() -> base::Status {
    auto profile = store_->SyncProfile(vaultID);
    if (!profile) return base::Fail(profile.error());
    // Another task replaced the lost session while the hook ran: its tokens
    // stand, and the replacement is simply not used.
    if (profile->RefreshToken != lost->RefreshToken) {
      ready = VaultSession{std::move(*lostClient), std::move(*profile)};
      return base::Ok();
    }
    // Only the id and name change; the profile keeps its device keys. That is sound because
    // verifyRecoveredDevice has opened the new device's envelope with this very private key.
    if (otherDevice) {
      profile->DeviceID = r.Device.ID;
      if (!r.Device.Name.empty()) profile->DeviceName = r.Device.Name;
    }
    profile->AccessToken = r.AccessToken;
    profile->RefreshToken = r.RefreshToken;
    profile->AccessExpires = nowSeconds() + r.ExpiresIn;
    if (auto saved = store_->SaveSyncProfile(vaultID, *profile); !saved) return saved;
    ready = VaultSession{std::move(*lostClient), std::move(*profile)};
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return std::move(*ready);
}

// Fetches the envelope with the replacement's token but opens it with the old profile's private
// key. Success means the service seals to the same device key under the new id, and the ring must
// still keep the keys known here.
base::Status Syncer::verifyRecoveredDevice(const base::Context& ctx, const std::string& vaultID,
                                           const Client& client,
                                           const vault::SyncProfile& profile,
                                           const cloudsync::Session& replacement) const {
  auto wrapped = client.WrappedKey(ctx, replacement.AccessToken, profile.RemoteVaultID);
  if (!wrapped) return base::Fail(wrapped.error());
  auto ring = openKeyring(profile, *wrapped, "");
  if (!ring) return base::Fail(ring.error());
  auto changed = firstKeyNotKept(vaultID, profile, *ring);
  if (!changed) return base::Fail(changed.error());
  if (!*changed) return base::Ok();
  return base::Fail(profile.SyncKeys.empty() ? "sync: recovered Vault key changed"
                                             : "sync: recovered Vault keyring changed");
}

base::Result<std::optional<std::string>> Syncer::firstKeyNotKept(const std::string& vaultID,
                                                                 const vault::SyncProfile& profile,
                                                                 const synccrypto::Keyring& ring) const {
  if (!profile.SyncKeys.empty()) {
    // Only cached versions are compared, so a ring may add newer ones. With 1 and 2 cached, a ring
    // of 1, 2 and 3 passes, while a ring of 2 and 3 yields "key version 1".
    for (const auto& [version, key] : profile.SyncKeys) {
      auto it = ring.Keys.find(version);
      if (key.size() != synccrypto::kVaultKeySize || it == ring.Keys.end() ||
          it->second.size() != synccrypto::kVaultKeySize || !it->second.Equal(key)) {
        return std::optional<std::string>("key version " + version);
      }
    }
    return std::optional<std::string>();
  }
  auto local = store_->ExportVaultKey(vaultID);
  if (!local) return base::Fail(local.error());
  synccrypto::SecretBytes localKey(std::move(*local));
  // A match under any version is enough, since the vault's own key need not be the current one
  // after a rotation.
  for (const auto& [version, key] : ring.Keys) {
    if (key.size() == localKey.size() && key.Equal(localKey.view())) return std::optional<std::string>();
  }
  return std::optional<std::string>("the Vault's own key");
}

base::Result<Syncer::KeyringState> Syncer::refreshKeyring(const base::Context& ctx,
                                                          const std::string& vaultID,
                                                          const Client& client,
                                                          const vault::SyncProfile& profile) const {
  if (profile.KeyVersion > 0 && !profile.SyncKeys.empty()) {
    synccrypto::Keyring ring = ringFromProfile(profile);
    // An invalid cache is not an error; it falls through to the service.
    if (ring.Validate()) return KeyringState{std::move(ring), profile};
  }
  return refreshKeyringFromServer(ctx, vaultID, client, profile);
}

base::Result<Syncer::KeyringState> Syncer::refreshKeyringFromServer(
    const base::Context& ctx, const std::string& vaultID, const Client& client,
    const vault::SyncProfile& profile) const {
  auto wrapped = client.WrappedKey(ctx, profile.AccessToken, profile.RemoteVaultID);
  if (!wrapped) return base::Fail(wrapped.error());
  auto ring = openKeyring(profile, *wrapped, "sync: unwrap refreshed Vault keyring: ");
  if (!ring) return base::Fail(ring.error());
  // The service never learns this device's keys, so a keyring of its own
  // making cannot hold them: it would have the device seal its next changes
  // for the service to read.
  auto changed = firstKeyNotKept(vaultID, profile, *ring);
  if (!changed) return base::Fail(changed.error());
  if (*changed) {
    std::string refused = fmt::format(
        "the Vault keyring from the service lacks or changes {} that this device holds; the device keeps its own "
        "keyring",
        **changed);
    base::Logf("sync: Vault {}: {}", profile.RemoteVaultID, refused);
    return base::Fail("sync: " + refused);
  }
  // The ring is written into a newly read profile and not into the caller's copy, whose tokens may
  // be outdated by now. Callers should continue with the profile returned here.
  auto saved = updateProfile(vaultID, [&](vault::SyncProfile& p) { storeRing(p, *ring); });
  if (!saved) return base::Fail(saved.error());
  return KeyringState{std::move(*ring), std::move(*saved)};
}

// The change runs while the lock is held, so it should be short and touch only the profile it is
// given. The result is set after a successful save, so a returned profile matches the stored one.
base::Result<vault::SyncProfile> Syncer::updateProfile(
    const std::string& vaultID, const std::function<void(vault::SyncProfile&)>& change) const {
  std::optional<vault::SyncProfile> out;
  auto st = store_->WithSyncProfileLock([&]() -> base::Status {
    auto profile = store_->SyncProfile(vaultID);
    if (!profile) return base::Fail(profile.error());
    change(*profile);
    if (auto saved = store_->SaveSyncProfile(vaultID, *profile); !saved) return saved;
    out = std::move(*profile);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return std::move(*out);
}

}  // namespace velmorane::cloudsync
