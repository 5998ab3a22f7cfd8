/*
 * Links the page's shared-terminal calls to the sessioncollab layer. On the owner's side a
 * terminal is looked up in the session manager and handed to the share registry, and later
 * answers, stops and input notes reach that registry by id. On the viewer's side an invitation
 * code is parsed and joined through the account service, and the resulting stream is opened as a
 * session and registered as a terminal. A control request finds its viewer again by walking the
 * manager's sessions. Both sides report through one function that sends events to the page as
 * JSON.
 */
#include "bridge/sharing/sharingapi.hpp"

#include "bridge/account/accountsessions.hpp"
#include "bridge/common/appcontext.hpp"
#include "bridge/common/terminalregistrar.hpp"
#include "bridge/sharing/sharingapi_json.hpp"
#include "cloudsync/client.hpp"
#include "session/manager.hpp"
#include "session/session.hpp"
#include "sessioncollab/accountrelay.hpp"
#include "sessioncollab/invitation.hpp"
#include "sessioncollab/owner.hpp"
#include "sessioncollab/viewer.hpp"
#include "vault/crypto.hpp"

namespace velmorane::bridge {

// The registry's callbacks hold references to app and this object, so both must outlive it;
// owners_ is declared last and so is destroyed first. The clock is dereferenced here and must
// already be set.
SharingAPI::SharingAPI(const Services& services, const AppContext& app, AccountSessions& accounts,
                       TerminalRegistrar& terminals)
    : services_(services),
      app_(app),
      accounts_(accounts),
      terminals_(terminals),
      owners_(std::make_unique<sessioncollab::Owners>([&app] { return app.context(); },
                                                      [this](const sessioncollab::Event& e) { emit(e); },
                                                      *services.clock)) {}

// Defined here because the header only forward-declares Owners, and unique_ptr needs the full type
// to delete it.
SharingAPI::~SharingAPI() = default;

void SharingAPI::emit(const sessioncollab::Event& e) const {
  if (!app_.hasSink(Channel::SharedSession)) return;
  // Names come from other people's devices: invalid UTF-8 is replaced, and
  // the page shows them as text.
  nlohmann::ordered_json j = e;
  // The default error handler would throw on a bad byte. Indent -1 keeps the JSON on one line.
  app_.emit(Channel::SharedSession, "shared-session:event",
            j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

base::Result<SharedSessionInfo> SharingAPI::StartSharedSession(std::string sessionID) {
  // A missing manager and an unknown id end in the same error.
  auto terminal = services_.mgr ? services_.mgr->Get(sessionID) : nullptr;
  if (!terminal) return base::Fail("shared session: terminal session is unavailable");
  // The account is looked up when the registry calls this, under the context it passes, not when
  // the lambda is built.
  auto info = owners_->Start(sessionID, std::move(terminal),
                             [this](const base::Context& ctx) -> base::Result<std::unique_ptr<sessioncollab::ShareService>> {
                               auto t = accounts_.accountTransport(ctx);
                               if (!t) return base::Fail(t.error());
                               return sessioncollab::NewAccountShareService(t->Client, t->Profile.AccessToken);
                             });
  if (!info) return base::Fail(info.error());
  return SharedSessionInfo{std::move(info->ShareID), std::move(info->Code), info->ExpiresAt};
}

base::Status SharingAPI::AnswerSharedSessionControl(std::string shareID, std::string viewerID, bool allowed) {
  return owners_->Answer(shareID, viewerID, allowed);
}

base::Status SharingAPI::StopSharedSession(std::string shareID) { return owners_->Stop(shareID); }

base::Result<SharedSessionJoin> SharingAPI::JoinSharedSession(std::string code, int cols, int rows) {
  auto invitation = sessioncollab::ParseInvitation(code);
  // Wiped before the result is checked, so a code that fails to parse is cleared too.
  vault::wipeText(code);
  if (!invitation) return base::Fail(invitation.error());
  const base::Context ctx = app_.context();
  auto t = accounts_.accountTransport(ctx);
  if (!t) return base::Fail(base::Wrap("shared session: ", t.error()));
  auto service = sessioncollab::NewAccountShareService(t->Client, t->Profile.AccessToken);
  // A profile without a name joins under its e-mail address.
  const std::string& name = !t->Profile.Name.empty() ? t->Profile.Name : t->Profile.Email;
  auto stream = sessioncollab::Join(ctx, *invitation, *service, name, [this](const sessioncollab::Event& e) { emit(e); },
                                    *services_.clock);
  if (!stream) return base::Fail(stream.error());
  auto s = session::OpenStream(ctx, *stream, cols, rows);
  // The join has already succeeded, so a failed open must close the stream; the close result is
  // dropped in favour of the open error.
  if (!s) {
    (void)(*stream)->Close();
    return base::Fail(s.error());
  }
  auto r = terminals_.registerSharedViewer(*s);
  if (!r) return base::Fail(r.error());
  return SharedSessionJoin{*r, invitation->ShareID, (*stream)->Participant(), true};
}

base::Status SharingAPI::RequestSharedSessionControl(std::string shareID, std::string participant, std::string name) {
  if (services_.mgr) {
    for (const auto& s : services_.mgr->Snapshot()) {
      auto viewer = std::dynamic_pointer_cast<sessioncollab::ViewerStream>(s->Stream());
      // Ordinary terminals fail the cast and are skipped. Share and participant must both match,
      // which tells two viewers of one share apart.
      if (!viewer || viewer->ShareID() != shareID || viewer->Participant() != participant) continue;
      sessioncollab::Message request{.Type = "control_request", .Participant = participant};
      request.Data.assign(name.begin(), name.end());
      return viewer->Send(request);
    }
  }
  return base::Fail("shared session: viewer is unavailable");
}

void SharingAPI::CloseAll() { owners_->CloseAll(); }

void SharingAPI::NoteOwnerInput(std::string_view sessionId) { owners_->NoteOwnerInput(sessionId); }

}  // namespace velmorane::bridge
