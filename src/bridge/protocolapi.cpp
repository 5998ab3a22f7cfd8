// Terminals over telnet and serial lines.

#include "base/strings.hpp"
#include "bridge/app.hpp"
#include "localterm/serial.hpp"
#include "transport/telnet/telnet.hpp"

namespace velmorane::bridge {

// The session is registered only after the connection is open; a failed open returns its error
// before that.
base::Result<ConnectResponse> App::ConnectTelnet(TelnetRequest req) {
  auto conn = telnet::Open(context(), req.Host, req.Port, req.Cols, req.Rows);
  if (!conn) return base::Fail(conn.error());
  // Port 0 means telnet's usual 23 for the session's record, while Open gets the port as it was
  // requested.
  int port = req.Port == 0 ? 23 : req.Port;
  std::shared_ptr<telnet::Conn> c = *conn;
  // The callback holds its own shared pointer, so the connection stays alive for as long as a
  // resize can still be asked for.
  session::ResizeFunc resize = [c](int cols, int rows) { return c->Resize(cols, rows); };
  return registerStreamSession(c, std::move(resize), req.Cols, req.Rows, std::string(base::TrimSpace(req.Host)),
                               port, "telnet");
}

base::Result<std::vector<std::string>> App::SerialPorts() {
  auto ports = localterm::SerialPorts();
  if (!ports) return base::Fail(base::Wrap("list serial ports: ", ports.error()));
  return ports;
}

base::Result<ConnectResponse> App::ConnectSerial(SerialRequest req) {
  // Filled by position: the order here must follow the fields of localterm::SerialRequest.
  localterm::SerialRequest open{req.Port, req.BaudRate, req.DataBits, req.Parity, req.StopBits, req.Cols, req.Rows};
  auto port = localterm::OpenSerial(open);
  if (!port) return base::Fail(port.error());
  // A serial line has no window size: resizing its terminal does nothing.
  return registerStreamSession(*port, nullptr, req.Cols, req.Rows, std::string(base::TrimSpace(req.Port)), 0,
                               "serial");
}

}  // namespace velmorane::bridge
