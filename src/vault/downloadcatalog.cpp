/*
 * Turns a download catalog into the JSON carried by a vault record, and back. Encoding does no
 * checking; decoding trusts nothing until it has matched the record's type, id and size, parsed
 * the JSON with readers that throw on a wrong type, and then checked each project, reference and
 * tombstone. Exceptions from parsing are caught inside the decoder, so bad input reaches the
 * caller as a failed Result. The record id is computed from the remote vault id alone, which lets
 * both directions agree on it without storing it elsewhere.
 */
#include "vault/downloadcatalog.hpp"

#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/rfc3339.hpp"
#include "syncwire/change.hpp"
#include "vault/crypto.hpp"
#include "vault/sync_types.hpp"

namespace velmorane::vault {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// The name every device hashes with a remote vault id into the id of that
// vault's catalog record. Changing it orphans every published catalog.
constexpr std::string_view kCatalogLabel = "velmorane/download-catalog:";
// Stops the build when an edit changes the label's length; an edit that keeps the length still
// passes.
static_assert(kCatalogLabel.size() == 27);

const char* const kInvalidCatalog = "vault: invalid download catalog";

// Records and tombstones carry no JSON keys of their own in the catalog:
// they appear under their field names.
ojson recordJSON(const Record& r) {
  // An ordered object keeps insertion order, so the order of these statements is the order of keys
  // in the output.
  ojson j = ojson::object();
  j["UUID"] = r.UUID;
  j["VaultID"] = r.VaultID;
  j["Version"] = r.Version;
  j["UpdatedAt"] = base::FormatTimeJSON(r.UpdatedAt);
  j["DeviceID"] = r.DeviceID;
  j["Type"] = r.Type;
  // Data is raw bytes, and dump() throws on strings that are not valid UTF-8, hence base64.
  j["Data"] = encodeBase64(r.Data);
  return j;
}

ojson tombstoneJSON(const Tombstone& t) {
  ojson j = ojson::object();
  j["UUID"] = t.UUID;
  j["VaultID"] = t.VaultID;
  j["Version"] = t.Version;
  j["DeletedAt"] = base::FormatTimeJSON(t.DeletedAt);
  j["DeviceID"] = t.DeviceID;
  return j;
}

// Readers that refuse a member of the wrong type; a missing or null member
// keeps its zero value, which the checks after decoding then judge.
const json* member(const json& j, const char* key) {
  if (!j.is_object()) throw std::invalid_argument("not an object");
  auto it = j.find(key);
  // The pointer refers into j and is good only while j lives unchanged.
  return it == j.end() || it->is_null() ? nullptr : &*it;
}
std::string text(const json& j, const char* key) {
  const json* v = member(j, key);
  if (v == nullptr) return {};
  if (!v->is_string()) throw std::invalid_argument(key);
  return v->get<std::string>();
}
// Accepts 5 but refuses 5.0. A number from 2^63 up to 2^64-1 turns negative here, and the lower
// bounds on Head and Revision then reject it.
std::int64_t integer(const json& j, const char* key) {
  const json* v = member(j, key);
  if (v == nullptr) return 0;
  if (!v->is_number_integer()) throw std::invalid_argument(key);
  return v->get<std::int64_t>();
}
// A negative number is refused here, so -1 cannot turn into a huge version.
std::uint64_t unsignedInteger(const json& j, const char* key) {
  const json* v = member(j, key);
  if (v == nullptr) return 0;
  if (!v->is_number_unsigned()) throw std::invalid_argument(key);
  return v->get<std::uint64_t>();
}
// Missing, null and empty text all give the zero time, while text that does not parse throws.
WallTime time(const json& j, const char* key) {
  std::string t = text(j, key);
  if (t.empty()) return WallTime{};
  auto parsed = base::ParseTimeJSON(t);
  if (!parsed) throw std::invalid_argument(key);
  return *parsed;
}
const json* list(const json& j, const char* key) {
  const json* v = member(j, key);
  if (v != nullptr && !v->is_array()) throw std::invalid_argument(key);
  return v;
}

Record readRecord(const json& j) {
  Record r;
  r.UUID = text(j, "UUID");
  r.VaultID = text(j, "VaultID");
  r.Version = unsignedInteger(j, "Version");
  r.UpdatedAt = time(j, "UpdatedAt");
  r.DeviceID = text(j, "DeviceID");
  r.Type = text(j, "Type");
  auto data = decodeBase64(text(j, "Data"));
  if (!data) throw std::invalid_argument("Data");
  r.Data = std::move(*data);
  return r;
}

Tombstone readTombstone(const json& j) {
  Tombstone t;
  t.UUID = text(j, "UUID");
  t.VaultID = text(j, "VaultID");
  t.Version = unsignedInteger(j, "Version");
  t.DeletedAt = time(j, "DeletedAt");
  t.DeviceID = text(j, "DeviceID");
  return t;
}

// Judges types, not meaning; what it throws is caught in DecodeDownloadCatalog.
DownloadCatalog readCatalog(const json& j) {
  if (!j.is_object()) throw std::invalid_argument("not an object");
  DownloadCatalog c;
  c.Head = integer(j, "head");
  if (const json* projects = list(j, "projects")) {
    for (const auto& p : *projects) {
      CatalogProject project;
      // Without a definition the project keeps a default Record, whose Type later fails the
      // "agent-project" test.
      if (const json* def = member(p, "definition")) project.Definition = readRecord(*def);
      if (const json* refs = list(p, "records")) {
        for (const auto& r : *refs) {
          project.Records.push_back(CatalogRecord{text(r, "uuid"), unsignedInteger(r, "version"),
                                                  text(r, "deviceId"), integer(r, "revision")});
        }
      }
      c.Projects.push_back(std::move(project));
    }
  }
  if (const json* tombstones = list(j, "tombstones")) {
    for (const auto& t : *tombstones) c.Tombstones.push_back(readTombstone(t));
  }
  return c;
}

// accept() reports bad syntax by returning false instead of throwing, and empty data counts as
// bad.
bool validJSON(const Blob& data) {
  return json::accept(data.begin(), data.end());
}

}  // namespace

// The vault id is hashed byte for byte, so another spelling of the same id gives another catalog
// id.
std::string DownloadCatalogID(std::string_view remoteVaultID) {
  std::string name(kCatalogLabel);
  name.append(remoteVaultID);
  return syncwire::NameUUID(syncwire::kURLNamespace, name);
}

std::string EncodeDownloadCatalog(const DownloadCatalog& catalog) {
  ojson j = ojson::object();
  j["head"] = catalog.Head;
  // No projects is written as null and no tombstones as no key at all: Head 7 with both empty
  // gives {"head":7,"projects":null}. list() reads either form as empty.
  if (catalog.Projects.empty()) {
    j["projects"] = nullptr;
  } else {
    ojson projects = ojson::array();
    for (const auto& p : catalog.Projects) {
      ojson refs = ojson::array();
      for (const auto& r : p.Records) {
        refs.push_back(ojson{{"uuid", r.UUID},
                             {"version", r.Version},
                             {"deviceId", r.DeviceID},
                             {"revision", r.Revision}});
      }
      projects.push_back(ojson{{"definition", recordJSON(p.Definition)}, {"records", std::move(refs)}});
    }
    j["projects"] = std::move(projects);
  }
  if (!catalog.Tombstones.empty()) {
    ojson tombstones = ojson::array();
    for (const auto& t : catalog.Tombstones) tombstones.push_back(tombstoneJSON(t));
    j["tombstones"] = std::move(tombstones);
  }
  return j.dump();
}

base::Result<DownloadCatalog> DecodeDownloadCatalog(std::string_view remoteVaultID,
                                                    const Record& record) {
  const std::string catalogID = DownloadCatalogID(remoteVaultID);
  // The size is checked before parsing, so an oversized record costs no parse. A size of exactly
  // kMaxCatalogBytes passes.
  if (record.Type != kDownloadCatalogType || record.UUID != catalogID ||
      record.Data.size() > kMaxCatalogBytes) {
    return base::Fail(kInvalidCatalog);
  }
  DownloadCatalog c;
  try {
    c = readCatalog(json::parse(record.Data.begin(), record.Data.end()));
  } catch (const std::exception&) {
    return base::Fail(kInvalidCatalog);
  }
  // The record's version must be one above the head, so head 41 needs version 42. Head is tested
  // first, which keeps negative values out of the cast.
  if (c.Head <= 0 || record.Version != static_cast<std::uint64_t>(c.Head) + 1 ||
      c.Projects.size() > kMaxCatalogEntries || c.Tombstones.size() > kMaxCatalogEntries) {
    return base::Fail(kInvalidCatalog);
  }
  // Brings ids to one form for the comparisons below; the ids in the returned catalog stay as they
  // were read.
  auto canonical = [](const std::string& id) -> base::Result<std::string> {
    auto parsed = syncwire::ParseUUID(id);
    if (!parsed) return base::Fail(parsed.error());
    return syncwire::FormatUUID(*parsed);
  };

  std::set<std::string> definitions;
  // Counts across all projects, so the limit applies to their total and not to each one.
  std::size_t references = 0;
  for (const auto& p : c.Projects) {
    const Record& def = p.Definition;
    if (def.Type != "agent-project" || def.Version == 0 || def.DeviceID.empty() ||
        def.UpdatedAt == WallTime{} || !validJSON(def.Data) || definitions.contains(def.UUID)) {
      return base::Fail("vault: invalid catalog project");
    }
    definitions.insert(def.UUID);
    auto defID = canonical(def.UUID);
    if (!defID) return base::Fail(defID.error());
    // Starts afresh for each project: two projects may share a record, but one project may not
    // list it twice.
    std::set<std::string> seen;
    int definitionRefs = 0;
    bool definitionMatches = true;
    for (const auto& r : p.Records) {
      auto id = canonical(r.UUID);
      if (!id) return base::Fail(id.error());
      // The revision must lie from 1 to Head, so with head 41 a reference at 41 passes and one at
      // 42 fails. The counter is raised last, after the other tests have passed.
      if (!seen.insert(*id).second || *id == catalogID || r.Version == 0 || r.DeviceID.empty() ||
          r.Revision < 1 || r.Revision > c.Head || ++references > kMaxCatalogEntries) {
        return base::Fail("vault: invalid catalog reference");
      }
      if (*id == *defID) {
        ++definitionRefs;
        // The reference must name the same version and device as the embedded definition, or the
        // two would describe different states of one record.
        definitionMatches = r.Version == def.Version && r.DeviceID == def.DeviceID;
      }
    }
    // Repeats were refused above, so the count is 0 or 1. A project with an empty record list
    // fails here.
    if (definitionRefs != 1 || !definitionMatches) {
      return base::Fail("vault: catalog definition missing");
    }
  }
  // Zero values left by missing members are refused here, as is a tombstone for the catalog record
  // itself.
  for (const auto& t : c.Tombstones) {
    auto id = canonical(t.UUID);
    if (!id) return base::Fail(id.error());
    if (t.Version == 0 || t.DeviceID.empty() || t.DeletedAt == WallTime{} || *id == catalogID) {
      return base::Fail("vault: invalid catalog tombstone");
    }
  }
  return c;
}

}  // namespace velmorane::vault
