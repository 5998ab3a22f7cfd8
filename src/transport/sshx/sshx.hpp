#pragma once
// SSH connections: one hop dialled directly or through up to five jump
// hosts, the host key checked against our own known_hosts before any
// credential leaves the machine, and the login methods the connect road
// offers. Each established connection runs on a reactor thread of its own
// that owns the libssh session and every channel on it.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "session/ssh.hpp"

namespace velmorane::knownhosts {
class Store;
}

namespace velmorane::sshagent {
class Agent;
class AuthMethod;
}  // namespace velmorane::sshagent

namespace velmorane::sshx {

using Duration = std::chrono::nanoseconds;

// Error values callers tell apart by identity.
extern const base::Error ErrTooManyAuthMethods;  // "sshx: too many auth methods configured"
extern const base::Error ErrHostKeyRejected;     // "sshx: host key rejected by user"
extern const base::Error ErrChannelOpen;         // "sshx: channel not opened"; Run's open step
extern const base::Error ErrHostKeyMismatch;     // "sshx: host key does not match known_hosts entry"
extern const base::Error ErrHostKeyTimeout;      // "sshx: host key confirmation timed out"
extern const base::Error ErrKeepaliveLost;       // "sshx: connection lost, keepalive unanswered"

// A hop may offer at most this many login methods.
inline constexpr int kMaxAuthMethods = 3;
inline constexpr int kMaxJumpHosts = 5;
// The dial time-out of a hop whose Timeout is 0.
inline constexpr Duration kDefaultTimeout = std::chrono::seconds(15);
// How long an unknown host key may wait for the user when PromptTimeout is 0.
inline constexpr Duration kDefaultPromptTimeout = std::chrono::seconds(60);

struct KeySet;

// One login method of a hop. Methods are tried in the order given; one the
// server does not offer is skipped.
class AuthMethod {
 public:
  enum class Kind { Password, KeyboardInteractive, PublicKeys, Agent };
  [[nodiscard]] Kind kind() const { return kind_; }
  // "password", "keyboard-interactive", "publickey" or "agent".
  [[nodiscard]] std::string_view name() const;

 private:
  friend struct AuthAccess;
  Kind kind_ = Kind::Password;
  std::string password_;
  std::shared_ptr<const KeySet> keys_;
  std::shared_ptr<const sshagent::AuthMethod> agent_;
};

// One PEM private key; an empty passphrase reads an unencrypted key.
[[nodiscard]] base::Result<AuthMethod> PrivateKeyAuth(std::string_view pem, std::string_view passphrase);
// Several unencrypted PEM keys offered as one method; only the first 32.
[[nodiscard]] base::Result<AuthMethod> PrivateKeysAuth(const std::vector<std::string>& pems);
[[nodiscard]] AuthMethod PasswordAuth(std::string password);
// Answers every question that asks for a password ("password" or
// "passwort" in any case) with `password`; any other question fails the
// login with "unsupported keyboard-interactive prompt %q".
[[nodiscard]] AuthMethod KeyboardInteractivePassword(std::string password);
// Signs through the user's agent: every key it holds, or only the key the
// agent method was chosen for.
[[nodiscard]] AuthMethod AgentAuth(sshagent::AuthMethod method);

struct ProgressEvent {
  std::string Stage;   // "resolving", "connecting", "tcp_connected", "ssh_handshake",
                       // "host_key", "authenticating", "authenticated"
  std::string Target;  // the hop's address text
  std::string Detail;
};

// Opens a byte stream to `address` in place of a TCP dial (a WireGuard
// tunnel); returns a connected socket descriptor the caller then owns.
using DialFunc = std::function<base::Result<int>(const base::Context&, std::string_view network,
                                                 std::string_view address)>;

struct Config {
  std::string Host;
  int Port = 0;
  std::string User;
  std::vector<AuthMethod> Auth;  // 1 to 3
  Duration Timeout{0};           // 0: 15 s
  std::function<void(const ProgressEvent&)> Progress;
  DialFunc DialContext;  // first hop of a chain only
};

// "host:port", or "[host]:port" when the host holds a colon.
[[nodiscard]] std::string HostAddress(std::string_view host, int port);

// Asks the user whether to trust an unknown host key; must return promptly
// once `ctx` is done.
using HostKeyPrompt = std::function<base::Result<bool>(const base::Context& ctx, const std::string& host,
                                                       const std::string& fingerprint)>;

class Client;

struct Chain {
  std::shared_ptr<Client> Target;
  // The jump clients, nearest the target first. Close the target first,
  // then these in order.
  std::vector<std::shared_ptr<Client>> Parents;
};

struct Dialer {
  std::shared_ptr<knownhosts::Store> KnownHosts;
  HostKeyPrompt Prompt;           // none: every unknown key is refused
  Duration PromptTimeout{0};      // 0: 60 s

  [[nodiscard]] base::Result<std::shared_ptr<Client>> Dial(const base::Context& ctx, const Config& cfg) const;
  [[nodiscard]] base::Result<Chain> DialChain(const base::Context& ctx, const Config& target,
                                              const std::vector<Config>& jumps) const;
  [[nodiscard]] base::Result<Chain> DialVia(const base::Context& ctx, const Config& target,
                                            const Config& jump) const;
};

// Something keepalive probes can be sent on.
class KeepaliveConn {
 public:
  virtual ~KeepaliveConn() = default;
  // Sends one probe; `done` runs once, on any thread, with no error as soon
  // as anything arrives from the peer, or with the error that ended the
  // connection.
  virtual void SendKeepalive(std::function<void(base::Status)> done) = 0;
};

class Connection;

// An authenticated connection. The terminal session opens its shell on it,
// a later hop is dialled through it, and keepalives probe it.
class Client final : public session::SSHClient, public KeepaliveConn {
 public:
  explicit Client(std::shared_ptr<Connection> conn, std::string address);
  ~Client() override;

  [[nodiscard]] base::Result<std::unique_ptr<session::SSHChannel>> NewSession() override;
  // Serves the agent channels the server opens from `agent` (an AgentRef).
  [[nodiscard]] base::Status ForwardAgent(std::shared_ptr<session::SSHAgent> agent) override;
  // Closes every channel and the connection, and waits for its thread.
  base::Status Close() override;

  void SendKeepalive(std::function<void(base::Status)> done) override;

  // A direct-tcpip channel to host:port, bridged to one end of a socket
  // pair that the caller owns from here.
  [[nodiscard]] base::Result<int> DialTCP(const base::Context& ctx, const std::string& host, int port);

  // Runs `command` on a channel of its own with `input` as its standard
  // input, and answers its standard output once it exited with status 0.
  // `ctx` ending closes the channel.
  [[nodiscard]] base::Result<std::string> Run(const base::Context& ctx, const std::string& command,
                                              const std::string& input);

  // The hop's address text.
  [[nodiscard]] const std::string& Address() const { return address_; }

 private:
  std::shared_ptr<Connection> conn_;
  std::string address_;
};

// The agent as a session forwards it into a shell.
class AgentRef final : public session::SSHAgent {
 public:
  explicit AgentRef(std::shared_ptr<sshagent::Agent> a) : agent(std::move(a)) {}
  std::shared_ptr<sshagent::Agent> agent;
};

struct KeepaliveOptions {
  Duration Interval{0};  // <= 0: 30 s; the first probe goes out one interval after the start
  Duration Timeout{0};   // <= 0: 10 s
  int MaxFailures = 0;   // <= 0: 3
  // A stop request ends the watch quietly; the default never fires.
  std::stop_token Stop;
};

// Probes `conn` until `opts.Stop` or `ctx` ends (no error), or until
// MaxFailures probes in a row failed: then ErrKeepaliveLost wrapped as
// "%w after %d attempts %s apart: %v". Never closes the connection.
[[nodiscard]] base::Status Watch(const base::Context& ctx, KeepaliveConn& conn, KeepaliveOptions opts);

}  // namespace velmorane::sshx
