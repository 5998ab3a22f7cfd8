#pragma once
// The known state every QA run starts from, in its isolated data folder:
// master, vault, project folder, project and chat. Each step first looks for
// what exists and keeps it, so a run that stopped half-way is completed by
// the next start.

#include <string>

#include "base/error.hpp"

namespace velmorane::bridge {

class VaultAccess;
struct LaunchMode;
struct Services;

class QAFixture {
 public:
  QAFixture(const Services& services, const LaunchMode& mode, VaultAccess& vaults)
      : services_(services), mode_(mode), vaults_(vaults) {}

  // Seeds plain QA mode; nothing in any other mode.
  [[nodiscard]] base::Status seedQAFixture();
  // The long chat of the QA project, unless it is there.
  [[nodiscard]] base::Status seedQAPromptNavigation(const std::string& vaultID, const std::string& projectUUID);

 private:
  const Services& services_;
  const LaunchMode& mode_;
  VaultAccess& vaults_;
};

}  // namespace velmorane::bridge
