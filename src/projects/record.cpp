/*
 * Converts project records between JSON text and StoredProject, builds the view of a project for
 * one device, and holds the rules for names, sync modes and folders. A record that is decoded,
 * changed and encoded again keeps the members this code does not know. The view joins a decoded
 * record with a path the caller has chosen, for which existingProjectPath gives the candidates.
 * Nothing is remembered between calls, but the folder functions ask the file system each time, so
 * their answers can change.
 */
#include "projects/record.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <set>

#include <nlohmann/json.hpp>

#include "base/strings.hpp"

namespace velmorane::projects {

namespace {

using nlohmann::ordered_json;

// Must name every member decodeProject reads. If "branch" were missing here, it would also land in
// Unknown, and after the branch was cleared encodeProject would write the old value back from
// there.
constexpr std::array<std::string_view, 13> kProjectKeys = {
    "name",   "provider",           "paths",  "repository",     "branch",         "remote",          "syncMode",
    "lastSyncAt", "automationHostUuid", "velmAI", "lastSnapshotId", "lastSnapshotAt", "lastSnapshotSize"};

// An absent or null member leaves `out` at its default. A value of the wrong type throws, which
// decodeProject turns into its one error.
template <typename T>
void readMember(const ordered_json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

}  // namespace

base::Result<StoredProject> decodeProject(std::string_view body) {
  const base::Error invalid("project: invalid project record");
  // With exceptions switched off, text that does not parse gives a discarded value. That is no
  // object either, so "not json" and "[]" leave by the same exit.
  ordered_json j = ordered_json::parse(body, nullptr, false);
  if (!j.is_object()) return base::Fail(invalid);
  StoredProject p;
  try {
    readMember(j, "name", p.Name);
    readMember(j, "provider", p.Provider);
    readMember(j, "paths", p.Paths);
    readMember(j, "repository", p.Repository);
    readMember(j, "branch", p.Branch);
    readMember(j, "remote", p.Remote);
    readMember(j, "syncMode", p.SyncMode);
    readMember(j, "lastSyncAt", p.LastSyncAt);
    readMember(j, "automationHostUuid", p.AutomationHostUUID);
    readMember(j, "lastSnapshotId", p.LastSnapshotID);
    readMember(j, "lastSnapshotAt", p.LastSnapshotAt);
    readMember(j, "lastSnapshotSize", p.LastSnapshotSize);
    // Kept as text rather than read into fields, so whatever the member contains survives a
    // rewrite. Null counts as absent.
    if (auto it = j.find("velmAI"); it != j.end() && !it->is_null()) p.VelmAI = it->dump();
  } catch (const nlohmann::json::exception&) {
    return base::Fail(invalid);
  }
  // An unknown member holding null is kept as the text "null", while a known one holding null was
  // already read as its default.
  for (const auto& [key, value] : j.items()) {
    if (std::find(kProjectKeys.begin(), kProjectKeys.end(), key) == kProjectKeys.end()) {
      p.Unknown.emplace_back(key, value.dump());
    }
  }
  return p;
}

std::string encodeProject(const StoredProject& p) {
  // The ordered type keeps insertion order, so the assignments below fix the order of the output:
  // known members first, then the unknown ones.
  ordered_json j = ordered_json::object();
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  // Name, provider and repository are written even when empty or false; the other known members
  // are left out when empty.
  j["name"] = p.Name;
  j["provider"] = p.Provider;
  if (!p.Paths.empty()) j["paths"] = p.Paths;
  j["repository"] = p.Repository;
  text("branch", p.Branch);
  text("remote", p.Remote);
  text("syncMode", p.SyncMode);
  text("lastSyncAt", p.LastSyncAt);
  text("automationHostUuid", p.AutomationHostUUID);
  // VelmAI must hold valid JSON text, as the dump in decodeProject gives. The parse does not
  // throw, so text set from elsewhere has to be checked before it gets here.
  if (!p.VelmAI.empty()) j["velmAI"] = ordered_json::parse(p.VelmAI, nullptr, false);
  text("lastSnapshotId", p.LastSnapshotID);
  text("lastSnapshotAt", p.LastSnapshotAt);
  // Zero and absent mean the same, because decodeProject starts from 0.
  if (p.LastSnapshotSize != 0) j["lastSnapshotSize"] = p.LastSnapshotSize;
  for (const auto& [key, value] : p.Unknown) {
    // A known member that was just written wins over an entry of the same name in Unknown.
    if (!j.contains(key)) j[key] = ordered_json::parse(value, nullptr, false);
  }
  return j.dump();
}

// `path` is the folder usable here and may differ from the record's entry for this device: with an
// adopted folder, Path is set while the device below is not prepared. Download stays unset until
// attachProjectDownloadProgress fills it.
SavedProject savedProject(const std::string& vaultID, const std::string& uuid, const std::string& path,
                          const std::string& deviceID, const StoredProject& p) {
  SavedProject v{.UUID = uuid,
                 .VaultID = vaultID,
                 .Name = p.Name,
                 .Path = path,
                 .Provider = p.Provider,
                 .Repository = p.Repository,
                 .Branch = p.Branch,
                 .Remote = p.Remote,
                 .SyncMode = projectSyncMode(p.SyncMode),
                 .LastSyncAt = p.LastSyncAt,
                 .AutomationHostUUID = p.AutomationHostUUID,
                 .VelmAI = p.VelmAI,
                 .LastSnapshotID = p.LastSnapshotID,
                 .LastSnapshotAt = p.LastSnapshotAt,
                 .LastSnapshotSize = p.LastSnapshotSize};
  std::string mine;
  if (auto it = p.Paths.find(deviceID); it != p.Paths.end()) mine = std::string(base::TrimSpace(it->second));
  // Prepared says only that the record has a non-blank path for this device, not that the folder
  // exists.
  v.Devices.push_back({.DeviceID = deviceID, .Path = mine, .Current = true, .Prepared = !mine.empty()});
  return v;
}

std::string encodeSavedProject(const SavedProject& v) {
  ordered_json j = ordered_json::object();
  auto text = [&](const char* key, const std::string& s) {
    if (!s.empty()) j[key] = s;
  };
  j["uuid"] = v.UUID;
  j["vaultId"] = v.VaultID;
  j["name"] = v.Name;
  // An empty path is written as "", unlike the path inside a device entry, which is left out.
  j["path"] = v.Path;
  j["provider"] = v.Provider;
  j["repository"] = v.Repository;
  text("branch", v.Branch);
  text("remote", v.Remote);
  text("syncMode", v.SyncMode);
  text("lastSyncAt", v.LastSyncAt);
  text("automationHostUuid", v.AutomationHostUUID);
  if (!v.VelmAI.empty()) j["velmAI"] = ordered_json::parse(v.VelmAI, nullptr, false);
  if (!v.Devices.empty()) {
    ordered_json devices = ordered_json::array();
    for (const auto& d : v.Devices) {
      ordered_json e = ordered_json::object();
      e["deviceId"] = d.DeviceID;
      if (!d.Path.empty()) e["path"] = d.Path;
      e["current"] = d.Current;
      e["prepared"] = d.Prepared;
      devices.push_back(std::move(e));
    }
    j["devices"] = std::move(devices);
  }
  text("lastSnapshotId", v.LastSnapshotID);
  text("lastSnapshotAt", v.LastSnapshotAt);
  if (v.LastSnapshotSize != 0) j["lastSnapshotSize"] = v.LastSnapshotSize;
  // Left out when progress was not worked out, so a reader can tell that from a count of zero.
  if (v.Download) {
    const auto& d = *v.Download;
    j["download"] = {{"received", d.Received}, {"total", d.Total},   {"known", d.Known},
                     {"ready", d.Ready},       {"active", d.Active}, {"failed", d.Failed}};
  }
  return j.dump();
}

bool validProjectName(std::string_view raw) {
  // The checks apply to the trimmed name, so "  ok  " passes. A caller that makes a folder from
  // the name has to trim it as well.
  std::string_view name = base::TrimSpace(raw);
  if (name.empty() || name == "." || name == "..") return false;
  if (name.size() > 120) return false;
  if (name.find_first_of("<>:/\\|?*\"") != std::string_view::npos) return false;
  // Windows drops a trailing dot, so "name." would end up as the folder "name".
  if (name.back() == ' ' || name.back() == '.') return false;
  // Control characters are single bytes that never occur inside a longer
  // UTF-8 sequence, so a byte walk finds exactly them.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  // Windows reserves device names whatever the extension: "con.txt" has the stem "con" and is
  // refused, while "CONSOLE" passes.
  std::string stem = base::ToLower(name.substr(0, name.find('.')));
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return false;
  // Exactly four characters with a last digit from 1 to 9: "lpt9.log" is refused, "COM0" and
  // "COM10" pass.
  if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' && stem[3] <= '9') {
    return false;
  }
  return true;
}

std::string projectSyncMode(std::string_view mode) {
  std::string m = base::ToLower(base::TrimSpace(mode));
  if (m == "ff" || m == "fetch" || m == "manual") return m;
  return "ff";
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "";
  // Works on the text alone: links are not resolved and the path need not exist. "/w//web/./"
  // becomes "/w/web/" here and loses its last slash in the loop, which leaves a lone "/" as it is.
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool insideFolder(const std::filesystem::path& folder, const std::filesystem::path& root) {
  std::error_code ec1, ec2;
  // Resolves links in the part that exists and only normalises the rest, so a folder not yet
  // created can be tested too.
  auto f = std::filesystem::weakly_canonical(folder, ec1);
  auto r = std::filesystem::weakly_canonical(root, ec2);
  if (ec1 || ec2 || r.empty()) return false;
  // Compares whole components. For root "/d/projects", "/d/projects2" gives "../projects2" and is
  // outside, though a prefix test on the text would accept it. The root itself gives "." and
  // counts as inside.
  auto rel = f.lexically_relative(r);
  return !rel.empty() && *rel.begin() != "..";
}

namespace {

// Only absolute paths: a relative one from another device's record would
// name a folder relative to wherever this process happens to run.
bool isFolder(const std::string& path, struct stat& st) {
  // On success `st` describes the folder a link points to; existingProjectPath relies on that for
  // its device and inode numbers.
  return path.starts_with('/') && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

ProjectFolder existingProjectPath(const std::map<std::string, std::string>& paths, const std::string& deviceID,
                                  const std::filesystem::path& managedRoot, std::string_view confirmed) {
  struct stat st {};
  // This device's own entry comes first and needs neither confirmation nor the managed folder. If
  // it names no existing folder, the search goes on through the other entries.
  if (auto it = paths.find(deviceID); it != paths.end()) {
    std::string mine(base::TrimSpace(it->second));
    if (isFolder(mine, st)) return {.Path = cleanPath(mine)};
  }
  // One folder spelled two ways (a link, a repeated separator) is one
  // folder; two spellings that differ only in case are two folders here.
  std::set<std::pair<dev_t, ino_t>> seen;
  std::vector<std::string> found;
  for (const auto& [device, raw] : paths) {
    std::string candidate(base::TrimSpace(raw));
    if (!isFolder(candidate, st)) continue;
    // Of several spellings of one folder, the first in order of device id is kept. `st` was filled
    // by the isFolder call just above, so the check must stay directly after it.
    if (seen.insert({st.st_dev, st.st_ino}).second) found.push_back(cleanPath(candidate));
  }
  // With no folder there is nothing to offer, and with several nothing tells which one is right,
  // so the result is empty in both cases.
  if (found.size() != 1) return {};
  const std::string& folder = found.front();
  // The confirmed path is compared as cleaned text: a trailing slash makes no difference, but
  // another spelling through a link does not match.
  if ((!confirmed.empty() && cleanPath(confirmed) == folder) || insideFolder(folder, managedRoot)) {
    return {.Path = folder, .Adopted = true};
  }
  return {.Unconfirmed = folder};
}

}  // namespace velmorane::projects
