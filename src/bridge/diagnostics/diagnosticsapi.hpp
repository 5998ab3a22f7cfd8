#pragma once
// The diagnostics report the page assembled: saved where the user picks,
// or sent to the account service with the signed-in account.

#include <memory>
#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace velmorane::bridge {

class AppContext;
class Desktop;
class AccountSessions;

class DiagnosticsAPI {
 public:
  DiagnosticsAPI(AppContext& app, Desktop& desktop, AccountSessions& sessions, const base::Clock& clock)
      : app_(app), desktop_(desktop), sessions_(sessions), clock_(clock) {}

  // The saved path; empty when the user cancels the save dialog.
  [[nodiscard]] base::Result<std::string> ExportDiagnosticLogs(std::string report);
  [[nodiscard]] base::Status SendDiagnosticLogs(std::string report, std::string version);

 private:
  AppContext& app_;
  Desktop& desktop_;
  AccountSessions& sessions_;
  const base::Clock& clock_;
};

}  // namespace velmorane::bridge
