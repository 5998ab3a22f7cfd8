#pragma once
// JSON for the bridge's own sources (never included by a public header, so
// that nlohmann-json stays out of the rest of the build). An empty optional
// is null, the way several answers encode "nothing".

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace nlohmann {
template <typename T>
struct adl_serializer<std::optional<T>> {
  static void to_json(json& j, const std::optional<T>& value) {
    if (value) {
      j = *value;
    } else {
      j = nullptr;
    }
  }
  static void from_json(const json& j, std::optional<T>& value) {
    if (j.is_null()) {
      value.reset();
    } else {
      value = j.get<T>();
    }
  }
};
}  // namespace nlohmann

namespace velmorane::bridge {

// A bound method's answer as the page receives it: text that is not UTF-8
// is replaced rather than failing the call.
inline std::string encodeAnswer(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace velmorane::bridge
