#pragma once
// JSON form of the platform facts (bridge sources only).

#include "bridge/json.hpp"
#include "bridge/platform/platformapi.hpp"

namespace velmorane::bridge {

inline void to_json(nlohmann::json& j, const PlatformInfo& p) {
  j = {{"os", p.OS},       {"arch", p.Arch}, {"elevated", p.Elevated}, {"deviceUser", p.DeviceUser},
       {"qa", p.QA},       {"qaLive", p.QALive}, {"qaDownload", p.QADownload}};
}

}  // namespace velmorane::bridge
