/*
 * Keeps the pending rows behind a mutex; replace only returns whether the list changed and leaves
 * acting on it to its caller, while clearRemoteVaults runs the hook itself.
 */
#include "bridge/common/remotevaults.hpp"

#include <cstdint>
#include <tuple>
#include <utility>

namespace velmorane::bridge {

namespace {

// Compares field by field, so a field left out here can change without replace reporting it.
bool sameRow(const VaultStatus& a, const VaultStatus& b) {
  // The leading flag keeps a missing download distinct from one whose values are all zero.
  auto download = [](const VaultStatus& v) {
    return v.Download ? std::make_tuple(true, v.Download->active, v.Download->received, v.Download->cursor,
                                        v.Download->head, v.Download->failed)
                      : std::make_tuple(false, false, std::int64_t{0}, std::int64_t{0}, std::int64_t{0}, false);
  };
  return a.ID == b.ID && a.Name == b.Name && a.Unlocked == b.Unlocked && a.RemoteID == b.RemoteID &&
         a.Role == b.Role && a.PendingAccess == b.PendingAccess && a.MasterBacked == b.MasterBacked &&
         download(a) == download(b);
}

}  // namespace

RemoteVaults::RemoteVaults(std::function<void()> changed) : changed_(std::move(changed)) {}

std::vector<VaultStatus> RemoteVaults::rows() const {
  std::lock_guard lock(mu_);
  return rows_;
}

bool RemoteVaults::replace(std::vector<VaultStatus> rows) {
  std::lock_guard lock(mu_);
  bool changed = rows.size() != rows_.size();
  // Compared by position before the old list is overwritten: rows A, B replaced by B, A count as
  // changed.
  for (std::size_t i = 0; !changed && i < rows.size(); ++i) changed = !sameRow(rows[i], rows_[i]);
  rows_ = std::move(rows);
  return changed;
}

void RemoteVaults::clearRemoteVaults() {
  bool held = false;
  {
    std::lock_guard lock(mu_);
    held = !rows_.empty();
    rows_.clear();
  }
  // Runs after the lock is released, so the hook can call rows() without deadlock.
  if (held && changed_) changed_();
}

}  // namespace velmorane::bridge
