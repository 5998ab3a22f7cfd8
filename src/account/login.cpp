/*
 * Runs the browser sign-in from the device's key pair to a finished profile. Login picks or
 * creates the device identity, starts a transaction, checks the page address, opens the browser
 * and then polls until the service answers or time runs out. The address checks and the server
 * comparison share one parser, so scheme and host are compared in lower case throughout. Nothing
 * is kept between calls: the outcome is a profile or an error, and the caller's previous profile
 * is left unchanged.
 */
#include "account/login.hpp"

#include <boost/url/parse.hpp>

#include "base/strings.hpp"
#include "cloudsync/client.hpp"
#include "synccrypto/devicekey.hpp"

namespace velmorane::account {

namespace {

constexpr std::string_view kAuthorizePath = "/v1/auth/oidc/authorize";
constexpr const char* kInvalidAuthURL = "account: server returned an invalid authorization URL";
constexpr const char* kForeignServer = "account: login must start on the configured Velmorane server";

struct Parsed {
  std::string scheme;     // lower case
  std::string authority;  // host and port, lower case
  std::string host;       // without port and brackets
  std::string path;
  bool userinfo = false;
  bool fragment = false;
};

// Gives nothing for text that does not parse or has no scheme, so callers can rely on the scheme
// being set.
std::optional<Parsed> parse(const std::string& url) {
  auto u = boost::urls::parse_uri_reference(base::TrimSpace(url));
  if (!u || !u->has_scheme()) return std::nullopt;
  Parsed p;
  p.scheme = base::ToLower(u->scheme());
  p.authority = base::ToLower(u->encoded_host_and_port());
  // An IPv6 host is written from its address, so "[::1]" becomes "::1", without the brackets that
  // remain in the authority.
  switch (u->host_type()) {
    case boost::urls::host_type::ipv4:
      p.host = u->host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::ipv6:
      p.host = u->host_ipv6_address().to_string();
      break;
    default:
      p.host = u->host();
      break;
  }
  // The path stays percent-encoded and in its own letter case, so "/V1/auth" does not equal
  // "/v1/auth".
  p.path = u->encoded_path();
  p.userinfo = u->has_userinfo();
  p.fragment = u->has_fragment();
  return p;
}

}  // namespace

PollLimits pollLimits(std::int64_t expiresIn, std::int64_t pollInterval) {
  PollLimits out;
  // A service that asks for longer or for nothing at all gets the usual
  // five minutes; polling faster than once a second is never needed.
  if (expiresIn >= 1 && expiresIn <= 600) out.deadline = expiresIn;
  // The two values fall back separately: 601 and 3 give a deadline of 300 and an interval of 3.
  if (pollInterval >= 1 && pollInterval <= 5) out.interval = pollInterval;
  return out;
}

std::string NormalServerURL(const std::string& serverURL) {
  auto client = cloudsync::Client::New(serverURL);
  if (!client) return "";
  auto p = parse(client->BaseURL());
  if (!p) return "";
  return p->scheme + "://" + p->authority + p->path;
}

base::Status validateBrowserURL(const std::string& url) {
  auto p = parse(url);
  if (!p || p->host.empty() || p->userinfo || p->fragment) return base::Fail(kInvalidAuthURL);
  if (p->scheme == "https") return base::Ok();
  if (p->scheme == "http" && cloudsync::loopback(p->host)) return base::Ok();
  return base::Fail("account: authorization URL requires HTTPS outside localhost");
}

base::Status validateServerLaunchURL(const std::string& serverURL, const std::string& authURL) {
  // This check runs first, so a page with plain http on a remote host reports the HTTPS error even
  // if it is on the configured server.
  if (auto st = validateBrowserURL(authURL); !st) return st;
  auto server = parse(serverURL);
  auto auth = parse(authURL);
  if (!server || !auth) return base::Fail(kForeignServer);
  // Without this, a base of "/base/" would ask for "/base//v1/auth/oidc/authorize". The query is
  // not compared, since the page may carry its transaction there.
  std::string basePath = server->path;
  while (!basePath.empty() && basePath.back() == '/') basePath.pop_back();
  if (server->scheme != auth->scheme || server->authority != auth->authority ||
      auth->path != basePath + std::string(kAuthorizePath)) {
    return base::Fail(kForeignServer);
  }
  return base::Ok();
}

base::Result<Profile> Login(const base::Context& ctx, const std::string& serverURL, const std::string& deviceName,
                            const BrowserOpener& openBrowser, const Profile& previous, const LoginOptions& options) {
  std::string name(base::TrimSpace(deviceName));
  if (name.empty()) return base::Fail("account: device name is required");
  auto client = cloudsync::Client::New(serverURL);
  if (!client) return base::Fail(client.error());

  std::string deviceID;
  SecretBytes devicePrivate;
  Blob devicePublic;
  // Normal forms are compared so that a trailing slash or an upper-case host does not register the
  // device again.
  bool sameServer = !previous.ServerURL.empty() && NormalServerURL(previous.ServerURL) == NormalServerURL(serverURL);
  // The ID is reused only together with both keys. In the other branch it stays empty, so an old
  // ID is never sent with a new key.
  if (sameServer && previous.DevicePrivate.size() == synccrypto::kDeviceKeySize &&
      previous.DevicePublic.size() == synccrypto::kDeviceKeySize) {
    deviceID = previous.DeviceID;
    devicePrivate = previous.DevicePrivate;
    devicePublic = previous.DevicePublic;
  } else {
    auto pair = synccrypto::Generate();
    if (!pair) return base::Fail(pair.error());
    devicePrivate = std::move(pair->Private);
    devicePublic = std::move(pair->Public);
  }

  auto start = client->StartOIDC(ctx, deviceID, name, devicePublic);
  if (!start) return base::Fail(base::Wrap("account: start server login: ", start.error()));
  if (start->TransactionID.empty() || start->PollSecret.empty() || start->AuthorizationURL.empty()) {
    return base::Fail("account: server returned an incomplete login transaction");
  }
  // Must come before the browser opens, because the address was chosen by the service's answer.
  if (auto st = validateServerLaunchURL(client->BaseURL(), start->AuthorizationURL); !st) return base::Fail(st.error());
  if (auto st = openBrowser(start->AuthorizationURL); !st) {
    return base::Fail(base::Wrap("account: open browser: ", st.error()));
  }

  auto [expiresIn, interval] = pollLimits(start->ExpiresIn, start->PollInterval);
  auto [waitCtx, cancel] = base::WithTimeout(ctx, expiresIn * options.second);
  // Releases the timeout on every way out of the loop below.
  struct Cancel {
    base::CancelFunc& fn;
    ~Cancel() { fn(); }
  } cancelOnExit{cancel};

  // The first poll goes out without a wait. Polls run under ctx, not waitCtx, so the sign-in
  // deadline ends the pause between polls but does not interrupt a request under way.
  for (;;) {
    auto poll = client->PollOIDC(ctx, start->TransactionID, start->PollSecret);
    if (!poll) {
      if (ctx.Done()) return base::Fail(ctx.Err().error());
      return base::Fail(base::Wrap("account: poll server login: ", poll.error()));
    }
    if (poll->Status == "pending") {
      if (waitCtx.WaitFor(interval * options.second)) {
        // waitCtx also ends when ctx does, so ctx is asked first to tell the caller's cancellation
        // from a timeout.
        if (ctx.Done()) return base::Fail(ctx.Err().error());
        return base::Fail("account: login timed out");
      }
      continue;
    }
    if (poll->Status == "failed") {
      // Trimming serves only to detect a blank message; any other text is passed on with its
      // spaces.
      if (base::TrimSpace(poll->Message).empty()) {
        return base::Fail("account: Die Anmeldung konnte nicht abgeschlossen werden.");
      }
      return base::Fail("account: " + poll->Message);
    }
    if (poll->Status != "ready") return base::Fail("account: server returned an invalid login state");
    if (!poll->Session || poll->Session->AccessToken.empty() || poll->Session->RefreshToken.empty()) {
      return base::Fail("account: server returned an incomplete session");
    }
    const cloudsync::Session& s = *poll->Session;
    Profile p;
    p.ServerURL = serverURL;
    p.ProviderName = std::string(base::TrimSpace(start->ProviderName));
    if (p.ProviderName.empty()) p.ProviderName = "OpenID Connect";
    p.UserID = s.User.ID;
    p.Email = s.User.Email;
    p.Name = s.User.Name;
    // Taken from the session, not from the ID sent at the start, which is empty for a new device.
    p.DeviceID = s.Device.ID;
    p.DeviceName = name;
    // Moving out of the locals inside the loop is sound because this pass returns.
    p.DevicePrivate = std::move(devicePrivate);
    p.DevicePublic = std::move(devicePublic);
    p.AccessToken = s.AccessToken;
    p.RefreshToken = s.RefreshToken;
    // The service gives a lifetime, stored here as a point in time: 900 s at clock 1000 gives
    // 1900.
    p.AccessExpires = base::UnixSeconds(options.clock->Now()) + s.ExpiresIn;
    p.MasterSecret = previous.MasterSecret;
    p.MasterReady = previous.MasterReady;
    p.Lock = previous.Lock;
    return p;
  }
}

}  // namespace velmorane::account
