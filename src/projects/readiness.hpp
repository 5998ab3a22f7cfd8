#pragma once
// How much of a project's vault data has arrived while its vault is being
// downloaded for the first time (or after such a download failed), and
// whether the project may be used yet. Computed afresh at every call.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "projects/record.hpp"

namespace velmorane::vault {
class Store;
}

namespace velmorane::projects {

// The vault's own download state, as the sync layer reports it.
struct VaultProgress {
  bool Active = false;
  std::int64_t Received = 0;
  std::int64_t Cursor = 0;
  std::int64_t Head = 0;
  bool Failed = false;
};

// Sets `Download` of every project of the list (uuid, usable path, origin
// and snapshot id are read from it).
[[nodiscard]] base::Status attachProjectDownloadProgress(vault::Store& store, const std::string& vaultID,
                                                         std::vector<SavedProject>& projects,
                                                         const VaultProgress& progress);

// No error when the project may be used: the vault has no download under
// way or failed, or the project's data is all there. `path` is the folder
// usable on this device.
[[nodiscard]] base::Status requireProjectDownloadReady(vault::Store& store, const std::string& vaultID,
                                                       const std::string& projectUUID, const StoredProject& project,
                                                       const std::string& path,
                                                       const std::optional<VaultProgress>& progress);

}  // namespace velmorane::projects
