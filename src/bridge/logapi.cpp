/*
 * Reads and clears the session logs straight through the vault store, and passes on the store's
 * error when it cannot be had.
 */
#include "bridge/app.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {

base::Result<std::vector<vault::SessionLog>> App::SessionLogs() {
  auto store = vaultStore();
  if (!store) return base::Fail(store.error());
  return (*store)->SessionLogs();
}

base::Status App::ClearSessionLogs() {
  auto store = vaultStore();
  if (!store) return base::Fail(store.error());
  return (*store)->ClearSessionLogs();
}

}  // namespace velmorane::bridge
