#pragma once
// The loopback socket that carries terminal bytes to the page, as the
// application starts and stops it.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velmorane::dataplane {

class DataPlane {
 public:
  virtual ~DataPlane() = default;
  [[nodiscard]] virtual base::Status Start() = 0;
  virtual base::Status Close() = 0;
  // The Origin of the pages that attach; others are refused.
  virtual void SetPageOrigin(std::string origin) = 0;
  // Called with the session id for every input frame from the page; a
  // frame it answers false for is dropped (the interface is locked).
  virtual void SetActivityHook(std::function<bool(std::string_view sessionId)> hook) = 0;
};

}  // namespace velmorane::dataplane
