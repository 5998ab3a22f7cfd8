#pragma once
// The JSON form of a sync run's report, as the page receives it. Include
// only where JSON is built: this pulls in nlohmann-json.

#include <nlohmann/json.hpp>

#include "base/rfc3339.hpp"
#include "cloudsync/syncer.hpp"
#include "vault/sync_json.hpp"

namespace velmorane::cloudsync {

template <typename J>
void to_json(J& j, const SyncReport& r) {
  j = J::object();
  j["pushed"] = r.Pushed;
  j["pulled"] = r.Pulled;
  j["applied"] = r.Applied;
  j["headRevision"] = r.HeadRevision;
  j["pending"] = r.Pending;
  if (r.Conflicts.empty()) {
    j["conflicts"] = nullptr;
  } else {
    j["conflicts"] = r.Conflicts;
  }
  j["synchronized"] = base::FormatTimeJSON(r.Synchronized);
}

}  // namespace velmorane::cloudsync
