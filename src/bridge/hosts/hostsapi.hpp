#pragma once
// Saved hosts: storing, listing and deleting them, and opening them (and
// identities) as terminals. A saved host logs in with its own credentials,
// an identity, a keychain key or the agent, through its jump hosts, and
// never enters the connection history; an identity connection does. The
// records and their rules are the hosts package's.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "bridge/common/connectresponse.hpp"
#include "bridge/common/encodedjson.hpp"

namespace velmorane::vault {
class Store;
}

namespace velmorane::hosts {
struct SaveHostRequest;
struct SavedHost;
struct StoredHost;
}  // namespace velmorane::hosts

namespace velmorane::bridge {

class AppContext;
class SSHConnector;
class TeamVaults;
class TerminalRegistrar;
class VaultAccess;
struct ConnectRequest;
struct Services;

class HostsAPI {
 public:
  HostsAPI(const Services& services, const AppContext& app, VaultAccess& vaults, TeamVaults& teams,
           TerminalRegistrar& terminals, SSHConnector& ssh);

  // Validates, normalises and stores a host, and syncs its vault.
  [[nodiscard]] base::Result<hosts::SavedHost> SaveHost(hosts::SaveHostRequest req);
  // The vault's hosts with their key and identity names and this device's
  // paths.
  [[nodiscard]] base::Result<std::vector<hosts::SavedHost>> Hosts(std::string vaultID);
  // Hosts as the page receives it: its JSON text, kept with the answer.
  [[nodiscard]] base::Result<EncodedJSON> HostsJSON(std::string vaultID);
  [[nodiscard]] base::Status DeleteHost(std::string vaultID, std::string hostUUID);
  [[nodiscard]] base::Result<ConnectResponse> ConnectSaved(std::string vaultID, std::string hostUUID, int cols,
                                                           int rows);
  [[nodiscard]] base::Result<ConnectResponse> ConnectSavedTraced(std::string vaultID, std::string hostUUID, int cols,
                                                                 int rows, std::string traceID);
  // `command` (at most 16384 bytes, no NUL) runs after the host's own
  // startup command.
  [[nodiscard]] base::Result<ConnectResponse> ConnectSavedWithStartup(std::string vaultID, std::string hostUUID,
                                                                      std::string command, int cols, int rows);
  [[nodiscard]] base::Result<ConnectResponse> ConnectSavedWithStartupTraced(std::string vaultID, std::string hostUUID,
                                                                            std::string command, int cols, int rows,
                                                                            std::string traceID);
  // An ad-hoc target logged into as a saved identity.
  [[nodiscard]] base::Result<ConnectResponse> ConnectIdentity(std::string vaultID, std::string identityUUID,
                                                              std::string host, int port, int cols, int rows);
  [[nodiscard]] base::Result<ConnectResponse> ConnectIdentityTraced(std::string vaultID, std::string identityUUID,
                                                                    std::string host, int port, int cols, int rows,
                                                                    std::string traceID);

  // SaveHost; `sync` starts a background sync of the vault (the OpenSSH
  // import syncs once itself).
  [[nodiscard]] base::Result<hosts::SavedHost> saveHost(bool sync, hosts::SaveHostRequest req);

 private:
  [[nodiscard]] base::Result<ConnectResponse> connectSaved(const std::string& vaultID, const std::string& hostUUID,
                                                           const std::string& extraCommand, int cols, int rows,
                                                           bool sftp, const std::string& traceID);
  [[nodiscard]] base::Result<ConnectResponse> connectIdentity(const std::string& vaultID,
                                                              const std::string& identityUUID, const std::string& host,
                                                              int port, int cols, int rows, const std::string& traceID);
  // Fills the request's login for the host `hostUUID` of the vault: a team
  // vault's host uses the member's own login or the automatic one.
  [[nodiscard]] base::Status applyStoredAuth(vault::Store& store, const std::string& vaultID,
                                             const std::string& hostUUID, ConnectRequest& r,
                                             const hosts::StoredHost& h);
  // Any agent key when the agent holds one, else every keychain key of
  // `vaults`.
  [[nodiscard]] base::Status applyAutomaticAuth(vault::Store& store, const std::vector<std::string>& vaults,
                                                ConnectRequest& r);
  // The host's jump hosts as requests, outermost first.
  [[nodiscard]] base::Result<std::vector<ConnectRequest>> resolveJumpChain(vault::Store& store,
                                                                           const std::string& vaultID,
                                                                           const std::string& hostUUID,
                                                                           const std::string& firstJump);
  // Records the host's last use now; a failure is only logged.
  void touchSavedHost(vault::Store& store, const std::string& hostUUID);

  [[nodiscard]] base::Result<std::vector<hosts::SavedHost>> listHosts(vault::Store& store, const std::string& vaultID);

  // The answer of Hosts, the kept one while it holds; `encoded` is the kept
  // JSON text when there is one already.
  struct Listing {
    std::shared_ptr<const std::vector<hosts::SavedHost>> hosts;
    std::shared_ptr<const std::string> encoded;
    bool kept = false;  // a team vault's answer is not
  };
  [[nodiscard]] base::Result<Listing> listing(const std::string& vaultID);

  const Services& services_;
  const AppContext& app_;
  VaultAccess& vaults_;
  TeamVaults& teams_;
  TerminalRegistrar& terminals_;
  SSHConnector& ssh_;

  // The last answers of Hosts, kept while nothing is written to the store:
  // a vault tab shown again, or the other vault chosen and this one again,
  // needs no record unsealed anew. They hold no secret (the view has none).
  // Shared, so that a kept answer is handed out without a copy under the
  // lock; the page's JSON text of it is made on its first bound call.
  struct Answer {
    std::weak_ptr<vault::Store> store;
    std::uint64_t writes = 0;
    std::shared_ptr<const std::vector<hosts::SavedHost>> hosts;
    std::shared_ptr<const std::string> encoded;
  };
  std::mutex answersMu_;
  std::map<std::string, Answer> answers_;
};

}  // namespace velmorane::bridge
