/*
 * Turns a connect request into a registered terminal session. connect checks the request, opens at
 * most one agent connection for all hops, builds each hop's login methods and optional tunnel
 * dial, has the shared dialer open the chain, then opens and registers a session on it. Ownership
 * moves along the way: connect closes the agent itself unless a forwarding session takes it over,
 * and closes the dialed clients itself if the session does not open. routeByDefault only fills in
 * the tunnel fields, so it has to run before connect.
 */
#include "bridge/common/sshconnect.hpp"

#include <filesystem>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "bridge/common/appcontext.hpp"
#include "bridge/common/hostkeyprompt.hpp"
#include "bridge/common/progress.hpp"
#include "bridge/common/terminalregistrar.hpp"
#include "bridge/common/vaultaccess.hpp"
#include "bridge/services.hpp"
#include "bridge/wireguard/wireguardsettings.hpp"
#include "session/session.hpp"
#include "transport/knownhosts/knownhosts.hpp"
#include "transport/sshagent/sshagent.hpp"
#include "transport/sshx/sshx.hpp"
#include "transport/wireguard/pool.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {

using base::Fail;

namespace {

// Closes the agent connection that a forwarding session owns.
class AgentCloser final : public session::Closer {
 public:
  explicit AgentCloser(std::shared_ptr<sshagent::Client> c) : client_(std::move(c)) {}
  base::Status Close() override { return client_->Close(); }

 private:
  std::shared_ptr<sshagent::Client> client_;
};

// A hop's login methods: the agent's first, then the keys, then the
// password twice (plain and keyboard-interactive).
base::Result<std::vector<sshx::AuthMethod>> buildAuth(std::vector<sshx::AuthMethod> extra, const ConnectRequest& r) {
  std::vector<sshx::AuthMethod> methods = std::move(extra);
  if (!r.PrivateKeyPEM.empty()) {
    auto m = sshx::PrivateKeyAuth(r.PrivateKeyPEM, "");
    if (!m) return Fail(m.error());
    methods.push_back(std::move(*m));
  }
  if (!r.PrivateKeyPEMs.empty()) {
    auto m = sshx::PrivateKeysAuth(r.PrivateKeyPEMs);
    if (!m) return Fail(m.error());
    methods.push_back(std::move(*m));
  }
  // The key file is read only when no inline key was given, and the passphrase applies to that
  // file alone. A path made of blanks counts as no path.
  if (r.PrivateKeyPEM.empty() && r.PrivateKeyPEMs.empty()) {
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
  // A password counts twice: a key with a password gives three methods and passes, while agent,
  // key and password give four and are refused before dialing.
  if (methods.size() > sshx::kMaxAuthMethods) {
    return Fail(
        base::Errorf("connect: at most three SSH authentication methods are supported (got {})", methods.size()));
  }
  return methods;
}

// The agent method of a hop that asks for the agent, or nothing.
base::Result<std::vector<sshx::AuthMethod>> agentMethod(const std::shared_ptr<sshagent::Client>& agent,
                                                        const ConnectRequest& hop) {
  // An empty list is no error here, as the hop may still log in with a key or password. Asking for
  // forwarding alone is enough to add the agent method.
  if (!agent || !(hop.UseAgent || hop.ForwardAgent)) return std::vector<sshx::AuthMethod>{};
  auto m = agent->AuthMethodForFingerprint(hop.AgentFingerprint);
  if (!m) return Fail(m.error());
  return std::vector<sshx::AuthMethod>{sshx::AgentAuth(std::move(*m))};
}

}  // namespace

SSHConnector::SSHConnector(const Services& services, const std::string& dataDir, const AppContext& app,
                           HostKeyPrompt& prompt, const ConnectionProgress& progress, TerminalRegistrar& terminals,
                           VaultAccess& vaults, wireguard::Pool& tunnels)
    : services_(services), app_(app), progress_(progress), terminals_(terminals), vaults_(vaults), tunnels_(tunnels) {
  knownHosts_ = std::make_shared<knownhosts::Store>(std::filesystem::path(dataDir) / "known_hosts");
  dialer_ = std::make_shared<sshx::Dialer>();
  dialer_->KnownHosts = knownHosts_;
  dialer_->PromptTimeout = services_.hostKeyTimeout;
  // The prompt is captured by reference and the callback is kept in the dialer, so the prompt has
  // to outlive every dial.
  dialer_->Prompt = [&prompt](const base::Context& ctx, const std::string& hostport, const std::string& fingerprint) {
    return prompt.confirmHostKey(ctx, hostport, fingerprint);
  };
}

SSHConnector::~SSHConnector() = default;

sshx::DialFunc SSHConnector::wireGuardDial(const ConnectRequest& r) {
  // An empty function stands for no tunnel. Otherwise the path is copied, so the dial does not
  // depend on the request's lifetime, but the connector itself is captured by pointer and must
  // still exist when the dial runs.
  if (!r.guardEnabled) return nullptr;
  return [this, path = r.guardPath](const base::Context& ctx, std::string_view, std::string_view address) {
    return tunnels_.Dial(ctx, path, std::string(address));
  };
}

base::Status SSHConnector::routeByDefault(ConnectRequest& r) {
  // Without a vault store there are no settings: such a connect goes
  // directly.
  auto store = vaults_.vaultStore();
  if (!store) return base::Ok();
  auto path = wireGuardDefault(**store, "");
  if (!path) return Fail(path.error());
  // An empty default path means no tunnel. Both fields are overwritten whatever the request
  // carried, and its jump hosts are left alone.
  r.guardEnabled = !path->empty();
  r.guardPath = *path;
  return base::Ok();
}

base::Result<ConnectResponse> SSHConnector::connect(bool recordHistory, ConnectRequest r) {
  if (r.Port == 0) r.Port = 22;
  if (r.Host.empty()) return Fail("connect: host must not be empty");
  if (r.User.empty()) return Fail("connect: user must not be empty");
  if (r.Cols <= 0 || r.Rows <= 0) return Fail("connect: cols and rows must be positive");
  if (!services_.mgr || !services_.ws) return Fail("bridge: terminal sessions are not available in this build");
  // One jump host that uses the agent is enough to open it, even if the target does not.
  bool wantsAgent = r.UseAgent || r.ForwardAgent;
  for (const auto& j : r.jumps) wantsAgent = wantsAgent || j.UseAgent || j.ForwardAgent;
  std::shared_ptr<sshagent::Client> agent;
  if (wantsAgent) {
    auto opened = sshagent::Client::Open(app_.context());
    if (!opened) return Fail(base::Wrap("open SSH agent: ", opened.error()));
    agent = std::move(*opened);
  }
  // Captures agent by reference, so after the reset further down it sees null and does not close
  // the connection a second time.
  auto fail = [&](base::Error e) -> base::Result<ConnectResponse> {
    if (agent) (void)agent->Close();
    return Fail(std::move(e));
  };

  auto extra = agentMethod(agent, r);
  if (!extra) return fail(extra.error());
  auto methods = buildAuth(std::move(*extra), r);
  if (!methods) return fail(methods.error());

  // The trace id is copied from the outer request and used for every hop, so the stages of jump
  // hosts appear under the target's trace.
  auto progress = [this, trace = r.TraceID](const sshx::ProgressEvent& e) {
    progress_.emitConnectionProgress(trace, e.Stage, e.Target, e.Detail);
  };
  sshx::Config target;
  target.Host = r.Host;
  target.Port = r.Port;
  target.User = r.User;
  target.Auth = std::move(*methods);
  target.Progress = progress;
  target.DialContext = wireGuardDial(r);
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
    c.DialContext = wireGuardDial(j);
    jumps.push_back(std::move(c));
  }

  auto chain = dialer_->DialChain(app_.context(), target, jumps);
  if (!chain) return fail(chain.error());
  // The logins are finished once the chain stands, so the agent stays open only if the target
  // session forwards it. ForwardAgent on a jump host adds a login method there but forwards
  // nothing.
  if (agent && !r.ForwardAgent) {
    (void)agent->Close();
    agent.reset();
  }
  progress_.emitConnectionProgress(r.TraceID, "opening_session", r.Host, "");

  session::OpenOptions o;
  // The client handles are copied, not moved out of chain, because the failure branch below still
  // needs them after o has been handed over.
  o.Client = chain->Target;
  o.OwnsClient = true;
  o.Parents.assign(chain->Parents.begin(), chain->Parents.end());
  o.Environment = r.Environment;
  o.StartupCommand = r.StartupCommand;
  o.Cols = r.Cols;
  o.Rows = r.Rows;
  // A non-null agent at this point means the target asked for forwarding. The closer shares the
  // client, which therefore lives at least as long as the closer does.
  if (agent) {
    o.ForwardAgent = true;
    o.Agent = std::make_shared<sshx::AgentRef>(agent->Agent());
    o.AgentCloser = std::make_shared<AgentCloser>(agent);
  }
  auto s = session::Session::Open(app_.context(), std::move(o));
  if (!s) {
    (void)chain->Target->Close();
    // The parents are closed after the target, whose connection runs through them.
    for (auto& p : chain->Parents) (void)p->Close();
    return fail(s.error());
  }

  auto resp = terminals_.registerSession(*s, r.Host, r.Port, r.User, "velmorane: Sitzungslog nicht begonnen: ");
  if (!resp) return Fail(resp.error());
  // The remote prober of the AI assistance belongs to a subsystem this
  // build does not have; nothing is registered for it.
  if (recordHistory) {
    // History is written only once the terminal is registered, and a missing store or a failed
    // write does not fail the connection.
    if (auto store = vaults_.vaultStore(); store) {
      vault::HistoryEntry h;
      h.Host = r.Host;
      h.Port = r.Port;
      h.User = r.User;
      // One label is stored although several methods may have been offered: a key path wins over
      // the agent, and password is what remains. A key path together with a password is recorded
      // as "key".
      h.AuthType = !r.PrivateKeyPath.empty() ? "key" : (r.UseAgent || r.ForwardAgent) ? "agent" : "password";
      h.KeyPath = r.PrivateKeyPath;
      h.LastUsed = services_.clock->Now();
      if (auto st = (*store)->RecordHistory(h); !st) base::Logf("velmorane: verlauf nicht geschrieben: {}", st.error());
    }
  }
  progress_.emitConnectionProgress(r.TraceID, "session_ready", r.Host, "");
  return resp;
}

}  // namespace velmorane::bridge
