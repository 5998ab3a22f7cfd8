/*
 * Checks the joke parser on literal texts and the download against a local one-shot server. The
 * fetch tests build a complete HTTP reply, let FetchJokes request it and compare the jokes or the
 * error text, whose prefix shows which stage failed.
 */
#include "fun/jokes.hpp"

#include <gtest/gtest.h>
#include <string>

#include "tests/support/oneshothttp.hpp"

namespace velmorane::fun {
namespace {

using V = std::vector<std::string>;

TEST(Jokes, Parse) {
  struct Case {
    std::string name, text;
    bool cut;
    V want;
    std::string err;
  };
  // An empty err marks a case that must succeed; otherwise want is ignored and the message must
  // match exactly.
  const Case cases[] = {
      {"list lines only", "# Flachwitze\n\n- Eins\ntext\n- Zwei  \n", false, {"Eins", "Zwei"}, ""},
      {"indented and CRLF", "  - Eins\r\n\t- Zwei\r\n", false, {"Eins", "Zwei"}, ""},
      {"other bullets do not count", "* Stern\n+ Plus\n-Ohne\n- Ja\n", false, {"Ja"}, ""},
      {"no final newline", "- Eins\n- Zwei", false, {"Eins", "Zwei"}, ""},
      {"a cut text drops its last line", "- Eins\n- Zwe", true, {"Eins"}, ""},
      {"a cut text ending in a newline keeps all", "- Eins\n- Zwei\n", true, {"Eins", "Zwei"}, ""},
      {"only blank items", "- \n-   \n", false, {}, "flachwitze: markdown contains no jokes"},
      {"cut inside the only line", "- Ein sehr lang", true, {}, "flachwitze: markdown contains no jokes"},
      {"empty", "", false, {}, "flachwitze: markdown contains no jokes"},
  };
  for (const auto& c : cases) {
    auto got = ParseJokes(c.text, c.cut);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      // ASSERT rather than EXPECT, because the next line reads the error and needs a failed
      // result.
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.err) << c.name;
    }
  }
}

using testsupport::OneShotServer;

// Content-Length is computed from the body, so the reply stays consistent for any text a test
// passes in.
std::string ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/markdown\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

TEST(Jokes, FetchFromTheServer) {
  OneShotServer server(ok("# Witze\n- Eins\n- Zwei\n"));
  auto got = FetchJokes(base::Context::Background(), server.origin("//"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (V{"Eins", "Zwei"}));
  // Trailing slashes of the origin leave exactly one before the path.
  EXPECT_EQ(server.requestLine(), "GET /fun/flachwitze.md HTTP/1.1");
}

TEST(Jokes, FetchCutsALongFileAtTheLimit) {
  // Two bytes of marker, 98 letters and the line feed. The loop below stops at 2,645 lines,
  // 267,145 bytes, which is past the limit.
  std::string line = "- " + std::string(98, 'w') + "\n";  // 101 bytes
  std::string body;
  while (body.size() < kMaxJokesBytes + 5000) body += line;
  OneShotServer server(ok(body));
  auto got = FetchJokes(base::Context::Background(), server.origin());
  ASSERT_TRUE(got) << got.error().message();
  // 262,145 bytes hold 2,595 whole lines; the fragment after them is gone.
  EXPECT_EQ(got->size(), kMaxJokesBytes / line.size());
  // 2,595 lines take 262,095 bytes, so the cut leaves a fragment of 50 bytes: the marker and 48
  // letters. A full last joke shows that it was not kept.
  EXPECT_EQ(got->back(), std::string(98, 'w'));
}

TEST(Jokes, FetchFailures) {
  {
    OneShotServer server("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    auto got = FetchJokes(base::Context::Background(), server.origin());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "flachwitze: server returned 404 Not Found");
  }
  {
    // The download succeeds here, so the parser's message arrives without a "download:" prefix.
    OneShotServer server(ok("nur Text\n"));
    EXPECT_EQ(FetchJokes(base::Context::Background(), server.origin()).error().message(),
              "flachwitze: markdown contains no jokes");
  }
  auto plain = FetchJokes(base::Context::Background(), "http://jokes.example.com");
  ASSERT_FALSE(plain);
  // rfind with position 0 tests for a prefix; the rest of the message comes from the client and is
  // left open.
  EXPECT_EQ(plain.error().message().rfind("flachwitze: request: ", 0), 0u) << plain.error().message();
  OneShotServer closed("");
  auto refused = FetchJokes(base::Context::Background(), closed.origin());
  ASSERT_FALSE(refused);
  // This origin is accepted, so the failure has to come from GetText and carry the other prefix.
  EXPECT_EQ(refused.error().message().rfind("flachwitze: download: ", 0), 0u) << refused.error().message();
}

}  // namespace
}  // namespace velmorane::fun
