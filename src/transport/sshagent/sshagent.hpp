#pragma once
// The user's SSH agent, reached through $SSH_AUTH_SOCK: listing keys,
// signing, relaying forwarded requests, and offering either every key or
// one chosen key to the SSH layer through an in-process agent socket.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace velmorane::sshagent {

// "ssh agent is unavailable": a method asked of a closed client.
extern const base::Error ErrAgentUnavailable;

// A reply or request longer than this is refused: OpenSSH's agent caps its
// messages at 256 KiB, so a longer one is a broken or hostile peer, and
// the length must not decide how much memory we allocate.
inline constexpr size_t kMaxMessage = 256 * 1024;

// One key the agent holds.
struct Identity {
  std::string Blob;     // the public key's wire encoding
  std::string Comment;  // as the agent reports it
  // The algorithm name from the wire encoding ("ssh-ed25519", ...).
  [[nodiscard]] std::string Type() const;
  // "SHA256:" and the unpadded base64 of the SHA-256 of Blob.
  [[nodiscard]] std::string Fingerprint() const;
};

// The agent protocol over one connection. Requests are serialised, so one
// agent may serve several hops' authentication and a session's forwarded
// agent channels at once.
class Agent {
 public:
  explicit Agent(int fd);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  [[nodiscard]] base::Result<std::vector<Identity>> List();
  // The agent's signature blob (algorithm name and signature) over `data`.
  [[nodiscard]] base::Result<std::string> Sign(std::string_view keyBlob, std::string_view data,
                                               uint32_t flags = 0);
  // One request message (type byte and payload, without the length) and
  // the reply the same way; forwarded agent channels relay through this.
  [[nodiscard]] base::Result<std::string> Call(std::string_view request);
  // Ends the connection; a request in flight fails. Safe to call again.
  void Close();

 private:
  std::mutex mu_;  // one request at a time
  std::atomic<int> fd_;  // -1 once closed; closed only under mu_
  std::atomic<bool> closing_{false};
};

// An in-process agent on one end of a Unix socket pair. The other end goes
// to the SSH layer (libssh's ssh_set_agent_socket), which then sees only
// what the method offers: listing and signing, every other request refused.
class FilterAgent {
 public:
  FilterAgent(std::shared_ptr<Agent> agent, std::string selectedBlob, int serveFd, int peerFd);
  // Stops serving and waits for the serving thread, and so for a request
  // it has passed on to the agent (a sign request may wait for the user).
  ~FilterAgent();
  FilterAgent(const FilterAgent&) = delete;
  FilterAgent& operator=(const FilterAgent&) = delete;

  // The socket for the SSH layer; the caller owns it from here (libssh
  // closes it when the session is freed). -1 after the first call.
  [[nodiscard]] int TakeSocket();

 private:
  void serve();
  [[nodiscard]] std::string answer(std::string_view request);

  std::shared_ptr<Agent> agent_;
  std::string selected_;  // empty: every key the agent holds
  int serveFd_;
  int peerFd_;
  std::thread thread_;
};

// Answers the requests of one forwarded agent channel (the other end of
// `fd`) from `agent`, unfiltered, until the stream ends. Does not close `fd`.
void RelayForwarded(Agent& agent, int fd);

// A public-key method backed by the agent. With a chosen key, only that key
// is listed and only signatures by it are passed on; without, the agent's
// keys are listed afresh each time the SSH layer asks.
class AuthMethod {
 public:
  AuthMethod(std::shared_ptr<Agent> agent, std::string selectedBlob);
  // The chosen key's wire encoding, or empty for every key.
  [[nodiscard]] const std::string& SelectedBlob() const { return selected_; }
  // A fresh in-process agent for one SSH session's authentication.
  [[nodiscard]] base::Result<std::unique_ptr<FilterAgent>> Serve() const;

 private:
  std::shared_ptr<Agent> agent_;
  std::string selected_;
};

class Client {
 public:
  // Connects to the Unix socket named by $SSH_AUTH_SOCK (trimmed). Errors
  // come as the socket layer reports them; callers add their own words.
  [[nodiscard]] static base::Result<std::unique_ptr<Client>> Open(const base::Context& ctx);

  explicit Client(std::shared_ptr<sshagent::Agent> agent);
  ~Client();

  // The protocol client, also handed to a session that forwards the agent.
  [[nodiscard]] std::shared_ptr<sshagent::Agent> Agent() const { return agent_; }

  // Closes the connection; safe to call again.
  [[nodiscard]] base::Status Close();

  // Every key the agent holds when the SSH layer asks.
  [[nodiscard]] base::Result<sshagent::AuthMethod> AuthMethod() const;
  // The key whose fingerprint equals the trimmed text exactly, looked up
  // now, so a key gone from the agent fails before any network activity;
  // an empty text means every key.
  [[nodiscard]] base::Result<sshagent::AuthMethod> AuthMethodForFingerprint(
      std::string_view fingerprint) const;

 private:
  std::shared_ptr<sshagent::Agent> agent_;
};

}  // namespace velmorane::sshagent
