#pragma once
// Terminals on this computer and on plain lines: the default shell, the
// coding agents, the administrator shell, telnet and serial ports; and the
// calls that act on a live terminal of any kind. Each opener starts its
// transport, registers it as a session and returns where the view
// attaches; a failure leaves nothing open.

#include <string>
#include <vector>

#include "base/error.hpp"
#include "bridge/common/connectresponse.hpp"

namespace velmorane::bridge {

class AppContext;
class TerminalRegistrar;
class VaultAccess;
struct Services;

// The telnet dialog's request; port 0 means 23.
struct TelnetRequest {
  std::string Host;
  int Port = 0;
  int Cols = 0;
  int Rows = 0;
};

// The serial dialog's request; zero baud rate and data bits mean 115200
// and 8, empty parity and stop bits mean none and 1.
struct SerialRequest {
  std::string Port;
  int BaudRate = 0;
  int DataBits = 0;
  std::string Parity;
  std::string StopBits;
  int Cols = 0;
  int Rows = 0;
};

class TerminalsAPI {
 public:
  TerminalsAPI(const Services& services, const AppContext& app, TerminalRegistrar& terminals, VaultAccess& vaults);

  // The default shell in the home folder.
  [[nodiscard]] base::Result<ConnectResponse> ConnectLocal(int cols, int rows);
  // The default shell in `folder` (blank: the home folder).
  [[nodiscard]] base::Result<ConnectResponse> ConnectLocalAt(std::string folder, int cols, int rows);
  // A coding agent ("codex" or "claude") with `model` in `folder`.
  [[nodiscard]] base::Result<ConnectResponse> ConnectLocalAgentAt(std::string provider, std::string model,
                                                                  std::string folder, int cols, int rows);
  // An administrator shell; blocks while the user answers the consent
  // prompt.
  [[nodiscard]] base::Result<ConnectResponse> ConnectElevatedLocalAt(std::string folder, int cols, int rows);
  [[nodiscard]] base::Result<ConnectResponse> ConnectTelnet(TelnetRequest req);
  // The serial ports present; empty, never null, when there are none.
  [[nodiscard]] base::Result<std::vector<std::string>> SerialPorts();
  [[nodiscard]] base::Result<ConnectResponse> ConnectSerial(SerialRequest req);
  // Resizes a live terminal of any kind.
  [[nodiscard]] base::Status Resize(std::string id, int cols, int rows);
  // Unregisters and closes a terminal of any kind; a peer that had already
  // closed counts as success.
  [[nodiscard]] base::Status Disconnect(std::string id);
  // Live terminals plus running local agents.
  int ActiveSessionCount();

 private:
  const Services& services_;
  const AppContext& app_;
  TerminalRegistrar& terminals_;
  VaultAccess& vaults_;
};

}  // namespace velmorane::bridge
