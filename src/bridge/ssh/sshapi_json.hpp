#pragma once
// JSON forms of the page's connect request and of known_hosts entries
// (bridge sources only).

#include "bridge/common/sshconnect.hpp"
#include "bridge/json.hpp"
#include "transport/knownhosts/knownhosts.hpp"

namespace velmorane::bridge {

// Only the fields the page sends; missing ones take their zero value.
inline void from_json(const nlohmann::json& j, ConnectRequest& r) {
  r.Host = j.value("host", std::string());
  r.Port = j.value("port", 0);
  r.User = j.value("user", std::string());
  r.Password = j.value("password", std::string());
  r.PrivateKeyPath = j.value("privateKeyPath", std::string());
  r.Passphrase = j.value("passphrase", std::string());
  r.UseAgent = j.value("useAgent", false);
  r.AgentFingerprint = j.value("agentFingerprint", std::string());
  r.ForwardAgent = j.value("forwardAgent", false);
  r.Cols = j.value("cols", 0);
  r.Rows = j.value("rows", 0);
  r.TraceID = j.value("traceId", std::string());
}

}  // namespace velmorane::bridge

namespace velmorane::knownhosts {

inline void to_json(nlohmann::json& j, const Entry& e) {
  j = {{"hosts", e.Hosts}, {"marker", e.Marker}, {"keyType", e.KeyType}, {"fingerprint", e.Fingerprint},
       {"hashed", e.Hashed}};
}

}  // namespace velmorane::knownhosts
