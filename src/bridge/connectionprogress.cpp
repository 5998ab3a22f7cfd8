#include "bridge/shellapi_json.hpp"

namespace velmorane::bridge {

namespace {
// The page's trace ids are UUIDs; anything longer is not one of its own.
constexpr std::size_t kMaxTraceID = 80;
}  // namespace

void App::emitConnectionProgress(std::string_view traceId, std::string_view stage, std::string_view target,
                                 std::string_view detail) {
  if (traceId.empty() || traceId.size() > kMaxTraceID || !emit_.connectionProgress) return;
  nlohmann::json payload = ConnectionProgressEvent{std::string(traceId), std::string(stage), std::string(target),
                                                   std::string(detail)};
  emit(emit_.connectionProgress, "connection:progress",
       payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace velmorane::bridge
