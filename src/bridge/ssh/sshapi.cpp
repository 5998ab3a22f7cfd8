/*
 * Passes the page's ad-hoc SSH calls on: connects go to the connector, and answers to host-key
 * questions go to the prompt. Listing, forgetting and locating known hosts all use the store the
 * connector holds.
 */
#include "bridge/ssh/sshapi.hpp"

#include "base/strings.hpp"
#include "bridge/common/hostkeyprompt.hpp"
#include "bridge/common/sshconnect.hpp"
#include "transport/knownhosts/knownhosts.hpp"

namespace velmorane::bridge {

base::Result<ConnectResponse> SSHAPI::Connect(ConnectRequest req) {
  // The route is written into the request itself, so this must come before the request is moved
  // into connect.
  if (auto st = connector_.routeByDefault(req); !st) return base::Fail(st.error());
  return connector_.connect(true, std::move(req));
}

base::Status SSHAPI::AnswerHostKey(std::string id, bool accept) {
  prompt_.answer(id, accept);
  return base::Ok();
}

base::Result<std::optional<std::vector<knownhosts::Entry>>> SSHAPI::KnownHosts() {
  auto entries = connector_.knownHosts().List();
  if (!entries) return base::Fail(entries.error());
  // An empty list becomes nullopt, which the page sees as null and not as [].
  if (entries->empty()) return std::optional<std::vector<knownhosts::Entry>>();
  return std::optional<std::vector<knownhosts::Entry>>(std::move(*entries));
}

base::Status SSHAPI::ForgetHost(std::string host) {
  // Trimming serves this check only; Remove gets the host as it was passed.
  if (base::TrimSpace(host).empty()) return base::Fail("forget host: hostname must not be empty");
  return connector_.knownHosts().Remove(host);
}

base::Result<std::string> SSHAPI::KnownHostsPath() { return connector_.knownHosts().Path().string(); }

}  // namespace velmorane::bridge
