#pragma once
// The front end's built pages, packed into the executable at build time so
// that one file runs anywhere. Both shells serve them from here.

#include <string_view>

namespace velmorane::webassets {

struct Asset {
  std::string_view path;         // "/index.html", "/assets/main-3f2a.js"
  std::string_view contentType;  // "text/html; charset=utf-8"
  std::string_view body;
};

// The asset at `path` ("/" is "/index.html"; a query or fragment is
// ignored), or nullptr.
[[nodiscard]] const Asset* Find(std::string_view path);

// The Content-Security-Policy every page is served with. `connect-src`
// admits only the loopback transport; scripts come only from the app.
[[nodiscard]] std::string_view ContentSecurityPolicy();

}  // namespace velmorane::webassets
