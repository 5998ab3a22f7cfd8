#pragma once
// Host name lookup that a deadline and a context can end. The system's
// resolver cannot be interrupted and may wait on a silent name server far
// longer than a connection's whole time limit.

#include <netdb.h>

#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace velmorane::base {

struct AddrInfoFree {
  void operator()(addrinfo* list) const noexcept {
    if (list != nullptr) ::freeaddrinfo(list);
  }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

// The addresses of `host` for a TCP connection to `service`. The lookup
// runs on a thread of its own; when `deadline` passes first this answers
// "i/o timeout", when `ctx` ends first its error, and the lookup is left to
// finish and free its answer alone. A failed lookup answers the resolver's
// text.
[[nodiscard]] Result<AddrInfoList> LookupTCP(const Context& ctx, const std::string& host, const std::string& service,
                                             SteadyTime deadline);

}  // namespace velmorane::base
