#pragma once
// The activity list the main window shares with the overlay window. The two
// are separate processes; they meet only in one state file of the data
// folder, which the main window's page replaces whenever its list changes
// and the overlay's page polls.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velmorane::activity {

struct OverlayItem {
  std::string id;
  std::string kind;   // "terminal", "agent", "project"
  std::string title;
  std::string detail;
  std::string state;  // "running", "success", "error", "cancelled"
  std::int64_t startedAt = 0;  // milliseconds since the epoch, page clock
  std::int64_t updatedAt = 0;
  std::string target;  // empty, or a valid activity target
};

// The overlay window is small: a longer list would not fit it, and a
// larger text would only be a page gone wrong.
inline constexpr std::size_t kMaxStateBytes = 65536;
inline constexpr std::size_t kMaxItems = 32;

// "vaults", or "tab:"/"project:" and a non-blank rest, 5 to 200 bytes, no
// CR, LF or NUL. `ValidTarget` trims the whole target first;
// `ValidUntrimmedTarget` takes it as it stands.
[[nodiscard]] bool ValidUntrimmedTarget(std::string_view target) noexcept;
[[nodiscard]] bool ValidTarget(std::string_view target) noexcept;

// Decodes and checks a state text: the first JSON value only, an array of
// items with no unknown keys. Errors name the first bad item by its 0-based
// index.
[[nodiscard]] base::Result<std::vector<OverlayItem>> ValidPayload(std::string_view text);

// Compact JSON in the stored key order; an empty target is left out.
[[nodiscard]] std::string Encode(const std::vector<OverlayItem>& items);

// The state file.
class OverlayState {
 public:
  explicit OverlayState(std::filesystem::path file) : file_(std::move(file)) {}

  [[nodiscard]] const std::filesystem::path& path() const { return file_; }

  // Checks `text`, stores the back end's own encoding of it, and leaves the
  // file alone when it already holds exactly those bytes.
  [[nodiscard]] base::Status Publish(std::string_view text) const;
  // The stored text after checking it again; "[]" when nothing was
  // published yet.
  [[nodiscard]] base::Result<std::string> Snapshot() const;

 private:
  std::filesystem::path file_;
};

}  // namespace velmorane::activity
