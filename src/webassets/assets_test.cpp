#include "webassets/assets.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmorane::webassets {
namespace {

// Whatever was built, the root page is there, as HTML, and paths that are
// not in the table are not found (no folder walking, no traversal).
TEST(Assets, RootPageAndUnknownPaths) {
  const Asset* index = Find("/");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->path, "/index.html");
  EXPECT_EQ(index->contentType, "text/html; charset=utf-8");
  EXPECT_NE(index->body.find("<html"), std::string_view::npos);
  EXPECT_EQ(Find("/index.html?x=1#y"), index);

  for (std::string_view path : {"/missing.js", "/../index.html", "index.html", "/assets/"}) {
    EXPECT_EQ(Find(path), nullptr) << path;
  }
}

// Both pages are embedded, and so is every script and style sheet they
// name, each with the type the browser needs to run or apply it.
TEST(Assets, BothPagesAndWhatTheyLoad) {
  for (std::string_view name : {"/index.html", "/overlay.html"}) {
    const Asset* page = Find(name);
    ASSERT_NE(page, nullptr) << name;
    EXPECT_EQ(page->contentType, "text/html; charset=utf-8");
    int scripts = 0, styles = 0;
    for (std::size_t at = page->body.find("/assets/"); at != std::string_view::npos;
         at = page->body.find("/assets/", at + 1)) {
      std::string_view ref = page->body.substr(at, page->body.find('"', at) - at);
      const Asset* asset = Find(ref);
      ASSERT_NE(asset, nullptr) << name << " names " << ref;
      if (ref.ends_with(".js")) {
        ++scripts;
        EXPECT_EQ(asset->contentType, "text/javascript; charset=utf-8") << ref;
      } else if (ref.ends_with(".css")) {
        ++styles;
        EXPECT_EQ(asset->contentType, "text/css; charset=utf-8") << ref;
      }
    }
    EXPECT_GE(scripts, 2) << name << ": its own bundle and the runtime";
    EXPECT_GE(styles, 1) << name;
  }
  EXPECT_NE(Find("/overlay.html")->body.find("/assets/overlay-"), std::string_view::npos);
}

TEST(Assets, PolicyAllowsOnlyOwnScriptsAndLoopbackSockets) {
  std::string_view csp = ContentSecurityPolicy();
  EXPECT_NE(csp.find("script-src 'self';"), std::string_view::npos);
  EXPECT_NE(csp.find("connect-src ws://127.0.0.1:*;"), std::string_view::npos);
}

}  // namespace
}  // namespace velmorane::webassets
