#pragma once
// JSON forms of the telnet and serial dialogs' requests (bridge sources
// only). Missing request fields take their zero value, as the dialogs leave
// out what the user did not set.

#include "bridge/json.hpp"
#include "bridge/terminals/terminalsapi.hpp"

namespace velmorane::bridge {

inline void from_json(const nlohmann::json& j, TelnetRequest& r) {
  r.Host = j.value("host", std::string());
  r.Port = j.value("port", 0);
  r.Cols = j.value("cols", 0);
  r.Rows = j.value("rows", 0);
}

inline void from_json(const nlohmann::json& j, SerialRequest& r) {
  r.Port = j.value("port", std::string());
  r.BaudRate = j.value("baudRate", 0);
  r.DataBits = j.value("dataBits", 0);
  r.Parity = j.value("parity", std::string());
  r.StopBits = j.value("stopBits", std::string());
  r.Cols = j.value("cols", 0);
  r.Rows = j.value("rows", 0);
}

}  // namespace velmorane::bridge
