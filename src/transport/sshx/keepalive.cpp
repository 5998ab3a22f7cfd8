// Keepalive: a peer that vanished without closing TCP would otherwise leave
// its terminal hanging forever.

#include <condition_variable>
#include <mutex>

#include "base/clock.hpp"
#include "transport/sshx/sshx.hpp"

namespace velmorane::sshx {

using base::Fail;

const base::Error ErrKeepaliveLost("sshx: connection lost, keepalive unanswered");

namespace {

constexpr Duration kDefaultInterval = std::chrono::seconds(30);
constexpr Duration kDefaultProbeTimeout = std::chrono::seconds(10);
constexpr int kDefaultMaxFailures = 3;

// One probe: anything that arrives within `timeout` answers it. A context
// that ends or a stop meanwhile counts as an answer, so that shutting down
// never reports a loss.
base::Status ping(const base::Context& ctx, std::stop_token stop, KeepaliveConn& conn, Duration timeout) {
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Status> result;
  };
  auto outcome = std::make_shared<Outcome>();
  conn.SendKeepalive([outcome](base::Status st) {
    std::lock_guard lock(outcome->mu);
    if (!outcome->result) outcome->result = std::move(st);
    outcome->cv.notify_all();
  });
  std::stop_callback wake(ctx.StopToken(), [outcome] {
    std::lock_guard lock(outcome->mu);
    outcome->cv.notify_all();
  });
  std::stop_callback wakeStop(stop, [outcome] {
    std::lock_guard lock(outcome->mu);
    outcome->cv.notify_all();
  });
  std::unique_lock lock(outcome->mu);
  outcome->cv.wait_for(lock, timeout,
                       [&] { return outcome->result.has_value() || ctx.Done() || stop.stop_requested(); });
  if (outcome->result) return *outcome->result;
  if (ctx.Done() || stop.stop_requested()) return base::Ok();
  return Fail(base::Errorf("keepalive request timed out after {}", base::FormatDuration(timeout)));
}

}  // namespace

base::Status Watch(const base::Context& ctx, KeepaliveConn& conn, KeepaliveOptions opts) {
  if (opts.Interval.count() <= 0) opts.Interval = kDefaultInterval;
  if (opts.Timeout.count() <= 0) opts.Timeout = kDefaultProbeTimeout;
  if (opts.MaxFailures <= 0) opts.MaxFailures = kDefaultMaxFailures;

  std::mutex mu;
  std::condition_variable_any cv;
  auto stopped = [&] { return ctx.Done() || opts.Stop.stop_requested(); };
  std::stop_callback onCtx(ctx.StopToken(), [&] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  std::stop_callback onStop(opts.Stop, [&] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });

  // Ticks keep their phase; one that falls due during a slow probe is
  // remembered once, never queued up.
  auto next = std::chrono::steady_clock::now() + opts.Interval;
  int failures = 0;
  for (;;) {
    {
      std::unique_lock lock(mu);
      if (cv.wait_until(lock, next, stopped)) return base::Ok();
    }
    auto st = ping(ctx, opts.Stop, conn, opts.Timeout);
    auto now = std::chrono::steady_clock::now();
    next += opts.Interval;
    if (next < now) next = now;
    if (stopped()) return base::Ok();
    if (st) {
      failures = 0;
      continue;
    }
    if (++failures >= opts.MaxFailures) {
      return Fail(base::Wrapf(ErrKeepaliveLost, "{} after {} attempts {} apart: {}", ErrKeepaliveLost, failures,
                              base::FormatDuration(opts.Interval), st.error()));
    }
  }
}

}  // namespace velmorane::sshx
