// The device-local history of ad-hoc connections.

#include "bridge/app.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {

namespace {
// Lists and deletes entries of the store's connection history, handing at most twenty entries to
// the caller.
constexpr std::size_t kHistoryLimit = 20;
}  // namespace

base::Result<std::optional<std::vector<vault::HistoryEntry>>> App::ConnectHistory() {
  auto store = vaultStore();
  if (!store) return base::Fail(store.error());
  auto history = (*store)->History();
  if (!history) return base::Fail(history.error());
  // An empty history is a success holding nullopt, not an empty vector.
  if (history->empty()) return std::optional<std::vector<vault::HistoryEntry>>{};
  // Keeps the store's order and cuts from the end: of 25 entries the first 20 remain.
  if (history->size() > kHistoryLimit) history->resize(kHistoryLimit);
  return std::optional<std::vector<vault::HistoryEntry>>{std::move(*history)};
}

base::Status App::DeleteHistoryEntry(std::string host, std::string user, int port) {
  auto store = vaultStore();
  if (!store) return base::Fail(store.error());
  return (*store)->DeleteHistory(host, user, port);
}

}  // namespace velmorane::bridge
