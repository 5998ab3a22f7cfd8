#pragma once
// One HTTPS GET whose body streams to the caller in chunks, for manifests
// and installers. Redirects are answers like any other (never followed);
// the peer is verified against the system's certificate store.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace velmorane::updates {

struct Origin {
  std::string text;  // "https://host[:port]"
  std::string host;
  std::string port;
  std::string authority;  // the Host header
};

// An https origin with a host and nothing else: no user information, no
// path (trailing "/" are dropped first), no query or fragment.
[[nodiscard]] base::Result<Origin> ParseOrigin(std::string_view text);

struct Answer {
  unsigned status = 0;
  std::string statusText;  // "204 No Content"
};

// GET `target` (path, already encoded) on the origin. The answer's header
// must arrive within `headerTimeout`; everything is bounded by `ctx`. At most
// `limit` bytes of the body are read and handed to `sink` (called only for
// status 200); a failing sink ends the read with its error.
[[nodiscard]] base::Result<Answer> Get(const base::Context& ctx, const Origin& origin, const std::string& target,
                                       std::chrono::steady_clock::duration headerTimeout, std::uint64_t limit,
                                       const std::function<base::Status(std::string_view)>& sink);

}  // namespace velmorane::updates
