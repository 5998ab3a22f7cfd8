/*
 * Moves hosts between the user's OpenSSH configuration folder and a vault, in both directions.
 * Preview and import share one reading step that resolves the folder and the local login name
 * afresh, so a source id from an earlier preview is looked up in a new reading. Import turns the
 * chosen hosts into save requests, one at a time, through a callback it hands to the sshconfig
 * package; export collects the vault's remote hosts and passes them on in one write. The public
 * methods hold the same mutex from start to finish, and the private helpers rely on that instead
 * of locking.
 */
#include "bridge/sshconfig/sshconfigapi.hpp"

#include <cstdlib>
#include <filesystem>

#include "base/strings.hpp"
#include "bridge/common/teamvaults.hpp"
#include "bridge/common/vaultaccess.hpp"
#include "bridge/hosts/hostsapi.hpp"
#include "bridge/services.hpp"
#include "hosts/savehost.hpp"
#include "hosts/view.hpp"
#include "platform/system.hpp"
#include "sshconfig/reader.hpp"
#include "sshconfig/writer.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {

std::string localSSHUsername() {
  std::string name;
  // A variable that is unset or only blanks falls through to the next one; with neither set the
  // result is empty, not an error.
  for (const char* var : {"USER", "USERNAME"}) {
    const char* value = std::getenv(var);
    name = value != nullptr ? std::string(base::TrimSpace(value)) : "";
    if (!name.empty()) break;
  }
  // Cuts after the last separator of either kind, so "CORP\ada" becomes "ada"; a name without one
  // stays whole.
  if (auto cut = name.find_last_of("\\/"); cut != std::string::npos) name.erase(0, cut + 1);
  return name;
}

SSHConfigAPI::SSHConfigAPI(const Services& services, VaultAccess& vaults, TeamVaults& teams, HostsAPI& hosts)
    : services_(services), vaults_(vaults), teams_(teams), hosts_(hosts) {}

base::Result<std::string> SSHConfigAPI::sshDirectory() const {
  // A blank override counts as none. With an override the home folder is never looked up, so a
  // failing lookup matters only without one.
  std::string_view override = base::TrimSpace(services_.sshDirectoryOverride);
  if (!override.empty()) return sshconfig::cleanPath(std::string(override));
  auto home = platform::HomeDir();
  if (!home) return base::Fail(base::Wrap("locate SSH config: ", home.error()));
  return (std::filesystem::path(*home) / ".ssh").string();
}

// Takes no lock: both callers already hold sshConfigMu_, and a std::mutex must not be locked twice
// by one thread.
base::Result<SSHConfigAPI::Read> SSHConfigAPI::readSSHConfig() const {
  auto folder = sshDirectory();
  if (!folder) return base::Fail(folder.error());
  auto reading = sshconfig::ReadDirectory(*folder, localSSHUsername());
  if (!reading) return base::Fail(reading.error());
  return Read{*folder, std::move(*reading)};
}

base::Result<sshconfig::Preview> SSHConfigAPI::PreviewSSHConfig() {
  std::lock_guard lock(sshConfigMu_);
  auto read = readSSHConfig();
  if (!read) return base::Fail(read.error());
  return sshconfig::preview(read->folder, read->reading);
}

base::Result<sshconfig::ImportCounts> SSHConfigAPI::ImportSSHConfig(std::string vaultID, std::string sourceID) {
  std::lock_guard lock(sshConfigMu_);
  std::string id(base::TrimSpace(sourceID));
  if (id.empty()) return base::Fail("import SSH config: no config file selected");
  // Saved hosts, store, team profile and configuration are all fetched before the first save, so a
  // failure in any of them leaves the vault unchanged and unsynced.
  auto saved = hosts_.Hosts(vaultID);
  if (!saved) return base::Fail(saved.error());
  auto store = vaults_.vaultStore();
  if (!store) return base::Fail(store.error());
  auto team = teams_.teamSyncProfile(**store, vaultID);
  if (!team) return base::Fail(team.error());
  auto read = readSSHConfig();
  if (!read) return base::Fail(read.error());
  sshconfig::Selection chosen = sshconfig::selection(read->reading, id);
  if (chosen.direct.empty()) return base::Fail("import SSH config: selected config file has no importable hosts");

  std::vector<sshconfig::VaultHost> existing;
  for (const auto& h : *saved) {
    existing.push_back({h.UUID, h.Host, h.User, h.Port, h.ConnectionType == "local",
                        h.UseLocalKeyPath ? h.KeyPath : "", h.ForwardAgent, h.JumpHostUUID});
  }
  auto save = [&](const sshconfig::ImportRequest& r) -> base::Result<std::string> {
    hosts::SaveHostRequest req;
    req.VaultID = r.vaultID;
    req.Label = r.label;
    req.Host = r.host;
    req.Port = r.port;
    req.User = r.user;
    req.AuthType = r.authType;
    req.KeyPath = r.keyPath;
    req.UseLocalKeyPath = r.useLocalKeyPath;
    req.ForwardAgent = r.forwardAgent;
    req.JumpHostUUID = r.jumpHostUUID;
    // What no saved host may hold (a host name that is no plain name or
    // address, a control character) leaves this host out, not the rest.
    hosts::SaveHostRequest checked = req;
    // The checks get a copy, so req reaches saveHost as it was built, whatever they change in
    // theirs.
    auto valid = hosts::normaliseHostFields(checked);
    if (valid) valid = hosts::normaliseRemoteHost(checked);
    if (!valid) return base::Fail(base::Error(valid.error().message(), sshconfig::ErrHostRefused));
    auto host = hosts_.saveHost(false, std::move(req));
    // A failed save keeps its own error, without the ErrHostRefused mark that sets a refused host
    // apart.
    if (!host) return base::Fail(host.error());
    return host->UUID;
  };
  auto counts = sshconfig::importHosts(read->reading, chosen, vaultID, team->has_value(), existing, save);
  // Runs before counts is examined, because hosts stored ahead of a failure are in the vault
  // already.
  vaults_.triggerVaultSync(vaultID);
  return counts;
}

base::Result<SSHConfigExportResult> SSHConfigAPI::ExportSSHConfig(std::string vaultID) {
  std::lock_guard lock(sshConfigMu_);
  auto saved = hosts_.Hosts(vaultID);
  if (!saved) return base::Fail(saved.error());
  auto store = vaults_.vaultStore();
  if (!store) return base::Fail(store.error());
  auto vaults = (*store)->Vaults();
  if (!vaults) return base::Fail(vaults.error());
  std::string vaultName = "Vault";
  for (const auto& v : *vaults) {
    if (v.ID == vaultID) vaultName = v.Name;
  }

  SSHConfigExportResult out;
  std::vector<sshconfig::ExportHost> hosts;
  for (const auto& h : *saved) {
    if (h.ConnectionType == "local") continue;
    std::string identity = h.UseLocalKeyPath ? h.KeyPath : "";
    // The host is still exported, just without an identity; a key host with a local path is not
    // counted.
    if (identity.empty() && (h.AuthType == "password" || h.AuthType == "identity" || h.AuthType == "key")) {
      ++out.credentialsOmitted;
    }
    hosts.push_back({h.UUID, h.Label, h.Host, h.User, h.Port, identity, h.JumpHostUUID, h.ForwardAgent});
  }
  if (hosts.empty()) return base::Fail(sshconfig::ErrNoHostsToExport);
  auto folder = sshDirectory();
  if (!folder) return base::Fail(folder.error());
  auto written = sshconfig::WriteDirectory(*folder, vaultName, vaultID, hosts);
  if (!written) return base::Fail(written.error());
  out.path = written->path;
  out.hosts = written->hosts;
  out.included = written->included;
  out.skipped = std::move(written->skipped);
  return out;
}

}  // namespace velmorane::bridge
