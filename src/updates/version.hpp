#pragma once
// Release versions: "v1.2.3" or "1.2.3", with an optional pre-release after
// a "-" ("1.2.3-rc.10").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmorane::updates {

struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  std::string preRelease;  // empty for a release
};

// The parts of a version text, or none when it is not a valid version:
// blanks trimmed, one leading "v" dropped, three decimal numbers without
// leading zeros (each at most 4,294,967,295), and a pre-release that is not
// empty after its "-" and holds no blank, "/", "\", "?" or "#".
[[nodiscard]] std::optional<Version> ParseVersion(std::string_view text);

// True when both versions are valid and `candidate` ranks above `current`.
// Pre-releases rank below their release and compare identifier by
// identifier, numeric identifiers as numbers: rc.10 ranks above rc.9, so a
// user on rc.9 is offered rc.10.
[[nodiscard]] bool IsNewer(std::string_view candidate, std::string_view current);

}  // namespace velmorane::updates
