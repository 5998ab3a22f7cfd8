#pragma once
// JSON form of a portable record (bridge sources only); history entries
// and session logs have theirs in the vault package.

#include "bridge/json.hpp"
#include "bridge/records/recordsapi.hpp"
#include "vault/json.hpp"

namespace velmorane::bridge {

inline void to_json(nlohmann::json& j, const PortableRecord& r) { j = {{"id", r.ID}, {"data", r.Data}}; }

}  // namespace velmorane::bridge
