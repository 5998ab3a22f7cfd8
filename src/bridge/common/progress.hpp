#pragma once
// The stages of a traced connection attempt, reported to the page as
// "connection:progress".

#include <string>
#include <string_view>

namespace velmorane::bridge {

class AppContext;

// The payload of "connection:progress".
struct ConnectionProgressEvent {
  std::string TraceID;
  std::string Stage;
  std::string Target;
  std::string Detail;  // left out of the JSON when empty
};

class ConnectionProgress {
 public:
  explicit ConnectionProgress(const AppContext& app) : app_(app) {}

  // Reports one stage; ignored without a trace id or with one over 80
  // bytes.
  void emitConnectionProgress(std::string_view traceId, std::string_view stage, std::string_view target,
                              std::string_view detail) const;

 private:
  const AppContext& app_;
};

}  // namespace velmorane::bridge
