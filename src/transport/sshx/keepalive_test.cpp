#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "transport/sshx/sshx.hpp"

namespace velmorane::sshx {
namespace {

using namespace std::chrono_literals;

// Answers probes from a script: "ok" answers at once, "fail" fails at once,
// "silent" never answers.
class ScriptedConn final : public KeepaliveConn {
 public:
  explicit ScriptedConn(std::deque<std::string> script) : script_(std::move(script)) {}
  void SendKeepalive(std::function<void(base::Status)> done) override {
    std::string step;
    {
      std::lock_guard lock(mu_);
      ++sent_;
      if (script_.empty()) return;
      step = script_.front();
      script_.pop_front();
    }
    if (step == "ok") done(base::Ok());
    if (step == "fail") done(base::Fail("ssh: connection closed"));
  }
  int sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::deque<std::string> script_;
  int sent_ = 0;
};

TEST(KeepaliveTest, LossOnlyAfterFailuresInARow) {
  struct Case {
    std::deque<std::string> script;
    int probes;
    std::string err;
  } cases[] = {
      {{"fail", "fail", "ok", "fail", "silent", "fail"}, 6,
       "sshx: connection lost, keepalive unanswered after 3 attempts 10ms apart: ssh: connection closed"},
      {{"silent", "silent", "silent"}, 3,
       "sshx: connection lost, keepalive unanswered after 3 attempts 10ms apart: "
       "keepalive request timed out after 50ms"},
  };
  for (auto& c : cases) {
    ScriptedConn conn(c.script);
    auto st = Watch(base::Context::Background(), conn, {.Interval = 10ms, .Timeout = 50ms, .MaxFailures = 3});
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrKeepaliveLost));
    EXPECT_EQ(st.error().message(), c.err);
    EXPECT_EQ(conn.sent(), c.probes);
  }
}

// Stopping, or the context ending, while a probe waits ends the watch at
// once and quietly.
TEST(KeepaliveTest, StopAndContextEndQuietly) {
  for (bool viaContext : {false, true}) {
    ScriptedConn conn({"ok", "silent"});
    std::stop_source stop;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread t([&, cancel = cancel] {
      while (conn.sent() < 2) std::this_thread::sleep_for(5ms);
      if (viaContext) {
        cancel();
      } else {
        stop.request_stop();
      }
    });
    auto started = std::chrono::steady_clock::now();
    auto st = Watch(ctx, conn, {.Interval = 10ms, .Timeout = 1h, .MaxFailures = 1, .Stop = stop.get_token()});
    t.join();
    EXPECT_TRUE(st);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  }
}

}  // namespace
}  // namespace velmorane::sshx
