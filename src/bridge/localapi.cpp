// Terminals on this computer: the default shell, the coding agents and the
// administrator shell.

#include "bridge/app.hpp"
#include "localterm/localterm.hpp"
#include "elevated/elevated.hpp"

namespace velmorane::bridge {

base::Result<ConnectResponse> App::ConnectLocal(int cols, int rows) {
  return connectLocalAt("default", "", "", cols, rows);
}

base::Result<ConnectResponse> App::ConnectLocalAt(std::string folder, int cols, int rows) {
  return connectLocalAt("default", "", folder, cols, rows);
}

// Shared by ConnectLocal and ConnectLocalAt, which both ask for the "default" shell; ConnectLocal
// passes an empty folder. The startup command plays no part in starting the shell and is handed on
// with the stream.
base::Result<ConnectResponse> App::connectLocalAt(std::string_view shellKey, const std::string& startupCommand,
                                                  std::string_view folder, int cols, int rows) {
  // The application context bounds the program: shut-down ends it.
  auto started = localterm::StartShellAt(context(), shellKey, folder, cols, rows);
  // Returning here means a shell that failed to start is not registered.
  if (!started) return base::Fail(started.error());
  return registerLocalStream(started->stream, started->displayName, startupCommand, cols, rows);
}

// Provider and model already determine what is started, so the startup command stays empty.
base::Result<ConnectResponse> App::ConnectLocalAgentAt(std::string provider, std::string model, std::string folder,
                                                       int cols, int rows) {
  auto started = localterm::StartLocalAgentAt(context(), provider, model, folder, cols, rows);
  if (!started) return base::Fail(started.error());
  return registerLocalStream(started->stream, started->displayName, "", cols, rows);
}

// The elevated start yields a bare stream without a display name, hence the fixed title. It is
// tied to the application context like the other terminals.
base::Result<ConnectResponse> App::ConnectElevatedLocalAt(std::string folder, int cols, int rows) {
  auto stream = elevated::StartElevatedLocalShell(context(), folder, cols, rows);
  if (!stream) return base::Fail(stream.error());
  return registerLocalStream(*stream, "Administrator", "", cols, rows);
}

}  // namespace velmorane::bridge
