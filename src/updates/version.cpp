/*
 * Parses release versions and decides whether one ranks above another. IsNewer parses both texts
 * itself and answers false if either is invalid, so a malformed version never counts as an update.
 * The three numbers decide first; pre-release texts matter only when those are equal.
 */
#include "updates/version.hpp"

#include <algorithm>
#include <charconv>
#include <compare>
#include <limits>
#include <tuple>

#include "base/strings.hpp"

namespace velmorane::updates {

namespace {

std::optional<std::uint32_t> number(std::string_view part) {
  // A lone "0" is valid, "01" is not.
  if (part.empty() || (part.size() > 1 && part.front() == '0')) return std::nullopt;
  if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  // Parsed in 64 bits so that 4294967296 is read whole and then refused by the range check; longer
  // runs that overflow even this fail through ec.
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Accepts leading zeros and any length, unlike number(): the caller compares the digits as text,
// so nothing can overflow.
bool numeric(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Semantic-version precedence of two pre-release texts, both not empty.
std::strong_ordering comparePreRelease(std::string_view a, std::string_view b) {
  auto as = base::Split(a, '.');
  auto bs = base::Split(b, '.');
  for (std::size_t i = 0; i < std::min(as.size(), bs.size()); ++i) {
    std::string_view x = as[i];
    std::string_view y = bs[i];
    bool xn = numeric(x);
    bool yn = numeric(y);
    if (xn && yn) {
      // Leading zeros carry no weight; the longer digit run is the larger.
      x.remove_prefix(std::min(x.find_first_not_of('0'), x.size() - 1));
      // For zeros alone the search gives npos, and size() - 1 keeps one digit: "000" becomes "0".
      y.remove_prefix(std::min(y.find_first_not_of('0'), y.size() - 1));
      if (x.size() != y.size()) return x.size() <=> y.size();
      if (auto c = x.compare(y); c != 0) return c <=> 0;
      continue;
    }
    // A numeric identifier ranks below a textual one: 1 is less than rc.
    if (xn != yn) return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    if (auto c = x.compare(y); c != 0) return c <=> 0;
  }
  // With all shared identifiers equal, the longer list wins: rc.1 ranks above rc.
  return as.size() <=> bs.size();
}

}  // namespace

std::optional<Version> ParseVersion(std::string_view text) {
  text = base::TrimSpace(text);
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::string_view core = text;
  std::string_view pre;
  // Only the first dash splits, so "1.2.3-rc-1" has the pre-release "rc-1".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    pre = text.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
    if (pre.find_first_of(" \t\r\n\v\f/\\?#") != std::string_view::npos) return std::nullopt;
  }
  auto parts = base::Split(core, '.');
  if (parts.size() != 3) return std::nullopt;
  auto major = number(parts[0]);
  auto minor = number(parts[1]);
  auto patch = number(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  return Version{*major, *minor, *patch, std::string(pre)};
}

bool IsNewer(std::string_view candidate, std::string_view current) {
  auto c = ParseVersion(candidate);
  auto v = ParseVersion(current);
  if (!c || !v) return false;
  if (auto o = std::tie(c->major, c->minor, c->patch) <=> std::tie(v->major, v->minor, v->patch); o != 0) {
    return o > 0;
  }
  // Past this line at most one side is empty, and the next two lines settle that case, so
  // comparePreRelease gets two non-empty texts.
  if (c->preRelease == v->preRelease) return false;
  if (c->preRelease.empty()) return true;
  if (v->preRelease.empty()) return false;
  return comparePreRelease(c->preRelease, v->preRelease) > 0;
}

}  // namespace velmorane::updates
