#include "projects/readiness.hpp"

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "vault/downloadcatalog.hpp"
#include "vault/store.hpp"

namespace velmorane::projects {

namespace {

using nlohmann::json;

constexpr std::int64_t kSmallRecordBytes = 131072;
// Bounds of the work per project: records come from other devices and may
// describe chains of any length, or loops.
constexpr std::size_t kMaxNeeded = 10000;
constexpr std::size_t kMaxPages = 10000;
constexpr std::size_t kMaxSegmentsPerPage = 256;
constexpr std::size_t kMaxSnapshotChunks = 10000;

constexpr const char* kSnapshotType = "agent-project-snapshot";
constexpr const char* kSessionType = "agent-project-session";
constexpr const char* kIndexType = "agent-project-session-index";

std::optional<json> parseData(const vault::Record& r) {
  json j = json::parse(r.Data.begin(), r.Data.end(), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

std::string textMember(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct Catalog {
  std::map<std::string, std::vector<vault::CatalogRecord>> Projects;  // project uuid -> references
  std::map<std::string, vault::CatalogRecord> States;
  std::string DeviceID;
};

// The catalog in force, if any: it exists, decodes, nothing has followed it
// and the download is under way or failed. Problems only switch it off,
// except a failure to read the local record states.
base::Result<std::optional<Catalog>> catalogInForce(vault::Store& store, const std::string& vaultID,
                                                    const VaultProgress& progress) {
  if (!progress.Active && !progress.Failed) return std::optional<Catalog>();
  auto profile = store.SyncProfile(vaultID);
  if (!profile || profile->RemoteVaultID.empty()) return std::optional<Catalog>();
  auto record = store.Get(vaultID, vault::DownloadCatalogID(profile->RemoteVaultID));
  if (!record) return std::optional<Catalog>();
  auto decoded = vault::DecodeDownloadCatalog(profile->RemoteVaultID, *record);
  if (!decoded || progress.Head != decoded->Head + 1) return std::optional<Catalog>();
  Catalog c;
  for (const auto& p : decoded->Projects) c.Projects[p.Definition.UUID] = p.Records;
  if (!c.Projects.empty()) {
    auto states = store.CatalogRecordStates(vaultID);
    if (!states) return base::Fail(states.error());
    c.States = std::move(*states);
    c.DeviceID = store.DeviceID();
  }
  return std::optional<Catalog>(std::move(c));
}

struct Needed {
  std::set<std::string> ids;
  bool complete = true;
  void add(const std::string& id) {
    if (id.empty()) {
      complete = false;
    } else {
      ids.insert(id);
    }
  }
};

}  // namespace

base::Status attachProjectDownloadProgress(vault::Store& store, const std::string& vaultID,
                                           std::vector<SavedProject>& projects, const VaultProgress& progress) {
  auto catalog = catalogInForce(store, vaultID, progress);
  if (!catalog) return base::Fail(catalog.error());
  auto listed = store.ListSmallTypes(vaultID, kSmallRecordBytes, {kSnapshotType, kSessionType, kIndexType});
  if (!listed) return base::Fail(listed.error());
  auto ids = store.RecordIDs(vaultID);
  if (!ids) return base::Fail(ids.error());

  std::map<std::string, const vault::Record*> byID;
  std::map<std::string, std::vector<std::pair<std::string, json>>> sessions;  // project -> (id, body)
  for (const auto& r : *listed) {
    byID[r.UUID] = &r;
    if (r.Type != kSessionType) continue;
    auto body = parseData(r);
    if (!body) continue;
    std::string project = textMember(*body, "projectUuid");
    if (!project.empty()) sessions[project].emplace_back(r.UUID, std::move(*body));
  }

  for (SavedProject& p : projects) {
    ProjectDownloadProgress d{.Active = progress.Active, .Failed = progress.Failed};
    if (!p.Path.empty() && p.Remote.empty()) {
      p.Download = ProjectDownloadProgress{.Ready = true};
      continue;
    }
    Needed need;
    if (!p.LastSnapshotID.empty()) {
      need.add(p.LastSnapshotID);
      std::optional<vault::Record> snapshot;
      if (auto it = byID.find(p.LastSnapshotID); it != byID.end() && it->second->Type == kSnapshotType) {
        snapshot = *it->second;
      } else if (ids->contains(p.LastSnapshotID)) {
        if (auto r = store.Get(vaultID, p.LastSnapshotID); r && r->Type == kSnapshotType) snapshot = std::move(*r);
      }
      std::optional<json> body = snapshot ? parseData(*snapshot) : std::nullopt;
      auto chunks = body ? body->find("chunkUuids") : json::iterator();
      if (!body || textMember(*body, "projectUuid") != p.UUID || chunks == body->end() || !chunks->is_array() ||
          chunks->size() > kMaxSnapshotChunks) {
        need.complete = false;
      } else {
        for (const auto& c : *chunks) need.add(c.is_string() ? c.get<std::string>() : "");
      }
    }
    for (const auto& [sessionID, session] : sessions[p.UUID]) {
      if (need.ids.size() > kMaxNeeded) {
        need.complete = false;
        break;
      }
      need.add(sessionID);
      std::string storageKey = textMember(session, "transcriptStorageKey");
      std::set<std::string> seen;
      for (std::string page = textMember(session, "transcriptHead"); !page.empty();) {
        if (!seen.insert(page).second || seen.size() > kMaxPages || need.ids.size() > kMaxNeeded) {
          need.complete = false;
          break;
        }
        need.add(page);
        auto it = byID.find(page);
        std::optional<json> body =
            it != byID.end() && it->second->Type == kIndexType ? parseData(*it->second) : std::nullopt;
        auto segments = body ? body->find("chunks") : json::iterator();
        if (!body || textMember(*body, "projectUuid") != p.UUID || textMember(*body, "storageKey") != storageKey ||
            segments == body->end() || !segments->is_array() || segments->size() > kMaxSegmentsPerPage) {
          need.complete = false;
          break;
        }
        for (const auto& s : *segments) need.add(s.is_object() ? textMember(s, "uuid") : "");
        page = textMember(*body, "previous");
      }
    }
    d.Total = static_cast<std::int64_t>(need.ids.size());
    for (const auto& id : need.ids) d.Received += ids->contains(id) ? 1 : 0;
    d.Known = need.complete && d.Total > 0;
    d.Ready = need.complete && d.Received == d.Total && !progress.Active && !progress.Failed;
    if (*catalog) {
      if (auto it = (*catalog)->Projects.find(p.UUID); it != (*catalog)->Projects.end()) {
        const auto& states = (*catalog)->States;
        d.Total = static_cast<std::int64_t>(it->second.size());
        d.Received = 0;
        for (const auto& ref : it->second) {
          auto s = states.find(ref.UUID);
          if (s == states.end()) continue;
          bool sameState = (s->second.Version == ref.Version && s->second.DeviceID == ref.DeviceID) ||
                           (s->second.Version > ref.Version && s->second.DeviceID == (*catalog)->DeviceID);
          if (sameState && s->second.Revision >= ref.Revision) ++d.Received;
        }
        d.Known = need.complete;
        d.Ready = need.complete && d.Received == d.Total;
        d.Active = d.Ready ? false : progress.Active;
      }
    }
    d.Failed = progress.Failed || (!progress.Active && !d.Ready);
    if (d.Ready) d.Active = d.Failed = false;
    p.Download = d;
  }
  return base::Ok();
}

base::Status requireProjectDownloadReady(vault::Store& store, const std::string& vaultID,
                                         const std::string& projectUUID, const StoredProject& project,
                                         const std::string& path, const std::optional<VaultProgress>& progress) {
  if (!progress || (!progress->Active && !progress->Failed)) return base::Ok();
  std::vector<SavedProject> one{savedProject(vaultID, projectUUID, path, "", project)};
  if (auto st = attachProjectDownloadProgress(store, vaultID, one, *progress); !st) return st;
  if (!one.front().Download || !one.front().Download->Ready) {
    return base::Fail("project: data is still downloading or incomplete");
  }
  return base::Ok();
}

}  // namespace velmorane::projects
