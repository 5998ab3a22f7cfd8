#pragma once
// The download catalog of a synced vault: its project definitions in full
// and, per project, the record revisions that make up the project's data,
// plus the vault's tombstones, all at one server revision (the head). A
// device in step with the service publishes it as one special change; a
// device downloading the vault for the first time fetches it first, so its
// projects are listed before their records arrive.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "vault/types.hpp"

namespace velmorane::vault {

// One record revision a project is made of.
struct CatalogRecord {
  std::string UUID;
  std::uint64_t Version = 0;
  std::string DeviceID;
  std::int64_t Revision = 0;  // last server revision known for the record
};

struct CatalogProject {
  Record Definition;  // the "agent-project" record, vault id emptied
  std::vector<CatalogRecord> Records;  // the definition's own included
};

struct DownloadCatalog {
  std::int64_t Head = 0;
  std::vector<CatalogProject> Projects;
  std::vector<Tombstone> Tombstones;  // vault ids emptied
};

// Bounds a catalog is held to on every device.
inline constexpr std::size_t kMaxCatalogBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kMaxCatalogEntries = 10'000;

// The record types that make up agent projects, which the catalog
// accounts for.
[[nodiscard]] inline bool IsProjectRecordType(std::string_view type) {
  return type == "agent-project" || type.starts_with("agent-project-");
}

// The catalog record's id for a remote vault: the same on every device.
[[nodiscard]] std::string DownloadCatalogID(std::string_view remoteVaultID);

// The catalog JSON of the record's data.
[[nodiscard]] std::string EncodeDownloadCatalog(const DownloadCatalog& catalog);

// Checks a catalog record of the remote vault and returns its content.
// Failures: "vault: invalid download catalog", "vault: invalid catalog
// project", "vault: invalid catalog reference", "vault: catalog definition
// missing", "vault: invalid catalog tombstone", or a UUID parser's text.
[[nodiscard]] base::Result<DownloadCatalog> DecodeDownloadCatalog(std::string_view remoteVaultID,
                                                                  const Record& record);

}  // namespace velmorane::vault
