#pragma once
// Work the page started that shut-down must end rather than wait for:
// running SFTP transfers are cancelled and waiting agent approvals denied.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"

namespace velmorane::bridge {

class PendingWork {
 public:
  // Registers the cancel of a running SFTP transfer under its id.
  void addSFTPTransfer(const std::string& id, base::CancelFunc cancel);
  // Forgets every transfer and cancels each, outside the lock.
  void cancelAllSFTPTransfers();

  // Registers a waiting agent approval; `answer` gets the decision.
  void addLocalAgentApproval(const std::string& id, std::function<void(std::string_view)> answer);
  // Answers "denied" to every waiting approval without waiting.
  void rejectLocalAgentApprovals();

 private:
  std::mutex sftpTransferMu_;
  std::map<std::string, base::CancelFunc> sftpTransfers_;
  std::map<std::string, base::WallTime> sftpCancelRequested_;

  std::mutex localAgentApprovalMu_;
  std::map<std::string, std::function<void(std::string_view)>> localAgentApprovals_;
};

}  // namespace velmorane::bridge
