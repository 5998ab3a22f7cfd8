#include "webassets/assets.hpp"

#include "webassets/generated.hpp"

namespace velmorane::webassets {

const Asset* Find(std::string_view path) {
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  if (path.empty() || path == "/") path = "/index.html";
  for (const Asset& a : generated::kAssets) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

std::string_view ContentSecurityPolicy() {
  // xterm.js writes <style> elements for its renderers, hence inline styles;
  // scripts stay strictly same-origin.
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data:; font-src 'self' data:; connect-src ws://127.0.0.1:*; "
         "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

}  // namespace velmorane::webassets
