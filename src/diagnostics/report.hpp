#pragma once
// The diagnostics report the page assembles: the rules it must keep before
// it is saved or sent, and how it is saved.

#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace velmorane::diagnostics {

inline constexpr std::size_t kMaxReportSize = 1024 * 1024;
inline constexpr std::size_t kMaxVersionSize = 64;

// "diagnose: Bericht ist leer", "diagnose: Bericht ist zu gross" or
// "diagnose: Bericht enthaelt ungueltigen Text", the first that applies.
[[nodiscard]] base::Status ValidateReport(std::string_view report);
// The version as sent: trimmed, 1 to 64 bytes of UTF-8 without control
// characters, else "diagnose: ungueltige Versionsangabe".
[[nodiscard]] base::Result<std::string> ValidateVersion(std::string_view version);

// "Velmorane-Diagnose-YYYYMMDD-HHMMSS.log" in local time.
[[nodiscard]] std::string DefaultFileName(base::WallTime now);
// The chosen path with ".log" appended when its last element has no
// extension.
[[nodiscard]] std::string WithLogExtension(std::string path);
// Validates and writes the report readable by its owner only (0600),
// replacing a file that is there; "diagnose: Bericht schreiben: ..." when
// the write fails.
[[nodiscard]] base::Status WriteReport(const std::string& path, std::string_view report);

}  // namespace velmorane::diagnostics
