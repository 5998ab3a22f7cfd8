/*
 * Downloads a Markdown text and extracts its list items as jokes. FetchJokes builds a client for
 * the origin, fetches at most kMaxJokesBytes and hands the body, with its cut flag, to ParseJokes,
 * which needs no network.
 */
#include "fun/jokes.hpp"

#include "base/strings.hpp"
#include "cloudsync/client.hpp"

namespace velmorane::fun {

base::Result<std::vector<std::string>> ParseJokes(std::string_view markdown, bool cut) {
  if (cut) {
    // Whatever follows the last line break is a fragment of a longer line.
    auto end = markdown.rfind('\n');
    // "- Eins\n- Zwe" shrinks to "- Eins\n"; without any line break nothing is left and the call
    // fails below.
    markdown = end == std::string_view::npos ? std::string_view() : markdown.substr(0, end + 1);
  }
  std::vector<std::string> jokes;
  while (!markdown.empty()) {
    auto end = markdown.find('\n');
    // On a last line without a line break end is npos, and substr then takes the rest.
    std::string_view line = markdown.substr(0, end);
    markdown = end == std::string_view::npos ? std::string_view() : markdown.substr(end + 1);
    line = base::TrimSpace(line);
    if (!line.starts_with("- ")) continue;
    auto joke = base::TrimSpace(line.substr(2));
    if (!joke.empty()) jokes.emplace_back(joke);
  }
  if (jokes.empty()) return base::Fail("flachwitze: markdown contains no jokes");
  return jokes;
}

base::Result<std::vector<std::string>> FetchJokes(const base::Context& ctx, std::string_view origin) {
  auto client = cloudsync::Client::New(base::TrimSpace(origin));
  if (!client) return base::Fail(base::Wrap("flachwitze: request: ", client.error()));
  auto file = client->GetText(ctx, kJokesPath, kMaxJokesBytes);
  if (!file) return base::Fail(base::Wrap("flachwitze: download: ", file.error()));
  // Checked before parsing, so list lines in an error page cannot pass as jokes.
  if (file->status != 200) return base::Fail(base::Errorf("flachwitze: server returned {}", file->statusText));
  return ParseJokes(file->body, file->cut);
}

}  // namespace velmorane::fun
