/*
 * Judges a file by what its path finally resolves to, then hands its URI to the desktop's default
 * program. The checks run before the launch and the first that fails returns, each failure under
 * one common prefix.
 */
#include "platform/local_file_open.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "base/strings.hpp"
#include "platform/desktop_open.hpp"

namespace velmorane::platform {

namespace fs = std::filesystem;

namespace {

bool isLauncher(const fs::path& p) { return base::ToLower(p.extension().string()) == ".desktop"; }

}  // namespace

base::Status platformOpenLocalFile(const std::string& path) {
  auto fail = [](std::string_view why) { return base::Fail(base::Errorf("open with associated application: {}", why)); };
  if (path.empty() || !fs::path(path).is_absolute()) return fail("path must be absolute");
  std::error_code ec;
  // The target of a link decides what would run, so look through it.
  fs::path real = fs::canonical(path, ec);
  if (ec) return fail(ec.message());
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("not a regular file");
  // One execute bit is enough: 0755 is refused, 0644 passes.
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return fail("refusing to open an executable file");
  // Both names count: a link readme.md to app.desktop is caught by its target, a link x.desktop to
  // plain text by its own name.
  if (isLauncher(path) || isLauncher(real)) return fail("refusing to open a .desktop file");
  auto uri = FileURI(real.string());
  if (!uri) return base::Fail(base::Wrap("open with associated application: ", uri.error()));
  if (auto launched = LaunchDefaultForURI(*uri); !launched) {
    return base::Fail(base::Wrap("open with associated application: ", launched.error()));
  }
  return base::Ok();
}

}  // namespace velmorane::platform
