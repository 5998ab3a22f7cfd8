#pragma once
// The JSON form of a busy tunnel's status. Include only where JSON is built.

#include <nlohmann/json.hpp>

#include "transport/wireguard/pool.hpp"

namespace velmorane::wireguard {

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(TunnelStatus, paths, connections, lastHandshake, receivedBytes, sentBytes)

}  // namespace velmorane::wireguard
