// Opening a local file that the user clicked: refused before the desktop is
// asked whenever it would run code rather than show a document.

#include "platform/local_file_open.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace velmorane::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Everything that would run code instead of showing a document is refused
// before the desktop is asked.
TEST(ShellAPI, OpenLocalFileRefusals) {
  fs::path dir = fs::path(::testing::TempDir()) / ("openfile-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto write = [&](const std::string& name, mode_t mode) {
    std::ofstream(dir / name) << "x";
    ::chmod((dir / name).c_str(), mode);
    return (dir / name).string();
  };
  std::string script = write("run.sh", 0755);
  std::string launcher = write("app.desktop", 0644);
  std::string upper = write("APP.DESKTOP", 0644);
  fs::create_symlink(script, dir / "notes.txt");
  fs::create_symlink(launcher, dir / "readme.md");
  struct Case {
    std::string path;
    const char* why;
  } cases[] = {
      {"", "path must be absolute"},
      {"relative/file.txt", "path must be absolute"},
      {(dir / "missing.txt").string(), "No such file"},
      {dir.string(), "not a regular file"},
      {"/dev/null", "not a regular file"},
      {script, "executable"},
      {(dir / "notes.txt").string(), "executable"},
      {launcher, ".desktop"},
      {upper, ".desktop"},
      {(dir / "readme.md").string(), ".desktop"},
  };
  for (const auto& c : cases) {
    auto st = platformOpenLocalFile(c.path);
    ASSERT_FALSE(st.has_value()) << c.path;
    EXPECT_THAT(st.error().message(), HasSubstr("open with associated application: ")) << c.path;
    EXPECT_THAT(st.error().message(), HasSubstr(c.why)) << c.path;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmorane::platform
