#pragma once
// What the vault store keeps besides hosts and keys: the page's snippets
// and workspaces (portable records), the history of ad-hoc connections and
// the session log. Every call fails with "bridge: vault storage is
// unavailable" while the vault store is not open.

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace velmorane::vault {
struct HistoryEntry;
struct SessionLog;
}  // namespace velmorane::vault

namespace velmorane::bridge {

class VaultAccess;

// One snippet or workspace of the page, kept as an opaque JSON item.
struct PortableRecord {
  std::string ID;
  std::string Data;
};

class RecordsAPI {
 public:
  explicit RecordsAPI(VaultAccess& vaults) : vaults_(vaults) {}

  // `kind` is "snippet" or "workspace".
  [[nodiscard]] base::Result<std::vector<PortableRecord>> PortableRecords(std::string vaultID, std::string kind);
  // `payload` is the item's JSON; its "id" must be `itemID`.
  [[nodiscard]] base::Status SavePortableRecord(std::string vaultID, std::string kind, std::string itemID,
                                                std::string payload);
  [[nodiscard]] base::Status DeletePortableRecord(std::string vaultID, std::string kind, std::string itemID);
  // The latest ad-hoc targets, newest first; none is null.
  [[nodiscard]] base::Result<std::optional<std::vector<vault::HistoryEntry>>> ConnectHistory();
  [[nodiscard]] base::Status DeleteHistoryEntry(std::string host, std::string user, int port);
  // Every terminal's start, end and result.
  [[nodiscard]] base::Result<std::vector<vault::SessionLog>> SessionLogs();
  [[nodiscard]] base::Status ClearSessionLogs();

 private:
  VaultAccess& vaults_;
};

}  // namespace velmorane::bridge
