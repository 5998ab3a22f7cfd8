// "connection:progress" as the page receives it.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bridge/app.hpp"
#include "bridge/common/progress.hpp"
#include "bridge/json.hpp"
#include "bridge/testing_shell.hpp"

namespace velmorane::bridge {
namespace {

using json = nlohmann::json;
using testfakes::NewBareApp;

// Checks both the filter and the payload: of four reports, the one with an empty trace id and the
// one with 81 bytes must vanish, while 80 bytes, the longest allowed, passes.
TEST(ShellAPI, ConnectionProgressEvents) {
  auto app = NewBareApp();
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;
  // Installed before the first report, since reports without a sink are dropped as well.
  app->SetEventSink([&](const base::Context&, std::string_view name, std::string payload) {
    std::lock_guard lock(mu);
    seen.emplace_back(name, std::move(payload));
  });
  std::string id80(80, 'a');
  app->connectionProgress().emitConnectionProgress("", "resolving", "h", "");
  app->connectionProgress().emitConnectionProgress(std::string(81, 'a'), "resolving", "h", "");
  app->connectionProgress().emitConnectionProgress(id80, "connecting", "jump:22", "10.0.0.1:22");
  app->connectionProgress().emitConnectionProgress("t", "session_ready", "h", "");
  // Fatal, because the lines below index seen[0] and seen[1]. The count is read straight after the
  // calls, so the sink must have run by then.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "connection:progress");
  EXPECT_EQ(json::parse(seen[0].second),
            json({{"traceId", id80}, {"stage", "connecting"}, {"target", "jump:22"}, {"detail", "10.0.0.1:22"}}));
  // The whole object is compared, so a detail key holding an empty string would fail here.
  EXPECT_EQ(json::parse(seen[1].second), json({{"traceId", "t"}, {"stage", "session_ready"}, {"target", "h"}}));
}

}  // namespace
}  // namespace velmorane::bridge
