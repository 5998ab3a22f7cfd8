#pragma once
// Shared terminals as the page reaches them: sharing a terminal and managing
// the share, joining one with an invitation code, and asking for or
// answering control. The work is sessioncollab's; this layer finds the
// terminal, signs in to the account service and registers a viewer's
// terminal. App owns the registry of shares and ends them at shut-down.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "bridge/common/connectresponse.hpp"
#include "bridge/services.hpp"

namespace velmorane::sessioncollab {
class Owners;
struct Event;
}  // namespace velmorane::sessioncollab

namespace velmorane::bridge {

class AccountSessions;
class AppContext;
class TerminalRegistrar;

// What StartSharedSession answers.
struct SharedSessionInfo {
  std::string ShareID;
  std::string Code;
  base::WallTime ExpiresAt{};
};

// What JoinSharedSession answers: where the viewer's terminal attaches.
struct SharedSessionJoin {
  ConnectResponse Terminal;
  std::string ShareID;  // as the invitation wrote it
  std::string Participant;
  bool ViewOnly = true;
};

class SharingAPI final : public SharedSessions {
 public:
  SharingAPI(const Services& services, const AppContext& app, AccountSessions& accounts,
             TerminalRegistrar& terminals);
  ~SharingAPI() override;

  [[nodiscard]] base::Result<SharedSessionInfo> StartSharedSession(std::string sessionID);
  [[nodiscard]] base::Status AnswerSharedSessionControl(std::string shareID, std::string viewerID, bool allowed);
  [[nodiscard]] base::Status StopSharedSession(std::string shareID);
  [[nodiscard]] base::Result<SharedSessionJoin> JoinSharedSession(std::string code, int cols, int rows);
  [[nodiscard]] base::Status RequestSharedSessionControl(std::string shareID, std::string participant,
                                                         std::string name);

  // Shut-down, after the application context was cancelled.
  void CloseAll() override;
  // The data plane saw the owner type into `sessionId`.
  void NoteOwnerInput(std::string_view sessionId) override;

 private:
  void emit(const sessioncollab::Event& e) const;

  const Services& services_;
  const AppContext& app_;
  AccountSessions& accounts_;
  TerminalRegistrar& terminals_;
  std::unique_ptr<sessioncollab::Owners> owners_;
};

}  // namespace velmorane::bridge
