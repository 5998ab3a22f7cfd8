#pragma once
// The owner's side of shared terminals: each share registered at the
// account service, its socket to the relay in the role owner, and one loop
// that streams the terminal's output to every viewer, hands a joining
// viewer the recent history, and writes a viewer's keystrokes into the
// terminal once the owner granted that viewer control, and only while the
// owner has not typed for a moment: the owner's own input always wins.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/waitgroup.hpp"
#include "sessioncollab/relay.hpp"

namespace velmorane::session {
class Session;
}

namespace velmorane::sessioncollab {

// What StartSharedSession answers.
struct ShareInfo {
  std::string ShareID;
  std::string Code;  // carries the share's secret: for the page only
  base::WallTime ExpiresAt{};
};

// The service's lifetime of every share.
inline constexpr std::chrono::seconds kShareLifetime{7200};

class OwnerShare;

class Owners {
 public:
  // `appContext` gives the application context (a background one before
  // start-up); events go to `emit`; the owner's window runs on `clock`.
  Owners(std::function<base::Context()> appContext, EventSink emit, const base::Clock& clock,
         std::chrono::milliseconds ownerWindow = kOwnerWindow);
  // Ends every share and waits for their loops.
  ~Owners();
  Owners(const Owners&) = delete;
  Owners& operator=(const Owners&) = delete;

  // Shares the terminal `sessionID`. `connect` gives the account service,
  // signed in, under the share's context; its error comes back as
  // "shared session: <error>".
  using Connect = std::function<base::Result<std::unique_ptr<ShareService>>(const base::Context&)>;
  [[nodiscard]] base::Result<ShareInfo> Start(const std::string& sessionID, std::shared_ptr<session::Session> terminal,
                                              const Connect& connect);
  // Grants or withdraws control for the viewer of connection `viewerID`.
  [[nodiscard]] base::Status Answer(const std::string& shareID, const std::string& viewerID, bool allowed);
  // Ends the share and revokes it at the service.
  [[nodiscard]] base::Status Stop(const std::string& shareID);
  // The owner typed into `sessionID`: its viewers wait. Never blocks on the
  // network; a terminal that is not shared costs one map walk.
  void NoteOwnerInput(std::string_view sessionID);
  // Shut-down: every share's loop is cancelled, its socket closed as "going
  // away" and the share revoked. The loops clean up after themselves.
  void CloseAll();

 private:
  friend class OwnerShare;
  void run(std::shared_ptr<OwnerShare> share);
  void remove(const std::shared_ptr<OwnerShare>& share);
  [[nodiscard]] std::shared_ptr<OwnerShare> find(const std::string& shareID);

  std::function<base::Context()> appContext_;
  EventSink emit_;
  const base::Clock& clock_;
  const std::chrono::milliseconds window_;

  // Never held together with a share's own locks.
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<OwnerShare>> shares_;
  base::WaitGroup loops_;
};

}  // namespace velmorane::sessioncollab
