#include "bridge/app.hpp"

namespace velmorane::bridge {

// The vault store's session log is not reachable through VaultStore yet;
// without it both answer as the store being unavailable.
base::Status App::SessionLogs() {
  if (auto store = vaultStore(); !store) return base::Fail(store.error());
  return base::Fail(ErrVaultUnavailable);
}

base::Status App::ClearSessionLogs() {
  if (auto store = vaultStore(); !store) return base::Fail(store.error());
  return base::Fail(ErrVaultUnavailable);
}

}  // namespace velmorane::bridge
