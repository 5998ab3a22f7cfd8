/*
 * Keeps callbacks by id under one mutex per kind and fires them all at shut-down after releasing
 * that mutex, so a callback may come back into this class without deadlock.
 */
#include "bridge/common/pendingwork.hpp"

#include <vector>

namespace velmorane::bridge {

void PendingWork::addSFTPTransfer(const std::string& id, base::CancelFunc cancel) {
  // An id used again replaces the earlier cancel without calling it.
  std::lock_guard lock(sftpTransferMu_);
  sftpTransfers_[id] = std::move(cancel);
}

void PendingWork::cancelAllSFTPTransfers() {
  std::map<std::string, base::CancelFunc> transfers;
  {
    std::lock_guard lock(sftpTransferMu_);
    transfers.swap(sftpTransfers_);
    sftpCancelRequested_.clear();
  }
  for (auto& [id, cancel] : transfers) {
    if (cancel) cancel();
  }
}

void PendingWork::addLocalAgentApproval(const std::string& id, std::function<void(std::string_view)> answer) {
  std::lock_guard lock(localAgentApprovalMu_);
  localAgentApprovals_[id] = std::move(answer);
}

void PendingWork::rejectLocalAgentApprovals() {
  std::vector<std::function<void(std::string_view)>> waiting;
  {
    std::lock_guard lock(localAgentApprovalMu_);
    // Copied, not moved out: the entries stay registered, so a second call would answer them
    // again.
    for (auto& [id, answer] : localAgentApprovals_) waiting.push_back(answer);
  }
  for (auto& answer : waiting) {
    if (answer) answer("denied");
  }
}

}  // namespace velmorane::bridge
