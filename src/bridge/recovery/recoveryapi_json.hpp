#pragma once
// JSON form of a package import's result (bridge sources only).

#include "bridge/json.hpp"
#include "cloudsync/offline.hpp"

namespace velmorane::cloudsync {

inline void to_json(nlohmann::json& j, const SyncResult& r) {
  j = {{"applied", r.applied},         {"skipped", r.skipped},           {"records", r.records},
       {"tombstones", r.tombstones}, {"sourceDevice", r.sourceDevice}, {"exportedAt", r.exportedAt}};
}

}  // namespace velmorane::cloudsync
