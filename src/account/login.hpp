#pragma once
// Browser sign-in: the service runs the exchange with the identity
// provider; the program starts a sign-in transaction, opens the page the
// service names in the system browser, and polls until the service reports
// the result. It never sees a password and stores nothing itself.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "account/profile.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace velmorane::account {

// Opens a page in the system browser.
using BrowserOpener = std::function<base::Status(const std::string& url)>;

struct LoginOptions {
  const base::Clock* clock = &base::SystemClock();
  // Waits between polls; tests shorten the second.
  std::chrono::nanoseconds second = std::chrono::seconds(1);
};

// A new profile with the new session and this device's identity; the
// master secret, its flag and the lock come from `previous`.
[[nodiscard]] base::Result<Profile> Login(const base::Context& ctx, const std::string& serverURL,
                                          const std::string& deviceName, const BrowserOpener& openBrowser,
                                          const Profile& previous, const LoginOptions& options = {});

// How long a sign-in stays open and how often it is polled, in seconds:
// the service's values within 1..600 and 1..5, else 300 and 1.
struct PollLimits {
  std::int64_t deadline = 300;
  std::int64_t interval = 1;
};
[[nodiscard]] PollLimits pollLimits(std::int64_t expiresIn, std::int64_t pollInterval);

// The URL may be shown in a browser: https, or http to this machine only.
[[nodiscard]] base::Status validateBrowserURL(const std::string& url);
// The URL is a browser URL on the server's scheme and host, at the server's
// base path followed by the authorization path.
[[nodiscard]] base::Status validateServerLaunchURL(const std::string& serverURL, const std::string& authURL);

// The server URL in the form two spellings of one server share (scheme and
// host in lower case, no trailing "/"); empty when it is no server URL.
[[nodiscard]] std::string NormalServerURL(const std::string& serverURL);

}  // namespace velmorane::account
