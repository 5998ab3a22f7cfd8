#pragma once
// The update state as the page reads it: empty texts and a zero size are
// left out.

#include <nlohmann/json.hpp>

#include "updates/manager.hpp"

namespace velmorane::updates {

inline void to_json(nlohmann::json& j, const State& s) {
  j = nlohmann::json{{"currentVersion", s.currentVersion},
                     {"currentCommit", s.currentCommit},
                     {"available", s.available},
                     {"downloaded", s.downloaded},
                     {"updater", s.updater}};
  if (!s.availableVersion.empty()) j["availableVersion"] = s.availableVersion;
  if (!s.notes.empty()) j["notes"] = s.notes;
  if (s.size != 0) j["size"] = s.size;
  if (!s.publishedAt.empty()) j["publishedAt"] = s.publishedAt;
}

}  // namespace velmorane::updates
