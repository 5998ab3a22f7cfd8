/*
 * Turns a server address into a checked base and sends requests below it, over TLS or, for
 * loopback hosts, plain HTTP. Client::New settles scheme, host, port and path prefix once;
 * doRequest, GetText and DialSessionShare join their path to that prefix and hand endpoint, target
 * and headers to the transport. doRequest returns the raw body of a 2xx answer and turns another
 * status into a Problem, which AsProblem finds again in the error. GetText instead returns the
 * status as part of its result.
 */
#include "cloudsync/client.hpp"

#include <algorithm>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/strings.hpp"
#include "cloudsync/answer.hpp"
#include "cloudsync/transport.hpp"

namespace velmorane::cloudsync {

using base::Error;
using base::Fail;
using base::Result;
namespace http = boost::beast::http;

const Error ErrInvalidServerURL("sync: invalid server URL");
const Error ErrHTTPSRequired("sync: HTTPS is required outside localhost");
const Error ErrResponseTooLarge("sync: server response is too large");

namespace {

// Every request, connection and redirect included, ends after this.
constexpr auto kRequestTimeout = std::chrono::seconds(30);
// Answers are read whole before decoding; none the system expects comes
// near this, and a larger one is refused rather than buffered.
constexpr std::size_t kMaxResponseBytes = 16 * 1024 * 1024;
constexpr const char* kUserAgent = "Velmorane-Desktop/1";

// A header value holding a line break would add header lines of its own.
bool validHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 text
    // would be refused as control characters. Tab is the one control character let through.
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Works byte by byte, so a UTF-8 character becomes one escape per byte. With nothing in keep, "a
// b/" gives "a+b%2F" when spaceAsPlus is set and "a%20b%2F" otherwise.
std::string percentEncode(std::string_view s, std::string_view keep, bool spaceAsPlus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && spaceAsPlus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

// Keeps no reserved character, so "&", "=" or "+" inside a value can neither start another
// parameter nor be read as a space.
std::string queryEscape(std::string_view s) { return percentEncode(s, "", true); }

// The problem body over the status: each member that is present with the
// right type replaces the field; anything else is ignored.
Problem decodeProblem(unsigned status, const std::string& body) {
  Problem p;
  p.Status = status;
  nlohmann::json j;
  try {
    j = detail::ParseAnswer<nlohmann::json>(body, detail::kRecordAnswer, {});
  } catch (const std::exception&) {
    // A body that does not parse, such as an HTML error page, still yields a Problem with the HTTP
    // status.
    return p;
  }
  if (!j.is_object()) return p;
  // With HTTP status 502, a body status of 503 as a number replaces it, while "503" as a string is
  // ignored.
  if (auto it = j.find("status"); it != j.end() && it->is_number_integer()) {
    p.Status = it->get<std::int64_t>();
  }
  if (auto it = j.find("type"); it != j.end() && it->is_string()) p.Type = it->get<std::string>();
  if (auto it = j.find("detail"); it != j.end() && it->is_string()) {
    p.Detail = it->get<std::string>();
  }
  return p;
}

}  // namespace

std::string Problem::Error() const {
  if (!Detail.empty()) return Detail;
  return fmt::format("sync server returned status {}", Status);
}

const Problem* AsProblem(const base::Error& err) noexcept { return base::As<Problem>(err); }

bool loopback(std::string_view host) {
  if (base::EqualFold(host, "localhost")) return true;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(host), ec);
  // No name is looked up: a host other than "localhost" that is not an address literal counts as
  // remote, whatever it would resolve to.
  if (ec) return false;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6()).is_loopback();
  }
  return addr.is_loopback();
}

// A space becomes %20 here, since "+" is kept and stands for itself in a path.
std::string PathSegment(std::string_view id) { return percentEncode(id, "$&+=:@", false); }

Result<Client> Client::New(std::string_view serverURL) {
  auto parsed = boost::urls::parse_uri(base::TrimSpace(serverURL));
  if (!parsed || parsed->has_userinfo() || parsed->has_query() || parsed->has_fragment()) {
    return Fail(ErrInvalidServerURL);
  }
  Base b;
  // Takes the decoded host without IPv6 brackets, the form loopback() and dialling need. Other
  // host kinds leave it empty and are refused below.
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
      b.host = parsed->host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::ipv6:
      b.host = parsed->host_ipv6_address().to_string();
      break;
    case boost::urls::host_type::name:
      b.host = parsed->host_name();
      break;
    default:
      break;
  }
  if (b.host.empty()) return Fail(ErrInvalidServerURL);
  b.scheme = base::ToLower(parsed->scheme());
  if (b.scheme == "https") {
    // Any scheme but http and https ends here too, with the same error as http to a remote host.
    b.tls = true;
  } else if (b.scheme != "http" || !loopback(b.host)) {
    return Fail(ErrHTTPSRequired);
  }
  b.port = parsed->port();
  b.authority = parsed->encoded_host_and_port();
  // Request paths begin with "/", so a prefix of "/api/" must be cut to "/api" or the target would
  // read "/api//v1/...".
  b.path = parsed->encoded_path();
  while (!b.path.empty() && b.path.back() == '/') b.path.pop_back();
  return Client(std::move(b));
}

std::string Client::BaseURL() const { return base_.scheme + "://" + base_.authority + base_.path; }

namespace {

detail::Endpoint endpointOf(bool tls, const std::string& host, const std::string& port,
                            const std::string& authority) {
  return {tls, host, port.empty() ? (tls ? "443" : "80") : port, authority};
}

}  // namespace

Result<std::string> Client::doRequest(const Context& ctx, std::string_view method,
                                      std::string_view path, const std::string& token,
                                      const std::optional<std::string>& body) const {
  auto question = path.find('?');
  std::string target = base_.path + std::string(path.substr(0, question));
  if (question != std::string_view::npos) target += "?" + std::string(path.substr(question + 1));
  // With neither a prefix nor a path there is nothing to send, and an HTTP request line needs at
  // least "/".
  if (target.empty()) target = "/";
  // Names the request in transport failures; it holds no secret (tokens
  // travel in headers and bodies only).
  auto failed = [&](const Error& cause) {
    return Error(fmt::format("sync: request failed: {} \"{}://{}{}\": {}", method, base_.scheme,
                             base_.authority, target, cause.message()),
                 cause);
  };

  detail::Request req;
  req.method = http::string_to_verb(method);
  req.target = target;
  req.headers = {{"Accept", "application/json"}, {"User-Agent", kUserAgent}};
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body;
  }
  if (!token.empty()) {
    // Checked before any connection is made; the error names the header but does not repeat the
    // token.
    if (!validHeaderValue(token)) {
      return Fail(failed(Error("invalid header field value for \"Authorization\"")));
    }
    req.headers.emplace_back("Authorization", "Bearer " + token);
  }

  auto deadline = std::chrono::steady_clock::now() + kRequestTimeout;
  // The earlier limit wins: a context with 5 seconds left ends the request after 5, one with 60
  // after kRequestTimeout.
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  auto res = detail::RoundTrip(ctx, endpointOf(base_.tls, base_.host, base_.port, base_.authority),
                               req, deadline, kMaxResponseBytes);
  if (!res) {
    // Passed on unwrapped, so its text stays exactly that of ErrResponseTooLarge; other transport
    // errors gain the method and URL.
    if (base::Is(res.error(), ErrResponseTooLarge)) return Fail(res.error());
    return Fail(failed(res.error()));
  }
  if (res->status >= 200 && res->status <= 299) return std::move(res->body);
  Problem p = decodeProblem(res->status, res->body);
  // The Problem travels inside the error, so callers can read status and type through AsProblem
  // instead of parsing the text.
  return Fail(Error::WithDetail(p.Error(), p));
}

Result<Client::TextFile> Client::GetText(const Context& ctx, std::string_view path, std::size_t limit) const {
  detail::Request req;
  req.method = http::verb::get;
  req.target = base_.path + std::string(path);
  req.headers = {{"User-Agent", kUserAgent}};
  // Makes a body beyond the limit come back shortened, with cut set in the result, rather than
  // fail as in doRequest.
  req.cutBody = true;
  auto deadline = std::chrono::steady_clock::now() + kRequestTimeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  auto res = detail::RoundTrip(ctx, endpointOf(base_.tls, base_.host, base_.port, base_.authority), req, deadline,
                               limit);
  if (!res) return Fail(res.error());
  // The server may send no reason phrase; the standard one for the code then fills in, so a bare
  // 404 still reads "404 Not Found".
  std::string reason = !res->reason.empty() ? res->reason : std::string(http::obsolete_reason(http::int_to_status(res->status)));
  return TextFile{res->status, fmt::format("{} {}", res->status, reason), std::move(res->body), res->cut};
}

Result<std::unique_ptr<WebSocket>> Client::DialSessionShare(const Context& ctx,
                                                            const std::string& token,
                                                            const std::string& shareID,
                                                            const std::string& role,
                                                            ByteView relayToken) const {
  std::string target = base_.path + "/v1/session-shares/" + PathSegment(shareID) +
                       "/connect?role=" + queryEscape(role);
  // The relay token is raw bytes, hence base64url first; the escaping after it covers any "="
  // padding, which would become %3D.
  if (role == "viewer") target += "&token=" + queryEscape(base::EncodeBase64URL(relayToken));
  if (!validHeaderValue(token)) {
    return Fail(Error("sync: shared session connect failed: invalid header field value for \"Authorization\""));
  }
  detail::Headers headers = {{"Authorization", "Bearer " + token}, {"User-Agent", kUserAgent}};
  return detail::DialWebSocket(ctx, endpointOf(base_.tls, base_.host, base_.port, base_.authority),
                               target, headers);
}

}  // namespace velmorane::cloudsync
