/*
 * Turns shells, byte streams and ready sessions into registered terminals that a view can attach
 * to with a token. The public paths meet in add, which registers the session, issues the token,
 * counts a watcher, begins the log entry and starts a detached thread, undoing the earlier steps
 * if one of the first three fails. That thread waits for the session to end and then ends the log
 * entry. The watcher count under watchMu_ ties these threads to shut-down, which blocks until it
 * reaches zero.
 */
#include "bridge/common/terminalregistrar.hpp"

#include <thread>

#include "base/log.hpp"
#include "bridge/common/appcontext.hpp"
#include "bridge/common/vaultaccess.hpp"
#include "bridge/services.hpp"
#include "dataplane/wsserver.hpp"
#include "localterm/localterm.hpp"
#include "session/manager.hpp"
#include "session/session.hpp"
#include "transport/sshx/sshx.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {

namespace {

// The registry and the data plane are built together or not at all.
base::Status requireTerminals(const Services& s) {
  // add uses both pointers without a check of its own, so this has to run before a session gets
  // there.
  if (!s.mgr || !s.ws) return base::Fail("bridge: terminal sessions are not available in this build");
  return base::Ok();
}

}  // namespace

TerminalRegistrar::TerminalRegistrar(const Services& services, const AppContext& app, VaultAccess& vaults)
    : services_(services), app_(app), vaults_(vaults) {}

base::Result<ConnectResponse> TerminalRegistrar::connectLocalAt(std::string_view shellKey,
                                                                const std::string& startupCommand,
                                                                std::string_view folder, int cols, int rows) {
  // The application context bounds the program: shut-down ends it.
  auto started = localterm::StartShellAt(app_.context(), shellKey, folder, cols, rows);
  if (!started) return base::Fail(started.error());
  // The running stream is handed over here, and registerLocalStream closes it if any later step
  // fails.
  return registerLocalStream(started->stream, started->displayName, startupCommand, cols, rows);
}

base::Result<ConnectResponse> TerminalRegistrar::registerLocalStream(std::shared_ptr<session::Stream> stream,
                                                                     const std::string& displayName,
                                                                     const std::string& startupCommand, int cols,
                                                                     int rows) {
  // The stream arrives already started, so a refusal closes it here instead of leaving that to the
  // caller.
  if (auto st = requireTerminals(services_); !st) {
    (void)stream->Close();
    return base::Fail(st.error());
  }
  // The callback holds its own reference to the stream, so a resize never reaches a destroyed one.
  session::ResizeFunc resize = [stream](int c, int r) { return stream->Resize(c, r); };
  auto s = session::OpenStream(app_.context(), stream, cols, rows, std::move(resize));
  if (!s) {
    (void)stream->Close();
    return base::Fail(s.error());
  }
  if (!startupCommand.empty()) {
    // Queued before the view attaches: the shell reads it as soon as it
    // starts, whether or not anyone watches yet.
    if (auto st = (*s)->Write(startupCommand + "\r"); !st) {
      (void)(*s)->Close();
      return base::Fail(base::Wrap("local terminal: startup command: ", st.error()));
    }
  }
  // Port 0 goes with a false networkPort, which tells the log that the zero is meant.
  return registerSession(*s, displayName, 0, "local", "velmorane: lokales Sitzungslog nicht begonnen: ", false);
}

base::Result<ConnectResponse> TerminalRegistrar::registerStreamSession(std::shared_ptr<session::ByteStream> stream,
                                                                       session::ResizeFunc resize, int cols, int rows,
                                                                       const std::string& host, int port,
                                                                       const std::string& user) {
  if (auto st = requireTerminals(services_); !st) {
    (void)stream->Close();
    return base::Fail(st.error());
  }
  auto s = session::OpenStream(app_.context(), stream, cols, rows, std::move(resize));
  if (!s) {
    (void)stream->Close();
    return base::Fail(s.error());
  }
  // A telnet stream on port 23 is logged as having a network port, a serial line with port 0 as
  // having none.
  return registerSession(*s, host, port, user, "velmorane: protocol session log not started: ", port != 0);
}

// Expects the registry and the data plane to be present; it does not check them itself. The
// counter's old value plus one makes the first id "s1", and a shared viewer opened next would be
// "shared-2".
base::Result<ConnectResponse> TerminalRegistrar::registerSession(std::shared_ptr<session::Session> s,
                                                                 const std::string& host, int port,
                                                                 const std::string& user, std::string_view logFailure,
                                                                 bool networkPort) {
  // Consumed even when the opening fails from here on.
  std::string id = "s" + std::to_string(nextID_.fetch_add(1) + 1);
  // The captures are references, which works only because add runs the callback before it returns
  // and never passes it to the watcher thread.
  return add(id, std::move(s), [&](const std::string& sessionID) {
    auto store = vaults_.vaultStore();
    // Logging is optional: without a vault store, or when the entry cannot begin, the terminal
    // still opens.
    if (!store) return;
    vault::SessionLog entry;
    entry.SessionID = sessionID;
    entry.Host = host;
    entry.Port = port;
    entry.User = user;
    entry.StartedAt = services_.clock->Now();
    if (auto st = (*store)->BeginSessionLog(entry, networkPort); !st) base::Logf("{}{}", logFailure, st.error());
  });
}

base::Result<ConnectResponse> TerminalRegistrar::registerSharedViewer(std::shared_ptr<session::Session> s) {
  if (auto st = requireTerminals(services_); !st) {
    (void)s->Close();
    return base::Fail(st.error());
  }
  std::string id = "shared-" + std::to_string(nextID_.fetch_add(1) + 1);
  // The null callback becomes an empty function, which add reads as a session without a log entry.
  return add(id, std::move(s), nullptr);
}

base::Result<ConnectResponse> TerminalRegistrar::add(const std::string& id, std::shared_ptr<session::Session> s,
                                                     const std::function<void(const std::string& id)>& log) {
  if (auto st = services_.mgr->Add(id, s); !st) {
    (void)s->Close();
    return base::Fail(st.error());
  }
  auto token = services_.ws->IssueToken(id);
  if (!token) {
    // The id is already in the registry, so it is taken out before the session closes; otherwise
    // it would go on naming a dead session.
    services_.mgr->Remove(id);
    (void)s->Close();
    return base::Fail(token.error());
  }
  // Counted before the log entry begins: shut-down then keeps the vault
  // store open until the watcher has ended the entry, and once shut-down
  // has begun no entry is begun that nobody would end.
  if (!beginWatcher()) {
    services_.mgr->Remove(id);
    (void)s->Close();
    return base::Fail("bridge: shutting down");
  }
  // Tells whether a callback was given, not whether the entry could begin. The watcher tries to
  // end the entry in either case, and a failure there is only logged.
  bool logged = static_cast<bool>(log);
  if (logged) log(id);
  // The detached thread uses this object through `this`, so the registrar must outlive it;
  // closeWatchers has to return before destruction. The id is copied because the caller's string
  // may be gone by then.
  std::thread([this, id, s = std::move(s), logged]() mutable { watchConnection(id, std::move(s), logged); }).detach();
  return ConnectResponse{id, services_.ws->URL(), *token};
}

void TerminalRegistrar::watchConnection(const std::string& id, std::shared_ptr<session::Session> s, bool logged) {
  // Stream sessions have no connection to probe: they end when their
  // stream does, and only the log entry is left to close.
  std::string reason = "closed";
  // The cast gives null for a missing connection as well as for one of another kind, and both skip
  // the probing.
  if (auto conn = std::dynamic_pointer_cast<sshx::KeepaliveConn>(s->Conn())) {
    sshx::KeepaliveOptions opts{services_.keepaliveInterval, services_.keepaliveTimeout, services_.keepaliveFailures,
                                s->Done().Token()};
    // An error here is taken as a lost connection: it changes the logged reason and closes the
    // session before the wait on Done.
    if (auto st = sshx::Watch(app_.context(), *conn, opts); !st) {
      reason = "connection-lost";
      base::Logf("bridge: {} — Sitzung wird beendet", st.error());
      (void)s->Close();
    }
  }
  s->Done().Wait();
  // Dropped before the watcher is counted out, so shut-down never goes on while this thread still
  // holds the session.
  s.reset();
  // The store is fetched only now, so a long session does not hold a reference to it all along.
  if (auto store = vaults_.vaultStore(); logged && store) {
    if (auto st = (*store)->EndSessionLog(id, reason, services_.clock->Now()); !st) {
      base::Logf("velmorane: Sitzungslog nicht beendet: {}", st.error());
    }
  }
  // Has to come last: once the count is zero, closeWatchers may return and the members used above
  // may go away.
  endWatcher();
}

// Flag and count change under one mutex, so closeWatchers either waits for this watcher or has
// already refused it. Each true needs exactly one endWatcher, or shut-down blocks for good.
bool TerminalRegistrar::beginWatcher() {
  std::lock_guard lock(watchMu_);
  if (watchClosed_) return false;
  ++watchers_;
  return true;
}

void TerminalRegistrar::endWatcher() {
  std::lock_guard lock(watchMu_);
  // Notified with the mutex held, so the waiter cannot return and let the condition variable be
  // destroyed during the call.
  if (--watchers_ == 0) watchCv_.notify_all();
}

void TerminalRegistrar::closeWatchers() {
  // A connect still running must not start a watcher after this point.
  std::unique_lock lock(watchMu_);
  watchClosed_ = true;
  // The wait releases the mutex, which endWatcher needs. No session is ended here, so this blocks
  // for as long as a watched one stays open.
  watchCv_.wait(lock, [&] { return watchers_ == 0; });
}

}  // namespace velmorane::bridge
