#include "cloudsync/transport.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <tuple>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "cloudsync/client.hpp"

namespace velmorane::cloudsync::detail {

namespace http = beast::http;
using tcp = net::ip::tcp;
using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

namespace {

// A kept-alive connection that nobody used for this long may have been
// dropped by the service or a middlebox; a fresh one is cheaper than a
// request that fails on it.
constexpr auto kIdleLifetime = std::chrono::seconds(60);
constexpr std::size_t kMaxIdlePerHost = 4;
// Header blocks of the service's answers are small; this bounds what a
// misbehaving server can make us buffer before the body limit applies.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

bool isAddress(const std::string& host) {
  boost::system::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

// The error a failed step reports: the context's when it ended, else
// "<what>: <reason>".
Error stepError(const base::Context& ctx, std::string_view what, const boost::system::error_code& ec) {
  if (auto err = ctx.Err(); !err) return err.error();
  if (ec == beast::error::timeout) {
    // The stream's timer may fire at the context's deadline a moment before
    // the context itself notices it.
    if (auto d = ctx.Deadline(); d && std::chrono::steady_clock::now() >= *d) return base::ErrDeadlineExceeded;
    return Error("request timed out");
  }
  return base::Errorf("{}: {}", what, ec.message());
}

// One connection with its own event loop, so that the task that uses it
// runs the loop on its own thread and nothing is shared while it does.
struct Connection {
  explicit Connection(bool tls) {
    if (tls) {
      secure.emplace(ioc, TLSContext());
    } else {
      plain.emplace(ioc);
    }
  }
  beast::tcp_stream& lowest() { return secure ? beast::get_lowest_layer(*secure) : *plain; }

  // Still usable after idling: nothing arrived meanwhile (a close from the
  // other side reads as a readable socket).
  bool fresh() {
    if (std::chrono::steady_clock::now() - idleSince > kIdleLifetime) return false;
    if (!lowest().socket().is_open()) return false;
    pollfd p{lowest().socket().native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  net::io_context ioc{1};
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
  beast::flat_buffer buffer;
  std::chrono::steady_clock::time_point idleSince;
};

class Pool {
 public:
  static Pool& instance() {
    // Leaked on purpose: requests may still run while statics go away.
    static Pool* pool = new Pool();
    return *pool;
  }

  std::unique_ptr<Connection> take(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = idle_.find(key);
    while (it != idle_.end() && !it->second.empty()) {
      auto conn = std::move(it->second.back());
      it->second.pop_back();
      if (conn->fresh()) return conn;
    }
    return nullptr;
  }

  void put(const std::string& key, std::unique_ptr<Connection> conn) {
    conn->idleSince = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    auto& list = idle_[key];
    list.push_back(std::move(conn));
    if (list.size() > kMaxIdlePerHost) list.pop_front();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::deque<std::unique_ptr<Connection>>> idle_;
};

template <typename Stream>
Status exchange(Connection& conn, Stream& stream, const base::Context& ctx, const Endpoint& endpoint,
                const Request& request, SteadyTime deadline, std::size_t bodyLimit, Response& out,
                bool& reusable) {
  http::request<http::string_body> req{request.method, request.target, 11};
  req.set(http::field::host, endpoint.authority);
  for (const auto& [name, value] : request.headers) req.set(name, value);
  if (request.body) req.body() = *request.body;
  req.prepare_payload();

  http::response_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  if (request.cutBody) {
    parser.body_limit(boost::none);
  } else {
    parser.body_limit(bodyLimit);
  }
  auto& lowest = conn.lowest();
  boost::system::error_code ec;
  const char* step = "write request";
  // A cut body is read piece by piece until it is complete or past the
  // limit; one piece more than the limit is all it ever holds.
  std::function<void(boost::system::error_code, std::size_t)> readMore =
      [&](boost::system::error_code rerr, std::size_t) {
        if (rerr || parser.is_done() || parser.get().body().size() > bodyLimit) {
          ec = rerr;
          lowest.expires_never();
          return;
        }
        http::async_read_some(stream, conn.buffer, parser, readMore);
      };
  bool aborted = RunUntilDone(
      conn.ioc, ctx,
      [&] {
        lowest.expires_at(deadline);
        http::async_write(stream, req, [&](boost::system::error_code werr, std::size_t) {
          if (werr) {
            ec = werr;
            return;
          }
          step = "read response";
          if (request.cutBody) {
            http::async_read_header(stream, conn.buffer, parser, readMore);
            return;
          }
          http::async_read(stream, conn.buffer, parser,
                           [&](boost::system::error_code rerr, std::size_t) {
                             ec = rerr;
                             lowest.expires_never();
                           });
        });
      },
      [&] { lowest.close(); });
  if (!aborted && ec == http::error::body_limit) return Fail(ErrResponseTooLarge);
  if (aborted || ec) return Fail(stepError(ctx, step, ec));
  out.status = parser.get().result_int();
  out.reason = std::string(parser.get().reason());
  out.body = std::move(parser.get().body());
  reusable = parser.get().keep_alive();
  if (out.body.size() > bodyLimit) {
    out.body.resize(bodyLimit);
    out.cut = true;
  }
  if (!parser.is_done()) reusable = false;
  return Ok();
}

}  // namespace

net::ssl::context& TLSContext() {
  // One context per value of the variables through which OpenSSL's default
  // store can be pointed elsewhere: the store is read when a context is
  // made, and later changes of the variables must count.
  static std::mutex mu;
  static auto* contexts = new std::map<std::pair<std::string, std::string>,
                                       std::unique_ptr<net::ssl::context>>();
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  std::lock_guard lock(mu);
  auto& slot = (*contexts)[{env("SSL_CERT_FILE"), env("SSL_CERT_DIR")}];
  if (!slot) {
    slot = std::make_unique<net::ssl::context>(net::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(slot->native_handle(), TLS1_2_VERSION);
    slot->set_verify_mode(net::ssl::verify_peer);
    boost::system::error_code ignored;  // an empty store refuses every server
    slot->set_default_verify_paths(ignored);
  }
  return *slot;
}

bool RunUntilDone(net::io_context& ioc, const base::Context& ctx, const std::function<void()>& start,
                  const std::function<void()>& abort) {
  std::atomic<bool> aborted{false};
  {
    std::stop_callback onStop(ctx.StopToken(), [&] {
      aborted = true;
      net::post(ioc, abort);
    });
    ioc.restart();
    start();
    ioc.run();
  }
  return aborted.load();
}

Status Dial(net::io_context& ioc, beast::tcp_stream& stream, const Endpoint& endpoint,
            const base::Context& ctx, std::optional<SteadyTime> deadline) {
  tcp::resolver resolver(ioc);
  boost::system::error_code ec;
  std::string what = "dial " + endpoint.host + ":" + endpoint.port;
  bool aborted = RunUntilDone(
      ioc, ctx,
      [&] {
        resolver.async_resolve(endpoint.host, endpoint.port, [&](auto rerr, tcp::resolver::results_type results) {
          if (rerr) {
            ec = rerr;
            return;
          }
          if (deadline) {
            stream.expires_at(*deadline);
          } else {
            stream.expires_never();
          }
          stream.async_connect(results, [&](auto cerr, const tcp::endpoint&) {
            ec = cerr;
            stream.expires_never();
          });
        });
      },
      [&] {
        resolver.cancel();
        stream.close();
      });
  if (aborted) return Fail(stepError(ctx, what, ec));
  if (ec) return Fail(stepError(ctx, what, ec));
  // Small requests and relay frames: holding them back to coalesce with
  // later writes would only add a delayed-ACK wait.
  stream.socket().set_option(tcp::no_delay(true), ec);
  return Ok();
}

Status HandshakeTLS(net::io_context& ioc, beast::ssl_stream<beast::tcp_stream>& stream,
                    const Endpoint& endpoint, const base::Context& ctx,
                    std::optional<SteadyTime> deadline) {
  SSL* ssl = stream.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (isAddress(endpoint.host)) {
    // Addresses are checked against the certificate's IP entries; SNI
    // carries names only.
    X509_VERIFY_PARAM_set1_ip_asc(param, endpoint.host.c_str());
  } else {
    // What SSL_set_tlsext_host_name does, without the macro's C cast.
    SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(endpoint.host.c_str()));
    X509_VERIFY_PARAM_set1_host(param, endpoint.host.c_str(), endpoint.host.size());
  }
  auto& lowest = beast::get_lowest_layer(stream);
  boost::system::error_code ec;
  bool aborted = RunUntilDone(
      ioc, ctx,
      [&] {
        if (deadline) lowest.expires_at(*deadline);
        stream.async_handshake(net::ssl::stream_base::client, [&](auto herr) {
          ec = herr;
          lowest.expires_never();
        });
      },
      [&] { lowest.close(); });
  if (aborted || ec) return Fail(stepError(ctx, "tls handshake", ec));
  return Ok();
}

Result<Response> RoundTrip(const base::Context& ctx, const Endpoint& endpoint,
                           const Request& request, SteadyTime deadline, std::size_t bodyLimit) {
  if (auto err = ctx.Err(); !err) return Fail(err.error());
  const std::string key = (endpoint.tls ? "tls|" : "tcp|") + endpoint.host + "|" + endpoint.port;
  auto conn = Pool::instance().take(key);
  if (!conn) {
    conn = std::make_unique<Connection>(endpoint.tls);
    if (auto st = Dial(conn->ioc, conn->lowest(), endpoint, ctx, deadline); !st) {
      return Fail(st.error());
    }
    if (endpoint.tls) {
      if (auto st = HandshakeTLS(conn->ioc, *conn->secure, endpoint, ctx, deadline); !st) {
        return Fail(st.error());
      }
    }
  }
  Response out;
  bool reusable = false;
  Status st = endpoint.tls ? exchange(*conn, *conn->secure, ctx, endpoint, request, deadline,
                                      bodyLimit, out, reusable)
                           : exchange(*conn, *conn->plain, ctx, endpoint, request, deadline,
                                      bodyLimit, out, reusable);
  if (!st) return Fail(st.error());
  if (reusable) Pool::instance().put(key, std::move(conn));
  return out;
}

}  // namespace velmorane::cloudsync::detail
