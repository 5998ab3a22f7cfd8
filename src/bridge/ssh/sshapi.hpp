#pragma once
// Ad-hoc SSH terminals and the host keys they trust: the page's connect,
// its answer to a host-key question, and our known_hosts.

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "bridge/common/connectresponse.hpp"

namespace velmorane::knownhosts {
struct Entry;
}

namespace velmorane::bridge {

class HostKeyPrompt;
class SSHConnector;
struct ConnectRequest;

class SSHAPI {
 public:
  SSHAPI(SSHConnector& connector, HostKeyPrompt& prompt) : connector_(connector), prompt_(prompt) {}

  // An ad-hoc SSH terminal, directly or through jump hosts; recorded in the
  // connection history.
  [[nodiscard]] base::Result<ConnectResponse> Connect(ConnectRequest req);
  // The page's answer to the pending "hostkey:confirm"; stale ids are
  // ignored. Never fails.
  [[nodiscard]] base::Status AnswerHostKey(std::string id, bool accept);
  // The known_hosts lines; null when there are none.
  [[nodiscard]] base::Result<std::optional<std::vector<knownhosts::Entry>>> KnownHosts();
  // Drops every known_hosts line naming `host`.
  [[nodiscard]] base::Status ForgetHost(std::string host);
  // Where that file is: the data folder can be moved, so the page never
  // assumes it.
  [[nodiscard]] base::Result<std::string> KnownHostsPath();

 private:
  SSHConnector& connector_;
  HostKeyPrompt& prompt_;
};

}  // namespace velmorane::bridge
