#include "webassets/assets.hpp"

#include <gtest/gtest.h>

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

TEST(Assets, PolicyAllowsOnlyOwnScriptsAndLoopbackSockets) {
  std::string_view csp = ContentSecurityPolicy();
  EXPECT_NE(csp.find("script-src 'self';"), std::string_view::npos);
  EXPECT_NE(csp.find("connect-src ws://127.0.0.1:*;"), std::string_view::npos);
}

}  // namespace
}  // namespace velmorane::webassets
