#include "bridge/common/progress.hpp"

#include "bridge/common/appcontext.hpp"
#include "bridge/json.hpp"

namespace velmorane::bridge {

namespace {

// The page's trace ids are UUIDs; anything longer is not one of its own.
constexpr std::size_t kMaxTraceID = 80;

}  // namespace

// Found by argument-dependent lookup, so not in an unnamed namespace.
static void to_json(nlohmann::json& j, const ConnectionProgressEvent& e) {
  j = {{"traceId", e.TraceID}, {"stage", e.Stage}, {"target", e.Target}};
  if (!e.Detail.empty()) j["detail"] = e.Detail;
}

void ConnectionProgress::emitConnectionProgress(std::string_view traceId, std::string_view stage,
                                                std::string_view target, std::string_view detail) const {
  if (traceId.empty() || traceId.size() > kMaxTraceID || !app_.hasSink(Channel::ConnectionProgress)) return;
  nlohmann::json payload =
      ConnectionProgressEvent{std::string(traceId), std::string(stage), std::string(target), std::string(detail)};
  app_.emit(Channel::ConnectionProgress, "connection:progress",
            payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace velmorane::bridge
