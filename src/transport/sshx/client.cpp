// The client side of an established connection: shell channels for the
// terminal session, forwarded TCP for the next hop, agent forwarding and
// keepalive probes, all carried out by the connection's reactor.

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>

#include "session/stream.hpp"
#include "transport/sshx/connection.hpp"
#include "transport/sshx/sshx.hpp"

namespace velmorane::sshx {

using base::Fail;

const base::Error ErrChannelOpen("sshx: channel not opened");

namespace {

// Bytes a writer may have queued before it waits for the reactor.
constexpr std::size_t kWriteQueueLimit = 256 << 10;

std::optional<base::Status> requestResult(ssh_channel ch, int rc, std::string_view what) {
  if (rc == SSH_AGAIN) return std::nullopt;
  if (rc == SSH_OK) return base::Ok();
  ssh_session s = ssh_channel_get_session(ch);
  const char* msg = s != nullptr ? ssh_get_error(s) : "";
  if (msg == nullptr || *msg == '\0') return Fail(base::Errorf("ssh: {} refused", what));
  return Fail(base::Errorf("ssh: {} refused: {}", what, msg));
}

// Moves what the peer sent into `buf`; there must be something. Once the
// buffer is empty, a loop that watches is woken by the next news only.
std::size_t takeInput(Connection& conn, ChannelState& st, std::unique_lock<std::mutex>& lock,
                      std::span<std::byte> buf) {
  bool wasFull = st.inLen() >= kChannelBufferLimit;
  std::size_t n = std::min(buf.size(), st.inLen());
  std::memcpy(buf.data(), st.in.data() + st.inOff, n);
  st.inOff += n;
  if (st.inOff == st.in.size()) {
    st.in.clear();
    st.inOff = 0;
    st.TakenLocked();
  }
  lock.unlock();
  // The reactor stopped reading the channel while the buffer was full.
  if (wasFull) conn.Wake();
  return n;
}

// Why nothing more will be read: the channel closed, failed or ended.
base::Error inputEnd(const ChannelState& st) {
  if (st.closed) return base::Error("ssh: channel closed");
  if (st.err) return *st.err;
  return session::ErrEOF;
}

// Why input cannot be written, if it cannot.
std::optional<base::Error> outputRefused(const ChannelState& st) {
  if (st.closed || st.sendEOF) return base::Error("ssh: channel closed");
  return st.err;
}

class StdoutPipe final : public session::Reader {
 public:
  StdoutPipe(std::shared_ptr<Connection> conn, std::shared_ptr<ChannelState> st)
      : conn_(std::move(conn)), st_(std::move(st)) {}

  base::Result<std::size_t> Read(std::span<std::byte> buf) override {
    std::unique_lock lock(st_->mu);
    st_->cv.wait(lock, [&] { return st_->inLen() > 0 || st_->peerEOF || st_->closed || st_->err; });
    if (st_->inLen() > 0) return takeInput(*conn_, *st_, lock, buf);
    return Fail(inputEnd(*st_));
  }

 private:
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<ChannelState> st_;
};

class StdinPipe final : public session::WriteCloser {
 public:
  StdinPipe(std::shared_ptr<Connection> conn, std::shared_ptr<ChannelState> st)
      : conn_(std::move(conn)), st_(std::move(st)) {}

  base::Status Write(std::span<const std::byte> p) override {
    {
      std::unique_lock lock(st_->mu);
      st_->cv.wait(lock, [&] {
        return st_->out.size() < kWriteQueueLimit || st_->closed || st_->err || st_->sendEOF;
      });
      if (auto refused = outputRefused(*st_)) return Fail(*refused);
      st_->out.append(reinterpret_cast<const char*>(p.data()), p.size());
    }
    conn_->Wake();
    return base::Ok();
  }

  // Sends end-of-file once what was written has gone out.
  base::Status Close() override {
    {
      std::lock_guard lock(st_->mu);
      st_->sendEOF = true;
    }
    st_->cv.notify_all();
    conn_->Wake();
    return base::Ok();
  }

 private:
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<ChannelState> st_;
};

// A shell channel. A loop may drive it: the reactor then signals the
// state's readyFd when output comes, and input goes into the state at
// once, so that a keystroke and its echo pass one thread hand-over each
// way, to the reactor and back, and libssh is still used by the reactor
// alone.
class ShellChannel final : public session::SSHChannel, public session::Pollable {
 public:
  ShellChannel(std::shared_ptr<Connection> conn, std::shared_ptr<ChannelState> st)
      : conn_(std::move(conn)), st_(std::move(st)) {}
  ~ShellChannel() override { (void)Close(); }

  session::Pollable* AsPollable() noexcept override {
    std::lock_guard lock(st_->mu);
    return st_->WatchLocked() ? this : nullptr;
  }

  int PollFd() const noexcept override { return st_->readyFd; }

  base::Result<std::size_t> ReadSome(std::span<std::byte> buf) override {
    std::unique_lock lock(st_->mu);
    if (st_->inLen() > 0) return takeInput(*conn_, *st_, lock, buf);
    if (st_->peerEOF || st_->closed || st_->err) return Fail(inputEnd(*st_));
    st_->TakenLocked();
    return std::size_t{0};
  }

  base::Result<std::size_t> WriteSome(std::span<const std::byte> p) override {
    std::size_t n = 0;
    {
      std::lock_guard lock(st_->mu);
      if (auto refused = outputRefused(*st_)) return Fail(*refused);
      if (st_->out.size() < kWriteQueueLimit) n = std::min(p.size(), kWriteQueueLimit - st_->out.size());
      st_->out.append(reinterpret_cast<const char*>(p.data()), n);
    }
    if (n > 0) conn_->Wake();
    return n;
  }

  base::Status RequestAgentForwarding() override {
    return conn_->OnChannel(st_, [](ssh_channel ch) {
      return requestResult(ch, ssh_channel_request_auth_agent(ch), "agent forwarding");
    });
  }

  // libssh 0.10 offers no way to send chosen terminal modes; it sends
  // those of the process's own terminal, or none without one.
  base::Status RequestPty(const std::string& term, int rows, int cols,
                          std::span<const session::TerminalMode>) override {
    return conn_->OnChannel(st_, [term, rows, cols](ssh_channel ch) {
      return requestResult(ch, ssh_channel_request_pty_size(ch, term.c_str(), cols, rows), "pty request");
    });
  }

  base::Status Setenv(const std::string& name, const std::string& value) override {
    return conn_->OnChannel(st_, [name, value](ssh_channel ch) {
      return requestResult(ch, ssh_channel_request_env(ch, name.c_str(), value.c_str()), "env request");
    });
  }

  base::Result<std::shared_ptr<session::WriteCloser>> StdinPipe() override {
    return std::make_shared<sshx::StdinPipe>(conn_, st_);
  }

  base::Result<std::shared_ptr<session::Reader>> StdoutPipe() override {
    return std::make_shared<sshx::StdoutPipe>(conn_, st_);
  }

  base::Status Shell() override {
    return conn_->OnChannel(st_, [](ssh_channel ch) {
      return requestResult(ch, ssh_channel_request_shell(ch), "shell request");
    });
  }

  base::Status WindowChange(int rows, int cols) override {
    return conn_->OnChannel(st_, [rows, cols](ssh_channel ch) {
      return requestResult(ch, ssh_channel_change_pty_size(ch, cols, rows), "window change");
    });
  }

  base::Status Close() override {
    std::call_once(once_, [&] { conn_->CloseChannel(st_); });
    return base::Ok();
  }

 private:
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<ChannelState> st_;
  std::once_flag once_;
};

}  // namespace

Client::Client(std::shared_ptr<Connection> conn, std::string address)
    : conn_(std::move(conn)), address_(std::move(address)) {}

Client::~Client() { (void)Close(); }

base::Result<std::unique_ptr<session::SSHChannel>> Client::NewSession() {
  auto st = std::make_shared<ChannelState>();
  if (auto r = conn_->OpenSession(st); !r) return Fail(r.error());
  return std::unique_ptr<session::SSHChannel>(std::make_unique<ShellChannel>(conn_, st));
}

base::Result<std::string> Client::Run(const base::Context& ctx, const std::string& command, const std::string& input) {
  auto st = std::make_shared<ChannelState>();
  if (auto r = conn_->OpenSession(st); !r) return Fail(base::Wrapf(ErrChannelOpen, "{}", r.error().message()));
  ShellChannel ch(conn_, st);  // closed on every way out
  std::stop_callback stop(ctx.StopToken(), [&ch] { (void)ch.Close(); });
  auto exec = conn_->OnChannel(st, [command](ssh_channel c) {
    return requestResult(c, ssh_channel_request_exec(c, command.c_str()), "exec request");
  });
  if (!exec) return Fail(exec.error());
  {
    std::lock_guard lock(st->mu);
    st->out = input;
    st->sendEOF = true;
  }
  conn_->Wake();
  std::string output;
  sshx::StdoutPipe out(conn_, st);
  std::array<std::byte, 4096> buf{};
  for (;;) {
    auto n = out.Read(buf);
    if (!n) {
      if (base::Is(n.error(), session::ErrEOF)) break;
      if (ctx.Done()) return Fail(ctx.Err().error());
      return Fail(n.error());
    }
    output.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  std::unique_lock lock(st->mu);
  st->cv.wait(lock, [&] { return st->exitStatus || st->closed || st->err; });
  if (st->exitStatus && *st->exitStatus == 0) return output;
  if (st->exitStatus && *st->exitStatus > 0) return Fail(base::Errorf("ssh: command exited with status {}", *st->exitStatus));
  if (ctx.Done()) return Fail(ctx.Err().error());
  if (st->err) return Fail(*st->err);
  return Fail("ssh: channel closed without exit status");
}

base::Status Client::ForwardAgent(std::shared_ptr<session::SSHAgent> agent) {
  auto ref = std::dynamic_pointer_cast<AgentRef>(agent);
  if (!ref || !ref->agent) return Fail("sshx: agent forwarding needs an SSH agent client");
  return conn_->ForwardAgent(ref->agent);
}

base::Status Client::Close() {
  conn_->Close();
  return base::Ok();
}

void Client::SendKeepalive(std::function<void(base::Status)> done) { conn_->Probe(std::move(done)); }

base::Result<int> Client::DialTCP(const base::Context& ctx, const std::string& host, int port) {
  return conn_->OpenForward(ctx, host, port);
}

}  // namespace velmorane::sshx
