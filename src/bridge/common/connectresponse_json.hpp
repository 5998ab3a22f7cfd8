#pragma once
// JSON form of the terminal openers' answer (bridge sources only).

#include "bridge/common/connectresponse.hpp"
#include "bridge/json.hpp"

namespace velmorane::bridge {

inline void to_json(nlohmann::json& j, const ConnectResponse& r) {
  j = {{"sessionId", r.SessionID}, {"wsUrl", r.WSURL}, {"token", r.Token}};
}

}  // namespace velmorane::bridge
