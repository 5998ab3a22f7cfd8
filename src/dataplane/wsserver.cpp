#include "dataplane/wsserver.hpp"
#include "dataplane/control.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/accept.hpp"
#include "base/context.hpp"
#include "base/log.hpp"
#include "base/random.hpp"

namespace velmorane::dataplane {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

const base::Error ErrTooManyPendingTokens("bridge: too many pending attach tokens");
const base::Error ErrAttachDrainTimeout(
    "bridge: timed out waiting for in-flight attach connections");

namespace {

constexpr std::size_t kTokenBytes = 32;
constexpr auto kTokenLifetime = std::chrono::seconds(60);
constexpr std::size_t kMaxPendingTokens = 100;
// A client that never finishes its request header holds a socket; 5 s is
// ample on loopback.
constexpr auto kHeaderReadTimeout = std::chrono::seconds(5);
// Connections whose attach request has not been read yet are anyone's:
// only the newest this many are kept. A window restoring its tabs attaches
// a few dozen views at once.
constexpr std::size_t kMaxUnattached = 64;
// The largest single session write; a larger message ends the connection.
constexpr std::size_t kMaxMessage = session::MaxWriteSize;
// A view that takes no frame for this long is gone (a hung page); dropping
// it lets the session's queue apply back-pressure instead.
constexpr auto kWriteTimeout = std::chrono::seconds(30);
constexpr auto kShutdownBudget = std::chrono::seconds(5);
constexpr auto kOutputWatch = std::chrono::microseconds(50);

using Hook = std::function<bool(std::string_view)>;

struct PendingToken {
  std::string sessionID;
  base::WallTime expires;
};

// Hands work to the event loop from session threads, which may still do so
// while the server goes away. Lock-free, so that output of one terminal
// never waits for another's.
class Poster {
 public:
  explicit Poster(net::io_context& io) : io_(&io) {}

  template <typename F>
  void post(F&& f) {
    users_.fetch_add(1);
    if (open_.load()) net::post(*io_, std::forward<F>(f));
    users_.fetch_sub(1);
  }
  // After this returns no post runs or will run.
  void shut() {
    open_.store(false);
    while (users_.load() != 0) std::this_thread::yield();
  }

 private:
  net::io_context* io_;
  std::atomic<bool> open_{true};
  std::atomic<int> users_{0};
};

// The value of the first `key` parameter of a URL query, percent-decoded
// ('+' as a blank); empty when missing.
std::string queryValue(std::string_view query, std::string_view key) {
  auto unescape = [](std::string_view s) {
    std::string out;
    out.reserve(s.size());
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out.push_back(' ');
      } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
        out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
        i += 2;
      } else {
        out.push_back(s[i]);
      }
    }
    return out;
  };
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (unescape(k) == key) return unescape(v);
  }
  return {};
}

}  // namespace

struct WSServer::Impl {
  Impl(std::shared_ptr<session::Manager> m, const base::Clock& c) : mgr(std::move(m)), clock(c) {
    tokens.reserve(kMaxPendingTokens);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    baseCtx = ctx;
    baseCancel = std::move(cancel);
  }

  std::shared_ptr<session::Manager> mgr;
  const base::Clock& clock;

  std::mutex mu;  // guards tokens only; never held across I/O
  std::unordered_map<std::string, PendingToken> tokens;
  std::atomic<std::shared_ptr<const Hook>> onActivity;
  std::atomic<std::shared_ptr<const std::string>> pageOrigin;
  // "127.0.0.1:<port>": a name that rebinds to the loopback address never
  // matches it.
  std::string host;

  base::Context baseCtx = base::Context::Background();
  base::CancelFunc baseCancel;
  std::once_flag once;
  Status closeResult;
  std::atomic<bool> started{false};
  std::string url;

  // Connections in flight, HTTP and attached alike.
  std::mutex connMu;
  std::condition_variable connCv;
  int connCount = 0;

  class Conn;
  std::unordered_set<Conn*> conns;  // touched on the loop thread only
  base::Unproven<Conn> unattached{kMaxUnattached};  // likewise

  // Declared after everything the connections touch, so that connections
  // still held by unrun handlers are destroyed while those are alive.
  net::io_context io{1};
  std::shared_ptr<Poster> poster = std::make_shared<Poster>(io);
  std::optional<tcp::acceptor> acceptor;
  std::thread serveThread;
  // Loop thread only.
  base::AcceptBackoff backoff{"bridge: data plane accept"};
  net::steady_timer acceptPause{io};
  base::RefusalLog refusals{"bridge: data plane"};
  net::steady_timer refusalFlush{io};

  void accept();
  void refused(std::string_view why) {
    if (auto due = refusals.Refused(why)) {
      refusalFlush.expires_at(*due);
      refusalFlush.async_wait([this](beast::error_code e) {
        if (!e) refusals.Flush();
      });
    }
  }
  void connDone() {
    std::lock_guard lock(connMu);
    if (--connCount == 0) connCv.notify_all();
  }
  std::optional<std::string> consumeToken(const std::string& token);
  Status close();
  ~Impl();
};

class WSServer::Impl::Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Impl& srv, tcp::socket sock) : srv_(srv), ws_(std::move(sock)), timer_(srv.io) {
    srv_.conns.insert(this);
    std::lock_guard lock(srv_.connMu);
    ++srv_.connCount;
  }
  ~Conn() {
    detach();
    srv_.unattached.Remove(this);
    srv_.conns.erase(this);
    srv_.connDone();
  }

  void start() {
    beast::error_code ec;
    ws_.next_layer().set_option(tcp::no_delay(true), ec);
    timer_.expires_after(kHeaderReadTimeout);
    timer_.async_wait([weak = weak_from_this()](beast::error_code e) {
      if (e) return;
      if (auto self = weak.lock()) self->drop();
    });
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    http::async_read(ws_.next_layer(), rbuf_, *parser_,
                     [self = shared_from_this()](beast::error_code e, std::size_t) {
                       self->onRequest(e);
                     });
  }

  // Ends the connection at once, without a close handshake.
  void drop() {
    if (dropped_) return;
    dropped_ = true;
    detach();
    beast::error_code ec;
    timer_.cancel();
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
  }

 private:
  void onRequest(beast::error_code ec) {
    srv_.unattached.Remove(this);
    timer_.cancel();
    if (ec || dropped_) return drop();
    req_ = parser_->release();
    parser_.reset();
    // Before anything is served: the token is no proof of where the
    // request comes from, and a page of another site must not spend one.
    auto origin = srv_.pageOrigin.load();
    if (req_[http::field::host] != srv_.host) {
      srv_.refused("foreign Host");
      return refuse(http::status::forbidden, "foreign Host");
    }
    if (!origin || origin->empty() || req_[http::field::origin] != *origin) {
      srv_.refused("foreign Origin");
      return refuse(http::status::forbidden, "foreign Origin");
    }
    std::string_view target(req_.target().data(), req_.target().size());
    auto q = target.find('?');
    std::string_view path = target.substr(0, q);
    std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
    if (path != "/attach") return refuse(http::status::not_found, "404 page not found");

    auto id = srv_.consumeToken(queryValue(query, "token"));
    if (!id) return refuse(http::status::unauthorized, "invalid or expired token");
    auto s = srv_.mgr->Get(*id);
    if (!s) return refuse(http::status::not_found, "unknown session");
    if (srv_.baseCtx.Done()) return drop();

    id_ = std::move(*id);
    session_ = std::move(s);
    ws_.read_message_max(kMaxMessage);
    ws_.auto_fragment(false);
    ws_.binary(true);
    ws_.async_accept(req_, [self = shared_from_this()](beast::error_code e) { self->onAccept(e); });
  }

  void refuse(http::status status, std::string_view text) {
    auto res = std::make_shared<http::response<http::string_body>>(status, req_.version());
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set("X-Content-Type-Options", "nosniff");
    res->keep_alive(false);
    res->body() = std::string(text);
    res->prepare_payload();
    http::async_write(ws_.next_layer(), *res,
                      [self = shared_from_this(), res](beast::error_code, std::size_t) {
                        self->drop();
                      });
  }

  void onAccept(beast::error_code ec) {
    if (ec || dropped_) return drop();
    req_ = {};
    rbuf_.consume(rbuf_.size());
    // The session's reader closes Done only after queueing its last chunk,
    // so draining on Done loses nothing.
    std::weak_ptr<Conn> weak = weak_from_this();
    auto poster = srv_.poster;
    doneWatch_.emplace(session_->Done().Token(), std::function<void()>([weak, poster] {
      poster->post([weak] {
        if (auto self = weak.lock()) self->onSessionDone();
      });
    }));
    // A terminal this loop can read itself is read here, where its output
    // is sent on, rather than by the session's thread handing each chunk
    // over: a keystroke's echo then wakes one thread instead of two.
    if (session_->TakeReading()) {
      int fd = ::dup(session_->PollFd());
      if (fd >= 0) {
        outputFd_.emplace(srv_.io, fd);
      } else {
        session_->ReleaseReading();
      }
    }
    readNext();
    readOutput();
    pumpToClient();
  }

  // Reads the terminal on this loop as far as the view keeps up: not while
  // paused, so a paused view stops the program, nor while the view's queue
  // is full.
  void readOutput() {
    if (dropped_ || !outputFd_ || outputWatched_ || readQueued_) return;
    if (paused_) {
      outputStalled_ = true;
      return;
    }
    using State = session::Session::ReadState;
    const State state = session_->ReadAvailable();
    // What was read goes out before the next watch is armed: an echo then
    // waits for no system call it does not need.
    pumpToClient();
    if (dropped_ || !outputFd_) return;
    switch (state) {
      case State::NeedData:
        outputWatched_ = true;
        outputFd_->async_wait(net::posix::descriptor_base::wait_read,
                              [weak = weak_from_this()](beast::error_code e) {
                                auto self = weak.lock();
                                if (!self) return;
                                self->outputWatched_ = false;
                                if (!e) self->readOutput();
                              });
        break;
      case State::More:
        readQueued_ = true;
        net::post(ws_.get_executor(), [self = shared_from_this()] {
          self->readQueued_ = false;
          self->readOutput();
        });
        break;
      case State::NeedRoom:
        outputStalled_ = true;
        break;
      case State::Ended:
        break;
    }
  }

  void resumeOutput() {
    if (!outputStalled_) return;
    outputStalled_ = false;
    readOutput();
  }

  void onSessionDone() {
    draining_ = true;
    pumpToClient();
  }

  // Sends queued output, one frame per chunk as the session read it. Runs
  // on the loop thread whenever something may have changed: a chunk
  // arrived, a send finished, resume, or the session ended.
  void pumpToClient() {
    if (dropped_ || writing_) return;
    auto& out = session_->Output();
    for (;;) {
      if (paused_ && !draining_) return cork(false);
      auto c = out.TryPop();
      if (c) {
        // More output is already waiting: let the kernel pack the frames
        // into full segments and wake the view once for the lot rather than
        // once per frame. The cork comes off as soon as the queue is empty.
        if (!corked_ && out.Len() > 0) cork(true);
        send(std::move(*c));
        resumeOutput();
        return;
      }
      cork(false);
      if (draining_ || out.Closed()) return drop();
      if (recheckQueued_) return;
      if (std::chrono::steady_clock::now() < watchUntil_) {
        // Look again once the loop has handled whatever else is ready (the
        // view's keystrokes among it), instead of going to sleep at once.
        recheckQueued_ = true;
        net::post(ws_.get_executor(), [self = shared_from_this()] {
          self->recheckQueued_ = false;
          self->pumpToClient();
        });
        return;
      }
      std::weak_ptr<Conn> weak = weak_from_this();
      auto poster = srv_.poster;
      if (out.ArmWaker([weak, poster] {
            poster->post([weak] {
              if (auto self = weak.lock()) self->pumpToClient();
            });
          })) {
        return;
      }
    }
  }

  void send(session::Chunk c) {
    writing_ = true;
    writeStart_ = std::chrono::steady_clock::now();
    sending_ = std::move(c);
    // One timer for a run of sends rather than one per frame: it only
    // needs to notice a send that has not finished in time.
    if (!watchdogArmed_) watchWrite(writeStart_ + kWriteTimeout);
    ws_.async_write(net::buffer(sending_.data(), sending_.size()),
                    [self = shared_from_this()](beast::error_code e, std::size_t) {
                      self->writing_ = false;
                      self->sending_ = {};
                      if (e) return self->drop();
                      // Output read on this loop is already here.
                      if (self->outputFd_) return self->pumpToClient();
                      // Output comes in runs of reads a few microseconds
                      // apart (a pseudo-terminal hands over a few KiB at a
                      // time). Watching the queue for a moment before
                      // sleeping spares the session's reader a wake-up of
                      // this thread per chunk, which on a busy or virtual
                      // machine costs it more than the read itself.
                      self->watchUntil_ = std::chrono::steady_clock::now() + kOutputWatch;
                      self->pumpToClient();
                    });
  }

  void cork(bool on) {
    if (corked_ == on) return;
    corked_ = on;
    int v = on ? 1 : 0;
    ::setsockopt(ws_.next_layer().native_handle(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
  }

  void watchWrite(std::chrono::steady_clock::time_point when) {
    watchdogArmed_ = true;
    timer_.expires_at(when);
    timer_.async_wait([weak = weak_from_this()](beast::error_code e) {
      if (e) return;
      auto self = weak.lock();
      if (!self) return;
      self->watchdogArmed_ = false;
      if (!self->writing_) return;
      auto due = self->writeStart_ + kWriteTimeout;
      if (std::chrono::steady_clock::now() >= due) return self->drop();
      self->watchWrite(due);
    });
  }

  void readNext() {
    if (dropped_) return;
    ws_.async_read(rbuf_, [self = shared_from_this()](beast::error_code e, std::size_t) {
      self->onMessage(e);
    });
  }

  void onMessage(beast::error_code ec) {
    if (ec || dropped_) return drop();
    if (ws_.got_text()) {
      control();
      rbuf_.consume(rbuf_.size());
      return readNext();
    }
    if (auto hook = srv_.onActivity.load(); hook && *hook && !(*hook)(id_)) {
      // Refused (the interface is locked): the keystrokes go nowhere, and
      // the view may go on reading output.
      rbuf_.consume(rbuf_.size());
      return readNext();
    }
    deliverInput();
  }

  void control() {
    auto data = rbuf_.cdata();
    switch (DecodeControl(std::span(static_cast<const std::byte*>(data.data()), data.size()))) {
      case Control::Pause:
        paused_ = true;
        break;
      case Control::Resume:
        paused_ = false;
        pumpToClient();
        resumeOutput();
        break;
      case Control::None:
        break;
    }
  }

  // Hands the message in the read buffer to the session. When the input
  // credit is used up the socket is not read until the session has room,
  // so the page is slowed by TCP instead of queueing in memory.
  void deliverInput() {
    if (dropped_) return;
    auto data = rbuf_.cdata();
    std::weak_ptr<Conn> weak = weak_from_this();
    auto poster = srv_.poster;
    auto r = session_->TryWrite(
        std::span(static_cast<const std::byte*>(data.data()), data.size()), [weak, poster] {
          poster->post([weak] {
            if (auto self = weak.lock()) self->deliverInput();
          });
        });
    if (!r) return drop();
    if (!*r) return;
    rbuf_.consume(rbuf_.size());
    readNext();
  }

  void detach() {
    if (outputFd_) {
      outputFd_.reset();
      session_->ReleaseReading();
    }
    if (session_) {
      session_->Output().DisarmWaker();
      session_->DisarmInputWaker();
    }
    doneWatch_.reset();
  }

  Impl& srv_;
  websocket::stream<tcp::socket> ws_;
  net::steady_timer timer_;
  beast::flat_buffer rbuf_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  http::request<http::empty_body> req_;
  std::string id_;
  std::shared_ptr<session::Session> session_;
  std::optional<std::stop_callback<std::function<void()>>> doneWatch_;
  // The session's output descriptor, when this loop reads it.
  std::optional<net::posix::stream_descriptor> outputFd_;
  bool outputWatched_ = false;
  bool outputStalled_ = false;
  bool readQueued_ = false;
  session::Chunk sending_;
  bool writing_ = false;
  bool paused_ = false;
  bool draining_ = false;
  bool dropped_ = false;
  bool watchdogArmed_ = false;
  bool recheckQueued_ = false;
  bool corked_ = false;
  std::chrono::steady_clock::time_point watchUntil_{};
  std::chrono::steady_clock::time_point writeStart_{};
};

void WSServer::Impl::accept() {
  acceptor->async_accept([this](beast::error_code ec, tcp::socket sock) {
    if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      acceptPause.expires_after(backoff.Failed(ec.message()));
      acceptPause.async_wait([this](beast::error_code e) {
        if (!e && acceptor->is_open()) accept();
      });
      return;
    }
    backoff.Succeeded();
    auto conn = std::make_shared<Conn>(*this, std::move(sock));
    if (auto oldest = unattached.Add(conn)) oldest->drop();
    conn->start();
    accept();
  });
}

std::optional<std::string> WSServer::Impl::consumeToken(const std::string& token) {
  std::lock_guard lock(mu);
  auto it = tokens.find(token);
  if (it == tokens.end()) return std::nullopt;
  PendingToken t = std::move(it->second);
  tokens.erase(it);
  if (clock.Now() >= t.expires) return std::nullopt;
  return std::move(t.sessionID);
}

Status WSServer::Impl::close() {
  std::call_once(once, [&] {
    if (!started.load()) {
      baseCancel();
      closeResult = Ok();
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + kShutdownBudget;
    // Stop accepting and refuse the requests still being read; then end
    // every attached view.
    baseCancel();
    net::post(io, [this] {
      beast::error_code ec;
      acceptor->close(ec);
      acceptPause.cancel();
      refusalFlush.cancel();
      for (Conn* c : conns) c->drop();
    });
    std::unique_lock lock(connMu);
    bool drained = connCv.wait_until(lock, deadline, [&] { return connCount == 0; });
    lock.unlock();
    if (!drained) {
      base::Logf("bridge: Close() timed out waiting for in-flight attach connections to finish");
      closeResult = Fail(ErrAttachDrainTimeout);
    } else {
      closeResult = Ok();
    }
    io.stop();
    if (serveThread.joinable()) serveThread.join();
  });
  return closeResult;
}

WSServer::Impl::~Impl() {
  (void)close();
  poster->shut();
}

WSServer::WSServer(std::shared_ptr<session::Manager> mgr, const base::Clock& clock)
    : impl_(std::make_shared<Impl>(std::move(mgr), clock)) {}

WSServer::~WSServer() = default;

std::unique_ptr<WSServer> NewWSServer(std::shared_ptr<session::Manager> mgr) {
  return std::make_unique<WSServer>(std::move(mgr));
}

Status WSServer::Start() {
  auto& s = *impl_;
  if (s.started.load()) return Fail("bridge: data plane already started");
  beast::error_code ec;
  tcp::acceptor acc(s.io);
  tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), 0);
  acc.open(ep.protocol(), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Fail(base::Errorf("bridge: listen on loopback: {}", ec.message()));
  auto local = acc.local_endpoint(ec);
  s.host = local.address().to_string() + ":" + std::to_string(local.port());
  s.url = "ws://" + s.host;
  s.acceptor.emplace(std::move(acc));
  s.accept();
  s.started.store(true);
  s.serveThread = std::thread([&s] {
    for (;;) {
      try {
        s.io.run();
        return;
      } catch (const std::exception& e) {
        base::Logf("bridge: data plane: {}", e.what());
      }
    }
  });
  return Ok();
}

std::string WSServer::URL() const { return impl_->url; }

void WSServer::SetPageOrigin(std::string origin) {
  impl_->pageOrigin.store(std::make_shared<const std::string>(std::move(origin)));
}

void WSServer::SetActivityHook(std::function<bool(std::string_view)> hook) {
  impl_->onActivity.store(hook ? std::make_shared<const Hook>(std::move(hook)) : nullptr);
}

Result<std::string> WSServer::IssueToken(const std::string& sessionID) {
  auto token = base::RandomHex(kTokenBytes);
  if (!token) return Fail(Wrap("bridge: generate token: ", token.error()));
  auto& s = *impl_;
  std::lock_guard lock(s.mu);
  const auto now = s.clock.Now();
  std::erase_if(s.tokens, [&](const auto& kv) { return kv.second.expires < now; });
  if (s.tokens.size() >= kMaxPendingTokens) {
    return Fail(base::Wrapf(ErrTooManyPendingTokens, "{} ({} outstanding)", ErrTooManyPendingTokens,
                            s.tokens.size()));
  }
  s.tokens.emplace(*token, PendingToken{sessionID, now + kTokenLifetime});
  return *token;
}

Status WSServer::Close() { return impl_->close(); }

}  // namespace velmorane::dataplane
