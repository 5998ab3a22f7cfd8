// The page transport against a bare loopback WebSocket, in the same run:
//  - bound-call round trips: one call at a time (p50/p99 latency and calls
//    per second) beside a bare echo of a frame of the same size;
//  - events to a page: events per second delivered to a reading client
//    beside a bare server writing the same frames.
// Usage: pagetransport_bench [round trips, default 20000]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include "platform/page_transport.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A typical transfer-progress payload.
const std::string kEventData =
    R"({"id":"t-7f3a","sessionId":"s12","direction":"download","path":"/var/log/syslog","done":1048576,"total":73400320,"state":"running"})";

// Stands in for real work behind the transport: it accepts every method name and returns the
// argument text unchanged, so a round trip measures the transport rather than the call.
class Echo : public velmorane::platform::CallTarget {
 public:
  bool Has(std::string_view) const override { return true; }
  velmorane::base::Result<std::string> Invoke(const velmorane::base::Context&, std::string_view,
                                              std::string_view args) const override {
    return std::string(args);
  }
};

struct Stats {
  double p50us, p99us, perSecond;
};

// Sorts the caller's vector in place and needs at least one sample. The multiplication comes
// before the integer division, so 20000 samples give index 10000 for p50 and 19800 for p99.
Stats summarise(std::vector<double>& us, double seconds) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100], static_cast<double>(us.size()) / seconds};
}

websocket::stream<tcp::socket> dial(asio::io_context& io, std::uint16_t port, const std::string& origin) {
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::make_address_v4("127.0.0.1"), port});
  // Without this, Nagle's algorithm could hold back small frames and the latency would show the
  // delay instead of the path.
  ws.next_layer().set_option(tcp::no_delay(true));
  // Must be set before the handshake, because the decorator adds the Origin header to the upgrade
  // request that the handshake sends.
  ws.set_option(websocket::stream_base::decorator(
      [origin](websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
  ws.handshake("127.0.0.1:" + std::to_string(port), "/");
  ws.text(true);
  return ws;
}

// A bare WebSocket server on its own thread: echoes every frame, or, when
// told "push N", writes N event frames.
class BareServer {
 public:
  // Port 0 lets the system choose a free port, which port() reports. The acceptor already listens
  // before the thread starts, so a client may dial at once. Only one connection is served.
  BareServer() : acceptor_(io_, {asio::ip::make_address_v4("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      tcp::socket s(io_);
      acceptor_.accept(s);
      s.set_option(tcp::no_delay(true));
      websocket::stream<tcp::socket> ws(std::move(s));
      ws.accept();
      ws.text(true);
      beast::flat_buffer buf;
      beast::error_code ec;
      for (;;) {
        // A client's close arrives here as an error, which is the normal way for the thread to
        // end.
        ws.read(buf, ec);
        if (ec) return;
        std::string msg = beast::buffers_to_string(buf.data());
        buf.consume(buf.size());
        if (msg.rfind("push ", 0) == 0) {
          long n = std::atol(msg.c_str() + 5);
          // Built once before the loop, so that pushing costs only the writes.
          std::string frame = R"({"t":"event","name":"sftp:transfer","data":)" + kEventData + "}";
          for (long i = 0; i < n && !ec; ++i) ws.write(asio::buffer(frame), ec);
        } else {
          ws.write(asio::buffer(msg), ec);
        }
      }
    });
  }
  // Blocks until the client's connection has ended, so the client must close first.
  ~BareServer() { thread_.join(); }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

template <typename Fn>
Stats roundTrips(int n, Fn once) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(n));
  // With 20000 round trips, 2000 unrecorded ones run first. The index then restarts at 0.
  for (int i = 0; i < n / 10; ++i) once(i);  // warm-up
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    once(i);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  // The rate is taken over the whole loop, including clock reads and storing samples, so it is
  // slightly lower than the latencies alone would give.
  return summarise(us, std::chrono::duration<double>(Clock::now() - start).count());
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int events = 200000;
  asio::io_context io;
  beast::flat_buffer buf;

  Stats bare{}, bareEvents{};
  {
    BareServer server;
    auto ws = dial(io, server.port(), "x");
    std::string frame = R"({"t":"call","id":1,"method":"Echo","args":["x"]})";
    bare = roundTrips(n, [&](int) {
      ws.write(asio::buffer(frame));
      ws.read(buf);
      buf.consume(buf.size());
    });
    // The clock starts before the request goes out, so the rate includes the time until the first
    // frame arrives.
    auto start = Clock::now();
    ws.write(asio::buffer("push " + std::to_string(events)));
    for (int i = 0; i < events; ++i) {
      ws.read(buf);
      buf.consume(buf.size());
    }
    bareEvents.perSecond = events / std::chrono::duration<double>(Clock::now() - start).count();
    // Ends the server's read loop, so that its destructor can join the thread at the end of this
    // block.
    ws.close(websocket::close_code::normal);
  }

  // Declared before the transport, which is given its address, so that it is destroyed after it.
  Echo echo;
  velmorane::platform::PageTransportOptions o;
  o.calls = &echo;
  o.origin = "app://main";
  auto transport = velmorane::platform::PageTransport::Start(o);
  if (!transport) {
    std::fprintf(stderr, "pagetransport_bench: %s\n", transport.error().message().c_str());
    return 1;
  }
  auto& t = **transport;
  auto ws = dial(io, t.Port(), "app://main");
  ws.write(asio::buffer(R"({"t":"hello","token":")" + t.Token() + R"("})"));
  // One call is outstanding at a time, so the next frame is taken as its reply without checking
  // the id.
  Stats calls = roundTrips(n, [&](int i) {
    ws.write(asio::buffer(R"({"t":"call","id":)" + std::to_string(i) + R"(,"method":"Echo","args":["x"]})"));
    ws.read(buf);
    buf.consume(buf.size());
  });

  // The std::string keeps the literal's terminating NUL out of the frame; a buffer over the char
  // array would include it.
  ws.write(asio::buffer(std::string(R"({"t":"ready"})")));
  // Emitted in batches no larger than the page's queue, each after the
  // reader caught up, so the figure is delivery and not dropping.
  std::atomic<int> received{0};
  // Until the join, this thread alone uses ws, with its own buffer. It ends only after reading as
  // many frames as there are events.
  std::thread reader([&] {
    beast::flat_buffer rb;
    for (int i = 0; i < events; ++i) {
      ws.read(rb);
      rb.consume(rb.size());
      received.store(i + 1, std::memory_order_release);
    }
  });
  const int batch = 2048;
  auto start = Clock::now();
  for (int sent = 0; sent < events;) {
    // The last batch is shorter: 97 full batches make 198656 events, which leaves 1344.
    int m = std::min(batch, events - sent);
    for (int i = 0; i < m; ++i) t.Emit("sftp:transfer", kEventData);
    sent += m;
    while (received.load(std::memory_order_acquire) < sent - batch / 2) std::this_thread::yield();
  }
  // Joining before the clock is read makes the rate cover delivery of the last event, not just its
  // emission.
  reader.join();
  double eventRate = events / std::chrono::duration<double>(Clock::now() - start).count();

  std::printf("bound call round trip, one at a time (%d): p50 %.1f us, p99 %.1f us, %.0f calls/s\n", n, calls.p50us,
              calls.p99us, calls.perSecond);
  // The ratio divides the transport's rate by the bare one, so below 1 means slower than the bare
  // echo.
  std::printf("  bare WebSocket echo of the same frame: p50 %.1f us, p99 %.1f us, %.0f round trips/s; ratio %.2f\n",
              bare.p50us, bare.p99us, bare.perSecond, calls.perSecond / bare.perSecond);
  // The goal: p50 within twice the bare echo, p99 under a millisecond.
  std::printf("  ratio to the floor: p50 %.2f (goal <= 2), p99 %.2f; p99 %.0f us (goal <= 1000)\n",
              calls.p50us / bare.p50us, calls.p99us / bare.p99us, calls.p99us);
  std::printf("events to a ready page (%d, %zu-byte payload): %.0f events/s, %llu dropped\n", events,
              kEventData.size(), eventRate, static_cast<unsigned long long>(t.DroppedEvents()));
  std::printf("  bare WebSocket server writing the same frames: %.0f frames/s; ratio %.2f\n", bareEvents.perSecond,
              eventRate / bareEvents.perSecond);
  t.Close();
  return 0;
}
