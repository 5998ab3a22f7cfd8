/*
 * Tests the report rules, the version rules, the file names and the write itself. The first three
 * work on tables or fixed values held in memory, while the last writes real files in a temporary
 * directory of its own and reads back content and mode. The limits are probed on both sides, and
 * error texts are compared in full except where a lower layer supplies the ending.
 */
#include "diagnostics/report.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace velmorane::diagnostics {
namespace {

namespace fs = std::filesystem;

TEST(Report, Validation) {
  struct Case {
    std::string report;
    const char* error;
  } cases[] = {
      {"Velmorane Diagnosebericht\n", nullptr},
      {" \n\t ", "diagnose: Bericht ist leer"},
      {"", "diagnose: Bericht ist leer"},
      {std::string(1048576, 'x'), nullptr},
      {std::string(1048577, 'x'), "diagnose: Bericht ist zu gross"},
      // Size wins over content: the first failing check is reported.
      {std::string(1048576, 'x') + "\xFF", "diagnose: Bericht ist zu gross"},
      {"ok\xFF", "diagnose: Bericht enthaelt ungueltigen Text"},
      {std::string("a\0b", 3), "diagnose: Bericht enthaelt ungueltigen Text"},
      {"Umlaute äöü ß\n", nullptr},
  };
  // The long rows are exactly 1024 * 1024 bytes and one more, so the limit itself is accepted.
  // Failure output is cut to 20 bytes to keep such a report out of the log.
  for (const auto& c : cases) {
    auto st = ValidateReport(c.report);
    if (!c.error) {
      EXPECT_TRUE(st) << c.report.substr(0, 20);
    } else {
      ASSERT_FALSE(st) << c.report.substr(0, 20);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST(Report, VersionValidation) {
  struct Case {
    std::string version;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"v0.2.85", "v0.2.85"},
      {"  v0.2.85 \n", "v0.2.85"},
      {"unbekannt", "unbekannt"},
      {std::string(64, 'v'), nullptr},
      {std::string(65, 'v'), nullptr},
      {"", nullptr},
      {"   ", nullptr},
      {"v1\t2", nullptr},
      {"v1\x7f", nullptr},
      {"v1\xC2\x85", nullptr},  // NEL, a C1 control
      {"v1\xFF", nullptr},
      {"v1-é", "v1-é"},
  };
  // The 64-byte row expects itself back, so its `want` is pointed at its own string. The index is
  // tied to the row's position: a row inserted above it needs a new index here.
  cases[3].want = cases[3].version.c_str();
  for (const auto& c : cases) {
    auto got = ValidateVersion(c.version);
    if (c.want) {
      ASSERT_TRUE(got) << c.version;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.version;
      EXPECT_EQ(got.error().message(), "diagnose: ungueltige Versionsangabe");
    }
  }
}

TEST(Report, FileNames) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  auto t = std::chrono::system_clock::from_time_t(1767225599);  // 2025-12-31 23:59:59 UTC
  // With the zone set to UTC, local time has tm_year 125 and tm_mon 11, which must come out as
  // 2025 and 12.
  EXPECT_EQ(DefaultFileName(t), "Velmorane-Diagnose-20251231-235959.log");
  struct Case {
    const char* chosen;
    const char* saved;
  } cases[] = {
      {"/home/u/bericht", "/home/u/bericht.log"},
      {"/home/u/bericht.txt", "/home/u/bericht.txt"},
      {"/home/u/bericht.log", "/home/u/bericht.log"},
      {"/home/u.d/bericht", "/home/u.d/bericht.log"},
      {"C:\\u.d\\bericht", "C:\\u.d\\bericht.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithLogExtension(c.chosen), c.saved);
}

TEST(Report, WriteReplacesWithOwnerOnlyMode) {
  // The process id keeps test processes running at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("velmorane-diag-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path file = dir / "r.log";
  // The temporary stream closes at the end of the statement, so the text is on file before the
  // write. Being longer than "neu\n", it would leave a visible tail if it were merely overwritten.
  std::ofstream(file) << "old content that is longer";
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(WriteReport(file.string(), "neu\n"));
  std::stringstream got;
  got << std::ifstream(file).rdbuf();
  EXPECT_EQ(got.str(), "neu\n");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits. The file had 0644 before, so 0600 shows that the old mode
  // is not carried over.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(WriteReport(file.string(), " ").error().message(), "diagnose: Bericht ist leer");
  // The text is valid but the parent directory does not exist, so the failure comes from the write
  // and carries its prefix.
  auto failed = WriteReport((dir / "missing" / "r.log").string(), "x");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("diagnose: Bericht schreiben: ")) << failed.error().message();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmorane::diagnostics
