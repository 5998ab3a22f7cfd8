#include "hosts/startup.hpp"

#include <algorithm>

#include "base/strings.hpp"

namespace velmorane::hosts {

namespace {

constexpr std::size_t kMaxStartupSnippet = 16384;

// One startup text as the terminal receives it: lines ended by CR, no
// trailing line end; blank when there is nothing to type.
std::string normalizeStartup(std::string text) {
  std::string lf;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i] == '\r' ? '\n' : text[i];
  }
  text = std::move(lf);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (base::TrimSpace(text).empty()) return "";
  std::replace(text.begin(), text.end(), '\n', '\r');
  return text;
}

}  // namespace

std::string combineStartupCommands(const std::string& hostCommand, const std::string& extraCommand) {
  std::string out;
  for (const auto* text : {&hostCommand, &extraCommand}) {
    auto line = normalizeStartup(*text);
    if (line.empty()) continue;
    if (!out.empty()) out += '\r';
    out += line;
  }
  return out;
}

base::Status checkStartupSnippet(const std::string& command) {
  if (command.size() > kMaxStartupSnippet || command.find('\0') != std::string::npos) {
    return base::Fail("connect saved: invalid startup snippet");
  }
  return base::Ok();
}

}  // namespace velmorane::hosts
