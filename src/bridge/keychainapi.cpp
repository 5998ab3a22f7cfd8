// Keychain keys: SSH private keys kept as sealed "key" records, in one
// normal form whatever their source (a file, a folder, the clipboard, a new
// Ed25519 key).

#include <algorithm>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "bridge/app.hpp"
#include "keychain/keys.hpp"
#include "platform/shell.hpp"
#include "sshkey/sshkey.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {

namespace {

vault::Blob dataBlob(const std::string& text) { return vault::Blob(text.begin(), text.end()); }

// UUID and vault come from the record, the rest from the decoded key. PrivatePEM is left out, so a
// view carries no private material.
KeyView viewOf(const vault::Record& r, const keychain::StoredKey& k) {
  return KeyView{r.UUID, r.VaultID, k.Name, k.KeyType, k.PublicKey, k.PairedPublic};
}

}  // namespace

// Both pickers end here. The shell pointer may still be null, which fails. An empty path from the
// dialog is no error: the caller gets a default selection back.
base::Result<keychain::KeyImportSelection> App::chooseKeyPath(const platform::FileDialogOptions& options, bool folder) {
  platform::Shell* shell = shell_.load(std::memory_order_acquire);
  if (shell == nullptr) return base::Fail("dialogs: not available");
  auto chosen = folder ? shell->OpenFolderDialog(options) : shell->OpenFileDialog(options);
  if (!chosen) return base::Fail(chosen.error());
  if (chosen->empty()) return keychain::KeyImportSelection{};
  return keychain::inspectKeyImportPath(*chosen);
}

base::Result<keychain::KeyImportSelection> App::ChooseKeyFile() {
  return chooseKeyPath({.title = "Privaten SSH-Schluessel auswaehlen", .filters = {{"SSH-Schluessel", "*"}}},
                       false);
}

base::Result<keychain::KeyImportSelection> App::ChooseKeyDirectory() {
  return chooseKeyPath({.title = "Ordner mit SSH-Schluessel auswaehlen"}, true);
}

// A vault with a team sync profile is swapped for the personal vaults that go with it; otherwise
// the list holds just vaultID. Keys reads through this list, matching the redirect in putKey.
base::Result<std::vector<std::string>> App::credentialVaults(vault::Store& store, const std::string& vaultID) {
  auto team = teamSyncProfile(store, vaultID);
  if (!team) return base::Fail(team.error());
  if (*team) return personalVaultIDs(store, **team);
  return std::vector<std::string>{vaultID};
}

// Last step of both imports and of GenerateKey. It clears only the copies it makes itself; the
// caller still owns key.PrivatePEM and wipes it afterwards.
base::Result<KeyView> App::putKey(const std::string& vaultID, const keychain::StoredKey& key) {
  auto store = vaultStore();
  if (!store) return base::Fail(store.error());
  auto team = teamSyncProfile(**store, vaultID);
  if (!team) return base::Fail(team.error());
  std::string target = vaultID;
  // A key meant for a team vault goes to the personal vault instead; if none can be had, the call
  // fails before anything is encoded.
  if (*team) {
    auto personal = requirePersonalVault(**store, **team);
    if (!personal) return base::Fail(personal.error());
    target = *personal;
  }
  std::string data = keychain::encodeStoredKey(key);
  // No UUID is set here, unlike in RenameKey, so the view below has to be built from the record
  // Put returns.
  vault::Record rec{.Type = "key", .Data = dataBlob(data)};
  sshkey::Wipe(data);
  auto put = (*store)->Put(target, rec);
  // Cleared before the result is checked, so a failed Put leaves no plain key in rec either.
  std::fill(rec.Data.begin(), rec.Data.end(), 0);
  if (!put) return base::Fail(put.error());
  touchVaults();
  triggerVaultSync(target);
  return viewOf(*put, key);
}

base::Result<std::vector<KeyView>> App::Keys(std::string vaultID) {
  auto store = vaultStore();
  if (!store) return base::Fail(store.error());
  auto vaults = credentialVaults(**store, vaultID);
  if (!vaults) return base::Fail(vaults.error());
  touchVaults();
  std::vector<KeyView> out;
  for (const auto& v : *vaults) {
    auto records = (*store)->ListTypes(v, {"key"});
    if (!records) return base::Fail(records.error());
    for (const auto& r : *records) {
      if (r.Type != "key") continue;
      auto k = keychain::decodeStoredKey(r);
      // A record that does not decode is skipped, so one bad entry cannot hide the others; a
      // failed listing, by contrast, fails the whole call.
      if (k) out.push_back(viewOf(r, *k));
    }
  }
  return out;
}

base::Result<KeyView> App::ImportKey(ImportKeyRequest req) {
  auto sel = keychain::inspectKeyImportPath(req.Path);
  if (!sel) return base::Fail(sel.error());
  auto bytes = base::ReadFile(sel->Path);
  if (!bytes) return base::Fail(base::Wrap("import key: read file: ", bytes.error()));
  std::string name(base::TrimSpace(req.Name));
  if (name.empty()) name = sel->SuggestedName;
  auto key = keychain::normalisePrivateKey(name, *bytes, req.Passphrase);
  // File bytes and passphrase are wiped before the result is looked at, which covers a failed
  // conversion too.
  sshkey::Wipe(*bytes);
  sshkey::Wipe(req.Passphrase);
  if (!key) return base::Fail(key.error());
  // Has to run before putKey, which encodes the key and fills the view's PairedPublic from it.
  keychain::applyPairedPublicKey(sel->Path, *key);
  auto view = putKey(req.VaultID, *key);
  sshkey::Wipe(key->PrivatePEM);
  return view;
}

base::Result<KeyView> App::ImportKeyClipboard(std::string vaultID, std::string name, std::string passphrase) {
  auto text = ClipboardReadText();
  if (!text) return base::Fail(base::Wrap("import key: read clipboard: ", text.error()));
  auto key = keychain::normalisePrivateKey(std::string(base::TrimSpace(name)), *text, passphrase);
  sshkey::Wipe(*text);
  sshkey::Wipe(passphrase);
  if (!key) return base::Fail(key.error());
  // The clipboard offers no file name to fall back on, so a blank name becomes the lower-cased key
  // type: RSA would give rsa.
  if (key->Name.empty()) key->Name = base::ToLower(key->KeyType);
  auto view = putKey(vaultID, *key);
  sshkey::Wipe(key->PrivatePEM);
  return view;
}

base::Result<KeyView> App::GenerateKey(std::string vaultID, std::string name) {
  auto generated = sshkey::GenerateEd25519();
  if (!generated) return base::Fail(base::Wrap("generate key: ", generated.error()));
  auto key = keychain::storedKeyFromRaw(std::string(base::TrimSpace(name)), *generated);
  if (!key) return base::Fail(key.error());
  if (key->Name.empty()) key->Name = "ed25519";
  auto view = putKey(vaultID, *key);
  sshkey::Wipe(key->PrivatePEM);
  return view;
}

// Rewrites the whole record under its old UUID, since the name is part of the encoded key. There
// is no team redirect here: vaultID must be the vault that holds the record, as given in the
// KeyView.
base::Result<KeyView> App::RenameKey(std::string vaultID, std::string uuid, std::string name) {
  auto store = vaultStore();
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
  touchVaults();
  triggerVaultSync(vaultID);
  return viewOf(*put, key);
}

// The load only checks that uuid names a loadable key in this vault, and checkKeyUnused can then
// refuse. Delete comes last, so a refusal changes nothing.
base::Status App::DeleteKey(std::string vaultID, std::string uuid) {
  auto store = vaultStore();
  if (!store) return base::Fail(store.error());
  if (auto loaded = keychain::loadKey(**store, vaultID, uuid); !loaded) return base::Fail(loaded.error());
  if (auto st = keychain::checkKeyUnused(**store, vaultID, uuid); !st) return st;
  if (auto st = (*store)->Delete(vaultID, uuid); !st) return st;
  touchVaults();
  triggerVaultSync(vaultID);
  return base::Ok();
}

}  // namespace velmorane::bridge
