#pragma once
// The SSH road every SSH terminal takes, whether the page asks for an
// ad-hoc target, a saved host or an identity: logins, jump hosts, the
// host-key check against our own known_hosts, the session and its
// registration.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "bridge/common/connectresponse.hpp"

namespace velmorane::base {
class Context;
}
namespace velmorane::wireguard {
class Pool;
}
namespace velmorane::knownhosts {
class Store;
}

namespace velmorane::sshx {
struct Dialer;
}

namespace velmorane::bridge {

class AppContext;
class ConnectionProgress;
class HostKeyPrompt;
class TerminalRegistrar;
class VaultAccess;
struct Services;

// An SSH terminal to open. The page sends the fields with JSON keys
// ("host", "port", "user", "password", "privateKeyPath", "passphrase",
// "useAgent", "agentFingerprint", "forwardAgent", "cols", "rows",
// "traceId"); the saved-host and identity roads fill the rest.
struct ConnectRequest {
  std::string Host;
  int Port = 0;  // 0: 22 for the target; jump entries are used as given
  std::string User;
  std::string Password;  // enables password and keyboard-interactive login
  std::string PrivateKeyPath;
  std::string PrivateKeyPEM;                // one unencrypted key
  std::vector<std::string> PrivateKeyPEMs;  // several keys as one method
  std::string Passphrase;
  bool UseAgent = false;
  std::string AgentFingerprint;  // blank: every agent key
  bool ForwardAgent = false;     // also makes the agent a login method
  std::map<std::string, std::string> Environment;
  std::string StartupCommand;
  int Cols = 0;
  int Rows = 0;
  std::string TraceID;
  bool guardEnabled = false;
  std::string guardPath;
  // Jump hosts, first hop first; each uses only host, port, user and the
  // login fields.
  std::vector<ConnectRequest> jumps;
};

class SSHConnector {
 public:
  // Our known_hosts is "known_hosts" in `dataDir`; unknown keys are asked
  // through `prompt`.
  SSHConnector(const Services& services, const std::string& dataDir, const AppContext& app, HostKeyPrompt& prompt,
               const ConnectionProgress& progress, TerminalRegistrar& terminals, VaultAccess& vaults,
               wireguard::Pool& tunnels);
  ~SSHConnector();

  // Opens an SSH terminal; ad-hoc connections are recorded in the
  // connection history (`recordHistory`), saved hosts and identities not.
  [[nodiscard]] base::Result<ConnectResponse> connect(bool recordHistory, ConnectRequest r);

  [[nodiscard]] knownhosts::Store& knownHosts() { return *knownHosts_; }

  // Routes an ad-hoc connection by the global WireGuard default.
  [[nodiscard]] base::Status routeByDefault(ConnectRequest& r);

 private:
  // The dial of a hop routed through a WireGuard tunnel; none otherwise.
  [[nodiscard]] std::function<base::Result<int>(const base::Context&, std::string_view, std::string_view)>
  wireGuardDial(const ConnectRequest& r);

  const Services& services_;
  const AppContext& app_;
  const ConnectionProgress& progress_;
  TerminalRegistrar& terminals_;
  VaultAccess& vaults_;
  wireguard::Pool& tunnels_;
  std::shared_ptr<knownhosts::Store> knownHosts_;
  std::shared_ptr<sshx::Dialer> dialer_;
};

}  // namespace velmorane::bridge
