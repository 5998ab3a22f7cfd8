#pragma once
// The "agent-project" record of a vault and the page's view of it. The
// record is shared by all devices of the vault; only `paths` holds one entry
// per device. Records come from other devices, so every reader checks again
// what a writer was supposed to have checked.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace velmorane::projects {

inline constexpr std::string_view kProjectRecordType = "agent-project";

// The body of an "agent-project" record.
struct StoredProject {
  std::string Name;
  std::string Provider;
  std::map<std::string, std::string> Paths;  // device id -> working folder there
  bool Repository = false;
  std::string Branch;
  std::string Remote;
  std::string SyncMode;
  std::string LastSyncAt;
  std::string AutomationHostUUID;
  std::string VelmAI;  // the member's JSON as received, empty when absent; copied unchanged
  std::string LastSnapshotID;
  std::string LastSnapshotAt;
  std::int64_t LastSnapshotSize = 0;
  // Members this build does not know, in their order, as JSON text: written
  // back as they came, so an older build never strips what a newer one added.
  std::vector<std::pair<std::string, std::string>> Unknown;
};

// "project: invalid project record" for a body that is no JSON object or
// whose known members have the wrong type.
[[nodiscard]] base::Result<StoredProject> decodeProject(std::string_view body);
[[nodiscard]] std::string encodeProject(const StoredProject& p);

struct ProjectDevice {
  std::string DeviceID;
  std::string Path;
  bool Current = true;
  bool Prepared = false;
};

struct ProjectDownloadProgress {
  std::int64_t Received = 0;
  std::int64_t Total = 0;
  bool Known = false;
  bool Ready = false;
  bool Active = false;
  bool Failed = false;
};

// The page's view of one project on this device.
struct SavedProject {
  std::string UUID;
  std::string VaultID;
  std::string Name;
  std::string Path;  // usable here, empty when none
  std::string Provider;
  bool Repository = false;
  std::string Branch;
  std::string Remote;
  std::string SyncMode;  // always one of the three modes
  std::string LastSyncAt;
  std::string AutomationHostUUID;
  std::string VelmAI;
  std::vector<ProjectDevice> Devices;  // this device only; other devices' folders are never shown
  std::string LastSnapshotID;
  std::string LastSnapshotAt;
  std::int64_t LastSnapshotSize = 0;
  std::optional<ProjectDownloadProgress> Download;
};

[[nodiscard]] SavedProject savedProject(const std::string& vaultID, const std::string& uuid, const std::string& path,
                                        const std::string& deviceID, const StoredProject& p);
// The view as the page receives it (JSON text).
[[nodiscard]] std::string encodeSavedProject(const SavedProject& view);

// A name that is also a valid folder name on every system the vault may
// reach: at most 120 bytes, no reserved device names.
[[nodiscard]] bool validProjectName(std::string_view name);
// "ff", "fetch" or "manual"; anything else reads as "ff".
[[nodiscard]] std::string projectSyncMode(std::string_view mode);

// Repeated separators, "." and ".." resolved, no trailing separator.
[[nodiscard]] std::string cleanPath(std::string_view path);

// The working folder usable on this device. Another device's folder that
// exists here is adopted only when it lies in this device's managed projects
// folder or is the one the user confirmed for this project on this device;
// any other is returned as Unconfirmed, for the user to confirm first.
struct ProjectFolder {
  std::string Path;
  bool Adopted = false;
  std::string Unconfirmed;
};
[[nodiscard]] ProjectFolder existingProjectPath(const std::map<std::string, std::string>& paths,
                                                const std::string& deviceID,
                                                const std::filesystem::path& managedRoot,
                                                std::string_view confirmed);

// True when `folder`, after resolving links, is `root` or lies below it.
[[nodiscard]] bool insideFolder(const std::filesystem::path& folder, const std::filesystem::path& root);

}  // namespace velmorane::projects
