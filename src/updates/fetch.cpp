/*
 * Fetches one resource over HTTPS and streams the body of a 200 answer to the caller's sink piece
 * by piece. ParseOrigin first reduces the server's address to the host, port and authority that
 * Get needs. Get opens a new connection for each call, and dialling, handshake, request and
 * response header share one deadline; the body is bound only by the context's deadline, if it has
 * one. Any other status, redirects included, is returned without reading its body.
 */
#include "updates/fetch.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "base/strings.hpp"
#include "cloudsync/transport.hpp"

namespace velmorane::updates {

namespace http = boost::beast::http;
namespace detail = velmorane::cloudsync::detail;

namespace {

constexpr std::size_t kHeaderLimit = 16 * 1024;

base::Error stepError(const base::Context& ctx, std::string_view what, const boost::system::error_code& ec) {
  // The context is asked first: cancelling closes the socket, and the resulting socket error would
  // hide the real cause.
  if (auto err = ctx.Err(); !err) return err.error();
  if (ec == boost::beast::error::timeout) return base::Errorf("{}: timed out", what);
  return base::Errorf("{}: {}", what, ec.message());
}

}  // namespace

base::Result<Origin> ParseOrigin(std::string_view text) {
  text = base::TrimSpace(text);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  auto invalid = [] { return base::Fail("update: invalid server origin"); };
  auto url = boost::urls::parse_uri(text);
  if (!url) return invalid();
  if (url->scheme() != "https" || !url->has_authority() || url->host().empty() || url->has_userinfo() ||
      !url->encoded_path().empty() || url->has_query() || url->has_fragment()) {
    return invalid();
  }
  Origin o;
  o.text = std::string(text);
  o.host = url->host_address();
  o.port = url->has_port() && !url->port().empty() ? std::string(url->port()) : "443";
  o.authority = std::string(url->encoded_host_and_port());
  return o;
}

base::Result<Answer> Get(const base::Context& ctx, const Origin& origin, const std::string& target,
                         std::chrono::steady_clock::duration headerTimeout, std::uint64_t limit,
                         const std::function<base::Status(std::string_view)>& sink) {
  if (auto err = ctx.Err(); !err) return base::Fail(err.error());
  detail::Endpoint endpoint{.tls = true, .host = origin.host, .port = origin.port, .authority = origin.authority};
  const auto ctxDeadline = ctx.Deadline();
  // Fixed once, before dialling: with a 10 second timeout, 4 seconds spent connecting leave 6 for
  // everything up to the header.
  auto headerDeadline = std::chrono::steady_clock::now() + headerTimeout;
  if (ctxDeadline) headerDeadline = std::min(headerDeadline, *ctxDeadline);

  boost::asio::io_context ioc;
  boost::beast::ssl_stream<boost::beast::tcp_stream> stream(ioc, detail::TLSContext());
  auto& lowest = boost::beast::get_lowest_layer(stream);
  if (auto st = detail::Dial(ioc, lowest, endpoint, ctx, headerDeadline); !st) return base::Fail(st.error());
  if (auto st = detail::HandshakeTLS(ioc, stream, endpoint, ctx, headerDeadline); !st) return base::Fail(st.error());

  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, origin.authority);
  req.set(http::field::user_agent, "Velmorane-Updater");
  req.set(http::field::connection, "close");
  boost::beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.header_limit(kHeaderLimit);
  // The parser's own default limit is switched off because the loop below counts the bytes against
  // `limit`.
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  const char* step = "send request";
  bool aborted = detail::RunUntilDone(
      ioc, ctx,
      [&] {
        lowest.expires_at(headerDeadline);
        http::async_write(stream, req, [&](boost::system::error_code werr, std::size_t) {
          if (werr) {
            ec = werr;
            return;
          }
          // Moved on inside the callback, so a failure is reported under the step that was
          // actually reached.
          step = "read response header";
          http::async_read_header(stream, buffer, parser, [&](boost::system::error_code rerr, std::size_t) {
            ec = rerr;
            // Lifts the header deadline so that it cannot expire during the body.
            lowest.expires_never();
          });
        });
      },
      [&] { lowest.close(); });
  if (aborted || ec) return base::Fail(stepError(ctx, step, ec));

  const auto& head = parser.get();
  Answer answer;
  answer.status = head.result_int();
  std::string reason(head.reason());
  if (reason.empty()) reason = std::string(http::obsolete_reason(head.result()));
  answer.statusText = std::to_string(answer.status) + " " + reason;
  if (answer.status != 200) return answer;

  std::array<char, 64 * 1024> chunk;
  std::uint64_t total = 0;
  while (!parser.is_done() && total < limit) {
    // With a limit of 100000, the first read asks for 65536 bytes; if they all arrive, the next
    // asks for 34464. A longer body is cut at the limit and Get still succeeds.
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), limit - total));
    parser.get().body().data = chunk.data();
    parser.get().body().size = want;
    ec = {};
    aborted = detail::RunUntilDone(
        ioc, ctx,
        [&] {
          if (ctxDeadline) lowest.expires_at(*ctxDeadline);
          http::async_read(stream, buffer, parser, [&](boost::system::error_code rerr, std::size_t) {
            ec = rerr;
            lowest.expires_never();
          });
        },
        [&] { lowest.close(); });
    // need_buffer only says that the chunk is full and more body may follow.
    if (aborted || (ec && ec != http::error::need_buffer)) return base::Fail(stepError(ctx, "read response body", ec));
    // The parser leaves the unused room in size: 536 left of 65536 means 65000 bytes arrived.
    std::size_t got = want - parser.get().body().size;
    total += got;
    if (got > 0) {
      if (auto st = sink(std::string_view(chunk.data(), got)); !st) return base::Fail(st.error());
    }
  }
  return answer;
}

}  // namespace velmorane::updates
