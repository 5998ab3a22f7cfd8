/*
 * Copies SSH keys between a vault and the Bitwarden tool. Export loads a stored key, converts it
 * and hands it to the tool; import fetches an item by reference, converts it and saves it through
 * the keychain. Both run the tool under a time-limited child of the app's context and wipe private
 * key text after its last use.
 */
#include "bridge/bitwarden/bitwardenapi.hpp"

#include <chrono>

#include "bitwardenkeys/bitwardenkeys.hpp"
#include "bridge/common/appcontext.hpp"
#include "bridge/common/vaultaccess.hpp"
#include "keychain/keys.hpp"
#include "sshkey/sshkey.hpp"

namespace velmorane::bridge {

namespace {

// The tool is local but may ask its server; a hung tool must not keep the
// dialog busy.
constexpr auto kToolLimit = std::chrono::seconds(60);

}  // namespace

BitwardenAPI::BitwardenAPI(const AppContext& app, VaultAccess& vaults, KeychainAPI& keychain)
    : app_(app), vaults_(vaults), keychain_(keychain) {}

base::Status BitwardenAPI::ExportBitwardenKey(std::string vaultID, std::string keyUUID) {
  auto store = vaults_.vaultStore();
  if (!store) return base::Fail(store.error());
  auto loaded = keychain::loadKey(**store, vaultID, keyUUID);
  if (!loaded) return base::Fail(loaded.error());
  keychain::StoredKey& key = loaded->second;
  auto exportable = bitwardenkeys::exportableKey(key.PrivatePEM);
  // Wiped before the error check so the failure return is covered too; the export reads only the
  // converted openSSHPEM.
  sshkey::Wipe(key.PrivatePEM);
  if (!exportable) return base::Fail(exportable.error());
  vaults_.touchVaults();
  auto [ctx, cancel] = base::WithTimeout(app_.context(), kToolLimit);
  auto st = bitwardenkeys::Export(ctx, bitwardenkeys::CLI, key.Name, exportable->openSSHPEM, exportable->publicKey);
  cancel();
  sshkey::Wipe(exportable->openSSHPEM);
  return st;
}

base::Result<KeyView> BitwardenAPI::ImportBitwardenKey(std::string vaultID, std::string reference) {
  auto [ctx, cancel] = base::WithTimeout(app_.context(), kToolLimit);
  auto item = bitwardenkeys::Import(ctx, bitwardenkeys::CLI, reference);
  cancel();
  if (!item) return base::Fail(item.error());
  auto key = bitwardenkeys::storedKeyFromItem(*item);
  sshkey::Wipe(item->privateKey);
  if (!key) return base::Fail(key.error());
  auto view = keychain_.putKey(vaultID, *key);
  // The result is held in view so that this wipe runs whether or not putKey succeeded.
  sshkey::Wipe(key->PrivatePEM);
  return view;
}

}  // namespace velmorane::bridge
