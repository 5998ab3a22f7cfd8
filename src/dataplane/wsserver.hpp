#pragma once
// The terminal data plane: a WebSocket server on the loopback interface that
// carries each terminal session's output to its view and the view's
// keystrokes back, with pause and resume for flow control. A view attaches
// with a one-use token that the opener of the terminal asked for.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "dataplane/dataplane.hpp"
#include "session/manager.hpp"

namespace velmorane::dataplane {

// "bridge: too many pending attach tokens"
extern const base::Error ErrTooManyPendingTokens;
// "bridge: timed out waiting for in-flight attach connections"
extern const base::Error ErrAttachDrainTimeout;

class WSServer final : public DataPlane {
 public:
  // Attaches look sessions up in `mgr`. `clock` decides token expiry; it
  // must outlive the server.
  explicit WSServer(std::shared_ptr<session::Manager> mgr,
                    const base::Clock& clock = base::SystemClock());
  // Closes the server if nobody did.
  ~WSServer();
  WSServer(const WSServer&) = delete;
  WSServer& operator=(const WSServer&) = delete;

  // Listens on 127.0.0.1 with a port the system picks and serves "/attach".
  [[nodiscard]] base::Status Start() override;
  // The only Origin an attach may come from: the pages' own. Until one is
  // set every attach is refused.
  void SetPageOrigin(std::string origin) override;
  // "ws://127.0.0.1:<port>" once started.
  [[nodiscard]] std::string URL() const;
  // Called with the session id for every input frame; a frame it answers
  // false for is dropped. May be replaced at any time, also while views
  // type.
  void SetActivityHook(std::function<bool(std::string_view sessionId)> hook) override;
  // A one-use attach token for the session, valid for 60 s.
  [[nodiscard]] base::Result<std::string> IssueToken(const std::string& sessionID);
  // Stops serving and drops every attached view within 5 s; the sessions
  // stay open. Later calls return the first result.
  base::Status Close() override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

[[nodiscard]] std::unique_ptr<WSServer> NewWSServer(std::shared_ptr<session::Manager> mgr);

}  // namespace velmorane::dataplane
