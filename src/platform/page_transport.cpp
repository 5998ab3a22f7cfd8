#include "platform/page_transport.hpp"

#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <nlohmann/json.hpp>

#include "base/accept.hpp"
#include "base/context.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "platform/page_message.hpp"

namespace velmorane::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

namespace {

// A page that connects must say hello within this time; a socket that
// never does holds nothing open for long.
constexpr auto kHelloTimeout = std::chrono::seconds(10);
// Until its hello a connection is anyone's: its one message is the hello
// (under 100 bytes), and only the newest few are kept, so strangers cost
// a few KiB in all. A window and a page or two connect at a time.
constexpr std::size_t kHelloMessageMax = 4 << 10;
constexpr std::size_t kMaxUnproven = 16;
// A page's own frames: bound-call arguments carry whole files (keys,
// imported configuration) and workspaces.
constexpr std::size_t kMessageMax = 16 << 20;
// Call threads still running at Close get this long to see their
// cancelled context before the transport stops waiting for them.
constexpr auto kCallDrainTimeout = std::chrono::seconds(5);
// A call thread that found no work for this long ends; a page calls in
// bursts, and starting a thread costs more than a round trip on a busy
// machine, so threads wait a while for the next call.
constexpr auto kCallThreadLinger = std::chrono::seconds(10);

std::string dumpJson(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

bool sameToken(std::string_view got, std::string_view want) {
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

struct Frame {
  std::string text;
  bool event = false;
};

}  // namespace

struct Conn;

struct PageTransport::Impl : std::enable_shared_from_this<Impl> {
  PageTransportOptions opts;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::string token;
  std::uint16_t port = 0;
  std::string host;  // "127.0.0.1:<port>"

  base::Context callCtx = base::Context::Background();
  base::CancelFunc cancelCalls;

  std::mutex mu;  // conns, closed
  std::vector<std::shared_ptr<Conn>> conns;
  bool closed = false;
  std::atomic<std::uint64_t> dropped{0};

  // Transport thread only.
  base::Unproven<Conn> unproven{kMaxUnproven};
  base::AcceptBackoff backoff{"bridge: page transport accept"};
  asio::steady_timer acceptPause{io};
  base::RefusalLog refusals{"bridge: page transport"};
  asio::steady_timer refusalFlush{io};

  // Calls run on a set of threads that grows whenever a call finds none
  // free, so a call that waits minutes never holds up another, and a
  // thread is started only when every existing one is busy.
  struct CallJob {
    std::shared_ptr<Conn> conn;
    std::string id, method, args;
  };
  std::mutex callMu;  // everything below
  std::condition_variable callCv;     // a call ended or a thread left
  std::condition_variable callReady;  // a job was queued or the transport closes
  std::deque<CallJob> callJobs;
  int runningCalls = 0;  // queued or running
  int idleCallThreads = 0;
  int callThreads = 0;
  bool callsClosing = false;

  void accept();
  void refused(std::string_view why);
  void removeConn(const Conn* c);
  void runCall(std::shared_ptr<Conn> conn, std::string id, std::string method, std::string args);
  void queueCall(CallJob job);
  void callThread();
};

struct Conn : std::enable_shared_from_this<Conn> {
  Conn(PageTransport::Impl* owner, tcp::socket socket)
      : impl(owner), ws(std::move(socket)), helloTimer(owner->io) {}

  PageTransport::Impl* impl;  // outlives every handler: they die with its io_context
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
  // An upgrade has no body; one that claims one is refused, so a stranger's
  // request costs no more than its header (at most 8 KiB).
  http::request_parser<http::empty_body> parser;
  http::request<http::empty_body> request;
  asio::steady_timer helloTimer;
  bool authed = false;  // transport thread only

  std::mutex mu;  // everything below
  bool open = true;
  bool ready = false;
  bool writing = false;
  std::deque<Frame> out;   // in send order
  std::deque<Frame> held;  // events before the page is ready
  std::size_t queuedEvents = 0;
  std::size_t queuedEventBytes = 0;
  Frame current;  // being written

  void start() {
    beast::get_lowest_layer(ws).expires_after(kHelloTimeout);
    parser.header_limit(8 << 10);
    parser.body_limit(0);
    http::async_read(beast::get_lowest_layer(ws), buffer, parser,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRequest(ec); });
  }

  void refuse(http::status status, std::string_view why) {
    impl->refused(why);
    auto res = std::make_shared<http::response<http::string_body>>(status, request.version());
    res->set(http::field::connection, "close");
    res->body() = std::string(why);
    res->prepare_payload();
    http::async_write(beast::get_lowest_layer(ws), *res, [self = shared_from_this(), res](beast::error_code, std::size_t) {
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      self->shut();
    });
  }

  void onRequest(beast::error_code ec) {
    if (ec) return shut();
    request = parser.release();
    if (!websocket::is_upgrade(request)) return refuse(http::status::bad_request, "not a WebSocket upgrade");
    if (request[http::field::host] != impl->host) return refuse(http::status::forbidden, "foreign Host");
    if (request[http::field::origin] != impl->opts.origin) return refuse(http::status::forbidden, "foreign Origin");
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.read_message_max(kHelloMessageMax);
    ws.async_accept(request, [self = shared_from_this()](beast::error_code e) { self->onAccept(e); });
  }

  void onAccept(beast::error_code ec) {
    if (ec) return shut();
    helloTimer.expires_after(kHelloTimeout);
    helloTimer.async_wait([self = shared_from_this()](beast::error_code e) {
      if (!e && !self->authed) self->shut();
    });
    read();
  }

  void read() {
    ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec) return shut();
    PageMessage msg = DecodePageMessage(beast::buffers_to_string(buffer.data()));
    buffer.consume(buffer.size());

    if (!authed) {
      if (msg.kind != PageMessage::Kind::Hello || !sameToken(msg.token, impl->token)) {
        impl->refused("bad hello");
        return shut();
      }
      authed = true;
      helloTimer.cancel();
      impl->unproven.Remove(this);
      ws.read_message_max(kMessageMax);
      std::lock_guard lock(impl->mu);
      if (impl->closed) return;
      impl->conns.push_back(shared_from_this());
    } else if (msg.kind == PageMessage::Kind::Ready) {
      bool first = false;
      {
        std::lock_guard lock(mu);
        if (!ready) {
          first = true;
          ready = true;
          for (auto& f : held) out.push_back(std::move(f));
          held.clear();
        }
      }
      if (first) {
        pump();
        if (impl->opts.onReady) impl->opts.onReady();
      }
    } else if (msg.kind == PageMessage::Kind::Call) {
      if (!msg.error.empty()) {
        base::Logf("bridge: page transport: {}", msg.error);
        send(R"({"t":"reply","id":)" + msg.id + R"(,"error":)" + dumpJson(msg.error) + "}", false);
      } else {
        startCall(std::move(msg.id), std::move(msg.method), std::move(msg.args));
      }
    } else if (msg.kind == PageMessage::Kind::Window) {
      if (impl->opts.onWindowOp) impl->opts.onWindowOp(msg.op, msg.edge);
    } else if (msg.kind == PageMessage::Kind::OpenURL) {
      if (impl->opts.onOpenURL) impl->opts.onOpenURL(msg.url);
    }
    read();
  }

  void startCall(std::string id, std::string method, std::string args) {
    impl->queueCall({shared_from_this(), std::move(id), std::move(method), std::move(args)});
  }

  // Queues a frame; events count against the page's bound and wait for
  // "ready". Any thread.
  void send(std::string text, bool event) {
    std::lock_guard lock(mu);
    if (!open) return;
    if (event) {
      if (queuedEvents >= impl->opts.eventQueueLimit ||
          queuedEventBytes + text.size() > impl->opts.eventQueueBytes) {
        impl->dropped.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      ++queuedEvents;
      queuedEventBytes += text.size();
      if (!ready) {
        held.push_back({std::move(text), true});
        return;
      }
    }
    out.push_back({std::move(text), event});
    if (!writing) {
      writing = true;
      asio::post(impl->io, [self = shared_from_this()] { self->writeNext(); });
    }
  }

  void pump() {
    std::lock_guard lock(mu);
    if (writing || out.empty()) return;
    writing = true;
    asio::post(impl->io, [self = shared_from_this()] { self->writeNext(); });
  }

  // Transport thread; one write in flight at a time.
  void writeNext() {
    {
      std::lock_guard lock(mu);
      if (!open || out.empty()) {
        writing = false;
        return;
      }
      current = std::move(out.front());
      out.pop_front();
    }
    ws.text(true);
    ws.async_write(asio::buffer(current.text), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->shut();
      {
        std::lock_guard lock(self->mu);
        if (self->current.event) {
          --self->queuedEvents;
          self->queuedEventBytes -= self->current.text.size();
        }
      }
      self->writeNext();
    });
  }

  // Transport thread.
  void shut() {
    {
      std::lock_guard lock(mu);
      if (!open) return;
      open = false;
      out.clear();
      held.clear();
    }
    helloTimer.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
    impl->unproven.Remove(this);
    impl->removeConn(this);
  }
};

void PageTransport::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      acceptPause.expires_after(backoff.Failed(ec.message()));
      acceptPause.async_wait([this](beast::error_code e) {
        if (!e) accept();
      });
      return;
    }
    backoff.Succeeded();
    beast::error_code ignored;
    // Frames are written as header and payload; without this the second
    // send waits for the delayed ACK.
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Conn>(this, std::move(socket));
    if (auto oldest = unproven.Add(conn)) oldest->shut();
    conn->start();
    accept();
  });
}

void PageTransport::Impl::refused(std::string_view why) {
  if (auto due = refusals.Refused(why)) {
    refusalFlush.expires_at(*due);
    refusalFlush.async_wait([this](beast::error_code e) {
      if (!e) refusals.Flush();
    });
  }
}

void PageTransport::Impl::removeConn(const Conn* c) {
  std::lock_guard lock(mu);
  std::erase_if(conns, [c](const auto& p) { return p.get() == c; });
}

void PageTransport::Impl::runCall(std::shared_ptr<Conn> conn, std::string id, std::string method,
                                  std::string args) {
  std::string text;
  auto fail = [&](const std::string& message) {
    text = R"({"t":"reply","id":)" + id + R"(,"error":)" + dumpJson(message) + "}";
  };
  try {
    auto result = opts.calls != nullptr ? opts.calls->Invoke(callCtx, method, args)
                                        : base::Result<std::string>(base::Fail("bridge: no bound methods"));
    if (result) {
      // The result is JSON already; splice it in rather than parse it again.
      text = R"({"t":"reply","id":)" + id + R"(,"result":)" + *result + "}";
    } else {
      fail(result.error().message());
    }
  } catch (const std::exception& e) {
    base::Logf("bridge: {} failed: {}", method, e.what());
    fail(std::string("bridge: ") + method + " failed: " + e.what());
  }
  conn->send(std::move(text), false);
}

void PageTransport::Impl::queueCall(CallJob job) {
  std::unique_lock lock(callMu);
  ++runningCalls;
  callJobs.push_back(std::move(job));
  // Every queued job needs a waiting thread of its own: a thread that is
  // free now may be about to take an earlier job.
  if (static_cast<std::size_t>(idleCallThreads) >= callJobs.size()) {
    callReady.notify_one();
    return;
  }
  ++callThreads;
  try {
    std::thread([owner = shared_from_this()] { owner->callThread(); }).detach();
  } catch (const std::system_error& e) {
    // At the user's thread limit. The call fails rather than waits: the
    // busy threads may be held for minutes by dialogs or a sign-in. Ours is
    // still the newest job, since no thread takes one without the lock.
    --callThreads;
    --runningCalls;
    CallJob failed = std::move(callJobs.back());
    callJobs.pop_back();
    callCv.notify_all();
    lock.unlock();
    base::Logf("bridge: page transport: {} not started: {}", failed.method, e.what());
    failed.conn->send(R"({"t":"reply","id":)" + failed.id + R"(,"error":)" +
                          dumpJson(std::string("bridge: call not started: ") + e.what()) + "}",
                      false);
  }
}

void PageTransport::Impl::callThread() {
  std::unique_lock lock(callMu);
  for (;;) {
    ++idleCallThreads;
    bool got = callReady.wait_for(lock, kCallThreadLinger, [&] { return !callJobs.empty() || callsClosing; });
    --idleCallThreads;
    if (!got || callJobs.empty()) break;
    CallJob job = std::move(callJobs.front());
    callJobs.pop_front();
    lock.unlock();
    runCall(std::move(job.conn), std::move(job.id), std::move(job.method), std::move(job.args));
    lock.lock();
    --runningCalls;
    callCv.notify_all();
  }
  --callThreads;
  callCv.notify_all();
}

PageTransport::PageTransport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

PageTransport::~PageTransport() { Close(); }

base::Result<std::unique_ptr<PageTransport>> PageTransport::Start(PageTransportOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->opts = std::move(options);
  auto token = base::RandomHex(32);
  if (!token) return base::Fail(base::Wrap("page transport: token: ", token.error()));
  impl->token = *token;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  impl->callCtx = ctx;
  impl->cancelCalls = cancel;

  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail(base::Errorf("page transport: listen: {}", ec.message()));
  impl->port = impl->acceptor.local_endpoint().port();
  impl->host = "127.0.0.1:" + std::to_string(impl->port);
  impl->accept();
  impl->thread = std::thread([raw = impl.get()] {
    try {
      raw->io.run();
    } catch (const std::exception& e) {
      base::Logf("bridge: page transport stopped: {}", e.what());
    }
  });
  return std::unique_ptr<PageTransport>(new PageTransport(std::move(impl)));
}

std::string PageTransport::URL() const { return "ws://" + impl_->host + "/"; }
std::uint16_t PageTransport::Port() const { return impl_->port; }
const std::string& PageTransport::Token() const { return impl_->token; }
std::uint64_t PageTransport::DroppedEvents() const { return impl_->dropped.load(std::memory_order_relaxed); }

void PageTransport::Emit(std::string_view name, std::string_view payloadJson) {
  std::vector<std::shared_ptr<Conn>> targets;
  {
    std::lock_guard lock(impl_->mu);
    targets = impl_->conns;
  }
  if (targets.empty()) return;
  std::string frame = R"({"t":"event","name":)" + dumpJson(std::string(name)) + R"(,"data":)" +
                      (payloadJson.empty() ? std::string("null") : std::string(payloadJson)) + "}";
  for (std::size_t i = 0; i < targets.size(); ++i) {
    targets[i]->send(i + 1 == targets.size() ? std::move(frame) : frame, true);
  }
}

void PageTransport::Close() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
  }
  asio::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    impl->acceptPause.cancel();
    impl->refusalFlush.cancel();
    std::vector<std::shared_ptr<Conn>> conns;
    {
      std::lock_guard lock(impl->mu);
      conns.swap(impl->conns);
    }
    for (auto& c : conns) c->shut();
    impl->io.stop();
  });
  if (impl_->thread.joinable()) impl_->thread.join();
  // Only now: a call that ends on its cancelled context finds its page
  // closed instead of answering after Close began.
  impl_->cancelCalls();
  std::unique_lock lock(impl_->callMu);
  impl_->callsClosing = true;
  impl_->callReady.notify_all();
  if (!impl_->callCv.wait_for(lock, kCallDrainTimeout,
                              [&] { return impl_->runningCalls == 0 && impl_->callThreads == 0; })) {
    base::Logf("bridge: page transport: {} calls still running at close", impl_->runningCalls);
  }
}

}  // namespace velmorane::platform
