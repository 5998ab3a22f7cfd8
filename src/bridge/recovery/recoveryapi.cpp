/*
 * Carries sealed vault material between the local store, the account service and files the user
 * picks. Both exports finish sealing first and then hand the bytes to saveSealed, so the dialog
 * opens with nothing left to do but write. Both imports run the other way: dialog, size-bounded
 * read, opening under the passphrase, then recovery through the service for a kit or a local merge
 * for a package. A failing step ends the call with its error, while a cancelled dialog is a
 * success with an empty result. The API object keeps references to its collaborators and no state
 * between calls.
 */
#include "bridge/recovery/recoveryapi.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "account/session.hpp"
#include "base/files.hpp"
#include "bridge/account/accountsessions.hpp"
#include "bridge/common/appcontext.hpp"
#include "bridge/common/desktop.hpp"
#include "bridge/common/launchmode.hpp"
#include "bridge/common/vaultaccess.hpp"
#include "bridge/services.hpp"
#include "cloudsync/syncer.hpp"
#include "platform/shell.hpp"
#include "synccrypto/sealedfile.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {

namespace {

// Covers fetching the recovery material; sealing and the save dialog run after this context is
// cancelled.
constexpr auto kKitExportLimit = std::chrono::seconds(30);
// A recovery lists vaults, stores an envelope and runs a first sync.
constexpr auto kKitImportLimit = std::chrono::seconds(90);

const platform::FileFilter kKitFilter{"Velmorane Recovery (*.velmrecovery)", "*.velmrecovery"};
const platform::FileFilter kPackageFilter{"Velmorane Sync (*.velmsync)", "*.velmsync"};

// A view without a copy: it is valid only while the string behind it lives and stays unchanged.
vault::ByteView bytesOf(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// The chosen file, refused by size before a byte of it is read; `tooLarge`
// also when it grew past the limit meanwhile.
base::Result<std::string> readBounded(const std::string& path, std::uintmax_t limit, const base::Error& tooLarge,
                                      std::string_view readPrefix) {
  std::error_code ec;
  // The error_code overload does not throw, so a vanished or unreadable path comes back as an
  // ordinary "stat" error.
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return base::Fail(base::Errorf("stat {}: {}", path, ec.message()));
  // A file of exactly `limit` bytes passes; limit + 1 is refused.
  if (size > limit) return base::Fail(tooLarge);
  auto bytes = base::ReadFile(path);
  if (!bytes) {
    // Kit imports pass an empty prefix and get the read error unchanged; package imports have
    // theirs prefixed with "sync: read package: ".
    if (readPrefix.empty()) return base::Fail(bytes.error());
    return base::Fail(base::Wrap(readPrefix, bytes.error()));
  }
  if (bytes->size() > limit) return base::Fail(tooLarge);
  return bytes;
}

// Never fails: a store that cannot list its vaults, or an unknown ID, yields "Vault", so a missing
// name does not stop an export.
std::string vaultName(vault::Store& store, const std::string& vaultID) {
  auto vaults = store.Vaults();
  if (!vaults) return "Vault";
  for (const auto& v : *vaults) {
    if (v.ID == vaultID) return v.Name;
  }
  return "Vault";
}

// The file the user picks in the window's dialog; "" when cancelled.
base::Result<std::string> chooseFile(const Desktop& desktop, bool save, const platform::FileDialogOptions& options) {
  platform::Shell* shell = desktop.shell();
  // The shell can be null; that is reported as an error, not as a cancel, which would look like a
  // success.
  if (shell == nullptr) return base::Fail("dialogs: not available");
  return save ? shell->SaveFileDialog(options) : shell->OpenFileDialog(options);
}

// Asks where to save, adds the extension to a name without one and writes
// the file owner-only from its creation; "" when cancelled.
base::Result<std::string> saveSealed(const Desktop& desktop, const platform::FileDialogOptions& options,
                                     std::string_view extension, const vault::Blob& sealed,
                                     std::string_view writePrefix) {
  auto path = chooseFile(desktop, true, options);
  if (!path) return base::Fail(path.error());
  if (path->empty()) return std::string();
  // The extension is settled here, so callers must use the returned path, not the dialog's answer:
  // "kit" is written and returned as "kit.velmrecovery".
  std::string target = cloudsync::withDefaultExtension(*path, extension);
  // The length is passed explicitly because sealed data may contain zero bytes. The view borrows
  // from `sealed`, which outlives the write.
  std::string_view text(reinterpret_cast<const char*>(sealed.data()), sealed.size());
  if (auto st = base::WriteFileAtomic(target, text, 0600); !st) return base::Fail(base::Wrap(writePrefix, st.error()));
  return target;
}

// What every syncer of the application gets.
cloudsync::Syncer appSyncer(vault::Store& store, AccountSessions& sessions, const LaunchMode& mode) {
  cloudsync::Syncer syncer(store);
  // The account's syncer is the fallback when a vault's own session needs recovery. Going through
  // this helper keeps that and the download-only mode the same for export and import.
  syncer.WithSessionRecovery(sessions.accountSyncer()).WithDownloadOnly(mode.qaDownload);
  return syncer;
}

// Steps of a kit's import that reach the account service: the kit must
// belong to the signed-in account, name a vault not yet on this device that
// the account may recover, and hold its current key version.
base::Result<VaultStatus> recoverFromKit(const base::Context& ctx, vault::Store& vaults, AccountSessions& sessions,
                                         const LaunchMode& mode, const synccrypto::RecoveryKit& kit) {
  auto transport = sessions.accountTransport(ctx);
  if (!transport) return base::Fail(transport.error());
  // Comes before the other checks: a kit of another user or server is refused without looking at
  // the local vaults or listing the remote ones.
  if (auto st = cloudsync::CheckKitAccount(kit, transport->Profile.UserID, transport->Profile.ServerURL); !st) {
    return base::Fail(st.error());
  }
  if (auto local = vaults.Vaults()) {
    for (const auto& v : *local) {
      auto profile = vaults.SyncProfile(v.ID);
      // Compares remote IDs, since a vault's local ID differs between devices. A vault without a
      // sync profile cannot match and is passed over. Running before the listing, a repeated
      // import is refused without asking the service for its vaults.
      if (profile && profile->RemoteVaultID == kit.RemoteVaultID) {
        return base::Fail("recovery: Vault ist auf diesem Gerät bereits vorhanden");
      }
    }
  }
  auto listed = transport->Client.Vaults(ctx, transport->Profile.AccessToken);
  if (!listed) return base::Fail(listed.error());
  // Picks the kit's vault from the fresh listing; a kit sealed before the latest key rotation is
  // refused here, even though its passphrase opened it.
  auto remote = cloudsync::KitRemoteVault(kit, *listed);
  if (!remote) return base::Fail(remote.error());
  // The vault session is requested only once the kit has passed all checks. `account` below refers
  // into `forked`, which must stay alive until RecoverVault returns.
  auto forked = sessions.accountVaultSession(ctx);
  if (!forked) return base::Fail(forked.error());
  const account::Profile& account = forked->Profile;
  auto info = appSyncer(vaults, sessions, mode)
                  .RecoverVault(ctx, account.ServerURL, account.DeviceName, kit.Keyring, *remote,
                                account.DevicePrivate.view(), account.DevicePublic, forked->Session);
  if (!info) return base::Fail(info.error());
  // PendingAccess and MasterBacked keep their false defaults. ID is the new local vault's,
  // RemoteID the service's; mixing them up would break later lookups in the store.
  VaultStatus status;
  status.ID = info->ID;
  status.Name = info->Name;
  status.Unlocked = true;
  status.RemoteID = remote->ID;
  status.Role = remote->Role;
  return status;
}

}  // namespace

// The arguments are kept by reference, so all five must outlive this object.
RecoveryAPI::RecoveryAPI(const AppContext& app, const Desktop& desktop, VaultAccess& vaults,
                         AccountSessions& sessions, const LaunchMode& mode)
    : app_(app), desktop_(desktop), vaults_(vaults), sessions_(sessions), mode_(mode) {}

base::Result<std::string> RecoveryAPI::ExportRecoveryKit(std::string vaultID, std::string passphrase) {
  auto store = vaults_.vaultStore();
  if (!store) return base::Fail(store.error());
  // Checked before any request or dialog, so a locked vault is refused without side effects.
  if (!(*store)->IsUnlocked(vaultID)) return base::Fail("recovery: Vault muss entsperrt sein");
  vault::Blob sealed;
  {
    // The scope ends before the dialog opens: `material` and `kit`, which hold the keyring, are
    // destroyed by then, and only the sealed bytes remain while the user takes their time
    // choosing.
    auto [ctx, cancel] = base::WithTimeout(app_.context(), kKitExportLimit);
    auto material = appSyncer(**store, sessions_, mode_).RecoveryMaterial(ctx, vaultID);
    // Cancelled before the result is examined, so the failure path releases the timeout as well.
    cancel();
    if (!material) return base::Fail(material.error());
    synccrypto::RecoveryKit kit;
    kit.ServerURL = material->Profile.ServerURL;
    kit.UserID = material->Profile.UserID;
    kit.RemoteVaultID = material->Profile.RemoteVaultID;
    kit.VaultName = vaultName(**store, vaultID);
    kit.CreatedAt = base::SystemClock().Now();
    // The ring is moved, not copied; `material->Ring` must not be read after this.
    kit.Keyring = std::move(material->Ring);
    // The passphrase is first used here, so one that is too short is refused after the material
    // was fetched but before a dialog appears.
    auto file = synccrypto::SealRecoveryKit(bytesOf(passphrase), kit);
    if (!file) return base::Fail(file.error());
    sealed = std::move(*file);
  }
  // The suggested name is cleaned for the file system first: the vault "Büro: A/B" is offered as
  // "Büro- A-B.velmrecovery".
  return saveSealed(desktop_,
                    {.title = desktop_.text("Verschlüsseltes Recovery-Kit speichern", "Save encrypted recovery kit"),
                     .filters = {kKitFilter},
                     .defaultName = cloudsync::safeRecoveryFilename(vaultName(**store, vaultID)) + ".velmrecovery"},
                    ".velmrecovery", sealed, "recovery: Kit schreiben: ");
}

base::Result<VaultStatus> RecoveryAPI::ImportRecoveryKit(std::string passphrase) {
  auto store = vaults_.vaultStore();
  if (!store) return base::Fail(store.error());
  vault::Store& vaults = **store;
  // The vault does not exist here yet, so there is no vault lock to ask about; the master must be
  // unlocked instead, and that is checked before the dialog.
  if (!vaults.MasterUnlocked()) return base::Fail("recovery: Oberfläche muss entsperrt sein");
  auto path = chooseFile(desktop_, false, {.title = desktop_.text("Verschlüsseltes Recovery-Kit öffnen", "Open encrypted recovery kit"), .filters = {kKitFilter}});
  if (!path) return base::Fail(path.error());
  // The page recognises a cancel by the empty ID.
  if (path->empty()) return VaultStatus{};
  auto file = readBounded(*path, synccrypto::kMaxRecoveryKitFile, base::Error("recovery: Kit ist zu groß"), "");
  if (!file) return base::Fail(file.error());
  // Opening needs no service, so a wrong passphrase or damaged kit ends here without a request.
  // The import's time limit starts below, which keeps the dialog and the opening out of the 90
  // seconds.
  auto kit = synccrypto::OpenRecoveryKit(bytesOf(*file), bytesOf(passphrase));
  if (!kit) return base::Fail(kit.error());

  auto [ctx, cancel] = base::WithTimeout(app_.context(), kKitImportLimit);
  auto status = recoverFromKit(ctx, vaults, sessions_, mode_, *kit);
  cancel();
  if (!status) return base::Fail(status.error());
  // Reached only when a vault was rebuilt; cancels and failures return earlier.
  vaults_.touchVaults();
  return status;
}

base::Result<std::string> RecoveryAPI::ExportSyncPackage(std::string vaultID, std::string passphrase) {
  auto store = vaults_.vaultStore();
  if (!store) return base::Fail(store.error());
  // No context, session or time limit is involved: the package is built from the local store, so
  // this export works while the service is down. Any refusal by the builder is passed on
  // unchanged.
  auto payload = cloudsync::BuildSyncPackage(**store, vaultID, base::SystemClock().Now());
  if (!payload) return base::Fail(payload.error());
  auto sealed = synccrypto::syncpkg::Seal(bytesOf(passphrase), *payload);
  if (!sealed) return base::Fail(sealed.error());
  return saveSealed(desktop_,
                    {.title = desktop_.text("Verschlüsseltes Sync-Paket exportieren", "Export encrypted sync package"),
                     .filters = {kPackageFilter},
                     .defaultName = cloudsync::safeFilename(payload->VaultName) + ".velmsync"},
                    ".velmsync", *sealed, "sync: write package: ");
}

base::Result<cloudsync::SyncResult> RecoveryAPI::ImportSyncPackage(std::string vaultID, std::string passphrase) {
  auto store = vaults_.vaultStore();
  if (!store) return base::Fail(store.error());
  // The merge needs an unlocked target, and asking now spares the user choosing a file in vain.
  if (!(*store)->IsUnlocked(vaultID)) return base::Fail("sync: vault must be unlocked");
  auto path = chooseFile(desktop_, false, {.title = desktop_.text("Verschlüsseltes Sync-Paket importieren", "Import encrypted sync package"), .filters = {kPackageFilter}});
  if (!path) return base::Fail(path.error());
  if (path->empty()) return cloudsync::SyncResult{};
  auto file = readBounded(*path, synccrypto::syncpkg::kMaxPackageFile, base::Error("sync: package is too large"),
                          "sync: read package: ");
  if (!file) return base::Fail(file.error());
  auto payload = synccrypto::syncpkg::Open(bytesOf(*file), bytesOf(passphrase));
  if (!payload) return base::Fail(payload.error());
  // The merge returns Status and Result side by side, so Status must be checked before the counts
  // mean anything. Merging the same package again is harmless: its record is counted as skipped,
  // not applied.
  auto merged = cloudsync::MergeSyncPackage(**store, vaultID, *payload);
  if (!merged.Status) return base::Fail(merged.Status.error());
  vaults_.touchVaults();
  return merged.Result;
}

}  // namespace velmorane::bridge
