/*
 * Checks a diagnostics report and a version string against size and text rules, builds file names
 * for saving, and writes the report. WriteReport() runs ValidateReport() first, so a refused
 * report never touches an existing file. The naming helpers work on strings alone and do not look
 * at the file system.
 */
#include "diagnostics/report.hpp"

#include <ctime>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/strings.hpp"

namespace velmorane::diagnostics {

namespace {

// U+0000..U+001F, U+007F and the C1 controls U+0080..U+009F (0xC2 0x80..0x9F
// in well-formed UTF-8).
bool hasControls(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // Needs valid UTF-8, where 0xC2 is always a lead byte: C2 85 is refused, while C2 A0 and the
    // C3 A9 of "é" pass.
    if (c == 0xC2 && i + 1 < s.size()) {
      auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

base::Status ValidateReport(std::string_view report) {
  if (base::TrimSpace(report).empty()) return base::Fail("diagnose: Bericht ist leer");
  if (report.size() > kMaxReportSize) return base::Fail("diagnose: Bericht ist zu gross");
  // NUL is valid UTF-8, so it needs its own search; other control characters are allowed in a
  // report.
  if (!base::ValidUTF8(report) || report.find('\0') != std::string_view::npos) {
    return base::Fail("diagnose: Bericht enthaelt ungueltigen Text");
  }
  return base::Ok();
}

base::Result<std::string> ValidateVersion(std::string_view version) {
  version = base::TrimSpace(version);
  // The size is counted in bytes after trimming, and hasControls() runs only once the text is
  // known to be valid UTF-8.
  if (version.empty() || version.size() > kMaxVersionSize || !base::ValidUTF8(version) || hasControls(version)) {
    return base::Fail("diagnose: ungueltige Versionsangabe");
  }
  return std::string(version);
}

std::string DefaultFileName(base::WallTime now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  return fmt::format("Velmorane-Diagnose-{:04}{:02}{:02}-{:02}{:02}{:02}.log", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

std::string WithLogExtension(std::string path) {
  auto sep = path.find_last_of("/\\");
  std::string_view last = sep == std::string::npos ? std::string_view(path) : std::string_view(path).substr(sep + 1);
  // Only the last element counts: "/home/u.d/bericht" gains ".log" despite the dot in its
  // directory. `last` points into `path`, so it must not be used after the append.
  if (last.find('.') == std::string_view::npos) path += ".log";
  return path;
}

base::Status WriteReport(const std::string& path, std::string_view report) {
  if (auto st = ValidateReport(report); !st) return st;
  if (auto st = base::WriteFileAtomic(path, report, 0600); !st) {
    return base::Fail(base::Wrap("diagnose: Bericht schreiben: ", st.error()));
  }
  return base::Ok();
}

}  // namespace velmorane::diagnostics
