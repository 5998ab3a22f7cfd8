/*
 * Serves the page's snippets, workspaces, connection history and session log from the vault store.
 * Each call asks for the store again and returns the error when there is none, so no store is held
 * between calls. After a change to a portable record the vault is queued for sync; clearing
 * history or logs asks for no sync here.
 */
#include "bridge/records/recordsapi.hpp"

#include "bridge/common/vaultaccess.hpp"
#include "portable/portable.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {

namespace {
// The page lists this many recent targets.
constexpr std::size_t kHistoryLimit = 20;
}  // namespace

base::Result<std::vector<PortableRecord>> RecordsAPI::PortableRecords(std::string vaultID, std::string kind) {
  auto store = vaults_.vaultStore();
  if (!store) return base::Fail(store.error());
  auto items = portable::list(**store, vaultID, kind);
  if (!items) return base::Fail(items.error());
  std::vector<PortableRecord> out;
  // The data goes to the page as the stored text, without being parsed here.
  for (auto& item : *items) out.push_back({std::move(item.ID), std::move(item.Data)});
  return out;
}

base::Status RecordsAPI::SavePortableRecord(std::string vaultID, std::string kind, std::string itemID,
                                            std::string payload) {
  auto store = vaults_.vaultStore();
  if (!store) return base::Fail(store.error());
  if (auto st = portable::save(**store, vaultID, kind, itemID, payload); !st) return st;
  // Reached only after a successful save, so refused input causes no sync.
  vaults_.triggerVaultSync(vaultID);
  return base::Ok();
}

base::Status RecordsAPI::DeletePortableRecord(std::string vaultID, std::string kind, std::string itemID) {
  auto store = vaults_.vaultStore();
  if (!store) return base::Fail(store.error());
  auto deleted = portable::remove(**store, vaultID, kind, itemID);
  if (!deleted) return base::Fail(deleted.error());
  // Deleting an item that does not exist succeeds, but nothing has changed and no sync is asked
  // for.
  if (*deleted) vaults_.triggerVaultSync(vaultID);
  return base::Ok();
}

base::Result<std::optional<std::vector<vault::HistoryEntry>>> RecordsAPI::ConnectHistory() {
  auto store = vaults_.vaultStore();
  if (!store) return base::Fail(store.error());
  auto history = (*store)->History();
  if (!history) return base::Fail(history.error());
  // An empty history becomes an empty optional, which reaches the page as null; a returned list
  // has at least one entry.
  if (history->empty()) return std::optional<std::vector<vault::HistoryEntry>>{};
  // Cuts from the end, and the newest come first: of 25 entries the latest 20 remain.
  if (history->size() > kHistoryLimit) history->resize(kHistoryLimit);
  return std::optional<std::vector<vault::HistoryEntry>>{std::move(*history)};
}

base::Status RecordsAPI::DeleteHistoryEntry(std::string host, std::string user, int port) {
  auto store = vaults_.vaultStore();
  if (!store) return base::Fail(store.error());
  return (*store)->DeleteHistory(host, user, port);
}

base::Result<std::vector<vault::SessionLog>> RecordsAPI::SessionLogs() {
  auto store = vaults_.vaultStore();
  if (!store) return base::Fail(store.error());
  return (*store)->SessionLogs();
}

base::Status RecordsAPI::ClearSessionLogs() {
  auto store = vaults_.vaultStore();
  if (!store) return base::Fail(store.error());
  return (*store)->ClearSessionLogs();
}

}  // namespace velmorane::bridge
