/*
 * Saves the page's diagnostic report to a file or sends it to the account service. Both ways
 * validate the report first, so an invalid one neither opens a dialog nor uses the network, and
 * the first step that fails ends the call with its error.
 */
#include "bridge/diagnostics/diagnosticsapi.hpp"

#include <chrono>

#include "bridge/account/accountsessions.hpp"
#include "bridge/common/appcontext.hpp"
#include "bridge/common/desktop.hpp"
#include "diagnostics/report.hpp"
#include "platform/shell.hpp"

namespace velmorane::bridge {

base::Result<std::string> DiagnosticsAPI::ExportDiagnosticLogs(std::string report) {
  if (auto st = diagnostics::ValidateReport(report); !st) return base::Fail(st.error());
  platform::Shell* shell = desktop_.shell();
  if (shell == nullptr) return base::Fail("dialogs: not available");
  auto chosen = shell->SaveFileDialog({.title = desktop_.text("Velmorane-Diagnosebericht speichern", "Save Velmorane diagnostic report"),
                                       .filters = {{desktop_.text("Textprotokoll (*.log)", "Text log (*.log)"), "*.log"}},
                                       .defaultName = diagnostics::DefaultFileName(clock_.Now())});
  if (!chosen) return base::Fail(chosen.error());
  // A cancelled dialog is a success with an empty path. It has to return before the extension is
  // added, or the empty path could become a file name.
  if (chosen->empty()) return std::string();
  std::string path = diagnostics::WithLogExtension(std::move(*chosen));
  if (auto st = diagnostics::WriteReport(path, report); !st) return base::Fail(st.error());
  return path;
}

base::Status DiagnosticsAPI::SendDiagnosticLogs(std::string report, std::string version) {
  if (auto st = diagnostics::ValidateReport(report); !st) return st;
  auto trimmed = diagnostics::ValidateVersion(version);
  if (!trimmed) return base::Fail(trimmed.error());
  auto [ctx, cancel] = base::WithTimeout(app_.context(), std::chrono::seconds(30));
  // Getting the transport and sending share the 30 seconds, so a slow first step leaves less for
  // the second.
  auto transport = sessions_.accountTransport(ctx);
  if (!transport) {
    cancel();
    return base::Fail(base::Wrap("diagnose: Velmorane-Account erforderlich: ", transport.error()));
  }
  // The trimmed version is sent, not the caller's text: "  v0.2.85 " goes out as "v0.2.85".
  auto sent = transport->Client.SendDiagnostic(ctx, transport->Profile.AccessToken, report, *trimmed);
  cancel();
  if (!sent) return base::Fail(base::Wrap("diagnose: Bericht senden: ", sent.error()));
  return base::Ok();
}

}  // namespace velmorane::bridge
