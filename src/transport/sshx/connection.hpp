#pragma once
// The reactor of one SSH connection. libssh is not thread-safe per session,
// so one thread owns the ssh_session and every channel on it; other threads
// post work through a queue and wake it with an eventfd.

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
// ssh_send_keepalive is declared with the server API but serves clients too.
#include <libssh/server.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace velmorane::sshagent {
class Agent;
}

namespace velmorane::sshx {

// Bytes a channel may hold for a user that does not read. Beyond it the
// reactor stops reading the channel, and its window then stalls the peer.
inline constexpr std::size_t kChannelBufferLimit = 256 << 10;

// A channel's bytes on their way between the reactor and its user's
// threads, under `mu`.
struct ChannelState {
  ChannelState() = default;
  ~ChannelState();
  ChannelState(const ChannelState&) = delete;
  ChannelState& operator=(const ChannelState&) = delete;

  std::mutex mu;
  std::condition_variable cv;
  std::string in;       // from the peer; read up to inOff
  std::size_t inOff = 0;  // taking from the front never moves the rest
  [[nodiscard]] std::size_t inLen() const { return in.size() - inOff; }
  std::string out;      // to the peer, not yet written
  bool peerEOF = false;  // the peer sent EOF or closed the channel
  bool sendEOF = false;  // the user closed its input
  bool closed = false;   // the user closed the channel
  std::optional<base::Error> err;  // the connection failed
  std::optional<int> exitStatus;   // set once the peer closed; -1 when it sent none

  // An event loop's view of the state: readable while something above
  // changed that its user has not taken yet. -1 until Watch. The flag and
  // the descriptor's count change together under mu, so that a taker
  // never drains a signal whose news it has not seen, nor leaves behind
  // one whose news it took (a loop would then spin on it).
  int readyFd = -1;
  bool readySignalled = false;  // readyFd holds a count
  // Makes readyFd, under mu.
  [[nodiscard]] bool WatchLocked();
  // After changing the state, under mu: signals readyFd when there is
  // something new to read (bytes, the end, an error) and a loop watches.
  void ChangedLocked(bool readable);
  // Then without mu: wakes the threads waiting on cv.
  void Notify() { cv.notify_all(); }
  void Changed(bool readable);
  // The next Changed signals readyFd again; under mu, once what changed
  // was taken.
  void TakenLocked();
};

// A step of work on the reactor: returns nothing while it waits for the
// peer (libssh said SSH_AGAIN) and is then called again after the next
// packets; a result ends it.
using Step = std::function<std::optional<base::Status>(ssh_session)>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Takes over an authenticated session and its socket and starts the
  // reactor. libssh never closes a socket it was handed; we do, after it.
  [[nodiscard]] static std::shared_ptr<Connection> Start(ssh_session session, int fd);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs `step` on the reactor until it gives a result; fails when the
  // connection ends first.
  [[nodiscard]] base::Status Run(Step step);

  // A new "session" channel whose bytes flow through `state`.
  [[nodiscard]] base::Status OpenSession(std::shared_ptr<ChannelState> state);
  // Runs `fn` with the channel of `state` on the reactor, as Run does.
  [[nodiscard]] base::Status OnChannel(const std::shared_ptr<ChannelState>& state,
                                       std::function<std::optional<base::Status>(ssh_channel)> fn);
  // Closes the channel of `state`; its user's waits end.
  void CloseChannel(const std::shared_ptr<ChannelState>& state);
  // The reactor moves bytes of `state` now (its user wrote or read).
  void Wake();

  // A direct-tcpip channel bridged to a socket pair; the other end is
  // returned and belongs to the caller.
  [[nodiscard]] base::Result<int> OpenForward(const base::Context& ctx, const std::string& host, int port);
  // Serves the agent channels that the server opens from `agent`.
  [[nodiscard]] base::Status ForwardAgent(std::shared_ptr<sshagent::Agent> agent);
  // Calls `done` once something arrives after the probe goes out, or with
  // the error that ended the connection.
  void Probe(std::function<void(base::Status)> done);

  // Disconnects, ends the reactor and waits for it. Idempotent.
  void Close();

 private:
  struct Chan;
  struct Pending {
    Step step;
    std::function<void(base::Status)> done;
  };
  struct PendingProbe {
    std::uint64_t seen;
    std::function<void(base::Status)> done;
  };

  Connection(ssh_session session, int fd);
  void loop();
  // Queues `op` for the reactor; false once it has ended (op not run).
  [[nodiscard]] bool post(std::function<void()> op);
  [[nodiscard]] base::Error endError();
  // Queues `step`; `done` gets its result. False once the reactor has ended.
  [[nodiscard]] bool submit(Step step, std::function<void(base::Status)> done);
  void serviceChannels();
  bool serviceShell(Chan& c);
  bool serviceBridge(Chan& c);
  void finishChannel(Chan& c);
  void watchChannel(Chan& c);
  static int onChannelData(ssh_session session, ssh_channel channel, void* data, uint32_t len, int isStderr,
                           void* userdata);
  void runPending();
  void endAll(const base::Error& err);
  [[nodiscard]] base::Error connectionError() const;
  static ssh_channel onAgentChannel(ssh_session session, void* userdata);

  ssh_session session_;
  int fd_;
  ssh_event event_ = nullptr;
  int wakeFd_ = -1;
  std::thread thread_;

  std::mutex mu_;
  std::deque<std::function<void()>> ops_;
  bool ended_ = false;                // the reactor runs no more ops
  std::optional<base::Error> endErr_;
  std::once_flag closeOnce_;

  // Reactor thread only.
  bool closing_ = false;
  std::vector<std::unique_ptr<Chan>> chans_;
  std::vector<std::unique_ptr<Chan>> added_;  // made inside libssh callbacks
  std::vector<Pending> pending_;
  std::vector<PendingProbe> probes_;
  ssh_counter_struct rx_{};
  ssh_counter_struct tx_{};
  ssh_callbacks_struct callbacks_{};
  std::shared_ptr<sshagent::Agent> agent_;
  std::vector<std::thread> relays_;
  std::vector<char> buf_;
};

}  // namespace velmorane::sshx
