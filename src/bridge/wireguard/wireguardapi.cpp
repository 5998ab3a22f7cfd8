/*
 * Keeps the lists of WireGuard profile paths and their defaults in two scopes: one global and one
 * per vault, with an empty vault ID meaning the global one. Each change loads a whole record from
 * the vault store, edits that copy and writes it back while holding settingsMu_, so two changes
 * cannot overwrite each other. A path is added only after its file has been read as a profile. The
 * file choosers merely return paths; nothing is stored until they are passed to an add call.
 */
#include "bridge/wireguard/wireguardapi.hpp"

#include <algorithm>
#include <filesystem>

#include "base/strings.hpp"
#include "bridge/common/desktop.hpp"
#include "bridge/common/vaultaccess.hpp"
#include "platform/shell.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {

using base::Fail;

namespace {

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

platform::FileFilter profileFilter(const Desktop& desktop) {
  return {desktop.text("WireGuard-Konfiguration", "WireGuard configuration"), "*.conf"};
}

}  // namespace

WireGuardAPI::WireGuardAPI(VaultAccess& vaults, const Desktop& desktop, wireguard::Pool& pool)
    : vaults_(vaults), desktop_(desktop), pool_(pool) {}

base::Result<vault::WireGuardProfiles> WireGuardAPI::WireGuardProfiles() {
  auto store = vaults_.vaultStore();
  if (!store) return Fail(store.error());
  return (*store)->GlobalWireGuardProfiles();
}

base::Result<vault::WireGuardRules> WireGuardAPI::VaultWireGuardRules(std::string vaultID) {
  auto store = vaults_.vaultStore();
  if (!store) return Fail(store.error());
  return (*store)->WireGuardRules(vaultID);
}

base::Status WireGuardAPI::AddWireGuardProfiles(std::string vaultID, std::vector<std::string> paths) {
  std::vector<std::string> wanted;
  for (const auto& raw : paths) {
    // Trimming comes before the comparison, so " a.conf " and "a.conf" in one call give one entry.
    // Paths are compared as text: two spellings of the same file stay separate.
    std::string path(base::TrimSpace(raw));
    if (!contains(wanted, path)) wanted.push_back(std::move(path));
  }
  // Read before any lock: a slow or hanging file holds up no other change.
  for (const auto& path : wanted) {
    if (auto p = wireguard::readProfile(path); !p) {
      return Fail(base::Wrap(std::filesystem::path(path).filename().string() + ": ", p.error()));
    }
  }
  // An empty list succeeds before the store is asked for, so it does so even while the store is
  // not open.
  if (wanted.empty()) return base::Ok();

  std::lock_guard lock(settingsMu_);
  auto store = vaults_.vaultStore();
  if (!store) return Fail(store.error());
  if (!vaultID.empty()) {
    auto rules = (*store)->WireGuardRules(vaultID);
    if (!rules) return Fail(rules.error());
    for (auto& path : wanted) {
      if (!contains(rules->ProfilePaths, path)) rules->ProfilePaths.push_back(path);
    }
    return (*store)->SetWireGuardRules(vaultID, *rules);
  }
  auto global = (*store)->GlobalWireGuardProfiles();
  if (!global) return Fail(global.error());
  for (auto& path : wanted) {
    if (!contains(global->Paths, path)) global->Paths.push_back(path);
  }
  return (*store)->SetGlobalWireGuardProfiles(*global);
}

base::Status WireGuardAPI::AddWireGuardProfile(std::string vaultID, std::string path) {
  return AddWireGuardProfiles(std::move(vaultID), {std::move(path)});
}

base::Status WireGuardAPI::RemoveWireGuardProfile(std::string vaultID, std::string path) {
  std::lock_guard lock(settingsMu_);
  auto store = vaults_.vaultStore();
  if (!store) return Fail(store.error());
  auto removeFrom = [&](std::vector<std::string>& list, const std::string& defaultPath) -> base::Status {
    auto it = std::find(list.begin(), list.end(), path);
    // Removing a path that is not listed succeeds, which makes a repeated removal harmless. The
    // path is compared exactly as given, without the trimming done when adding.
    if (it == list.end()) return base::Ok();
    // Only the default of the same scope blocks a removal. A vault whose default came from the
    // global list keeps that path after it has left the list.
    if (*it == defaultPath) return Fail("WireGuard: choose another default before removing this profile");
    list.erase(it);
    return base::Ok();
  };
  if (!vaultID.empty()) {
    auto rules = (*store)->WireGuardRules(vaultID);
    if (!rules) return Fail(rules.error());
    if (auto st = removeFrom(rules->ProfilePaths, rules->DefaultPath); !st) return st;
    return (*store)->SetWireGuardRules(vaultID, *rules);
  }
  auto global = (*store)->GlobalWireGuardProfiles();
  if (!global) return Fail(global.error());
  if (auto st = removeFrom(global->Paths, global->DefaultPath); !st) return st;
  return (*store)->SetGlobalWireGuardProfiles(*global);
}

base::Status WireGuardAPI::SetWireGuardDefault(std::string vaultID, std::string path, bool direct) {
  std::lock_guard lock(settingsMu_);
  if (!path.empty() && direct) return Fail("WireGuard: select a profile or a direct connection");
  auto store = vaults_.vaultStore();
  if (!store) return Fail(store.error());
  // Needed for a vault as well, because its default may come from the global list or from its own.
  auto global = (*store)->GlobalWireGuardProfiles();
  if (!global) return Fail(global.error());
  if (!vaultID.empty()) {
    auto rules = (*store)->WireGuardRules(vaultID);
    if (!rules) return Fail(rules.error());
    if (!path.empty() && !contains(global->Paths, path) && !contains(rules->ProfilePaths, path)) {
      return Fail("WireGuard: add the configuration to global or Vault profiles first");
    }
    // Both fields are written together, so a new choice replaces the old one: after a profile, an
    // empty path with direct set leaves no path behind, and an empty path without direct clears
    // both.
    rules->DefaultPath = path;
    rules->DefaultDirect = direct;
    return (*store)->SetWireGuardRules(vaultID, *rules);
  }
  if (!path.empty() && !contains(global->Paths, path)) {
    return Fail("WireGuard: add the configuration to global profiles first");
  }
  // The global record gets only the path, so with an empty path the direct flag changes nothing.
  global->DefaultPath = path;
  return (*store)->SetGlobalWireGuardProfiles(*global);
}

base::Result<std::string> WireGuardAPI::ChooseWireGuardFile() {
  platform::Shell* shell = desktop_.shell();
  if (shell == nullptr) return Fail("dialogs: not available");
  auto chosen = shell->OpenFileDialog(
      {.title = desktop_.text("WireGuard-Konfiguration auswählen", "Choose WireGuard configuration"), .filters = {profileFilter(desktop_)}});
  if (!chosen) return Fail(chosen.error());
  // A cancelled dialog has to return before the read below, which would otherwise report an error
  // for an empty path.
  if (chosen->empty()) return std::string();
  if (auto p = wireguard::readProfile(*chosen); !p) return Fail(p.error());
  return *chosen;
}

base::Result<std::vector<std::string>> WireGuardAPI::ChooseWireGuardFiles() {
  platform::Shell* shell = desktop_.shell();
  if (shell == nullptr) return Fail("dialogs: not available");
  // The chosen files are returned unread, unlike the single choice above; AddWireGuardProfiles
  // reads each of them before it stores any.
  return shell->OpenFilesDialog(
      {.title = desktop_.text("WireGuard-Konfigurationen auswählen", "Choose WireGuard configurations"), .filters = {profileFilter(desktop_)}});
}

std::vector<wireguard::TunnelStatus> WireGuardAPI::WireGuardStatus() { return pool_.Status(); }

}  // namespace velmorane::bridge
