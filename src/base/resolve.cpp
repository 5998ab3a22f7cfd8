/*
 * Runs the blocking getaddrinfo on a detached thread so that the caller can give up on a cancelled
 * context or a deadline. Both sides share a Lookup, whose mutex decides whether the result is
 * delivered or abandoned.
 */
#include "base/resolve.hpp"

#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace velmorane::base {

namespace {

// Shared by the waiting caller and the lookup thread, which may outlive it.
struct Lookup {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  bool abandoned = false;
  int rc = 0;
  addrinfo* list = nullptr;
};

}  // namespace

Result<AddrInfoList> LookupTCP(const Context& ctx, const std::string& host, const std::string& service,
                               SteadyTime deadline) {
  auto state = std::make_shared<Lookup>();
  std::thread([state, host, service] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    std::lock_guard lock(state->mu);
    // The caller has already left, so the list is freed here instead of being handed over.
    if (state->abandoned) {
      if (list != nullptr) ::freeaddrinfo(list);
      return;
    }
    state->done = true;
    state->rc = rc;
    state->list = list;
    state->cv.notify_all();
  }).detach();

  std::unique_lock lock(state->mu);
  std::stop_token stop = ctx.StopToken();
  // Wakes for a result, a stop request or the deadline. The context's own deadline arrives through
  // the stop token.
  state->cv.wait_until(lock, stop, deadline, [&] { return state->done; });
  // A result that is already in wins over a stop or timeout at the same moment.
  if (!state->done) {
    state->abandoned = true;
    if (ctx.Done()) return Fail(ctx.Err().error());
    return Fail(Error("i/o timeout"));
  }
  AddrInfoList list(state->list);
  if (state->rc != 0) return Fail(Error(::gai_strerror(state->rc)));
  return list;
}

}  // namespace velmorane::base
