#pragma once
// The connections under Client, inside the package only (this header brings
// in Asio and Beast). HTTP answers come over kept-alive connections that all
// clients of the process share, the way one HTTP transport serves a whole
// program; the relay's WebSocket gets a connection of its own.
//
// TLS always verifies the peer against the system's certificate store
// (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply), sends
// the host name for SNI and checks it against the certificate.

#include <chrono>
#include <optional>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "cloudsync/websocket.hpp"

namespace velmorane::cloudsync::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
using SteadyTime = std::chrono::steady_clock::time_point;

struct Endpoint {
  bool tls = false;
  std::string host;       // for dialling, SNI and the certificate check
  std::string port;       // never empty
  std::string authority;  // the Host header
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  beast::http::verb method;
  std::string target;  // path and query, encoded
  Headers headers;  // besides Host
  std::optional<std::string> body;  // JSON
  // Keep the first `bodyLimit` bytes of a longer body instead of failing;
  // the rest is not read and the connection is dropped.
  bool cutBody = false;
};

struct Response {
  unsigned status = 0;
  std::string reason;  // the status line's text ("Not Found")
  std::string body;
  bool cut = false;  // the body was longer than the limit and was cut there
};

// One request and its whole answer, whose body may hold at most `bodyLimit`
// bytes (a larger one fails with ErrResponseTooLarge of client.hpp). Other
// failures carry only their cause ("dial 127.0.0.1:1: Connection refused",
// "context canceled"); the caller names the request.
[[nodiscard]] base::Result<Response> RoundTrip(const base::Context& ctx, const Endpoint& endpoint,
                                               const Request& request, SteadyTime deadline,
                                               std::size_t bodyLimit);

// The shared client TLS settings.
[[nodiscard]] net::ssl::context& TLSContext();

// A stream that is connected (and, for TLS, has completed its handshake).
// Both run `ioc` on the calling thread until done; when `ctx` ends first the
// socket is closed and the context's error is returned.
[[nodiscard]] base::Status Dial(net::io_context& ioc, beast::tcp_stream& stream,
                                const Endpoint& endpoint, const base::Context& ctx,
                                std::optional<SteadyTime> deadline);
[[nodiscard]] base::Status HandshakeTLS(net::io_context& ioc,
                                        beast::ssl_stream<beast::tcp_stream>& stream,
                                        const Endpoint& endpoint, const base::Context& ctx,
                                        std::optional<SteadyTime> deadline);

// A WebSocket to `target` on the endpoint, sending `headers` with the
// upgrade request; bounded by `ctx` alone. Fails with the relay texts of
// Client::DialSessionShare.
[[nodiscard]] base::Result<std::unique_ptr<WebSocket>> DialWebSocket(const base::Context& ctx,
                                                                     const Endpoint& endpoint,
                                                                     const std::string& target,
                                                                     const Headers& headers);

// Runs `ioc` on the calling thread until the work started by `start` is
// done; when `ctx` ends first, `abort` is posted to the loop. True when the
// context ended (whatever the work's own outcome).
bool RunUntilDone(net::io_context& ioc, const base::Context& ctx,
                  const std::function<void()>& start, const std::function<void()>& abort);

}  // namespace velmorane::cloudsync::detail
