#include "session/session.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmorane::session {

using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

const Error ErrEOF("EOF");
const Error ErrRemoteClosed("session: remote closed the connection");
const Error ErrClosed("session: closed");

namespace {

constexpr std::string_view kDefaultTerm = "xterm-256color";
constexpr std::string_view kSpace = " \t\n\v\f\r";

// Echo on, and 38400 baud both ways: what interactive shells expect of a
// terminal that never gives its real speed.
constexpr std::array<TerminalMode, 3> kTerminalModes = {{{53, 1}, {128, 38400}, {129, 38400}}};

std::string_view trimSpace(std::string_view s) {
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

Error invalidSize(int cols, int rows) {
  return base::Errorf("session: invalid size {}x{}", cols, rows);
}

}  // namespace

Session::Session(Private, const base::Context& ctx, std::size_t ringSize,
                 std::size_t outputQueueSize)
    : ring_(ringSize), out_(outputQueueSize), ctx_(ctx) {
  auto [child, cancel] = base::WithCancel(ctx);
  ctx_ = child;
  cancel_ = std::move(cancel);
}

Session::~Session() {
  (void)Close();
  stopWake_.reset();
  if (stopFd_ >= 0) ::close(stopFd_);
}

Result<std::shared_ptr<Session>> Session::Open(const base::Context& ctx, OpenOptions o) {
  if (!o.Client) return Fail("session: Client is required");
  if (o.Cols < 1 || o.Rows < 1) return Fail(invalidSize(o.Cols, o.Rows));

  auto ch = o.Client->NewSession();
  if (!ch) return Fail(Wrap("open ssh session: ", ch.error()));
  std::unique_ptr<SSHChannel> channel = std::move(*ch);
  auto fail = [&](Error e) -> Result<std::shared_ptr<Session>> {
    (void)channel->Close();
    return Fail(std::move(e));
  };

  if (o.ForwardAgent) {
    if (!o.Agent) return fail(Error("session: agent forwarding requested without agent"));
    if (auto st = o.Client->ForwardAgent(o.Agent); !st) {
      return fail(Wrap("enable agent channel: ", st.error()));
    }
    if (auto st = channel->RequestAgentForwarding(); !st) {
      return fail(Wrap("request agent forwarding: ", st.error()));
    }
  }
  std::string term = o.Term.empty() ? std::string(kDefaultTerm) : o.Term;
  if (auto st = channel->RequestPty(term, o.Rows, o.Cols, kTerminalModes); !st) {
    return fail(Wrap("request pty: ", st.error()));
  }
  // std::map orders names byte by byte, the order the server sees them in.
  for (const auto& [name, value] : o.Environment) {
    if (auto st = channel->Setenv(name, value); !st) {
      return fail(base::Wrapf(st.error(), "set remote environment variable {}: {}", name,
                              st.error()));
    }
  }
  auto in = channel->StdinPipe();
  if (!in) return fail(Wrap("open stdin: ", in.error()));
  auto out = channel->StdoutPipe();
  if (!out) return fail(Wrap("open stdout: ", out.error()));
  if (auto st = channel->Shell(); !st) return fail(Wrap("start shell: ", st.error()));
  if (auto cmd = trimSpace(o.StartupCommand); !cmd.empty()) {
    std::string line(cmd);
    line.push_back('\r');
    if (auto st = (*in)->Write(std::as_bytes(std::span(line))); !st) {
      return fail(Wrap("send startup command: ", st.error()));
    }
  }

  std::size_t ringSize = o.RingSize < 1 ? kDefaultRingSize : static_cast<std::size_t>(o.RingSize);
  std::size_t queueSize = o.OutputQueueSize < 1 ? kDefaultOutputQueueSize
                                                : static_cast<std::size_t>(o.OutputQueueSize);
  auto s = std::make_shared<Session>(Private{}, ctx, ringSize, queueSize);
  s->sshSession_ = std::move(channel);
  s->pollable_ = s->sshSession_->AsPollable();
  s->stdin_ = std::move(*in);
  s->conn_ = o.Client;
  if (o.OwnsClient) {
    s->client_ = o.Client;
    s->parents_ = o.Parents;
    s->agentClose_ = o.AgentCloser;
  }
  s->start(std::move(*out));
  return s;
}

Result<std::shared_ptr<Session>> OpenStream(const base::Context& ctx,
                                            std::shared_ptr<ByteStream> stream, int cols,
                                            int rows, ResizeFunc resize) {
  if (!stream) return Fail("session: Stream is required");
  if (cols <= 0 || rows <= 0) return Fail(invalidSize(cols, rows));
  auto s = std::make_shared<Session>(Session::Private{}, ctx, kDefaultRingSize,
                                     kDefaultOutputQueueSize);
  s->stdin_ = stream;
  s->stream_ = stream;
  s->pollable_ = stream->AsPollable();
  s->resize_ = std::move(resize);
  s->start(std::move(stream));
  return s;
}

void Session::start(std::shared_ptr<Reader> reader) {
  if (pollable_) {
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Without it nothing could wake the reader's wait on a close: read
    // from a thread, as for any stream.
    if (stopFd_ < 0) pollable_ = nullptr;
  }
  if (pollable_) {
    readPool_ = ChunkPool::Make(kReadChunkSize, kSpareReadBlocks);
    stopWake_.emplace(ctx_.StopToken(), [fd = stopFd_] {
      std::uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
    readThread_ = std::thread([this] { pollReadLoop(); });
  } else {
    readThread_ = std::thread([this, r = std::move(reader)] { readLoop(r); });
  }
  writeThread_ = std::thread([this] { writeLoop(); });
}

void Session::readLoop(std::shared_ptr<Reader> reader) {
  // A read that fills at least half the block becomes the chunk itself; a
  // shorter one (a keystroke's echo, a prompt) is copied into a chunk of its
  // own length, so that queued chunks never hold more than twice their bytes.
  auto pool = ChunkPool::Make(kReadChunkSize, kSpareReadBlocks);
  std::unique_ptr<std::byte[]> block;
  const std::stop_token stop = ctx_.StopToken();
  for (;;) {
    if (!block) block = pool->Take();
    const std::span<std::byte> buf(block.get(), kReadChunkSize);
    auto n = reader->Read(buf);
    if (n && *n > 0) {
      // One chunk per read, shared by the ring, the subscribers and the
      // view's queue.
      Chunk c = *n >= kReadChunkSize / 2 ? pool->Wrap(std::move(block), *n)
                                         : Chunk::CopyOf(buf.first(*n));
      ring_.Write(c.bytes());
      publishOutput(c);
      // Blocks while the view's queue is full: the transport is then not
      // read, and its own flow control slows the remote program.
      if (!out_.Push(std::move(c), stop)) break;
    }
    if (!n) {
      readFailed(n.error());
      break;
    }
    if (ctx_.Done()) break;
  }
  finish();
}

void Session::readFailed(const Error& e) {
  if (ctx_.Done()) return;
  if (base::Is(e, ErrEOF)) {
    setErr(Error(fmt::format("{}: {}", ErrRemoteClosed.message(), e.message()), ErrRemoteClosed));
  } else {
    setErr(Wrap("read from session: ", e));
  }
}

// The reader of a pollable stream while no event loop holds the reading.
void Session::pollReadLoop() {
  const std::stop_token stop = ctx_.StopToken();
  for (;;) {
    if (stop.stop_requested()) break;
    ReadState st;
    {
      std::unique_lock lock(readMu_);
      if (!readReleased_.wait(lock, stop, [&] { return loopReaders_ == 0; })) break;
      st = readAvailableLocked();
    }
    if (st == ReadState::Ended) break;
    if (st == ReadState::More) continue;
    if (st == ReadState::NeedRoom) {
      // The transport is then not read, and its own flow control slows
      // the remote program.
      if (!out_.WaitForRoom(stop)) break;
      continue;
    }
    // The stop request wakes the wait through a descriptor of its own, so
    // that a close never depends on the stream's signal.
    std::array<pollfd, 2> fds{{{pollable_->PollFd(), POLLIN, 0}, {stopFd_, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
      readFailed(base::Errorf("poll: {}", std::strerror(errno)));
      break;
    }
  }
  finish();
}

Session::ReadState Session::readAvailableLocked() {
  // Enough to keep up with a flood, few enough that a loop serving many
  // views gets round to the others in good time.
  constexpr int kReadsPerTurn = 16;
  auto end = [&] {
    readEnded_ = true;
    finish();
    return ReadState::Ended;
  };
  for (int i = 0;; ++i) {
    if (readEnded_) return ReadState::Ended;
    if (unqueued_) {
      if (out_.Closed()) return end();
      if (!out_.TryPush(*unqueued_)) return ReadState::NeedRoom;
      unqueued_.reset();
    }
    if (ctx_.Done()) return end();
    if (i == kReadsPerTurn) return ReadState::More;
    // A pseudo-terminal hands over at most a few KiB a read. While reads
    // come back large, the program is pouring out output: fill the block
    // before making a chunk of it, so that a flood costs one chunk and one
    // frame per block rather than per read. A small read (a keystroke's
    // echo, a prompt) took all there was and goes out at once: asking again
    // would only hear "not yet", and both a loop's watch and the reader's
    // poll report what comes later, or what came in between.
    constexpr std::size_t kSmallRead = 2 << 10;
    if (!readBlock_) readBlock_ = readPool_->Take();
    const std::span<std::byte> buf(readBlock_.get(), kReadChunkSize);
    std::size_t filled = 0;
    bool drained = false;
    for (;;) {
      auto n = pollable_->ReadSome(buf.subspan(filled));
      if (!n) {
        // Delivered first; the failure comes again on the next read.
        if (filled > 0) break;
        readFailed(n.error());
        return end();
      }
      filled += *n;
      if (*n < kSmallRead) {
        drained = true;
        break;
      }
      if (filled == buf.size()) break;
    }
    if (filled == 0) return ReadState::NeedData;
    // As in readLoop: a long read becomes the chunk itself, a short one is
    // copied into a chunk of its own length.
    Chunk c = filled >= kReadChunkSize / 2 ? readPool_->Wrap(std::move(readBlock_), filled)
                                           : Chunk::CopyOf(buf.first(filled));
    ring_.Write(c.bytes());
    publishOutput(c);
    if (!out_.TryPush(c)) {
      unqueued_ = std::move(c);
      continue;
    }
    if (drained) return ReadState::NeedData;
  }
}

bool Session::TakeReading() {
  if (!pollable_) return false;
  std::lock_guard lock(readMu_);
  ++loopReaders_;
  return true;
}

void Session::ReleaseReading() {
  if (!pollable_) return;
  std::lock_guard lock(readMu_);
  if (loopReaders_ > 0 && --loopReaders_ == 0) readReleased_.notify_all();
}

Session::ReadState Session::ReadAvailable() {
  if (!pollable_) return ReadState::Ended;
  std::lock_guard lock(readMu_);
  return readAvailableLocked();
}

void Session::writeLoop() {
  const std::stop_token stop = ctx_.StopToken();
  for (;;) {
    Chunk c;
    {
      std::unique_lock lock(inMu_);
      if (!inReady_.wait(lock, stop, [&] { return inCount_ > 0; })) break;
      c = std::move(in_[inHead_]);
      inHead_ = (inHead_ + 1) % in_.size();
      --inCount_;
      // Credit comes back before the write, so writers may queue more while
      // this one is in the transport.
      inBytes_ -= c.size();
      writing_ = true;
      inCond_.notify_all();
      fireInputWakerLocked();
    }
    if (auto st = stdin_->Write(c.bytes()); !st) {
      if (!ctx_.Done()) setErr(Wrap("write to session: ", st.error()));
      break;
    }
    if (pollable_) {
      std::lock_guard lock(inMu_);
      writing_ = false;
    }
  }
  finish();
  closeSSHSession();
}

void Session::finish() {
  std::call_once(doneOnce_, [&] {
    cancel_();
    {
      std::lock_guard lock(inMu_);
      closed_ = true;
      inCond_.notify_all();
      fireInputWakerLocked();
    }
    done_.Close();
  });
}

void Session::closeSSHSession() {
  std::call_once(sshCloseOnce_, [&] {
    if (sshSession_) {
      sshCloseErr_ = sshSession_->Close();
    } else if (stream_) {
      sshCloseErr_ = stream_->Close();
    }
    if (client_) {
      (void)client_->Close();
      for (const auto& p : parents_) {
        if (p) (void)p->Close();
      }
    }
    if (agentClose_) (void)agentClose_->Close();
  });
}

Status Session::Close() {
  std::call_once(closeOnce_, [&] {
    finish();
    closeSSHSession();
    if (readThread_.joinable()) readThread_.join();
    if (writeThread_.joinable()) writeThread_.join();
    out_.Close();
    std::lock_guard lock(errMu_);
    closeErr_ = err_ ? Status(Fail(*err_)) : sshCloseErr_;
  });
  return closeErr_;
}

void Session::setErr(Error e) {
  std::lock_guard lock(errMu_);
  if (!err_) err_ = std::move(e);
}

std::optional<Error> Session::Err() const {
  std::lock_guard lock(errMu_);
  return err_;
}

bool Session::writeNowLocked(std::span<const std::byte>& p) {
  // Only with nothing queued or being written ahead of it, or input would
  // overtake earlier input.
  if (!pollable_ || closed_ || inCount_ > 0 || writing_ || p.empty()) return false;
  auto n = pollable_->WriteSome(p);
  // A failing stream is left to the writer thread, which reports it.
  if (!n) return false;
  p = p.subspan(*n);
  return p.empty();
}

Status Session::Write(std::span<const std::byte> p) {
  if (p.size() > MaxWriteSize) {
    return Fail(base::Errorf("session: write of {} bytes exceeds MaxWriteSize ({})", p.size(),
                             MaxWriteSize));
  }
  std::unique_lock lock(inMu_, std::defer_lock);
  Chunk c;
  if (pollable_) {
    lock.lock();
    if (writeNowLocked(p)) return Ok();
    c = Chunk::CopyOf(p);
  } else {
    c = Chunk::CopyOf(p);
    lock.lock();
  }
  inCond_.wait(lock, [&] {
    return closed_ || (inBytes_ + p.size() <= kInputCreditLimit && inCount_ < in_.size());
  });
  if (closed_) return Fail(ErrClosed);
  if (p.empty()) return Ok();
  inBytes_ += c.size();
  in_[(inHead_ + inCount_) % in_.size()] = std::move(c);
  ++inCount_;
  inReady_.notify_one();
  return Ok();
}

Result<bool> Session::TryWrite(std::span<const std::byte> p, std::function<void()> onRoom) {
  if (p.size() > MaxWriteSize) {
    return Fail(base::Errorf("session: write of {} bytes exceeds MaxWriteSize ({})", p.size(),
                             MaxWriteSize));
  }
  std::unique_lock lock(inMu_, std::defer_lock);
  Chunk c;
  if (pollable_) {
    lock.lock();
    if (closed_) return Fail(ErrClosed);
    if (inBytes_ + p.size() > kInputCreditLimit || inCount_ == in_.size()) {
      inWaker_ = std::move(onRoom);
      return false;
    }
    if (writeNowLocked(p)) return true;
    c = Chunk::CopyOf(p);
  } else {
    c = Chunk::CopyOf(p);
    lock.lock();
  }
  if (closed_) return Fail(ErrClosed);
  if (p.empty()) return true;
  if (inBytes_ + p.size() > kInputCreditLimit || inCount_ == in_.size()) {
    inWaker_ = std::move(onRoom);
    return false;
  }
  inBytes_ += c.size();
  in_[(inHead_ + inCount_) % in_.size()] = std::move(c);
  ++inCount_;
  inReady_.notify_one();
  return true;
}

void Session::DisarmInputWaker() {
  std::lock_guard lock(inMu_);
  inWaker_ = nullptr;
}

void Session::fireInputWakerLocked() {
  if (!inWaker_) return;
  auto waker = std::move(inWaker_);
  inWaker_ = nullptr;
  waker();
}

Status Session::Resize(int cols, int rows) {
  if (cols <= 0 || rows <= 0) return Fail(invalidSize(cols, rows));
  if (sshSession_) {
    if (auto st = sshSession_->WindowChange(rows, cols); !st) {
      return Fail(Wrap("window change: ", st.error()));
    }
    return Ok();
  }
  if (resize_) return resize_(cols, rows);
  return Ok();
}

Session::Subscription Session::SubscribeOutput() {
  auto q = std::make_shared<ChunkQueue>(kSubscriberQueueSize);
  std::uint64_t id;
  {
    std::lock_guard lock(outputSubscribersMu_);
    id = ++nextSubscriberID_;
    outputSubscribers_.emplace(id, q);
  }
  auto once = std::make_shared<std::once_flag>();
  std::weak_ptr<Session> weak = weak_from_this();
  auto unsubscribe = [weak, id, once] {
    std::call_once(*once, [&] {
      auto s = weak.lock();
      if (!s) return;
      std::shared_ptr<ChunkQueue> gone;
      {
        std::lock_guard lock(s->outputSubscribersMu_);
        auto it = s->outputSubscribers_.find(id);
        if (it == s->outputSubscribers_.end()) return;
        gone = std::move(it->second);
        s->outputSubscribers_.erase(it);
      }
      gone->Close();
    });
  };
  return {std::move(q), std::move(unsubscribe)};
}

void Session::publishOutput(const Chunk& c) {
  std::lock_guard lock(outputSubscribersMu_);
  for (auto& [id, q] : outputSubscribers_) q->TryPush(c);
}

}  // namespace velmorane::session
