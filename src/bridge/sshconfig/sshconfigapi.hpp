#pragma once
// The user's OpenSSH client configuration and saved hosts: previewing and
// importing its hosts into a vault, and exporting a vault's SSH hosts as a
// generated file under "config.d". The three never overlap. Reading and
// writing the configuration is the sshconfig package's.

#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "sshconfig/importer.hpp"

namespace velmorane::bridge {

class HostsAPI;
class TeamVaults;
class VaultAccess;
struct Services;

struct SSHConfigExportResult {
  std::string path;
  int hosts = 0;
  bool included = false;
  int credentialsOmitted = 0;
  std::vector<std::string> skipped;  // labels of hosts the file could not hold safely
};

// The local user name OpenSSH would log in as: USER, else USERNAME, without
// a domain or folder in front.
[[nodiscard]] std::string localSSHUsername();

class SSHConfigAPI {
 public:
  SSHConfigAPI(const Services& services, VaultAccess& vaults, TeamVaults& teams, HostsAPI& hosts);

  // The files of the configuration with their concrete hosts.
  [[nodiscard]] base::Result<sshconfig::Preview> PreviewSSHConfig();
  // Stores the hosts of one previewed file (and the jump hosts they need) in
  // the vault; syncs the vault once.
  [[nodiscard]] base::Result<sshconfig::ImportCounts> ImportSSHConfig(std::string vaultID, std::string sourceID);
  // Writes the vault's SSH hosts to its file under config.d; secrets and
  // keychain keys never leave the vault.
  [[nodiscard]] base::Result<SSHConfigExportResult> ExportSSHConfig(std::string vaultID);

 private:
  // The user's SSH folder, or the one the services name instead.
  [[nodiscard]] base::Result<std::string> sshDirectory() const;
  struct Read {
    std::string folder;
    sshconfig::Reading reading;
  };
  [[nodiscard]] base::Result<Read> readSSHConfig() const;

  const Services& services_;
  VaultAccess& vaults_;
  TeamVaults& teams_;
  HostsAPI& hosts_;
  std::mutex sshConfigMu_;  // held for the whole of each bound call
};

}  // namespace velmorane::bridge
