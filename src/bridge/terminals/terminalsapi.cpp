/*
 * Opens local, agent, elevated, telnet and serial terminals and manages them once they are open.
 * Each connect method obtains a stream, or leaves that to the registrar, and the registrar answers
 * with the ConnectResponse. Resize and Disconnect later look the session up by id in the shared
 * session manager. A stream that fails to open is reported before anything is registered.
 */
#include "bridge/terminals/terminalsapi.hpp"

#include "base/strings.hpp"
#include "bridge/common/appcontext.hpp"
#include "bridge/common/terminalregistrar.hpp"
#include "bridge/common/vaultaccess.hpp"
#include "bridge/services.hpp"
#include "elevated/elevated.hpp"
#include "localterm/localterm.hpp"
#include "localterm/serial.hpp"
#include "session/manager.hpp"
#include "session/session.hpp"
#include "transport/telnet/telnet.hpp"

namespace velmorane::bridge {

TerminalsAPI::TerminalsAPI(const Services& services, const AppContext& app, TerminalRegistrar& terminals,
                           VaultAccess& vaults)
    : services_(services), app_(app), terminals_(terminals), vaults_(vaults) {}

// The same as ConnectLocalAt with an empty folder.
base::Result<ConnectResponse> TerminalsAPI::ConnectLocal(int cols, int rows) {
  return terminals_.connectLocalAt("default", "", "", cols, rows);
}

base::Result<ConnectResponse> TerminalsAPI::ConnectLocalAt(std::string folder, int cols, int rows) {
  return terminals_.connectLocalAt("default", "", folder, cols, rows);
}

// The agent's process is started first and then registered under the display name the start
// returned, not under the provider or model asked for.
base::Result<ConnectResponse> TerminalsAPI::ConnectLocalAgentAt(std::string provider, std::string model,
                                                                std::string folder, int cols, int rows) {
  auto started = localterm::StartLocalAgentAt(app_.context(), provider, model, folder, cols, rows);
  if (!started) return base::Fail(started.error());
  return terminals_.registerLocalStream(started->stream, started->displayName, "", cols, rows);
}

base::Result<ConnectResponse> TerminalsAPI::ConnectElevatedLocalAt(std::string folder, int cols, int rows) {
  auto stream = elevated::StartElevatedLocalShell(app_.context(), folder, cols, rows);
  if (!stream) return base::Fail(stream.error());
  return terminals_.registerLocalStream(*stream, "Administrator", "", cols, rows);
}

base::Result<ConnectResponse> TerminalsAPI::ConnectTelnet(TelnetRequest req) {
  auto conn = telnet::Open(app_.context(), req.Host, req.Port, req.Cols, req.Rows);
  if (!conn) return base::Fail(conn.error());
  // Port 0 stands for telnet's standard port: 0 is registered as 23, while 2323 stays 2323. Open
  // receives the number as the caller gave it.
  int port = req.Port == 0 ? 23 : req.Port;
  std::shared_ptr<telnet::Conn> c = *conn;
  // The callback holds its own shared pointer, so the connection lives at least as long as
  // something can still resize it.
  session::ResizeFunc resize = [c](int cols, int rows) { return c->Resize(cols, rows); };
  return terminals_.registerStreamSession(c, std::move(resize), req.Cols, req.Rows,
                                          std::string(base::TrimSpace(req.Host)), port, "telnet");
}

base::Result<std::vector<std::string>> TerminalsAPI::SerialPorts() {
  auto ports = localterm::SerialPorts();
  if (!ports) return base::Fail(base::Wrap("list serial ports: ", ports.error()));
  return ports;
}

base::Result<ConnectResponse> TerminalsAPI::ConnectSerial(SerialRequest req) {
  // The line settings are passed on as given, zeros and empty texts included; no defaults are
  // filled in here.
  localterm::SerialRequest open{req.Port, req.BaudRate, req.DataBits, req.Parity, req.StopBits, req.Cols, req.Rows};
  auto port = localterm::OpenSerial(open);
  if (!port) return base::Fail(port.error());
  // A serial line has no window size: resizing its terminal does nothing.
  return terminals_.registerStreamSession(*port, nullptr, req.Cols, req.Rows, std::string(base::TrimSpace(req.Port)), 0,
                                          "serial");
}

// Counts as use of the vaults even when the id turns out to be unknown, because the touch comes
// first. Without a session manager each id is unknown.
base::Status TerminalsAPI::Resize(std::string id, int cols, int rows) {
  vaults_.touchVaults();
  std::shared_ptr<session::Session> s = services_.mgr ? services_.mgr->Get(id) : nullptr;
  if (!s) return base::Fail(base::Errorf("resize: unknown session {}", base::Quote(id)));
  return s->Resize(cols, rows);
}

base::Status TerminalsAPI::Disconnect(std::string id) {
  // This shared pointer keeps the session alive after Remove, so that it can still be closed
  // below.
  std::shared_ptr<session::Session> s = services_.mgr ? services_.mgr->Get(id) : nullptr;
  if (!s) return base::Fail(base::Errorf("disconnect: unknown session {}", base::Quote(id)));
  // Removed before closing, so the id is gone even if Close fails, and a second Disconnect for it
  // reports an unknown session.
  services_.mgr->Remove(id);
  // A session the other side has already closed is as good as disconnected, so that error counts
  // as success.
  if (auto st = s->Close(); !st && !base::Is(st.error(), session::ErrRemoteClosed)) return st;
  return base::Ok();
}

// Adds the local agents to the ordinary sessions, for example 3 and 1 give 4. A service that isn't
// there counts as 0.
int TerminalsAPI::ActiveSessionCount() {
  int count = services_.sessions ? services_.sessions->ActiveLen() : 0;
  if (services_.localAgents) count += services_.localAgents->ActiveLen();
  return count;
}

}  // namespace velmorane::bridge
