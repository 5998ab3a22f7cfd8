/*
 * Connects to the relay and turns Beast's asynchronous WebSocket into blocking calls. Dialling,
 * TLS and the upgrade run the event loop on the caller's thread; once they succeed, startLoop
 * gives the connection a thread of its own, and later work on the stream is posted there. Read and
 * Write wait on a future for their operation's result, while Close posts and returns. Destroying
 * the object posts a normal close if none was asked for and joins the thread.
 */
#include "cloudsync/websocket.hpp"

#include <atomic>
#include <future>
#include <optional>
#include <stop_token>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "cloudsync/transport.hpp"

namespace velmorane::cloudsync {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;
using ErrorCode = boost::system::error_code;

namespace {

// The relay's frames are at most 49,200 bytes; anything much larger is not
// a frame of ours and must not make us buffer it.
constexpr std::uint64_t kReadLimit = 65536;
// How long the closing handshake may take before the socket is dropped.
constexpr auto kCloseTimeout = std::chrono::seconds(5);

}  // namespace

struct WebSocket::Impl {
  virtual ~Impl() = default;
  net::io_context ioc{1};

  // The operations below run on the loop's thread only.
  virtual void asyncRead(std::function<void(ErrorCode, Message)> done) = 0;
  virtual void asyncWrite(MessageType type, std::shared_ptr<std::vector<std::uint8_t>> data,
                          std::function<void(ErrorCode)> done) = 0;
  // The closing handshake, or dropping the socket during a write.
  virtual void close(websocket::close_reason reason) = 0;
  virtual void drop() = 0;

  // Runs an operation on the loop and waits for it; an ended context drops
  // the connection, which makes the operation finish.
  template <typename T, typename Start>
  std::pair<T, bool> await(const base::Context& ctx, Start start) {
    std::promise<T> result;
    auto future = result.get_future();
    net::post(ioc, [&] { start(result); });
    std::atomic<bool> aborted{false};
    // With a context that has already ended the callback runs right here. The start posted above
    // is still ahead of the drop in the queue, so the future gets its value either way.
    std::stop_callback onStop(ctx.StopToken(), [&] {
      aborted = true;
      // Holds only this, since it may run after await has returned and its locals are gone.
      net::post(ioc, [this] { drop(); });
    });
    T value = future.get();
    return {std::move(value), aborted.load()};
  }

  void startLoop() {
    // Dialling ran the loop until it had no work, which leaves it stopped.
    ioc.restart();
    // Without the guard run() would return as soon as no operation was pending, and later posts
    // would wait for ever.
    work.emplace(ioc.get_executor());
    thread = std::thread([this] { ioc.run(); });
  }
  // Posts the close before releasing the guard, so that run() still handles it and returns once
  // the pending operations have finished. After a failed dial there is no thread, and the posted
  // close is discarded with the loop.
  void stopLoop() {
    std::call_once(closed, [this] { net::post(ioc, [this] { close(websocket::close_code::normal); }); });
    work.reset();
    if (thread.joinable()) thread.join();
  }

  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::thread thread;
  // Spent by the first of Close and stopLoop, so at most one close is posted.
  std::once_flag closed;
};

namespace detail {

template <typename Stream>
struct Socket final : WebSocket::Impl {
  template <typename... Args>
  explicit Socket(Args&&... args) : ws(ioc, std::forward<Args>(args)...) {}
  // Must happen here: the loop's handlers use ws and buffer, which are gone by the time the base
  // destructor runs.
  ~Socket() override { stopLoop(); }

  void asyncRead(std::function<void(ErrorCode, WebSocket::Message)> done) override {
    ws.async_read(buffer, [this, done = std::move(done)](ErrorCode ec, std::size_t) {
      WebSocket::Message msg;
      if (!ec) {
        msg.Type = ws.got_binary() ? WebSocket::MessageType::Binary : WebSocket::MessageType::Text;
        auto data = buffer.cdata();
        auto* begin = static_cast<const std::uint8_t*>(data.data());
        msg.Data.assign(begin, begin + data.size());
        // Emptied for the next message, which async_read would otherwise append to this one.
        buffer.consume(buffer.size());
      }
      done(ec, std::move(msg));
    });
  }

  void asyncWrite(WebSocket::MessageType type, std::shared_ptr<std::vector<std::uint8_t>> data,
                  std::function<void(ErrorCode)> done) override {
    writing = true;
    ws.binary(type == WebSocket::MessageType::Binary);
    // The handler's copy of data keeps the bytes alive until the write has finished.
    ws.async_write(net::buffer(*data), [this, data, done = std::move(done)](ErrorCode ec, std::size_t) {
      writing = false;
      done(ec);
    });
  }

  void close(websocket::close_reason reason) override {
    // Beast allows a close beside a read, never beside a write.
    if (writing || !ws.is_open()) {
      drop();
      return;
    }
    ws.async_close(reason, [this](ErrorCode) { drop(); });
  }

  // Closes the TCP socket beneath any TLS layer, with no close frame; pending reads and writes
  // then finish with an error. A second call does nothing more.
  void drop() override {
    ErrorCode ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  websocket::stream<Stream> ws;
  beast::flat_buffer buffer;
  // True from the start of a write to its handler; needs no lock, as both run on the loop's
  // thread.
  bool writing = false;
};

}  // namespace detail

// The loop must already be running, or the first Read or Write would block for ever.
WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() = default;

Result<WebSocket::Message> WebSocket::Read(const base::Context& ctx) {
  using Outcome = std::pair<ErrorCode, Message>;
  auto [outcome, aborted] = impl_->await<Outcome>(ctx, [this](std::promise<Outcome>& result) {
    impl_->asyncRead([&result](ErrorCode ec, Message msg) { result.set_value({ec, std::move(msg)}); });
  });
  // Checked before the outcome: the drop shows up there as a mere socket error, and a message that
  // arrived as the context ended is given up.
  if (aborted) return Fail(ctx.Err().error());
  if (outcome.first) return Fail(Error(outcome.first.message()));
  return std::move(outcome.second);
}

Status WebSocket::Write(const base::Context& ctx, MessageType type, std::span<const std::uint8_t> data) {
  auto copy = std::make_shared<std::vector<std::uint8_t>>(data.begin(), data.end());
  auto [ec, aborted] = impl_->await<ErrorCode>(ctx, [&](std::promise<ErrorCode>& result) {
    impl_->asyncWrite(type, copy, [&result](ErrorCode e) { result.set_value(e); });
  });
  if (aborted) return Fail(ctx.Err().error());
  if (ec) return Fail(Error(ec.message()));
  return Ok();
}

void WebSocket::Close(std::uint16_t code, std::string_view reason) {
  // A close frame's reason has room for 123 bytes.
  reason = reason.substr(0, 123);
  websocket::close_reason why(static_cast<websocket::close_code>(code),
                              boost::core::string_view(reason.data(), reason.size()));
  std::call_once(impl_->closed, [this, why] { net::post(impl_->ioc, [this, why] { impl_->close(why); }); });
}

namespace detail {

namespace {

// Up to startLoop each step runs the loop on the calling thread, so no other thread touches the
// stream yet.
template <typename Stream>
Result<std::unique_ptr<WebSocket>> dialWith(std::unique_ptr<Socket<Stream>> sock,
                                            const base::Context& ctx, const Endpoint& endpoint,
                                            const std::string& target, const Headers& headers) {
  auto connectFailed = [](const Error& cause) {
    return Fail(base::Wrap("sync: shared session connect failed: ", cause));
  };
  auto& lowest = beast::get_lowest_layer(sock->ws);
  if (auto st = Dial(sock->ioc, lowest, endpoint, ctx, std::nullopt); !st) {
    return connectFailed(st.error());
  }
  // Decided at compile time, as a plain stream has no TLS layer to pass.
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    if (auto st = HandshakeTLS(sock->ioc, sock->ws.next_layer(), endpoint, ctx, std::nullopt); !st) {
      return connectFailed(st.error());
    }
  }
  auto& ws = sock->ws;
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                websocket::stream_base::none(), false});
  // Copies the headers because the stream keeps the decorator.
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  ws.read_message_max(kReadLimit);
  // Keeps the relay's answer for the error text: a 403 gives "returned status 403".
  websocket::response_type res;
  ErrorCode ec;
  bool aborted = RunUntilDone(
      sock->ioc, ctx,
      [&] { ws.async_handshake(res, endpoint.authority, target, [&](ErrorCode e) { ec = e; }); },
      [&] { sock->drop(); });
  if (aborted) return connectFailed(ctx.Err().error());
  if (ec) {
    // Handshake errors of Beast's own category mean an HTTP answer came
    // that was no upgrade; anything else is a connection that failed.
    if (ec.category() == websocket::make_error_code(websocket::error::upgrade_declined).category()) {
      return Fail(base::Errorf("sync: shared session connect returned status {}: {}",
                               res.result_int(), ec.message()));
    }
    return connectFailed(Error(ec.message()));
  }
  // The first value also limits the closing handshake, and so how long the destructor can wait for
  // it. With no idle limit a silent connection stays open.
  ws.set_option(websocket::stream_base::timeout{kCloseTimeout, websocket::stream_base::none(), false});
  // Comes last, because the options above must not be changed while another thread runs the
  // stream.
  sock->startLoop();
  return std::make_unique<WebSocket>(std::move(sock));
}

}  // namespace

Result<std::unique_ptr<WebSocket>> DialWebSocket(const base::Context& ctx, const Endpoint& endpoint,
                                                 const std::string& target, const Headers& headers) {
  if (endpoint.tls) {
    return dialWith(std::make_unique<Socket<beast::ssl_stream<beast::tcp_stream>>>(TLSContext()), ctx,
                    endpoint, target, headers);
  }
  return dialWith(std::make_unique<Socket<beast::tcp_stream>>(), ctx, endpoint, target, headers);
}

}  // namespace detail

}  // namespace velmorane::cloudsync
