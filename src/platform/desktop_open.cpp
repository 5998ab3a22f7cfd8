/*
 * Checks links before they leave the program and wraps the GLib calls that open a URI or build one
 * from a path. LaunchDefaultForURI checks nothing itself, so callers must pass outside links
 * through CheckExternalURL first.
 */
#include "platform/desktop_open.hpp"

#include <gio/gio.h>

#include "base/strings.hpp"

namespace velmorane::platform {

base::Status CheckExternalURL(std::string_view url) {
  // Unsigned, so that bytes from 0x80 up are not negative and taken for control characters.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return base::Fail("shell: invalid link");
  }
  auto colon = url.find(':');
  std::string scheme = colon == std::string_view::npos ? "" : base::ToLower(url.substr(0, colon));
  std::string_view rest = colon == std::string_view::npos ? "" : url.substr(colon + 1);
  bool ok = ((scheme == "http" || scheme == "https") && rest.starts_with("//") && rest.size() > 2) ||
            (scheme == "mailto" && !rest.empty());
  if (!ok) return base::Fail("shell: only http, https and mailto links can be opened");
  return base::Ok();
}

base::Status LaunchDefaultForURI(const std::string& uri) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
    std::string text = err != nullptr ? err->message : "unknown error";
    if (err != nullptr) g_error_free(err);
    return base::Fail(base::Error(text));
  }
  return base::Ok();
}

base::Result<std::string> FileURI(const std::string& path) {
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
  if (uri == nullptr) {
    std::string text = err != nullptr ? err->message : "invalid path";
    if (err != nullptr) g_error_free(err);
    return base::Fail(base::Error(text));
  }
  // The string belongs to GLib's allocator, so it is copied and then released with g_free.
  std::string out(uri);
  g_free(uri);
  return out;
}

}  // namespace velmorane::platform
