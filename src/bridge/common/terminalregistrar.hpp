#pragma once
// The registration every terminal kind ends in: the session id ("s" and a
// counter), the registry, the one-use attach token, the session-log entry
// and the watcher that closes that entry. Shut-down waits for the watchers.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "bridge/common/connectresponse.hpp"
#include "session/stream.hpp"

namespace velmorane::session {
class Session;
}

namespace velmorane::bridge {

class AppContext;
class VaultAccess;
struct Services;

class TerminalRegistrar {
 public:
  TerminalRegistrar(const Services& services, const AppContext& app, VaultAccess& vaults);

  // The default shell or the shell `shellKey` in `folder`, with
  // `startupCommand` typed into it when not empty.
  [[nodiscard]] base::Result<ConnectResponse> connectLocalAt(std::string_view shellKey,
                                                             const std::string& startupCommand, std::string_view folder,
                                                             int cols, int rows);
  // Makes a started local program a registered terminal, logged with host
  // `displayName`, port 0 and user "local".
  [[nodiscard]] base::Result<ConnectResponse> registerLocalStream(std::shared_ptr<session::Stream> stream,
                                                                  const std::string& displayName,
                                                                  const std::string& startupCommand, int cols,
                                                                  int rows);
  // Makes an open byte stream (telnet, serial) a registered terminal;
  // `resize` may be empty. Port 0 means the stream has no network port.
  [[nodiscard]] base::Result<ConnectResponse> registerStreamSession(std::shared_ptr<session::ByteStream> stream,
                                                                    session::ResizeFunc resize, int cols, int rows,
                                                                    const std::string& host, int port,
                                                                    const std::string& user);
  // Registration shared by every terminal kind: id, registry, token, log
  // entry and watcher. `logFailure` words a log entry that could not begin;
  // `networkPort` is false for kinds that log port 0.
  [[nodiscard]] base::Result<ConnectResponse> registerSession(std::shared_ptr<session::Session> s,
                                                              const std::string& host, int port,
                                                              const std::string& user, std::string_view logFailure,
                                                              bool networkPort = true);
  // A shared terminal's viewer: "shared-" and the next value of the same
  // counter, registry, token and watcher; no session-log entry, since the
  // terminal is another user's.
  [[nodiscard]] base::Result<ConnectResponse> registerSharedViewer(std::shared_ptr<session::Session> s);

  // Counts a connection watcher; false once shut-down has begun, and the
  // caller then must not start it.
  [[nodiscard]] bool beginWatcher();
  void endWatcher();
  // Shut-down: refuses new watchers and waits for the running ones.
  void closeWatchers();

 private:
  // Registry, token and watcher of `s` under `id`; `log` begins its
  // session-log entry once the watcher is counted, and false leaves none.
  [[nodiscard]] base::Result<ConnectResponse> add(const std::string& id, std::shared_ptr<session::Session> s,
                                                  const std::function<void(const std::string& id)>& log);
  void watchConnection(const std::string& id, std::shared_ptr<session::Session> s, bool logged);

  const Services& services_;
  const AppContext& app_;
  VaultAccess& vaults_;

  // Session ids of every terminal kind are "s" (shared viewers "shared-")
  // and the next value.
  std::atomic<std::uint64_t> nextID_{0};

  std::mutex watchMu_;
  std::condition_variable watchCv_;
  int watchers_ = 0;
  bool watchClosed_ = false;
};

}  // namespace velmorane::bridge
