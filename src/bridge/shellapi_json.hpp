/*
 * Turns platform facts and connection progress into the JSON objects the page receives.
 */
#pragma once
// JSON forms of the shell-service types (bridge sources only).

#include "bridge/app.hpp"
#include "bridge/json.hpp"

namespace velmorane::bridge {

inline void to_json(nlohmann::json& j, const PlatformInfo& p) {
  j = {{"os", p.OS},       {"arch", p.Arch}, {"elevated", p.Elevated}, {"deviceUser", p.DeviceUser},
       {"qa", p.QA},       {"qaLive", p.QALive}, {"qaDownload", p.QADownload}};
}

inline void to_json(nlohmann::json& j, const ConnectionProgressEvent& e) {
  j = {{"traceId", e.TraceID}, {"stage", e.Stage}, {"target", e.Target}};
  // Left out when empty, so a reader must treat the key as optional.
  if (!e.Detail.empty()) j["detail"] = e.Detail;
}

}  // namespace velmorane::bridge
