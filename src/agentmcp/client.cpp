/*
 * Sends a tool call as a JSON POST over plain HTTP and turns the reply into a text or an error.
 * Client::call builds the body, post checks the URL and token and fills in the request, and an
 * Exchange drives the connection on its own io_context. The calling thread runs that context, so
 * it blocks until the exchange finishes, times out or is cancelled. No connection outlives its
 * call. Back in call, the first JSON value of the reply supplies the result.
 */
#include "agentmcp/client.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <sstream>
#include <stop_token>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "base/strings.hpp"

namespace velmorane::agentmcp {

namespace net = boost::asio;
namespace http = boost::beast::http;
using net::ip::tcp;
using json = nlohmann::json;

namespace {

// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so each step can word its own failure.
constexpr auto kAwaitTuple = net::as_tuple(net::use_awaitable);

struct HTTPReply {
  unsigned status = 0;
  std::string reason;
  std::string body;  // at most kMaxReplyBytes
  // Set when reading the body failed; what was read so far is in `body`.
  std::optional<base::Error> bodyErr;
};

// A header value holding a line break would add header lines of its own.
bool validHeaderValue(std::string_view v) {
  // Tab is the one control character let through. The cast matters where char is signed: bytes
  // from 0x80 up would be negative there and count as below 0x20.
  return std::none_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

// One exchange on a fresh connection. Timer and cancellation close the
// socket, which ends whatever operation is pending with operation_aborted;
// `failure` turns that into the reason the caller sees.
class Exchange {
 public:
  using SteadyDuration = std::chrono::steady_clock::duration;

  Exchange(const base::Context& ctx, SteadyDuration timeout)
      : ctx_(ctx), timer_(ioc_), resolver_(ioc_), socket_(ioc_) {
    // Fixed once, at construction, so resolving, connecting, sending and reading share one time
    // limit instead of each getting a new one.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    timer_.expires_at(deadline);
  }

  base::Result<HTTPReply> run(std::string host, std::string port, http::request<http::string_body> req) {
    if (auto err = ctx_.Err(); !err) return base::Fail(err.error());
    timer_.async_wait([this](boost::system::error_code ec) {
      // The wait also completes with an error when the finished exchange cancels the timer; that
      // is no timeout.
      if (ec) return;
      timedOut_ = true;
      abort();
    });
    std::optional<base::Result<HTTPReply>> result;
    // The handler writes to the local `result` by reference, which holds because run() stays in
    // this function until ioc_.run() has returned.
    net::co_spawn(ioc_, exchange(std::move(host), std::move(port), std::move(req)),
                  [&](std::exception_ptr e, base::Result<HTTPReply> r) {
                    // A pending timer counts as work, so without this ioc_.run() would go on until
                    // the deadline even after a quick reply.
                    timer_.cancel();
                    if (e) {
                      result = base::Fail("internal error");
                      return;
                    }
                    result = std::move(r);
                  });
    {
      // Declared after the I/O objects, so it is gone before they are.
      std::stop_callback onStop(ctx_.StopToken(), [this] { net::post(ioc_, [this] { abort(); }); });
      // Returns when no work is left. A stop request may come from another thread, and the socket
      // must not be used from two at once; hence the callback only posts, and abort runs here, on
      // the thread inside run().
      ioc_.run();
    }
    if (!result) return base::Fail("internal error");
    return std::move(*result);
  }

 private:
  void abort() {
    // During name lookup there is no open socket to close, so the resolver needs a cancel of its
    // own.
    resolver_.cancel();
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  base::Error failure(std::string_view what, const boost::system::error_code& ec) const {
    // After an abort `ec` says only that the operation was aborted, so the cause is looked up
    // here. Cancellation is asked first and wins if the time has run out as well.
    if (ctx_.Done()) return ctx_.Err().error();
    if (timedOut_) return base::Error("request timed out");
    return base::Errorf("{}: {}", what, ec.message());
  }

  net::awaitable<base::Result<HTTPReply>> exchange(std::string host, std::string port,
                                                   http::request<http::string_body> req) {
    auto [rerr, endpoints] = co_await resolver_.async_resolve(host, port, kAwaitTuple);
    if (rerr) co_return base::Fail(failure("resolve " + host, rerr));
    auto [cerr, ep] = co_await net::async_connect(socket_, endpoints, kAwaitTuple);
    if (cerr) co_return base::Fail(failure("connect " + host + ":" + port, cerr));
    // One small request per connection: holding it back to coalesce it with
    // later writes would only add latency.
    boost::system::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);

    auto [werr, wn] = co_await http::async_write(socket_, req, kAwaitTuple);
    if (werr) co_return base::Fail(failure("send request", werr));

    // The header read may already take in part of the body. Those bytes wait in this buffer, so
    // the body reads must go on using the same one.
    boost::beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);  // capped below, without failing the reply
    auto [herr, hn] = co_await http::async_read_header(socket_, buffer, parser, kAwaitTuple);
    if (herr) co_return base::Fail(failure("read reply", herr));

    HTTPReply reply;
    reply.status = parser.get().result_int();
    reply.reason = std::string(parser.get().reason());
    std::array<char, 65536> chunk;
    // Stops at the end of the message or at the cap, whichever comes first: a 2 MiB body ends
    // after 16 full chunks, 16 × 65536 = 1048576 bytes.
    while (!parser.is_done() && reply.body.size() < kMaxReplyBytes) {
      std::size_t want = std::min(chunk.size(), kMaxReplyBytes - reply.body.size());
      parser.get().body().data = chunk.data();
      parser.get().body().size = want;
      auto [berr, bn] = co_await http::async_read(socket_, buffer, parser, kAwaitTuple);
      // The parser lowers body().size to the room still free, so the difference is what arrived:
      // with 65536 offered and 65000 left, 536 bytes are appended. This comes before the error
      // check so that bytes read ahead of a failure are kept.
      reply.body.append(chunk.data(), want - parser.get().body().size);
      // need_buffer only says that the chunk is full; the next round offers it again from the
      // start.
      if (berr == http::error::need_buffer) continue;
      if (berr) {
        reply.bodyErr = failure("read reply body", berr);
        break;
      }
    }
    co_return reply;
  }

  base::Context ctx_;
  // Must stay ahead of the timer, resolver and socket: they are built on it, and members are
  // destroyed in reverse order, so it outlives them.
  net::io_context ioc_;
  net::steady_timer timer_;
  tcp::resolver resolver_;
  tcp::socket socket_;
  bool timedOut_ = false;
};

base::Result<HTTPReply> post(const base::Context& ctx, const HTTPClient& client, const std::string& url,
                             const std::string& token, std::string body) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return base::Fail(base::Errorf("parse URL {}: {}", url, parsed.error().message()));
  // The exchange writes straight to a TCP socket without TLS, so an https URL cannot be served.
  if (parsed->scheme_id() != boost::urls::scheme::http) {
    return base::Fail(base::Errorf("unsupported protocol scheme \"{}\"", std::string(parsed->scheme())));
  }
  // Gives an IPv6 address without brackets, as the resolver needs it: "[::1]:8080" yields "::1".
  // The Host header below uses the bracketed form with the port.
  std::string host = parsed->host_address();
  if (host.empty()) return base::Fail(base::Errorf("no host in URL {}", url));
  std::string port = parsed->has_port() ? std::string(parsed->port()) : "80";
  std::string target(parsed->encoded_target());
  if (target.empty()) target = "/";

  std::string authorization = "Bearer " + token;
  if (!validHeaderValue(authorization)) return base::Fail("invalid Authorization header value");

  http::request<http::string_body> req{http::verb::post, target, 11};
  req.set(http::field::host, std::string(parsed->encoded_host_and_port()));
  req.set(http::field::authorization, authorization);
  req.set(http::field::content_type, "application/json");
  req.body() = std::move(body);
  // Sets Content-Length from the body, so it has to come after the body is assigned.
  req.prepare_payload();

  // Setting up or running the I/O objects can throw; callers get that as an ordinary error result.
  try {
    Exchange exchange(ctx, client.timeout);
    return exchange.run(std::move(host), std::move(port), std::move(req));
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("{}", e.what()));
  }
}

// The first JSON value of the body; whatever follows it is not looked at.
base::Result<json> decodeFirstValue(const std::string& body) {
  try {
    std::istringstream in(body);
    json value;
    in >> value;
    return value;
  } catch (const json::exception& e) {
    // The library puts "[json.exception.parse_error.101] " in front of the
    // reason; the agent only needs the reason.
    std::string_view what = e.what();
    if (auto end = what.find("] "); what.starts_with("[json.exception.") && end != what.npos) {
      what.remove_prefix(end + 2);
    }
    return base::Fail(std::string(what));
  }
}

}  // namespace

base::Result<std::string> Client::call(const base::Context& ctx, const std::string& tool,
                                       const std::string& command, std::int64_t maxBytes,
                                       std::int64_t waitMs) const {
  if (base::TrimSpace(toolURL).empty() || base::TrimSpace(token).empty()) {
    return base::Fail("Velmorane terminal capability is missing");
  }
  nlohmann::ordered_json request = {{"tool", tool}};
  // Empty and zero arguments are left out of the request, so the server sees no difference between
  // a 0 and a value not given.
  if (!command.empty()) request["command"] = command;
  if (maxBytes != 0) request["maxBytes"] = maxBytes;
  if (waitMs != 0) request["waitMs"] = waitMs;

  // Holds nothing but the timeout, so all calls can share it.
  static const HTTPClient kDefaultClient;
  auto reply = post(ctx, http ? *http : kDefaultClient, toolURL, token,
                    request.dump(-1, ' ', false, json::error_handler_t::replace));
  if (!reply) return base::Fail(base::Wrap("contact Velmorane: ", reply.error()));
  if (reply->bodyErr) return base::Fail(base::Wrap("decode Velmorane response: ", *reply->bodyErr));

  auto value = decodeFirstValue(reply->body);
  if (!value) return base::Fail(base::Wrap("decode Velmorane response: ", value.error()));
  std::string text, error;
  if (!value->is_object()) {
    return base::Fail(base::Errorf("decode Velmorane response: {} is not an object", value->type_name()));
  }
  // Both fields are optional: a missing or null one leaves its string empty, while any other type
  // that is not a string fails the call.
  for (auto [name, out] : {std::pair{"text", &text}, std::pair{"error", &error}}) {
    auto it = value->find(name);
    if (it == value->end() || it->is_null()) continue;
    if (!it->is_string()) {
      return base::Fail(base::Errorf("decode Velmorane response: \"{}\" is not a string", name));
    }
    *out = it->get<std::string>();
  }

  // An error text wins even with status 200. Without one, a status such as 404 gives "404 Not
  // Found", and trimming drops the trailing blank when the server sent no reason.
  if (reply->status != 200 || !error.empty()) {
    if (!error.empty()) return base::Fail(std::move(error));
    return base::Fail(std::string(base::TrimSpace(fmt::format("{} {}", reply->status, reply->reason))));
  }
  return text;
}

}  // namespace velmorane::agentmcp
