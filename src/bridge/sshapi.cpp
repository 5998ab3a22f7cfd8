// The SSH road: turns a connect request into a running SSH terminal, asks
// the page about unknown host keys, and keeps the known_hosts methods.

#include <condition_variable>
#include <mutex>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "bridge/app.hpp"
#include "bridge/sshapi_json.hpp"
#include "session/session.hpp"
#include "transport/knownhosts/knownhosts.hpp"
#include "transport/sshagent/sshagent.hpp"
#include "transport/sshx/sshx.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {

using base::Fail;

// One open host-key question, shared by confirmHostKey, which waits on cv, and AnswerHostKey,
// which fills in the answer under mu. It is held by shared_ptr, so a late waker still finds the
// mutex and condition variable alive after the question has been cleared.
struct App::HostKeyRequest {
  std::string id;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<bool> answer;  // the first answer; later ones are dropped
};

namespace {

// Closes the agent connection that a forwarding session owns.
class AgentCloser final : public session::Closer {
 public:
  explicit AgentCloser(std::shared_ptr<sshagent::Client> c) : client_(std::move(c)) {}
  base::Status Close() override { return client_->Close(); }

 private:
  // Keeps the client alive for as long as the session holds this closer, after connect's own
  // pointer is gone.
  std::shared_ptr<sshagent::Client> client_;
};

// A hop's login methods: the agent's first, then the keys, then the
// password twice (plain and keyboard-interactive).
base::Result<std::vector<sshx::AuthMethod>> buildAuth(std::vector<sshx::AuthMethod> extra,
                                                      const ConnectRequest& r) {
  std::vector<sshx::AuthMethod> methods = std::move(extra);
  if (!r.PrivateKeyPEM.empty()) {
    auto m = sshx::PrivateKeyAuth(r.PrivateKeyPEM, "");
    if (!m) return Fail(m.error());
    methods.push_back(std::move(*m));
  }
  if (!r.PrivateKeyPEMs.empty()) {
    // The whole list becomes one method, so ten keys count once towards the limit below.
    auto m = sshx::PrivateKeysAuth(r.PrivateKeyPEMs);
    if (!m) return Fail(m.error());
    methods.push_back(std::move(*m));
  }
  if (r.PrivateKeyPEM.empty() && r.PrivateKeyPEMs.empty()) {
    // A key file is read only when the request carries no key text. Blanks around the path are
    // ignored, and a path of blanks alone counts as none.
    if (auto path = base::TrimSpace(r.PrivateKeyPath); !path.empty()) {
      auto pem = base::ReadFile(std::string(path));
      if (!pem) return Fail(base::Wrap("read private key: ", pem.error()));
      auto m = sshx::PrivateKeyAuth(*pem, r.Passphrase);
      if (!m) return Fail(m.error());
      methods.push_back(std::move(*m));
    }
  }
  if (!r.Password.empty()) {
    methods.push_back(sshx::PasswordAuth(r.Password));
    methods.push_back(sshx::KeyboardInteractivePassword(r.Password));
  }
  if (methods.empty()) return Fail("connect: neither password nor private key nor SSH agent provided");
  // A key in PrivateKeyPEM, a list in PrivateKeyPEMs and a password make 1 + 1 + 2 = 4 methods and
  // are refused here, before anything is dialled.
  if (methods.size() > sshx::kMaxAuthMethods) {
    return Fail(base::Errorf("connect: at most three SSH authentication methods are supported (got {})",
                             methods.size()));
  }
  return methods;
}

// The agent method of a hop that asks for the agent, or nothing.
base::Result<std::vector<sshx::AuthMethod>> agentMethod(const std::shared_ptr<sshagent::Client>& agent,
                                                        const ConnectRequest& hop) {
  // An empty list is success, not an error: buildAuth then works with the hop's own credentials
  // alone.
  if (!agent || !(hop.UseAgent || hop.ForwardAgent)) return std::vector<sshx::AuthMethod>{};
  auto m = agent->AuthMethodForFingerprint(hop.AgentFingerprint);
  if (!m) return Fail(m.error());
  return std::vector<sshx::AuthMethod>{sshx::AgentAuth(std::move(*m))};
}

}  // namespace

void App::initSSH() {
  // The dialer and the KnownHosts and ForgetHost methods share this one store, so both sides work
  // on the same entries.
  knownHosts_ = std::make_shared<knownhosts::Store>(std::filesystem::path(dataDir_) / "known_hosts");
  dialer_ = std::make_shared<sshx::Dialer>();
  dialer_->KnownHosts = knownHosts_;
  dialer_->PromptTimeout = services_.hostKeyTimeout;
  // The callback holds a bare this, so the app must outlive every dial. A dial can block in it
  // until the page answers.
  dialer_->Prompt = [this](const base::Context& ctx, const std::string& hostport, const std::string& fingerprint) {
    return confirmHostKey(ctx, hostport, fingerprint);
  };
}

base::Result<ConnectResponse> App::Connect(ConnectRequest req) {
  // Connections through the default WireGuard profile belong to the
  // tunnels subsystem, which this build does not have: every connect dials
  // directly.
  return connect(true, std::move(req));
}

base::Result<ConnectResponse> App::connect(bool recordHistory, ConnectRequest r) {
  if (r.Port == 0) r.Port = 22;
  if (r.Host.empty()) return Fail("connect: host must not be empty");
  if (r.User.empty()) return Fail("connect: user must not be empty");
  if (r.Cols <= 0 || r.Rows <= 0) return Fail("connect: cols and rows must be positive");
  if (!services_.mgr || !services_.ws) return Fail("bridge: terminal sessions are not available in this build");

  // One agent connection serves the target and all jump hosts; it is opened as soon as a single
  // one of them asks for it.
  bool wantsAgent = r.UseAgent || r.ForwardAgent;
  for (const auto& j : r.jumps) wantsAgent = wantsAgent || j.UseAgent || j.ForwardAgent;
  std::shared_ptr<sshagent::Client> agent;
  if (wantsAgent) {
    auto opened = sshagent::Client::Open(context());
    if (!opened) return Fail(base::Wrap("open SSH agent: ", opened.error()));
    agent = std::move(*opened);
  }
  // From here until the session takes over the agent, each failure must return through this
  // helper, or the agent connection stays open.
  auto fail = [&](base::Error e) -> base::Result<ConnectResponse> {
    if (agent) (void)agent->Close();
    return Fail(std::move(e));
  };

  auto extra = agentMethod(agent, r);
  if (!extra) return fail(extra.error());
  auto methods = buildAuth(std::move(*extra), r);
  if (!methods) return fail(methods.error());

  auto progress = [this, trace = r.TraceID](const sshx::ProgressEvent& e) {
    emitConnectionProgress(trace, e.Stage, e.Target, e.Detail);
  };
  sshx::Config target;
  target.Host = r.Host;
  target.Port = r.Port;
  target.User = r.User;
  target.Auth = std::move(*methods);
  target.Progress = progress;
  std::vector<sshx::Config> jumps;
  for (const auto& j : r.jumps) {
    auto jextra = agentMethod(agent, j);
    if (!jextra) return fail(base::Wrapf(jextra.error(), "jump host {} agent: {}", j.Host, jextra.error()));
    auto jmethods = buildAuth(std::move(*jextra), j);
    if (!jmethods) return fail(base::Wrapf(jmethods.error(), "jump host {} auth: {}", j.Host, jmethods.error()));
    sshx::Config c;
    c.Host = j.Host;
    c.Port = j.Port;
    c.User = j.User;
    c.Auth = std::move(*jmethods);
    c.Progress = progress;
    jumps.push_back(std::move(c));
  }

  auto chain = dialer_->DialChain(context(), target, jumps);
  if (!chain) return fail(chain.error());
  // The logins are done, so the agent is needed further only if the target forwards it;
  // ForwardAgent on a jump host alone does not keep it open.
  if (agent && !r.ForwardAgent) {
    (void)agent->Close();
    // The null pointer tells the code below that nothing is forwarded, and keeps fail from closing
    // the agent a second time.
    agent.reset();
  }
  emitConnectionProgress(r.TraceID, "opening_session", r.Host, "");

  session::OpenOptions o;
  o.Client = chain->Target;
  o.OwnsClient = true;
  o.Parents.assign(chain->Parents.begin(), chain->Parents.end());
  o.Environment = r.Environment;
  o.StartupCommand = r.StartupCommand;
  o.Cols = r.Cols;
  o.Rows = r.Rows;
  // Not null only when the target asked for forwarding. The closer hands the agent connection over
  // to the session.
  if (agent) {
    o.ForwardAgent = true;
    o.Agent = std::make_shared<sshx::AgentRef>(agent->Agent());
    o.AgentCloser = std::make_shared<AgentCloser>(agent);
  }
  auto s = session::Session::Open(context(), std::move(o));
  if (!s) {
    (void)chain->Target->Close();
    for (auto& p : chain->Parents) (void)p->Close();
    return fail(s.error());
  }

  auto resp = registerSession(*s, r.Host, r.Port, r.User, "velmorane: Sitzungslog nicht begonnen: ");
  // Plain Fail instead of the helper, since the session now holds the agent's closer.
  if (!resp) return Fail(resp.error());
  // The remote prober of the AI assistance belongs to a subsystem this
  // build does not have; nothing is registered for it.
  if (recordHistory) {
    // History is a by-product: without an open store it is skipped, and a failed write is only
    // logged, so the terminal opens either way.
    if (auto store = vaultStore(); store) {
      vault::HistoryEntry h;
      h.Host = r.Host;
      h.Port = r.Port;
      h.User = r.User;
      h.AuthType = !r.PrivateKeyPath.empty() ? "key" : (r.UseAgent || r.ForwardAgent) ? "agent" : "password";
      h.KeyPath = r.PrivateKeyPath;
      h.LastUsed = services_.clock->Now();
      if (auto st = (*store)->RecordHistory(h); !st) base::Logf("velmorane: verlauf nicht geschrieben: {}", st.error());
    }
  }
  emitConnectionProgress(r.TraceID, "session_ready", r.Host, "");
  return resp;
}

base::Status App::acquireDialog(const base::Context& ctx) {
  std::unique_lock lock(dialogMu_);
  // The wait returns false only when ctx has ended while another question still holds the dialog.
  // Check and claim happen under one lock, so two waiters cannot both get through.
  if (!dialogCv_.wait(lock, ctx.StopToken(), [&] { return !dialogBusy_; })) return Fail(ctx.Err().error());
  dialogBusy_ = true;
  return base::Ok();
}

void App::releaseDialog() {
  {
    std::lock_guard lock(dialogMu_);
    dialogBusy_ = false;
  }
  dialogCv_.notify_one();
}

base::Result<bool> App::confirmHostKey(const base::Context& ctx, const std::string& hostport,
                                       const std::string& fingerprint) {
  if (!ctxSet_.load(std::memory_order_acquire)) return Fail("bridge: host key prompt unavailable before startup");
  if (auto st = acquireDialog(ctx); !st) return Fail(st.error());
  // Gives the dialog back on every return below; a missed release would block all later questions.
  struct Release {
    App* app;
    ~Release() { app->releaseDialog(); }
  } release{this};

  auto id = randomHostKeyID();
  if (!id) return Fail(id.error());
  auto req = std::make_shared<HostKeyRequest>();
  req->id = *id;
  {
    std::lock_guard lock(hostKeyMu_);
    // Registered before the event goes out, so that even an immediate answer finds its question.
    hostKeyPending_ = req;
  }
  nlohmann::json payload = HostKeyConfirmEvent{*id, hostport, fingerprint};
  emit(emit_.hostKey, "hostkey:confirm", payload.dump());

  {
    // Declared before the lock: if the context has already ended, the callback runs right here and
    // takes req->mu itself. On leaving, the lock goes first, so a callback still waiting for the
    // mutex can finish.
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
    // Read again under the lock, as an answer may have come in after the wait ended but before the
    // question was cleared; it then counts even though time had run out.
    std::lock_guard lock(req->mu);
    answer = req->answer;
  }
  if (answer) return *answer;
  base::Logf("bridge: host key confirmation for {} timed out, rejecting", hostport);
  return Fail(ctx.Err().error());
}

base::Status App::AnswerHostKey(std::string id, bool accept) {
  // Lock order is hostKeyMu_, then the request's mu. confirmHostKey takes them one at a time and
  // so cannot deadlock with this.
  std::lock_guard lock(hostKeyMu_);
  if (hostKeyPending_ && hostKeyPending_->id == id) {
    std::lock_guard inner(hostKeyPending_->mu);
    if (!hostKeyPending_->answer) hostKeyPending_->answer = accept;
    hostKeyPending_->cv.notify_all();
  }
  return base::Ok();
}

base::Result<std::optional<std::vector<knownhosts::Entry>>> App::KnownHosts() {
  auto entries = knownHosts_->List();
  if (!entries) return Fail(entries.error());
  // An empty list becomes an empty optional, which the page receives as null.
  if (entries->empty()) return std::optional<std::vector<knownhosts::Entry>>();
  return std::optional<std::vector<knownhosts::Entry>>(std::move(*entries));
}

base::Status App::ForgetHost(std::string host) {
  if (base::TrimSpace(host).empty()) return Fail("forget host: hostname must not be empty");
  return knownHosts_->Remove(host);
}

}  // namespace velmorane::bridge
