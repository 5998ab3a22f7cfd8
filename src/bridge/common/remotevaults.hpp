#pragma once
// The account's vaults that this device may not read yet, shown as pending
// rows after the local vaults. Each completed account import replaces the
// whole list; signing in or out empties it.

#include <functional>
#include <mutex>
#include <vector>

#include "bridge/services.hpp"

namespace velmorane::bridge {

class RemoteVaults {
 public:
  // `changed` runs (outside the lock) when clear() removed rows.
  explicit RemoteVaults(std::function<void()> changed);

  [[nodiscard]] std::vector<VaultStatus> rows() const;
  // Stores `rows` in place of the list; true when they differ from it
  // (another length, or any field of any row, position by position).
  bool replace(std::vector<VaultStatus> rows);
  // Empties the list, telling the page when it held any row.
  void clearRemoteVaults();

 private:
  std::function<void()> changed_;
  mutable std::mutex mu_;  // guards rows_ only; never held across the hook
  std::vector<VaultStatus> rows_;
};

}  // namespace velmorane::bridge
