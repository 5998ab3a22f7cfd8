// The network side of the account service double: HTTP/1.1 with keep-alive
// (over TLS when a certificate is given), the routes of service.cpp behind
// the bearer check, fault injection and the request recorder, and the
// shared-session relay on WebSocket upgrades.

#include <openssl/ssl.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "accountservice.hpp"
#include "base/base64.hpp"
#include "base/strings.hpp"
#include "service.hpp"
#include "syncwire/change.hpp"

namespace velmorane::accountdouble {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

// With this token an await returns the error code as part of a tuple instead of throwing, so each
// network step below tests its own `ec` and a dropped connection just ends its coroutine.
constexpr auto kAwait = net::as_tuple(net::use_awaitable);
// Pushes carry up to 7 MiB of changes, one oversized change alone a little
// more; nothing the client sends comes near this.
constexpr std::size_t kRequestBodyLimit = 32 * 1024 * 1024;
// Beast fails the read of a message longer than this many bytes, which ends that peer's loop in
// relay.
constexpr std::uint64_t kRelayReadLimit = 65536;
constexpr auto kHandshakeTimeout = 10s;

// Turns each %XX into its byte, so "a%2Fb" becomes "a/b". An escape that is cut short or has a
// non-hex digit is copied through unchanged: "5%" stays "5%". `plusAsSpace` is set for query
// strings, while path segments keep a literal plus.
std::string percentDecode(std::string_view s, bool plusAsSpace) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plusAsSpace) {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits at & and = before decoding, so an escaped & or = stays inside its key or value. Of
// repeated keys the first wins, because emplace leaves an existing entry alone: "a=1&a=2&b" yields
// a=1 and an empty b.
std::map<std::string, std::string> parseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  for (auto pair : base::Split(q, '&')) {
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = percentDecode(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1), true);
    out.emplace(std::move(key), std::move(value));
  }
  return out;
}

// The route a path matches with its {…} segments, or none; segments are
// split before they are decoded, so an escaped "/" stays inside its segment.
struct Match {
  // Points into RouteTable's static vector, so it stays valid after match returns; null means that
  // no route took the request.
  const Route* route = nullptr;
  // Set when a pattern fits the path under another method, which lets handle answer 405 instead of
  // 404.
  bool otherMethod = false;
  std::vector<std::string> params;
};

// Takes the first route in table order whose pattern and method both fit. A {…} segment accepts
// any non-empty text and adds its decoded value to `params` in pattern order, which is what
// handlers index as params[0] and params[1]. PATCH on /v1/audit fits a path but no method, so it
// returns no route with `otherMethod` set.
Match match(std::string_view method, std::string_view path) {
  auto segments = base::Split(path, '/');
  Match m;
  for (const auto& r : RouteTable()) {
    auto pattern = base::Split(r.pattern, '/');
    if (pattern.size() != segments.size()) continue;
    std::vector<std::string> params;
    bool same = true;
    for (std::size_t i = 0; i < pattern.size() && same; ++i) {
      if (pattern[i].starts_with('{')) {
        params.push_back(percentDecode(segments[i], false));
        same = !segments[i].empty();
      } else {
        same = pattern[i] == segments[i];
      }
    }
    if (!same) continue;
    if (method != r.method) {
      m.otherMethod = true;
      // The search goes on, since the same path can come again further down with the right method,
      // as /v1/vaults does for POST and GET.
      continue;
    }
    m.route = &r;
    m.params = std::move(params);
    return m;
  }
  return m;
}

// The key shared by faults, recorded requests and in-flight counts, such as "GET
// /v1/vaults/{id}/changes": it holds the pattern, not the actual ids.
std::string routeName(const Route& r) { return std::string(r.method) + " " + r.pattern; }

// A JSON object of exactly `size` bytes (at least 8).
std::string paddedBody(std::size_t size) {
  std::string body = "{\"x\":\"";
  // The frame around the filling takes 6 characters before it and 2 after it, so a size of 20 adds
  // 12 letters. The test keeps the unsigned subtraction from wrapping for sizes under 8.
  body.append(size > 8 ? size - 8 : 0, 'a');
  body += "\"}";
  return body;
}

}  // namespace

// One side of a shared session on the relay. It owns its WebSocket; the
// read loop and the writer hold it, the room only points at it.
struct RelayPeer {
  virtual ~RelayPeer() = default;
  virtual void send(std::shared_ptr<const std::string> frame) = 0;
  virtual void close() = 0;
  std::string connectionID;  // 16 bytes, chosen by the relay
};

// The pointers own nothing. relay enters a peer after its handshake and takes it out again before
// letting go of its own shared pointer, so while the loop runs a pointer in here leads to a live
// peer.
struct Room {
  RelayPeer* owner = nullptr;
  std::map<std::string, RelayPeer*> viewers;  // by connection id
};

struct AccountService::Impl {
  // `state` is built from the member `options`, not from the moved-out parameter; this works
  // because `options` is declared first and members are initialised in that order.
  explicit Impl(Options o) : options(std::move(o)), state(options) {}

  Options options;
  // Taken by the loop's thread and by the test's calls; it also covers the in-flight counts,
  // tampers and relay closes below. No coroutine may suspend while holding it, because another
  // handler on the same thread would then block on it for good.
  mutable std::mutex mu;  // guards state, faults and requests
  State state;
  std::map<std::string, Fault> faults;
  std::vector<RecordedRequest> requests;
  // Requests being answered now, and the most there ever were, by route.
  std::map<std::string, std::size_t> inFlight, mostInFlight;
  // The relay's: what tests asked it to do wrong, by direction (to the
  // owner or not), and the closes it received.
  std::map<bool, RelayTamper> tampers;
  std::vector<RelayClose> relayCloses;
  std::optional<net::ssl::context> tls;
  // The port really bound, which differs from options.port when that is 0.
  std::uint16_t port = 0;
  // Neither flag is ever reset, so a service that has been stopped cannot be started again.
  bool started = false, stopped = false;

  // Touched on the loop's thread only.
  std::set<beast::tcp_stream*> open;
  std::map<std::string, Room> rooms;
  std::map<bool, std::shared_ptr<const std::string>> heldBack;  // Reorder's frame, by direction

  // Declared after everything a connection touches, so that coroutines
  // still held by the loop are destroyed while that is alive.
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread thread;

  net::awaitable<void> listen();
  net::awaitable<void> serve(tcp::socket socket);
  template <typename Stream>
  net::awaitable<void> serveHTTP(Stream& stream, std::string sni);
  template <typename Stream>
  net::awaitable<http::response<http::string_body>> handle(Stream& stream,
                                                           const http::request<http::string_body>& req,
                                                           const std::string& sni, bool& upgraded);
  template <typename Stream>
  net::awaitable<void> relay(Stream& stream, http::request<http::string_body> req, std::string shareID,
                             bool owner);
  void closeRoom(const std::string& shareID);
  // Passes one frame from `from` (an owner's when `fromOwner`) on through
  // the room, as asked, or as a tamper says.
  void pass(Room& room, RelayPeer& from, bool fromOwner, std::string data);
  void deliver(Room& room, bool toOwner, std::shared_ptr<const std::string> frame);
  std::optional<RelayTamper::Mode> takeTamper(bool toOwner);
  void recordClose(const std::string& shareID, bool owner, const websocket::close_reason& why);
  void log(const std::string& line) const {
    if (options.log) options.log(line);
  }
};

// Keeps a socket in the set that Stop closes.
class Tracked {
 public:
  // The destructor erases by address, and erasing one that is gone already does nothing. relay
  // counts on that when it takes the old stream out before the Tracked in serve ends.
  Tracked(AccountService::Impl& impl, beast::tcp_stream& s) : impl_(impl), s_(&s) { impl_.open.insert(s_); }
  ~Tracked() { impl_.open.erase(s_); }
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;

 private:
  AccountService::Impl& impl_;
  beast::tcp_stream* s_;
};

template <typename Stream>
class Peer final : public RelayPeer, public std::enable_shared_from_this<Peer<Stream>> {
 public:
  explicit Peer(Stream&& stream) : ws(std::move(stream)) {}

  // At most one writer runs per peer, because a WebSocket stream allows only one write at a time.
  // A frame that arrives during a write joins the queue and leaves in order.
  void send(std::shared_ptr<const std::string> frame) override {
    queue_.push_back(std::move(frame));
    if (writing_) return;
    writing_ = true;
    net::co_spawn(ws.get_executor(), writer(this->shared_from_this()), net::detached);
  }

  // Called by closeRoom, when the owner leaves and at the end of relay; only the first call starts
  // a close. The captured shared pointer keeps the peer alive until the closing handshake ends.
  void close() override {
    if (closing_) return;
    closing_ = true;
    ws.async_close(websocket::close_code::normal, [self = this->shared_from_this()](auto) {});
  }

  websocket::stream<Stream> ws;

 private:
  // Static with `self` by value, so that the coroutine itself holds the peer and can finish the
  // queue even after relay has returned.
  static net::awaitable<void> writer(std::shared_ptr<Peer> self) {
    while (!self->queue_.empty()) {
      auto frame = self->queue_.front();
      auto [ec, n] = co_await self->ws.async_write(net::buffer(*frame), kAwait);
      self->queue_.pop_front();
      if (ec) {
        self->queue_.clear();
        break;
      }
    }
    self->writing_ = false;
  }

  std::deque<std::shared_ptr<const std::string>> queue_;
  bool writing_ = false;
  bool closing_ = false;
};

net::awaitable<void> AccountService::Impl::listen() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kAwait);
    // Tested before the error, which would otherwise lead to waiting and accepting again on a
    // closed acceptor without end.
    if (!acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: wait instead of spinning.
      net::steady_timer pause(ioc, 50ms);
      co_await pause.async_wait(kAwait);
      continue;
    }
    net::co_spawn(ioc, serve(std::move(socket)), net::detached);
  }
}

net::awaitable<void> AccountService::Impl::serve(tcp::socket socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (!tls) {
    beast::tcp_stream stream(std::move(socket));
    Tracked t(*this, stream);
    co_await serveHTTP(stream, "");
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
  Tracked t(*this, beast::get_lowest_layer(stream));
  // The deadline covers the handshake alone. It is lifted afterwards, because a kept-alive
  // connection may idle and a fault may hold an answer back for longer.
  beast::get_lowest_layer(stream).expires_after(kHandshakeTimeout);
  auto [ec] = co_await stream.async_handshake(net::ssl::stream_base::server, kAwait);
  if (ec) co_return;
  beast::get_lowest_layer(stream).expires_never();
  const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
  co_await serveHTTP(stream, name ? name : "");
}

template <typename Stream>
net::awaitable<void> AccountService::Impl::serveHTTP(Stream& stream, std::string sni) {
  // Lives across requests: one read can take in bytes of the following request, which the next
  // round then needs.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser handles a single message, so each round makes a new one. Going over a limit fails
    // the read, and the connection ends without an answer.
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(kRequestBodyLimit);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kAwait);
    if (ec) co_return;
    auto req = parser.release();
    bool upgraded = false;
    auto res = co_await handle(stream, req, sni, upgraded);
    // By now the stream has been moved into a Peer and the relay session is over, so neither the
    // stream nor `res` may be used.
    if (upgraded) co_return;
    auto [werr, wn] = co_await http::async_write(stream, res, kAwait);
    if (werr || !res.keep_alive()) co_return;
  }
}

// Works in a fixed order: match, record, take a fault, wait as it says, answer with its redirect
// or status, and only then check the bearer and run the route. So a fault with a status or
// redirect leaves the state untouched, while one that only delays still lets the route run.
template <typename Stream>
net::awaitable<http::response<http::string_body>> AccountService::Impl::handle(
    Stream& stream, const http::request<http::string_body>& req, const std::string& sni,
    bool& upgraded) {
  std::string target(req.target());
  auto question = target.find('?');
  std::string path = target.substr(0, question);
  std::string query = question == std::string::npos ? "" : target.substr(question + 1);
  Match m = match(std::string_view(req.method_string()), path);

  RecordedRequest rec;
  rec.route = m.route ? routeName(*m.route) : "";
  rec.method = std::string(req.method_string());
  rec.target = target;
  rec.path = path;
  rec.query = query;
  for (const auto& field : req) rec.headers[base::ToLower(field.name_string())] = std::string(field.value());
  rec.body = req.body();
  rec.sni = sni;
  std::optional<Fault> fault;
  // Lowers the count on every way out, also when the loop destroys a suspended coroutine. A relay
  // connection counts as in flight until its session ends, because handle awaits it.
  struct Answering {
    Impl& impl;
    std::string route;
    ~Answering() {
      std::lock_guard lock(impl.mu);
      --impl.inFlight[route];
    }
  } answering{*this, rec.route};
  {
    std::lock_guard lock(mu);
    requests.push_back(rec);
    std::size_t& now = ++inFlight[rec.route];
    mostInFlight[rec.route] = std::max(mostInFlight[rec.route], now);
    // The fault is copied because its entry may be erased here and it is used after the lock is
    // released. With `times` 2 the second request brings the count to 0 and removes the entry; a
    // `times` of 0 keeps it until it is cleared or replaced.
    if (auto it = faults.find(rec.route); it != faults.end()) {
      fault = it->second;
      if (it->second.times > 0 && --it->second.times == 0) faults.erase(it);
    }
  }

  http::response<http::string_body> res{http::status::ok, req.version()};
  res.keep_alive(req.keep_alive());
  // `emptyBody` acts here, after the route has run, so the client gets the real status without
  // content while the change is stored. prepare_payload comes last because it sets the length from
  // the final body.
  auto finish = [&](Reply r) {
    res.result(r.status);
    if (r.html) {
      res.set(http::field::content_type, "text/html; charset=utf-8");
      res.body() = *r.html;
    } else if (r.body) {
      res.set(http::field::content_type, "application/json");
      res.body() = r.body->dump();
    }
    if (fault && fault->emptyBody) res.body().clear();
    res.prepare_payload();
    log(fmt::format("{} {} -> {}", rec.method, path, r.status));
    return res;
  };

  if (fault && fault->delay.count() > 0) {
    net::steady_timer wait(ioc, fault->delay);
    co_await wait.async_wait(kAwait);
  }
  // Polled every 5 ms without the lock, so the condition may call locking methods such as
  // Requests. After a minute the request goes on anyway.
  if (fault && fault->until) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!fault->until() && std::chrono::steady_clock::now() < giveUp) {
      net::steady_timer wait(ioc, std::chrono::milliseconds(5));
      co_await wait.async_wait(kAwait);
    }
  }
  if (fault && !fault->redirect.empty()) {
    res.result(http::status::found);
    res.set(http::field::location, fault->redirect);
    res.prepare_payload();
    co_return res;
  }
  // `oversize` alone gives a 200 and wins over `body`. With neither, a 2xx status gets no body and
  // no content type, and another status gets a problem document.
  if (fault && (fault->status != 0 || fault->oversize > 0)) {
    res.result(fault->status != 0 ? fault->status : 200);
    res.set(http::field::content_type, fault->contentType);
    if (fault->oversize > 0) {
      res.body() = paddedBody(fault->oversize);
    } else if (fault->body) {
      res.body() = *fault->body;
    } else if (fault->status >= 200 && fault->status <= 299) {
      res.erase(http::field::content_type);
    } else {
      res.body() = problem(fault->status, fault->type, fault->detail).body->dump();
    }
    res.prepare_payload();
    co_return res;
  }

  if (!m.route) {
    co_return finish(m.otherMethod ? problem(405, "method_not_allowed", "method not allowed")
                                   : problem(404, "not_found", "no such route"));
  }
  Call call;
  call.params = m.params;
  call.query = parseQuery(query);
  call.baseURL = std::string(tls ? "https://" : "http://") + std::string(req[http::field::host]);
  if (!req.body().empty()) {
    call.body = nlohmann::json::parse(req.body(), nullptr, false);
    if (call.body.is_discarded()) co_return finish(problem(400, "invalid_json", "the body is not JSON"));
  }
  Reply reply;
  {
    std::lock_guard lock(mu);
    std::optional<Reply> denied;
    // authenticate also puts the caller's user, device and session kind into `call`, so it must
    // run before the handler, and under the same lock so that the state cannot change in between.
    if (m.route->bearer != Bearer::None) {
      denied = state.authenticate(std::string(req[http::field::authorization]), m.route->bearer, call);
    }
    try {
      reply = denied ? *denied : (state.*(m.route->handle))(call);
    } catch (const BadRequest& e) {
      reply = problem(400, "invalid_request", e.detail);
    }
  }
  // A 204 from admitRelay is only the permission to join; the upgrade itself happens here.
  if (rec.route == kRelayRoute && reply.status == 204) {
    if (!websocket::is_upgrade(req)) co_return finish(problem(426, "upgrade_required", "a WebSocket upgrade is required"));
    auto role = call.query["role"];
    auto room = rooms.find(m.params[0]);
    // Refused before the upgrade so that the client gets a plain 409. relay tests again, since
    // another owner can arrive while its handshake is suspended.
    if (role == "owner" && room != rooms.end() && room->second.owner != nullptr) {
      co_return finish(problem(409, "owner_connected", "the share's owner is connected already"));
    }
    upgraded = true;
    log(fmt::format("{} {} -> 101", rec.method, path));
    co_await relay(stream, req, m.params[0], role == "owner");
    co_return res;
  }
  // Revoking changes only the stored share, so the sockets already open are closed separately.
  if (rec.route == "DELETE /v1/session-shares/{shareID}" && reply.status == 204) closeRoom(m.params[0]);
  co_return finish(reply);
}

// Runs one side of a shared session to its end: the stream moves into a Peer, the peer enters the
// share's room, its binary messages are passed on, and at the end it is taken out again.
template <typename Stream>
net::awaitable<void> AccountService::Impl::relay(Stream& stream, http::request<http::string_body> req,
                                                 std::string shareID, bool owner) {
  beast::get_lowest_layer(stream).expires_never();
  // The stream moves into the peer; Stop must not close what is left behind.
  open.erase(&beast::get_lowest_layer(stream));
  auto peer = std::make_shared<Peer<Stream>>(std::move(stream));
  Tracked t(*this, beast::get_lowest_layer(peer->ws));
  // Ten seconds for the handshake, then no idle limit and no keep-alive pings, so a quiet session
  // stays open.
  peer->ws.set_option(websocket::stream_base::timeout{kHandshakeTimeout, websocket::stream_base::none(), false});
  peer->ws.read_message_max(kRelayReadLimit);
  peer->ws.binary(true);
  auto [aerr] = co_await peer->ws.async_accept(req, kAwait);
  if (aerr) co_return;
  auto id = syncwire::ParseUUID(syncwire::NewUUID().value()).value();
  peer->connectionID.assign(id.begin(), id.end());
  {
    Room& room = rooms[shareID];
    if (owner) {
      if (room.owner != nullptr) co_return;
      room.owner = peer.get();
    } else {
      room.viewers[peer->connectionID] = peer.get();
    }
  }
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await peer->ws.async_read(buffer, kAwait);
    if (ec) break;
    std::string data = beast::buffers_to_string(buffer.data());
    // Emptied before the message type is tested, so that a skipped text message does not end up in
    // front of the next one.
    buffer.consume(buffer.size());
    // Frames travel only as binary messages; anything else is not passed on.
    if (!peer->ws.got_binary()) continue;
    auto room = rooms.find(shareID);
    if (room == rooms.end()) break;
    pass(room->second, *peer, owner, std::move(data));
  }
  // The code stays `none` when the connection broke without a close frame, so only closes really
  // received are recorded.
  if (peer->ws.reason().code != websocket::close_code::none) recordClose(shareID, owner, peer->ws.reason());
  auto room = rooms.find(shareID);
  if (room != rooms.end()) {
    if (owner && room->second.owner == peer.get()) {
      // The owner is gone: so is the live session the viewers watched.
      room->second.owner = nullptr;
      // This only starts the closes. Each viewer leaves the map in its own relay coroutine, so the
      // map does not change during the walk.
      for (auto& [cid, viewer] : room->second.viewers) viewer->close();
    } else {
      room->second.viewers.erase(peer->connectionID);
    }
    if (room->second.owner == nullptr && room->second.viewers.empty()) rooms.erase(room);
  }
  peer->close();
}

// A frame for the owner gets 20 bytes in front, the text vlr1 and the 16-byte connection id, which
// tell the owner whose it is. A frame from the owner goes to all viewers unchanged.
void AccountService::Impl::pass(Room& room, RelayPeer& from, bool fromOwner, std::string data) {
  bool toOwner = !fromOwner;
  // What the other side gets: a viewer's frame behind its connection id.
  auto frame = std::make_shared<const std::string>(toOwner ? "vlr1" + from.connectionID + data : data);
  auto mode = takeTamper(toOwner);
  if (!mode) {
    deliver(room, toOwner, frame);
    // With frame A held back and B arriving untampered, the receiver gets B and then A. extract
    // empties the slot, so A goes out once.
    if (auto held = heldBack.extract(toOwner)) deliver(room, toOwner, held.mapped());
    return;
  }
  switch (*mode) {
    case RelayTamper::Mode::Replay:
      deliver(room, toOwner, frame);
      deliver(room, toOwner, frame);
      break;
    case RelayTamper::Mode::Reorder:
      heldBack[toOwner] = frame;
      break;
    case RelayTamper::Mode::Reflect:
      // The owner gets its own frame back dressed as one from the first viewer, or from a zero id
      // if there is none. A viewer gets its bytes back bare, as if they came from the owner.
      if (fromOwner) {
        std::string id = room.viewers.empty() ? std::string(16, '\0') : room.viewers.begin()->first;
        from.send(std::make_shared<const std::string>("vlr1" + id + data));
      } else {
        from.send(std::make_shared<const std::string>(std::move(data)));
      }
      break;
  }
}

void AccountService::Impl::deliver(Room& room, bool toOwner, std::shared_ptr<const std::string> frame) {
  if (!toOwner) {
    for (auto& [cid, viewer] : room.viewers) viewer->send(frame);
  } else if (room.owner != nullptr) {
    room.owner->send(std::move(frame));
  }
}

// Uses up one application per frame: `times` 2 affects two frames, and 1 or less affects one,
// since the count is lowered before the test.
std::optional<RelayTamper::Mode> AccountService::Impl::takeTamper(bool toOwner) {
  std::lock_guard lock(mu);
  auto it = tampers.find(toOwner);
  if (it == tampers.end()) return std::nullopt;
  auto mode = it->second.mode;
  if (--it->second.times <= 0) tampers.erase(it);
  return mode;
}

void AccountService::Impl::recordClose(const std::string& shareID, bool owner, const websocket::close_reason& why) {
  std::lock_guard lock(mu);
  relayCloses.push_back({shareID, owner ? "owner" : "viewer", why.code, std::string(why.reason.data(), why.reason.size())});
}

// The room stays in place here; each peer wakes from its read, removes itself, and the last one
// erases the room.
void AccountService::Impl::closeRoom(const std::string& shareID) {
  auto room = rooms.find(shareID);
  if (room == rooms.end()) return;
  if (room->second.owner) room->second.owner->close();
  for (auto& [cid, viewer] : room->second.viewers) viewer->close();
}

AccountService::AccountService(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}

AccountService::~AccountService() { Stop(); }

// Binds before the thread starts, so a port in use is reported to the caller, and URL and Port are
// right once this returns.
base::Status AccountService::Start() {
  auto& impl = *impl_;
  if (impl.started) return base::Fail("account service double: started already");
  try {
    if (!impl.options.certificatePEM.empty()) {
      impl.tls.emplace(net::ssl::context::tls_server);
      impl.tls->use_certificate_chain(net::buffer(impl.options.certificatePEM));
      impl.tls->use_private_key(net::buffer(impl.options.privateKeyPEM), net::ssl::context::pem);
    }
    tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), impl.options.port);
    impl.acceptor.open(ep.protocol());
    impl.acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl.acceptor.bind(ep);
    impl.acceptor.listen();
    impl.port = impl.acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("account service double: {}", e.what()));
  }
  impl.started = true;
  // Queued before the thread starts, because run returns at once when it has no work.
  net::co_spawn(impl.ioc, impl.listen(), net::detached);
  impl.thread = std::thread([&impl] { impl.ioc.run(); });
  return base::Ok();
}

// The closing is posted so that the sockets are touched on the loop's thread only. A second call
// does nothing, such as the destructor's after an explicit Stop. It must not be called from a
// fault's condition or the log callback, which run on the thread it joins.
void AccountService::Stop() {
  auto& impl = *impl_;
  if (!impl.started || impl.stopped) return;
  impl.stopped = true;
  net::post(impl.ioc, [&impl] {
    boost::system::error_code ignored;
    impl.acceptor.close(ignored);
    for (auto* s : impl.open) s->close();
    // Whatever still waits (a fault's delay) is dropped with the loop.
    impl.ioc.stop();
  });
  impl.thread.join();
}

std::string AccountService::URL() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->tls ? "https" : "http", impl_->port);
}

std::uint16_t AccountService::Port() const { return impl_->port; }

std::vector<std::string> AccountService::Routes() {
  std::vector<std::string> out;
  for (const auto& r : RouteTable()) out.push_back(routeName(r));
  return out;
}

// `route` is a name as listed by Routes. A new fault replaces the old one along with its remaining
// count.
void AccountService::InjectFault(const std::string& route, Fault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->faults[route] = std::move(fault);
}

void AccountService::ClearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

void AccountService::LeaveOutOfList(const std::string& vaultID, bool leaveOut) {
  std::lock_guard lock(impl_->mu);
  if (leaveOut) {
    impl_->state.unlisted.insert(vaultID);
  } else {
    impl_->state.unlisted.erase(vaultID);
  }
}

// Replaces the earlier offset rather than adding to it: calls with 60 s and then 90 s leave 90 s.
void AccountService::MoveClock(std::chrono::seconds ahead) {
  std::lock_guard lock(impl_->mu);
  impl_->state.clockAhead = ahead;
}

std::map<std::int64_t, std::vector<std::uint8_t>> AccountService::SubstituteKeyring(const std::string& vaultID,
                                                                                    const std::string& deviceID,
                                                                                    bool forgeOlder) {
  std::lock_guard lock(impl_->mu);
  return impl_->state.substituteKeyring(vaultID, deviceID, forgeOlder);
}

// The peak since the start, not the present number; ClearRequests leaves it alone.
std::size_t AccountService::MostInFlight(const std::string& route) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->mostInFlight.find(route);
  return it == impl_->mostInFlight.end() ? 0 : it->second;
}

std::vector<RecordedRequest> AccountService::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<RecordedRequest> AccountService::Requests(const std::string& route) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests) {
    if (r.route == route) out.push_back(r);
  }
  return out;
}

void AccountService::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

cloudsync::Session AccountService::CreateAccount(const std::string& email, const std::string& password,
                                                 const std::string& deviceName,
                                                 const std::vector<std::uint8_t>& devicePublicKey,
                                                 SessionKind kind) {
  std::lock_guard lock(impl_->mu);
  return impl_->state.createAccount(email, password, deviceName, base::EncodeBase64(devicePublicKey), kind);
}

cloudsync::Session AccountService::AddDevice(const std::string& email, const std::string& deviceName,
                                             const std::vector<std::uint8_t>& devicePublicKey,
                                             SessionKind kind) {
  std::lock_guard lock(impl_->mu);
  return impl_->state.addSignedInDevice(email, deviceName, base::EncodeBase64(devicePublicKey), kind);
}

void AccountService::SetDeviceStatus(const std::string& deviceID, const std::string& status) {
  std::lock_guard lock(impl_->mu);
  impl_->state.setDeviceStatus(deviceID, status);
}

// The state throws BadRequest for a key that is not 32 bytes. No route handler is around to catch
// it here, so it becomes a failed status.
base::Status AccountService::SetDevicePublicKey(const std::string& deviceID, const std::vector<std::uint8_t>& key) {
  std::lock_guard lock(impl_->mu);
  try {
    if (!impl_->state.setDeviceKey(deviceID, base::EncodeBase64(key))) return base::Fail("no such device");
  } catch (const BadRequest& e) {
    return base::Fail(e.detail);
  }
  return base::Ok();
}

std::vector<std::string> AccountService::DevicesNamed(const std::string& name) const {
  std::lock_guard lock(impl_->mu);
  return impl_->state.devicesNamed(name);
}

std::vector<std::string> AccountService::PendingSignIns() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state.pendingSignIns();
}

base::Status AccountService::ApproveSignIn(const std::string& transactionID, const std::string& email,
                                           const std::string& name) {
  std::lock_guard lock(impl_->mu);
  return impl_->state.approveSignIn(transactionID, email, name);
}

base::Status AccountService::FailSignIn(const std::string& transactionID, const std::string& message) {
  std::lock_guard lock(impl_->mu);
  return impl_->state.failSignIn(transactionID, message);
}

void AccountService::SetAutoApprove(std::optional<std::string> email) {
  std::lock_guard lock(impl_->mu);
  impl_->state.autoApprove = std::move(email);
}

void AccountService::SetAIStatus(cloudsync::AIStatus status) {
  std::lock_guard lock(impl_->mu);
  impl_->state.aiState = std::move(status);
}

void AccountService::SetAICommand(std::string command) {
  std::lock_guard lock(impl_->mu);
  impl_->state.aiCommandText = std::move(command);
}

void AccountService::SetAIUsage(cloudsync::AIUsage usage) {
  std::lock_guard lock(impl_->mu);
  impl_->state.aiUsageState = std::move(usage);
}

// There is one tamper per direction; a new one replaces what was left of the old.
void AccountService::TamperRelay(RelayTamper tamper) {
  std::lock_guard lock(impl_->mu);
  impl_->tampers[tamper.toOwner] = tamper;
}

bool AccountService::RelayTamperPending() const {
  std::lock_guard lock(impl_->mu);
  return !impl_->tampers.empty();
}

std::vector<RelayClose> AccountService::RelayCloses() const {
  std::lock_guard lock(impl_->mu);
  return impl_->relayCloses;
}

std::vector<std::string> AccountService::Diagnostics() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state.diagnostics;
}

}  // namespace velmorane::accountdouble
