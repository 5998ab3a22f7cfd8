/*
 * Blocks a connecting thread until the page accepts or rejects a host key or the context ends.
 * confirmHostKey takes the dialog slot, publishes a request under a random id, emits the event and
 * waits on the request's own condition variable; answer, which has to run on another thread,
 * matches the id and wakes it. Where both are held, hostKeyMu_ is taken before the request's mu.
 */
#include "bridge/common/hostkeyprompt.hpp"

#include <optional>

#include "base/context.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "bridge/common/appcontext.hpp"
#include "bridge/json.hpp"

namespace velmorane::bridge {

using base::Fail;

struct HostKeyPrompt::HostKeyRequest {
  std::string id;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<bool> answer;  // the first answer; later ones are dropped
};

// Found by argument-dependent lookup, so not in an unnamed namespace.
static void to_json(nlohmann::json& j, const HostKeyConfirmEvent& e) {
  j = {{"id", e.ID}, {"hostport", e.HostPort}, {"fingerprint", e.Fingerprint}};
}

HostKeyPrompt::HostKeyPrompt(const AppContext& app) : app_(app) {}

HostKeyPrompt::~HostKeyPrompt() = default;

base::Result<std::string> HostKeyPrompt::randomHostKeyID() {
  auto id = base::RandomHex(16);
  if (!id) return Fail(base::Wrap("bridge: generate host key id: ", id.error()));
  return id;
}

base::Status HostKeyPrompt::acquireDialog(const base::Context& ctx) {
  std::unique_lock lock(dialogMu_);
  // The wait returns the predicate's value, so a free slot is taken even when the context has
  // already ended.
  if (!dialogCv_.wait(lock, ctx.StopToken(), [&] { return !dialogBusy_; })) return Fail(ctx.Err().error());
  dialogBusy_ = true;
  return base::Ok();
}

void HostKeyPrompt::releaseDialog() {
  {
    std::lock_guard lock(dialogMu_);
    dialogBusy_ = false;
  }
  dialogCv_.notify_one();
}

base::Result<bool> HostKeyPrompt::confirmHostKey(const base::Context& ctx, const std::string& hostport,
                                                 const std::string& fingerprint) {
  if (!app_.started()) return Fail("bridge: host key prompt unavailable before startup");
  if (auto st = acquireDialog(ctx); !st) return Fail(st.error());
  // Declared only after the slot was obtained, so a failed acquire does not free another caller's
  // dialog; every later return, including a failed id, gives it back.
  struct Release {
    HostKeyPrompt* prompt;
    ~Release() { prompt->releaseDialog(); }
  } release{this};

  auto id = randomHostKeyID();
  if (!id) return Fail(id.error());
  auto req = std::make_shared<HostKeyRequest>();
  req->id = *id;
  {
    // Published before the event goes out, so an answer that comes back at once already finds its
    // question.
    std::lock_guard lock(hostKeyMu_);
    hostKeyPending_ = req;
  }
  nlohmann::json payload = HostKeyConfirmEvent{*id, hostport, fingerprint};
  app_.emit(Channel::HostKey, "hostkey:confirm", payload.dump());

  {
    // Taking mu before notifying closes the gap between the predicate check and the sleep, where a
    // wake-up would be lost. The callback is declared before the lock, so the lock is already
    // released when the callback's destructor waits for a running call.
    std::stop_callback wake(ctx.StopToken(), [req] {
      std::lock_guard lock(req->mu);
      req->cv.notify_all();
    });
    std::unique_lock lock(req->mu);
    req->cv.wait(lock, [&] { return req->answer.has_value() || ctx.Done(); });
  }
  // Cleared first, so that an answer either arrived before this point and
  // counts, or finds no question and is dropped: the page and the dialer
  // never disagree about the outcome.
  {
    std::lock_guard lock(hostKeyMu_);
    hostKeyPending_.reset();
  }
  std::optional<bool> answer;
  {
    std::lock_guard lock(req->mu);
    answer = req->answer;
  }
  // A rejection is a successful result holding false; only a missing answer becomes an error.
  if (answer) return *answer;
  base::Logf("bridge: host key confirmation for {} timed out, rejecting", hostport);
  return Fail(ctx.Err().error());
}

void HostKeyPrompt::answer(const std::string& id, bool accept) {
  std::lock_guard lock(hostKeyMu_);
  if (hostKeyPending_ && hostKeyPending_->id == id) {
    std::lock_guard inner(hostKeyPending_->mu);
    if (!hostKeyPending_->answer) hostKeyPending_->answer = accept;
    hostKeyPending_->cv.notify_all();
  }
}

}  // namespace velmorane::bridge
