#include "bridge/ssh/sshapi.hpp"

#include "base/strings.hpp"
#include "bridge/common/hostkeyprompt.hpp"
#include "bridge/common/sshconnect.hpp"
#include "transport/knownhosts/knownhosts.hpp"

namespace velmorane::bridge {

base::Result<ConnectResponse> SSHAPI::Connect(ConnectRequest req) {
  // Connections through the default WireGuard profile belong to the
  // tunnels subsystem, which this build does not have: every connect dials
  // directly.
  return connector_.connect(true, std::move(req));
}

base::Status SSHAPI::AnswerHostKey(std::string id, bool accept) {
  prompt_.answer(id, accept);
  return base::Ok();
}

base::Result<std::optional<std::vector<knownhosts::Entry>>> SSHAPI::KnownHosts() {
  auto entries = connector_.knownHosts().List();
  if (!entries) return base::Fail(entries.error());
  if (entries->empty()) return std::optional<std::vector<knownhosts::Entry>>();
  return std::optional<std::vector<knownhosts::Entry>>(std::move(*entries));
}

base::Status SSHAPI::ForgetHost(std::string host) {
  if (base::TrimSpace(host).empty()) return base::Fail("forget host: hostname must not be empty");
  return connector_.knownHosts().Remove(host);
}

base::Result<std::string> SSHAPI::KnownHostsPath() { return connector_.knownHosts().Path().string(); }

}  // namespace velmorane::bridge
