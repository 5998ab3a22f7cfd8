#pragma once
// The joke break's jokes: a Markdown file on the account server (or the
// product web site) whose list lines are the jokes.

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace velmorane::fun {

// The file's place below the server origin.
inline constexpr std::string_view kJokesPath = "/fun/flachwitze.md";
// Jokes are a few lines each; a larger file is cut here.
inline constexpr std::size_t kMaxJokesBytes = 262145;

// Every line that, trimmed, begins with "- " is a joke: the rest of the
// line, trimmed, when not empty. `cut` says the text stopped at the size
// limit, so its last line may be a fragment and is dropped.
[[nodiscard]] base::Result<std::vector<std::string>> ParseJokes(std::string_view markdown, bool cut);

// GET origin + kJokesPath (at most kMaxJokesBytes of it) and parse it.
[[nodiscard]] base::Result<std::vector<std::string>> FetchJokes(const base::Context& ctx, std::string_view origin);

}  // namespace velmorane::fun
