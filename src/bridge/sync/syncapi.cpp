/*
 * Runs, inspects, links and unlinks a vault's synchronisation on request, leaving the real work to
 * the store, the sync engine and objects shared with the background runs. Apart from the import,
 * which is passed straight on, a call needs the vault store open and returns the store's error
 * otherwise. Network work started here gets a context made from the app's own, with a time limit
 * on top. A manual run also takes the vault's slot before it talks to the service and gives it
 * back at the end, so two holders of one slot never run together.
 */
#include "bridge/sync/syncapi.hpp"

#include <chrono>

#include "account/session.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "bridge/account/accountsessions.hpp"
#include "bridge/common/appcontext.hpp"
#include "bridge/common/launchmode.hpp"
#include "bridge/common/syncslots.hpp"
#include "bridge/common/vaultaccess.hpp"
#include "bridge/common/vaultsync.hpp"
#include "bridge/services.hpp"
#include "updates/buildinfo.hpp"
#include "vault/crypto.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {

const base::Error ErrAlreadySynchronizing("sync: this vault is already synchronizing");

namespace {

const base::Error ErrQADownloadNoLinking("QA download: connecting or publishing new Vaults is disabled");
const base::Error ErrVaultRequired("sync: vault is required");
const base::Error ErrNoAccountNorRegistration(
    "sync: sign in to an account or provide server, email, password, and device name");

// A run that takes longer is stuck on the network.
constexpr auto kRunLimit = std::chrono::seconds(60);
constexpr auto kDisconnectLimit = std::chrono::seconds(15);
// A presence report is a courtesy to the other devices' lists; never let
// it hold a run up for long.
constexpr auto kPresenceLimit = std::chrono::seconds(30);

}  // namespace

// Keeps references only, so everything passed in must outlive this object.
SyncAPI::SyncAPI(const Services& services, const AppContext& app, VaultAccess& vaults, AccountSessions& sessions,
                 SyncSlots& slots, VaultSync& sync, AccountVaults& accountVaults, DeviceAccess& access,
                 const LaunchMode& mode)
    : services_(services),
      app_(app),
      vaults_(vaults),
      sessions_(sessions),
      slots_(slots),
      sync_(sync),
      accountVaults_(accountVaults),
      access_(access),
      mode_(mode) {}

// Recovers sessions through the account and follows the launch mode: with qaDownload set, the
// engine is download-only.
cloudsync::Syncer SyncAPI::engine(vault::Store& store) {
  cloudsync::Syncer syncer(store);
  syncer.WithSessionRecovery(sessions_.accountSyncer()).WithDownloadOnly(mode_.qaDownload);
  return syncer;
}

void SyncAPI::reportPresence(vault::Store& store, const std::string& vaultID, const std::string& state,
                             bool syncSucceeded) {
  // The session source may be unset; presence is then skipped and the run goes on.
  if (!services_.vaultServiceSession) return;
  auto [ctx, cancel] = base::WithTimeout(app_.context(), kPresenceLimit);
  if (auto session = services_.vaultServiceSession(ctx, store, vaultID); session) {
    (void)session->Client.UpdatePresence(ctx, session->AccessToken, std::string(kPresencePlatform),
                                         std::string(updates::kCurrentVersion), state, syncSucceeded);
  }
  cancel();
}

base::Result<cloudsync::SyncReport> SyncAPI::RunServerSync(std::string vaultID) {
  auto opened = vaults_.vaultStore();
  if (!opened) return base::Fail(opened.error());
  vault::Store& store = **opened;
  // Counted like a background run: shut-down waits for it before the store
  // closes.
  if (!slots_.beginBackgroundSync(vaultID)) return base::Fail(ErrAlreadySynchronizing);
  cloudsync::SyncOutcome outcome;
  try {
    reportPresence(store, vaultID, "syncing", false);
    auto [ctx, cancel] = base::WithTimeout(app_.context(), kRunLimit);
    outcome = sync_.syncVault(ctx, store, vaultID);
    cancel();
    bool ok = outcome.Status.has_value();
    // Sent after the run's own context is cancelled, which does no harm because each report makes
    // its own. A failed outcome reports "backoff"; an exception skips this report.
    reportPresence(store, vaultID, ok ? "idle" : "backoff", ok);
  } catch (const std::exception& e) {
    outcome.Status = base::Fail(base::Errorf("bridge: sync: {}", e.what()));
  }
  // Reached after success, failure and a caught exception alike. Without endSync later runs of
  // this vault would be refused as already synchronizing; without backgroundDone shut-down would
  // go on waiting for this run.
  slots_.endSync(vaultID);
  slots_.backgroundDone();
  if (!outcome.Status) return base::Fail(outcome.Status.error());
  return outcome.Report;
}

base::Result<ServerSyncStatus> SyncAPI::ServerSyncState(std::string vaultID) {
  auto opened = vaults_.vaultStore();
  if (!opened) return base::Fail(opened.error());
  vault::Store& store = **opened;
  auto profile = store.SyncProfile(vaultID);
  if (!profile) {
    // A missing profile is a normal answer, the unlinked state; any other store error is passed
    // on.
    if (!base::Is(profile.error(), vault::ErrNotFound)) return base::Fail(profile.error());
    ServerSyncStatus unlinked;
    unlinked.KeptAside = accountVaults_.awaitsRelisting(vaultID);
    // The two flags exclude each other, and waiting to be listed again wins. A vault that is kept
    // aside but not awaiting relisting gets KeptLocal alone; one that awaits relisting gets
    // KeptAside alone.
    unlinked.KeptLocal = !unlinked.KeptAside && accountVaults_.keptAside(vaultID);
    return unlinked;
  }
  auto state = store.SyncLocalState(vaultID);
  if (!state) return base::Fail(state.error());
  ServerSyncStatus out;
  out.Connected = true;
  out.ServerURL = profile->ServerURL;
  out.DeviceName = profile->DeviceName;
  out.DeviceID = profile->DeviceID;
  out.RemoteVaultID = profile->RemoteVaultID;
  out.Pending = state->Pending;
  out.Cursor = state->Cursor;
  out.Conflicts = std::move(state->Conflicts);
  return out;
}

base::Result<vault::SyncConflictDetail> SyncAPI::ServerSyncConflict(std::string vaultID, std::string changeID) {
  auto opened = vaults_.vaultStore();
  if (!opened) return base::Fail(opened.error());
  // An unlinked vault fails here with the profile's error, before the change is looked up.
  if (auto profile = (*opened)->SyncProfile(vaultID); !profile) return base::Fail(profile.error());
  return (*opened)->SyncConflictDetail(vaultID, changeID);
}

base::Status SyncAPI::ResolveServerSyncConflict(std::string vaultID, std::string changeID, std::string choice) {
  auto opened = vaults_.vaultStore();
  if (!opened) return base::Fail(opened.error());
  if (auto profile = (*opened)->SyncProfile(vaultID); !profile) return base::Fail(profile.error());
  return (*opened)->ResolveSyncConflict(vaultID, changeID, choice);
}

base::Result<cloudsync::SyncReport> SyncAPI::ConfigureServerSync(ServerSyncRequest request) {
  // The password lives in this request alone; it goes when the call does.
  struct Wipe {
    // A reference to the request's own string, so the destructor clears that buffer on every
    // return below, early ones included.
    std::string& text;
    ~Wipe() { vault::wipe(text); }
  } wipe{request.Password};

  if (mode_.qaDownload) return base::Fail(ErrQADownloadNoLinking);
  auto opened = vaults_.vaultStore();
  if (!opened) return base::Fail(opened.error());
  vault::Store& store = **opened;
  // Trimmed before the emptiness check further down: " kiosk " registers as "kiosk", while a
  // device name of two blanks counts as missing. The password is used exactly as given.
  const std::string serverURL(base::TrimSpace(request.ServerURL));
  const std::string email(base::TrimSpace(request.Email));
  const std::string deviceName(base::TrimSpace(request.DeviceName));
  if (request.VaultID.empty()) return base::Fail(ErrVaultRequired);

  // One limit covers linking and the first sync together: if linking takes 50 seconds, the sync
  // has 10 left.
  auto [ctx, cancel] = base::WithTimeout(app_.context(), kRunLimit);
  cloudsync::Syncer syncer = engine(store);
  // Common end of both ways to link: a failed link returns its error, a good one is followed at
  // once by the first sync. It cancels the shared context, so nothing may use that context
  // afterwards.
  auto finish = [&](base::Status linked) -> base::Result<cloudsync::SyncReport> {
    if (!linked) {
      cancel();
      return base::Fail(linked.error());
    }
    auto outcome = syncer.Sync(ctx, request.VaultID);
    cancel();
    if (!outcome.Status) return base::Fail(outcome.Status.error());
    return outcome.Report;
  };

  bool configured = false;
  if (auto accounts = vaults_.accountStore()) {
    auto profile = accounts->Load();
    if (profile) {
      // A profile with an empty server URL counts as no account, just like ErrAccountNotConfigured
      // or an account store that can't be opened. Any other load error ends the call rather than
      // falling back to registration.
      configured = !profile->serverURL.empty();
    } else if (!base::Is(profile.error(), ErrAccountNotConfigured)) {
      cancel();
      return base::Fail(profile.error());
    }
  }
  // An account takes precedence: server, email, password and device name from the request are then
  // ignored, and the account's own server, device name and keys are used.
  if (configured) {
    auto forked = sessions_.accountVaultSession(ctx);
    if (!forked) return finish(base::Fail(forked.error()));
    const account::Profile& account = forked->Profile;
    auto linked = syncer.ConnectVault(ctx, request.VaultID, account.ServerURL, account.DeviceName,
                                      account.DevicePrivate.view(), account.DevicePublic, forked->Session);
    return finish(linked ? base::Ok() : base::Fail(linked.error()));
  }
  if (serverURL.empty() || email.empty() || request.Password.empty() || deviceName.empty()) {
    cancel();
    return base::Fail(ErrNoAccountNorRegistration);
  }
  auto registered = syncer.RegisterVault(ctx, request.VaultID, serverURL, email, request.Password, deviceName);
  return finish(registered ? base::Ok() : base::Fail(registered.error()));
}

base::Status SyncAPI::DisconnectServerSync(std::string vaultID) {
  auto opened = vaults_.vaultStore();
  if (!opened) return base::Fail(opened.error());
  auto [ctx, cancel] = base::WithTimeout(app_.context(), kDisconnectLimit);
  auto st = engine(**opened).Disconnect(ctx, vaultID);
  cancel();
  return st;
}

base::Result<AccountVaultImportResult> SyncAPI::ImportAccountVaults() { return accountVaults_.ImportAccountVaults(); }

base::Result<std::vector<DeviceKeyChange>> SyncAPI::DeviceKeyChanges() {
  auto opened = vaults_.vaultStore();
  // The store isn't read here; opening it only makes the call fail while storage is unavailable.
  if (!opened) return base::Fail(opened.error());
  return access_.changes();
}

base::Status SyncAPI::ConfirmDeviceKey(std::string deviceID, std::string fingerprint) {
  auto opened = vaults_.vaultStore();
  if (!opened) return base::Fail(opened.error());
  auto waiting = access_.confirm(deviceID, fingerprint);
  if (!waiting) return base::Fail(waiting.error());
  // Reached only once the key is confirmed, with the ids of the vaults that waited for it. With
  // two ids, two runs are triggered; their results are not part of this call's answer.
  for (const auto& vaultID : *waiting) sync_.triggerVaultSync(vaultID);
  return base::Ok();
}

}  // namespace velmorane::bridge
