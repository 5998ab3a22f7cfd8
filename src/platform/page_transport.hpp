#pragma once
// The page transport: one loopback WebSocket per page that carries bound
// calls, their replies and the back end's events. Both shells use it; the
// window hands the page its address from a script injected at document
// start, the headless shell in the URL fragment.
//
// Wire protocol (JSON text frames):
//
//   page -> back end
//     {"t":"hello","token":"<hex>"}            first frame, always
//     {"t":"ready"}                            the page subscribed to events
//     {"t":"call","id":<int>,"method":"<Name>","args":[...]}
//     {"t":"window","op":"minimise"|"toggle-maximise"|"quit"|"drag"|"resize",
//      "edge":"top"|"right"|"bottom"|"left"}   (edge for resize only)
//     {"t":"open-url","url":"..."}
//
//   back end -> page
//     {"t":"reply","id":<int>,"result":<json>}
//     {"t":"reply","id":<int>,"error":"<text>"}
//     {"t":"event","name":"<event>","data":<json or null>}
//
// The page learns the address and token from
//   window.__velmorane = {"ws":"ws://127.0.0.1:<port>/","token":"<hex>"}
// (window) or from the URL fragment "#ws=<urlencoded>&token=<hex>"
// (headless; the page removes the fragment at once).
//
// Checks before anything runs: the upgrade's Host must be
// "127.0.0.1:<port>" (a rebound DNS name never matches), its Origin the
// app's own, and the first frame must carry the token (compared in
// constant time). A connection failing any of them is closed; no call of
// it reaches the back end. Headers are no proof (any program can send the
// right ones), so until its hello a connection may send one small frame,
// and only the newest few such connections are kept. A call whose id the
// page could not have sent (not a safe integer) is answered with an error
// under the id as it came.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/shell.hpp"

namespace velmorane::platform {

struct PageTransportOptions {
  // Serves the calls; must outlive the transport.
  const CallTarget* calls = nullptr;
  // The only Origin accepted: "app://main" for the window,
  // "http://127.0.0.1:<port>" for the headless pages.
  std::string origin;
  // Events held or unsent per page before further events are dropped: a
  // page stalled for seconds behind steady progress events loses none, and
  // an emitter gone wild costs at most this much memory per page.
  std::size_t eventQueueLimit = 4096;
  std::size_t eventQueueBytes = 16 << 20;
  // Called on the transport's thread; must not block.
  std::function<void(std::string_view op, std::string_view edge)> onWindowOp;
  std::function<void(std::string_view url)> onOpenURL;
  // A page said it is ready (once per page).
  std::function<void()> onReady;
};

class PageTransport {
 public:
  // Listens on 127.0.0.1 with a port the system picks, with a fresh token.
  [[nodiscard]] static base::Result<std::unique_ptr<PageTransport>> Start(PageTransportOptions options);
  ~PageTransport();
  PageTransport(const PageTransport&) = delete;
  PageTransport& operator=(const PageTransport&) = delete;

  // "ws://127.0.0.1:<port>/"
  [[nodiscard]] std::string URL() const;
  [[nodiscard]] std::uint16_t Port() const;
  // 64 hex digits (32 random bytes).
  [[nodiscard]] const std::string& Token() const;

  // Queues an event for every connected page; payload "" is null. Any
  // thread; never waits for the network. A page's queue that is full drops
  // the event and counts it.
  void Emit(std::string_view name, std::string_view payloadJson);
  // Events dropped so far over all pages.
  [[nodiscard]] std::uint64_t DroppedEvents() const;

  // Stops accepting, closes every page, then cancels the context of running
  // calls and waits (a bounded time) for their threads. Idempotent.
  void Close();

  struct Impl;

 private:
  explicit PageTransport(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmorane::platform
