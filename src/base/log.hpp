#pragma once
// The process's one logger: "2006/01/02 15:04:05 " before every line,
// standard error, no file, no levels.

#include <functional>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace velmorane::base {

void LogLine(std::string_view text);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Replaces where finished lines (prefix and newline included) go; an empty
// function restores standard error. For tests.
void SetLogSink(std::function<void(std::string_view)> sink);

}  // namespace velmorane::base
