// The keychain's key calls: choosing, importing, generating, renaming,
// listing and deleting keys, each stored in the one normal form of the
// keychain package.

#include "bridge/keychain/keychainapi.hpp"

#include <algorithm>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "bridge/common/desktop.hpp"
#include "bridge/common/teamvaults.hpp"
#include "bridge/common/vaultaccess.hpp"
#include "bridge/services.hpp"
#include "keychain/keys.hpp"
#include "platform/shell.hpp"
#include "sshkey/sshkey.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {

namespace {

vault::Blob dataBlob(const std::string& text) { return vault::Blob(text.begin(), text.end()); }

KeyView viewOf(const vault::Record& r, const keychain::StoredKey& k) {
  return KeyView{r.UUID, r.VaultID, k.Name, k.KeyType, k.PublicKey, k.PairedPublic};
}

}  // namespace

KeychainAPI::KeychainAPI(const Services& services, const AppContext& app, const Desktop& desktop, VaultAccess& vaults,
                         TeamVaults& teams)
    : services_(services), app_(app), desktop_(desktop), vaults_(vaults), teams_(teams) {}

base::Result<keychain::KeyImportSelection> KeychainAPI::chooseKeyPath(const platform::FileDialogOptions& options,
                                                                      bool folder) {
  platform::Shell* shell = desktop_.shell();
  if (shell == nullptr) return base::Fail("dialogs: not available");
  auto chosen = folder ? shell->OpenFolderDialog(options) : shell->OpenFileDialog(options);
  if (!chosen) return base::Fail(chosen.error());
  if (chosen->empty()) return keychain::KeyImportSelection{};
  return keychain::inspectKeyImportPath(*chosen);
}

base::Result<keychain::KeyImportSelection> KeychainAPI::ChooseKeyFile() {
  return chooseKeyPath({.title = desktop_.text("Privaten SSH-Schluessel auswaehlen", "Choose private SSH key"),
                        .filters = {{desktop_.text("SSH-Schluessel", "SSH key"), "*"}}},
                       false);
}

base::Result<keychain::KeyImportSelection> KeychainAPI::ChooseKeyDirectory() {
  return chooseKeyPath({.title = desktop_.text("Ordner mit SSH-Schluessel auswaehlen", "Choose folder with SSH keys")}, true);
}

base::Result<KeyView> KeychainAPI::putKey(const std::string& vaultID, const keychain::StoredKey& key) {
  auto store = vaults_.vaultStore();
  if (!store) return base::Fail(store.error());
  auto team = teams_.teamSyncProfile(**store, vaultID);
  if (!team) return base::Fail(team.error());
  std::string target = vaultID;
  if (*team) {
    auto personal = teams_.requirePersonalVault(**store, **team);
    if (!personal) return base::Fail(personal.error());
    target = *personal;
  }
  std::string data = keychain::encodeStoredKey(key);
  vault::Record rec{.Type = "key", .Data = dataBlob(data)};
  sshkey::Wipe(data);
  auto put = (*store)->Put(target, rec);
  std::fill(rec.Data.begin(), rec.Data.end(), 0);
  if (!put) return base::Fail(put.error());
  vaults_.touchVaults();
  vaults_.triggerVaultSync(target);
  return viewOf(*put, key);
}

base::Result<std::vector<KeyView>> KeychainAPI::Keys(std::string vaultID) {
  auto store = vaults_.vaultStore();
  if (!store) return base::Fail(store.error());
  auto vaults = teams_.credentialVaults(**store, vaultID);
  if (!vaults) return base::Fail(vaults.error());
  vaults_.touchVaults();
  std::vector<KeyView> out;
  for (const auto& v : *vaults) {
    auto records = (*store)->ListTypes(v, {"key"});
    if (!records) return base::Fail(records.error());
    for (const auto& r : *records) {
      if (r.Type != "key") continue;
      auto k = keychain::decodeStoredKey(r);
      if (k) out.push_back(viewOf(r, *k));
    }
  }
  return out;
}

base::Result<KeyView> KeychainAPI::ImportKey(ImportKeyRequest req) {
  auto sel = keychain::inspectKeyImportPath(req.Path);
  if (!sel) return base::Fail(sel.error());
  auto bytes = base::ReadFile(sel->Path);
  if (!bytes) return base::Fail(base::Wrap("import key: read file: ", bytes.error()));
  std::string name(base::TrimSpace(req.Name));
  if (name.empty()) name = sel->SuggestedName;
  auto key = keychain::normalisePrivateKey(name, *bytes, req.Passphrase);
  sshkey::Wipe(*bytes);
  sshkey::Wipe(req.Passphrase);
  if (!key) return base::Fail(key.error());
  keychain::applyPairedPublicKey(sel->Path, *key);
  auto view = putKey(req.VaultID, *key);
  sshkey::Wipe(key->PrivatePEM);
  return view;
}

base::Result<KeyView> KeychainAPI::ImportKeyClipboard(std::string vaultID, std::string name, std::string passphrase) {
  auto text = desktop_.clipboardReadText();
  if (!text) return base::Fail(base::Wrap("import key: read clipboard: ", text.error()));
  auto key = keychain::normalisePrivateKey(std::string(base::TrimSpace(name)), *text, passphrase);
  sshkey::Wipe(*text);
  sshkey::Wipe(passphrase);
  if (!key) return base::Fail(key.error());
  if (key->Name.empty()) key->Name = base::ToLower(key->KeyType);
  auto view = putKey(vaultID, *key);
  sshkey::Wipe(key->PrivatePEM);
  return view;
}

base::Result<KeyView> KeychainAPI::GenerateKey(std::string vaultID, std::string name) {
  auto generated = sshkey::GenerateEd25519();
  if (!generated) return base::Fail(base::Wrap("generate key: ", generated.error()));
  auto key = keychain::storedKeyFromRaw(std::string(base::TrimSpace(name)), *generated);
  if (!key) return base::Fail(key.error());
  if (key->Name.empty()) key->Name = "ed25519";
  auto view = putKey(vaultID, *key);
  sshkey::Wipe(key->PrivatePEM);
  return view;
}

base::Result<KeyView> KeychainAPI::RenameKey(std::string vaultID, std::string uuid, std::string name) {
  auto store = vaults_.vaultStore();
  if (!store) return base::Fail(store.error());
  auto loaded = keychain::loadKey(**store, vaultID, uuid);
  if (!loaded) return base::Fail(loaded.error());
  std::string trimmed(base::TrimSpace(name));
  if (trimmed.empty()) return base::Fail("rename key: name is required");
  keychain::StoredKey& key = loaded->second;
  key.Name = trimmed;
  std::string data = keychain::encodeStoredKey(key);
  vault::Record rec{.UUID = uuid, .Type = "key", .Data = dataBlob(data)};
  sshkey::Wipe(data);
  sshkey::Wipe(key.PrivatePEM);
  auto put = (*store)->Put(vaultID, rec);
  std::fill(rec.Data.begin(), rec.Data.end(), 0);
  if (!put) return base::Fail(put.error());
  vaults_.touchVaults();
  vaults_.triggerVaultSync(vaultID);
  return viewOf(*put, key);
}

base::Status KeychainAPI::DeleteKey(std::string vaultID, std::string uuid) {
  auto store = vaults_.vaultStore();
  if (!store) return base::Fail(store.error());
  // A record that does not open is deleted all the same, or it would stay
  // for ever.
  if (auto loaded = keychain::loadKey(**store, vaultID, uuid);
      !loaded && !base::Is(loaded.error(), vault::ErrDecryptionFailed)) {
    return base::Fail(loaded.error());
  }
  if (auto st = keychain::checkKeyUnused(**store, vaultID, uuid); !st) return st;
  if (auto st = (*store)->Delete(vaultID, uuid); !st) return st;
  vaults_.touchVaults();
  vaults_.triggerVaultSync(vaultID);
  return base::Ok();
}

}  // namespace velmorane::bridge
