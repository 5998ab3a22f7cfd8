#include "transport/sshx/connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "transport/sshagent/sshagent.hpp"

namespace velmorane::sshx {

using base::Fail;

namespace {

constexpr std::size_t kReadSize = 64 << 10;

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

// One channel on the reactor: a shell whose bytes go through `state`, or a
// bridge that copies between the channel and one end of a socket pair.
struct Connection::Chan {
  ssh_channel ch = nullptr;
  std::shared_ptr<ChannelState> state;
  // libssh hands over what arrives while it reads the socket, so that
  // nobody asks it for more (each ask polls the socket once).
  ssh_channel_callbacks_struct callbacks{};
  // What arrived beyond the buffer's limit waits in libssh.
  bool readStalled = false;
  bool eofSent = false;
  // Bridges only.
  int fd = -1;
  std::string toFd;
  std::string toChan;
  bool fdEOF = false;
  bool fdShut = false;
  bool done = false;
};

ChannelState::~ChannelState() {
  if (readyFd >= 0) ::close(readyFd);
}

bool ChannelState::WatchLocked() {
  if (readyFd >= 0) return true;
  // Signalled from the start: whatever is there already must be seen.
  readyFd = ::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
  readySignalled = readyFd >= 0;
  return readyFd >= 0;
}

void ChannelState::ChangedLocked(bool readable) {
  if (!readable || readyFd < 0 || readySignalled) return;
  uint64_t one = 1;
  (void)!::write(readyFd, &one, sizeof one);
  readySignalled = true;
}

void ChannelState::Changed(bool readable) {
  {
    std::lock_guard lock(mu);
    ChangedLocked(readable);
  }
  Notify();
}

void ChannelState::TakenLocked() {
  if (!readySignalled) return;
  uint64_t n;
  (void)!::read(readyFd, &n, sizeof n);
  readySignalled = false;
}

Connection::Connection(ssh_session session, int fd) : session_(session), fd_(fd), buf_(kReadSize) {}

void Connection::watchChannel(Chan& c) {
  c.callbacks = {};
  ssh_callbacks_init(&c.callbacks);
  c.callbacks.userdata = &c;
  c.callbacks.channel_data_function = &Connection::onChannelData;
  ssh_set_channel_callbacks(c.ch, &c.callbacks);
}

int Connection::onChannelData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* userdata) {
  auto& c = *static_cast<Chan*>(userdata);
  // The pseudo-terminal merges error output; anything the server still
  // sends there is dropped so that it cannot hold up the window.
  if (isStderr != 0 || c.done) return static_cast<int>(len);
  const char* bytes = static_cast<const char*>(data);
  if (!c.state) {
    std::size_t n = c.toFd.size() < kChannelBufferLimit ? std::min<std::size_t>(len, kChannelBufferLimit - c.toFd.size()) : 0;
    c.toFd.append(bytes, n);
    c.readStalled = n < len;
    return static_cast<int>(n);
  }
  ChannelState& st = *c.state;
  std::unique_lock lock(st.mu);
  if (st.closed) return static_cast<int>(len);
  if (st.inOff > 0) {
    st.in.erase(0, st.inOff);
    st.inOff = 0;
  }
  std::size_t n = st.in.size() < kChannelBufferLimit ? std::min<std::size_t>(len, kChannelBufferLimit - st.in.size()) : 0;
  st.in.append(bytes, n);
  c.readStalled = n < len;
  st.ChangedLocked(n > 0);
  lock.unlock();
  if (n > 0) st.Notify();
  return static_cast<int>(n);
}

std::shared_ptr<Connection> Connection::Start(ssh_session session, int fd) {
  auto c = std::shared_ptr<Connection>(new Connection(session, fd));
  c->wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ssh_set_blocking(session, 0);
  ssh_set_counters(session, &c->tx_, &c->rx_);
  c->event_ = ssh_event_new();
  ssh_event_add_session(c->event_, session);
  c->thread_ = std::thread([raw = c.get()] { raw->loop(); });
  return c;
}

Connection::~Connection() {
  Close();
  // Kept open until here: a channel's user may still wake the reactor
  // after it has ended.
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void Connection::Close() {
  std::call_once(closeOnce_, [&] {
    (void)post([this] { closing_ = true; });
    if (thread_.joinable()) thread_.join();
    // The relays end once their sockets are closed, which the reactor did
    // on its way out.
    for (auto& t : relays_) t.join();
    relays_.clear();
    if (event_ != nullptr) {
      ssh_event_remove_session(event_, session_);
      ssh_event_free(event_);
      event_ = nullptr;
    }
    ssh_free(session_);
    session_ = nullptr;
    // For a hop behind a jump host this tells the bridge on the hop before
    // that the connection is over.
    ::close(fd_);
  });
}

void Connection::Wake() {
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

bool Connection::post(std::function<void()> op) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return false;
    ops_.push_back(std::move(op));
  }
  Wake();
  return true;
}

base::Error Connection::endError() {
  std::lock_guard lock(mu_);
  return endErr_ ? *endErr_ : base::Error("ssh: connection closed");
}

bool Connection::submit(Step step, std::function<void(base::Status)> done) {
  return post([this, step = std::move(step), done = std::move(done)] {
    if (closing_ || endErr_) {
      done(Fail(endErr_ ? *endErr_ : base::Error("ssh: connection closed")));
      return;
    }
    pending_.push_back(Pending{step, done});
  });
}

base::Status Connection::Run(Step step) {
  struct Call {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Status> result;
  };
  auto call = std::make_shared<Call>();
  auto done = [call](base::Status st) {
    std::lock_guard lock(call->mu);
    if (!call->result) call->result = std::move(st);
    call->cv.notify_all();
  };
  if (!submit(std::move(step), done)) return Fail(endError());
  std::unique_lock lock(call->mu);
  call->cv.wait(lock, [&] { return call->result.has_value(); });
  return *call->result;
}

base::Status Connection::OpenSession(std::shared_ptr<ChannelState> state) {
  ssh_channel ch = nullptr;
  return Run([this, state, ch](ssh_session s) mutable -> std::optional<base::Status> {
    if (ch == nullptr) ch = ssh_channel_new(s);
    if (ch == nullptr) return Fail(base::Errorf("ssh: new channel: {}", ssh_get_error(s)));
    int rc = ssh_channel_open_session(ch);
    if (rc == SSH_AGAIN) return std::nullopt;
    if (rc != SSH_OK) {
      auto err = base::Errorf("ssh: open session channel: {}", ssh_get_error(s));
      ssh_channel_free(ch);
      return Fail(err);
    }
    auto c = std::make_unique<Chan>();
    c->ch = ch;
    c->state = state;
    watchChannel(*c);
    chans_.push_back(std::move(c));
    return base::Ok();
  });
}

base::Status Connection::OnChannel(const std::shared_ptr<ChannelState>& state,
                                   std::function<std::optional<base::Status>(ssh_channel)> fn) {
  return Run([this, state, fn = std::move(fn)](ssh_session) -> std::optional<base::Status> {
    for (auto& c : chans_) {
      if (c->state == state && !c->done) return fn(c->ch);
    }
    return Fail("ssh: channel closed");
  });
}

void Connection::CloseChannel(const std::shared_ptr<ChannelState>& state) {
  {
    std::lock_guard lock(state->mu);
    state->closed = true;
  }
  state->Changed(true);
  (void)post([this, state] {
    for (auto& c : chans_) {
      if (c->state == state) finishChannel(*c);
    }
  });
}

base::Result<int> Connection::OpenForward(const base::Context& ctx, const std::string& host, int port) {
  // Shared with the reactor, which may finish the open after the caller
  // gave up; the socket is then closed there.
  struct Open {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Status> result;
    int fd = -1;
    bool abandoned = false;
  };
  auto open = std::make_shared<Open>();
  ssh_channel ch = nullptr;
  Step step = [this, open, ch, host, port](ssh_session s) mutable -> std::optional<base::Status> {
    if (ch == nullptr) ch = ssh_channel_new(s);
    if (ch == nullptr) return Fail(base::Errorf("ssh: new channel: {}", ssh_get_error(s)));
    int rc = ssh_channel_open_forward(ch, host.c_str(), port, "127.0.0.1", 0);
    if (rc == SSH_AGAIN) return std::nullopt;
    if (rc != SSH_OK) {
      auto err = base::Error(ssh_get_error(s));
      ssh_channel_free(ch);
      return Fail(err);
    }
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      int e = errno;
      ssh_channel_close(ch);
      ssh_channel_free(ch);
      return Fail(base::Errorf("socketpair: {}", std::strerror(e)));
    }
    setNonBlocking(fds[0]);
    auto c = std::make_unique<Chan>();
    c->ch = ch;
    c->fd = fds[0];
    watchChannel(*c);
    chans_.push_back(std::move(c));
    std::lock_guard lock(open->mu);
    if (open->abandoned) {
      ::close(fds[1]);
    } else {
      open->fd = fds[1];
    }
    return base::Ok();
  };
  auto done = [open](base::Status st) {
    std::lock_guard lock(open->mu);
    open->result = std::move(st);
    open->cv.notify_all();
  };
  if (!submit(std::move(step), done)) return Fail(endError());
  std::stop_callback wake(ctx.StopToken(), [open] {
    std::lock_guard lock(open->mu);
    open->cv.notify_all();
  });
  std::unique_lock lock(open->mu);
  open->cv.wait(lock, [&] { return open->result.has_value() || ctx.Done(); });
  if (!open->result) {
    open->abandoned = true;
    return Fail(ctx.Err().error());
  }
  if (!*open->result) return Fail(open->result->error());
  return open->fd;
}

base::Status Connection::ForwardAgent(std::shared_ptr<sshagent::Agent> agent) {
  return Run([this, agent](ssh_session s) -> std::optional<base::Status> {
    agent_ = agent;
    callbacks_ = {};
    ssh_callbacks_init(&callbacks_);
    callbacks_.userdata = this;
    callbacks_.channel_open_request_auth_agent_function = &Connection::onAgentChannel;
    if (ssh_set_callbacks(s, &callbacks_) != SSH_OK) {
      return Fail(base::Errorf("ssh: set callbacks: {}", ssh_get_error(s)));
    }
    return base::Ok();
  });
}

ssh_channel Connection::onAgentChannel(ssh_session session, void* userdata) {
  auto* self = static_cast<Connection*>(userdata);
  if (!self->agent_) return nullptr;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
  ssh_channel ch = ssh_channel_new(session);
  if (ch == nullptr) {
    ::close(fds[0]);
    ::close(fds[1]);
    return nullptr;
  }
  setNonBlocking(fds[0]);
  auto c = std::make_unique<Chan>();
  c->ch = ch;
  c->fd = fds[0];
  self->watchChannel(*c);
  // Callbacks run inside libssh while the reactor may be walking chans_.
  self->added_.push_back(std::move(c));
  self->relays_.emplace_back([agent = self->agent_, fd = fds[1]] {
    sshagent::RelayForwarded(*agent, fd);
    ::close(fd);
  });
  return ch;
}

void Connection::Probe(std::function<void(base::Status)> done) {
  auto later = done;
  if (!post([this, done = std::move(done)] {
    if (closing_ || endErr_) {
      done(Fail(endErr_ ? *endErr_ : base::Error("ssh: connection closed")));
      return;
    }
    probes_.push_back(PendingProbe{rx_.in_packets, done});
    // A reply still owed to an earlier request makes libssh send nothing;
    // a reply already in makes the first call only reset its state.
    auto sent = tx_.out_packets;
    ssh_send_keepalive(session_);
    if (tx_.out_packets == sent) ssh_send_keepalive(session_);
  })) {
    later(Fail(endError()));
  }
}

base::Error Connection::connectionError() const {
  const char* msg = ssh_get_error(session_);
  if (msg == nullptr || *msg == '\0') return base::Error("ssh: connection closed");
  return base::Errorf("ssh: connection closed: {}", msg);
}

void Connection::loop() {
  std::vector<pollfd> fds;
  std::optional<base::Error> err;
  bool sshNews = true;
  for (;;) {
    std::deque<std::function<void()>> ops;
    {
      std::lock_guard lock(mu_);
      ops.swap(ops_);
    }
    for (auto& op : ops) op();
    if (closing_) break;

    // libssh looks at the socket only when it has news, or when a step
    // waits for an answer; every look is a system call.
    if (sshNews || !pending_.empty()) ssh_event_dopoll(event_, 0);
    serviceChannels();
    runPending();
    for (auto it = probes_.begin(); it != probes_.end();) {
      if (rx_.in_packets > it->seen) {
        it->done(base::Ok());
        it = probes_.erase(it);
      } else {
        ++it;
      }
    }
    if (ssh_is_connected(session_) == 0 || (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) {
      err = connectionError();
      break;
    }

    // After every send libssh waits to hear that the socket takes more
    // before it sends again. Asked at once, the socket answers at once,
    // instead of with a wake-up of its own.
    if ((ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0) {
      const auto seen = rx_.in_packets;
      ssh_event_dopoll(event_, 0);
      // Whatever came with it is served before sleeping.
      if (rx_.in_packets != seen) {
        sshNews = false;
        continue;
      }
    }

    fds.clear();
    fds.push_back({wakeFd_, POLLIN, 0});
    short sshEvents = POLLIN;
    if ((ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0) sshEvents |= POLLOUT;
    fds.push_back({ssh_get_fd(session_), sshEvents, 0});
    for (auto& c : chans_) {
      if (c->fd < 0 || c->done) continue;
      short ev = 0;
      if (!c->fdEOF && c->toChan.size() < kChannelBufferLimit) ev |= POLLIN;
      if (!c->toFd.empty()) ev |= POLLOUT;
      if (ev != 0) fds.push_back({c->fd, ev, 0});
    }
    // A step waiting for libssh is retried now and then even without news,
    // in case what it waits for was already read.
    int timeout = pending_.empty() ? -1 : 200;
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      err = base::Errorf("ssh: poll: {}", std::strerror(errno));
      break;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      uint64_t n;
      (void)!::read(wakeFd_, &n, sizeof n);
    }
    sshNews = fds[1].revents != 0;
  }

  base::Error end = err ? *err : base::Error("ssh: connection closed");
  for (auto& c : chans_) finishChannel(*c);
  chans_.clear();
  if (ssh_is_connected(session_) != 0) ssh_disconnect(session_);
  std::deque<std::function<void()>> rest;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    endErr_ = end;
    rest.swap(ops_);
  }
  for (auto& op : rest) op();
  endAll(end);
}

void Connection::endAll(const base::Error& err) {
  for (auto& p : pending_) p.done(Fail(err));
  pending_.clear();
  for (auto& p : probes_) p.done(Fail(err));
  probes_.clear();
}

void Connection::runPending() {
  for (auto it = pending_.begin(); it != pending_.end();) {
    auto result = it->step(session_);
    if (result) {
      auto done = std::move(it->done);
      it = pending_.erase(it);
      done(std::move(*result));
    } else {
      ++it;
    }
  }
}

void Connection::serviceChannels() {
  for (auto& c : added_) chans_.push_back(std::move(c));
  added_.clear();
  for (auto& c : chans_) {
    if (c->done) continue;
    bool keep = c->state ? serviceShell(*c) : serviceBridge(*c);
    if (!keep) finishChannel(*c);
  }
  std::erase_if(chans_, [](const std::unique_ptr<Chan>& c) { return c->done; });
  for (auto& c : added_) chans_.push_back(std::move(c));
  added_.clear();
}

bool Connection::serviceShell(Chan& c) {
  ChannelState& st = *c.state;
  std::unique_lock lock(st.mu);
  if (st.closed) return false;
  // What a reader waits for, and what only a writer waits for.
  bool readable = false;
  bool written = false;
  // What libssh kept while the buffer was full comes now that there is room.
  if (c.readStalled && st.inLen() < kChannelBufferLimit) {
    if (st.inOff > 0) {
      st.in.erase(0, st.inOff);
      st.inOff = 0;
    }
    c.readStalled = false;
    while (st.in.size() < kChannelBufferLimit) {
      const auto want = static_cast<uint32_t>(std::min(buf_.size(), kChannelBufferLimit - st.in.size()));
      lock.unlock();
      int n = ssh_channel_read_nonblocking(c.ch, buf_.data(), want, 0);
      lock.lock();
      if (n <= 0) {
        if (n == SSH_ERROR && !st.err) {
          st.err = base::Errorf("ssh: read channel: {}", ssh_get_error(session_));
          readable = true;
        }
        break;
      }
      st.in.append(buf_.data(), static_cast<std::size_t>(n));
      readable = true;
    }
    // A read above may have run the callback, which then found no room.
    c.readStalled = c.readStalled || st.in.size() >= kChannelBufferLimit;
  }
  // The status arrives before the close; the channel is still ours here.
  if (!st.exitStatus && ssh_channel_is_closed(c.ch) != 0) {
    st.exitStatus = ssh_channel_get_exit_status(c.ch);
    readable = true;
  }
  if (!st.peerEOF && !c.readStalled && (ssh_channel_is_eof(c.ch) != 0 || ssh_channel_is_closed(c.ch) != 0) &&
      ssh_channel_poll(c.ch, 0) <= 0) {
    st.peerEOF = true;
    readable = true;
  }
  if (!st.out.empty() && ssh_channel_is_open(c.ch) != 0) {
    // Never more than the window: libssh would otherwise wait for it to grow.
    std::size_t n = std::min<std::size_t>(st.out.size(), ssh_channel_window_size(c.ch));
    if (n > 0) {
      int w = ssh_channel_write(c.ch, st.out.data(), static_cast<uint32_t>(n));
      if (w > 0) {
        st.out.erase(0, static_cast<std::size_t>(w));
        written = true;
      } else if (w == SSH_ERROR && !st.err) {
        st.err = base::Errorf("ssh: write channel: {}", ssh_get_error(session_));
        readable = true;
      }
    }
  }
  if (st.sendEOF && st.out.empty() && !c.eofSent && ssh_channel_is_open(c.ch) != 0) {
    ssh_channel_send_eof(c.ch);
    c.eofSent = true;
  }
  st.ChangedLocked(readable);
  lock.unlock();
  if (readable || written) st.Notify();
  return true;
}

bool Connection::serviceBridge(Chan& c) {
  // Channel to socket: what libssh kept while the buffer was full first.
  if (c.readStalled && c.toFd.size() < kChannelBufferLimit) {
    c.readStalled = false;
    while (c.toFd.size() < kChannelBufferLimit) {
      const auto want = static_cast<uint32_t>(std::min(buf_.size(), kChannelBufferLimit - c.toFd.size()));
      int n = ssh_channel_read_nonblocking(c.ch, buf_.data(), want, 0);
      if (n <= 0) break;
      c.toFd.append(buf_.data(), static_cast<std::size_t>(n));
    }
    c.readStalled = c.readStalled || c.toFd.size() >= kChannelBufferLimit;
  }
  while (!c.toFd.empty()) {
    ssize_t w = ::send(c.fd, c.toFd.data(), c.toFd.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      c.toFd.erase(0, static_cast<std::size_t>(w));
      continue;
    }
    if (w < 0 && (errno == EAGAIN || errno == EINTR)) break;
    return false;  // the socket's user has gone
  }
  bool chanEOF = ssh_channel_is_eof(c.ch) != 0 || ssh_channel_is_closed(c.ch) != 0;
  if (chanEOF && c.toFd.empty() && !c.fdShut) {
    ::shutdown(c.fd, SHUT_WR);
    c.fdShut = true;
  }
  // Socket to channel.
  while (!c.fdEOF && c.toChan.size() < kChannelBufferLimit) {
    ssize_t r = ::recv(c.fd, buf_.data(), buf_.size(), MSG_DONTWAIT);
    if (r > 0) {
      c.toChan.append(buf_.data(), static_cast<std::size_t>(r));
      continue;
    }
    if (r == 0) {
      c.fdEOF = true;
      break;
    }
    if (errno == EAGAIN || errno == EINTR) break;
    return false;
  }
  if (!c.toChan.empty() && ssh_channel_is_open(c.ch) != 0) {
    std::size_t n = std::min<std::size_t>(c.toChan.size(), ssh_channel_window_size(c.ch));
    if (n > 0) {
      int w = ssh_channel_write(c.ch, c.toChan.data(), static_cast<uint32_t>(n));
      if (w == SSH_ERROR) return false;
      if (w > 0) c.toChan.erase(0, static_cast<std::size_t>(w));
    }
  }
  if (c.fdEOF && c.toChan.empty() && !c.eofSent && ssh_channel_is_open(c.ch) != 0) {
    ssh_channel_send_eof(c.ch);
    c.eofSent = true;
  }
  if (ssh_channel_is_closed(c.ch) != 0 && c.toFd.empty()) return false;
  return !(c.fdEOF && c.fdShut && c.toChan.empty());
}

void Connection::finishChannel(Chan& c) {
  if (c.done) return;
  c.done = true;
  if (c.ch != nullptr) {
    // libssh keeps a channel the server has not closed yet until its close
    // arrives, and would hand what comes meanwhile to our callbacks, whose
    // `Chan` is about to go.
    ssh_remove_channel_callbacks(c.ch, &c.callbacks);
    if (ssh_channel_is_open(c.ch) != 0) ssh_channel_close(c.ch);
    ssh_channel_free(c.ch);
    c.ch = nullptr;
  }
  if (c.fd >= 0) {
    ::close(c.fd);
    c.fd = -1;
  }
  if (c.state) {
    {
      std::lock_guard lock(c.state->mu);
      if (!c.state->peerEOF && !c.state->closed && !c.state->err) {
        c.state->err = endErr_ ? *endErr_ : connectionError();
      }
      c.state->peerEOF = true;
    }
    c.state->Changed(true);
  }
}

}  // namespace velmorane::sshx
