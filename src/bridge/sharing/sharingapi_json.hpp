#pragma once
// JSON forms of shared terminals' answers and events (bridge sources only).

#include "base/rfc3339.hpp"
#include "bridge/common/connectresponse_json.hpp"
#include "bridge/json.hpp"
#include "bridge/sharing/sharingapi.hpp"
#include "sessioncollab/relay.hpp"

namespace velmorane::bridge {

inline void to_json(nlohmann::json& j, const SharedSessionInfo& i) {
  j = {{"shareId", i.ShareID}, {"code", i.Code}, {"expiresAt", base::FormatRFC3339(i.ExpiresAt)}};
}

inline void to_json(nlohmann::json& j, const SharedSessionJoin& r) {
  j = r.Terminal;
  j["shareId"] = r.ShareID;
  j["participant"] = r.Participant;
  j["viewOnly"] = r.ViewOnly;
}

}  // namespace velmorane::bridge

namespace velmorane::sessioncollab {

// "shared-session:event": members in this order, empty ones left out but
// for "shareId" and "kind".
inline void to_json(nlohmann::ordered_json& j, const Event& e) {
  j = {{"shareId", e.ShareID}};
  if (!e.Participant.empty()) j["participant"] = e.Participant;
  if (!e.Name.empty()) j["name"] = e.Name;
  j["kind"] = e.Kind;
  if (e.Allowed) j["allowed"] = true;
  if (e.WaitMillis != 0) j["waitMillis"] = e.WaitMillis;
}

}  // namespace velmorane::sessioncollab
