/*
 * Runs sessions against the far end of a socket pair, where the test plays the program, and checks
 * what reaches the view, the subscribers, the ring and the transport. Stream tests build on Pair;
 * those about input credit build on CreditFull, which starts with the writer thread stuck in a
 * write. SSH tests use a fake client and channel that note their calls in a shared CallLog while
 * the bytes still travel over a socket pair, so both the order of requests and the data can be
 * checked. Reading and writing happen on the session's own threads, so tests wait on Done, Output
 * or a future before they look at results.
 */
#include "session/session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "session/testing_fdstream.hpp"
#include "tests/support/wait.hpp"

namespace velmorane::session {
namespace {

using namespace std::chrono_literals;
using testing::FdStream;
using testing::SocketPair;

// Borrows the characters of s, so the string has to outlive the call that uses the span.
std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s)); }

// A stream session over one end of a socket pair; the test plays the
// program on the other end.
struct Pair {
  std::shared_ptr<FdStream> stream;
  std::shared_ptr<FdStream> peer;
  std::shared_ptr<Session> session;

  // The session's context is derived from ctx, so a test that passes a cancellable one can end the
  // session without calling it.
  explicit Pair(ResizeFunc resize = nullptr, base::Context ctx = base::Context::Background()) {
    auto [a, b] = SocketPair();
    stream = std::make_shared<FdStream>(a);
    peer = std::make_shared<FdStream>(b);
    auto s = OpenStream(ctx, stream, 80, 24, std::move(resize));
    EXPECT_TRUE(s) << s.error().message();
    session = *s;
  }

  // Reads exactly n bytes from the program's end.
  std::string ReadPeer(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    // One read may bring fewer bytes than asked for. On an error the string is cut to what did
    // arrive, so a shortfall shows up as a mismatch rather than as trailing zero bytes.
    while (got < n) {
      auto r = peer->Read(std::as_writable_bytes(std::span(out)).subspan(got));
      if (!r) break;
      got += *r;
    }
    out.resize(got);
    return out;
  }
};

// A timeout gives a text that no test here sends, so the caller's comparison fails instead of
// hanging.
std::string PopText(ChunkQueue& q) {
  auto c = q.PopFor(testsupport::kWaitLimit);
  return c ? std::string(c->text()) : std::string("<none>");
}

TEST(SessionTest, OpenStreamAndResizeRefuseBadArguments) {
  auto [a, b] = SocketPair();
  auto peer = std::make_shared<FdStream>(b);
  auto stream = std::make_shared<FdStream>(a);
  struct Case {
    std::shared_ptr<ByteStream> stream;
    int cols, rows;
    const char* want;
  } cases[] = {
      {nullptr, 80, 24, "session: Stream is required"},
      {stream, 0, 24, "session: invalid size 0x24"},
      {stream, 80, -1, "session: invalid size 80x-1"},
  };
  for (const auto& c : cases) {
    // Arguments are checked before a Session is made, so one stream can serve both size cases.
    auto s = OpenStream(base::Context::Background(), c.stream, c.cols, c.rows);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want);
  }
  Pair p;
  auto st = p.session->Resize(80, 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "session: invalid size 80x0");
  // A stream without a resize function accepts any valid size.
  EXPECT_TRUE(p.session->Resize(100, 40));
}

TEST(SessionTest, ResizeReachesStreamResizeFunction) {
  std::vector<std::pair<int, int>> seen;
  Pair p([&](int cols, int rows) {
    // Resize calls the function on the caller's own thread, so the vector needs no lock.
    seen.emplace_back(cols, rows);
    return base::Ok();
  });
  ASSERT_TRUE(p.session->Resize(120, 30));
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{120, 30}}));
  // Nothing is written to the stream when it opens.
  ASSERT_TRUE(p.session->Write("x"));
  // Input keeps its order, so anything sent on opening would come out here ahead of the x.
  EXPECT_EQ(p.ReadPeer(1), "x");
}

// One read becomes one chunk that the view, every subscriber and the ring
// see; it is the same memory, not a copy per consumer.
TEST(SessionTest, OutputIsOneSharedChunkPerRead) {
  Pair p;
  // Subscribers see only output published after they joined, so both subscribe before the peer
  // writes.
  auto a = p.session->SubscribeOutput();
  auto b = p.session->SubscribeOutput();
  ASSERT_TRUE(p.peer->Write(Bytes("hello")));
  auto view = p.session->Output().PopFor(testsupport::kWaitLimit);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->text(), "hello");
  auto ca = a.queue->PopFor(testsupport::kWaitLimit);
  auto cb = b.queue->PopFor(testsupport::kWaitLimit);
  ASSERT_TRUE(ca && cb);
  EXPECT_EQ(ca->data(), view->data());
  EXPECT_EQ(cb->data(), view->data());
  // The reader writes to the ring before it offers the chunk to Output, so once the view has
  // popped the chunk the ring is sure to hold it.
  auto snap = p.session->Snapshot();
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(snap.data()), snap.size()), "hello");
  // The second call does nothing: the function and its copies share one once_flag.
  a.unsubscribe();
  a.unsubscribe();
  EXPECT_TRUE(a.queue->Closed());
  b.unsubscribe();
}

TEST(ChunkPoolTest, BlockComesBackOnlyWhenItsLastChunkIsDropped) {
  auto pool = ChunkPool::Make(16, 1);
  auto block = pool->Take();
  std::byte* raw = block.get();
  std::memcpy(raw, "0123456789", 10);
  Chunk c = pool->Wrap(std::move(block), 10);
  EXPECT_EQ(c.text(), "0123456789");
  // Shares the block rather than copying the bytes, so the block now has two holders.
  Chunk copy = c;
  c = {};
  EXPECT_EQ(pool->Spares(), 0u);
  // With the block still held by copy, Take has to come up with other memory.
  EXPECT_NE(pool->Take().get(), raw);
  // The chunk keeps the pool alive, so dropping the pool first is fine.
  pool.reset();
  EXPECT_EQ(copy.text(), "0123456789");
  copy = {};

  // Spares beyond the limit are freed rather than kept.
  pool = ChunkPool::Make(16, 1);
  Chunk a = pool->Wrap(pool->Take(), 16);
  Chunk b = pool->Wrap(pool->Take(), 16);
  // The address is noted while a still holds its block, for comparison after the block has gone
  // back.
  const std::byte* kept = a.data();
  a = {};
  b = {};
  // Both blocks are given back but the limit is one: a's arrives first and is kept, b's is freed.
  EXPECT_EQ(pool->Spares(), 1u);
  EXPECT_EQ(pool->Take().get(), kept);
  // Wrapping no block gives an empty chunk, whatever length is claimed.
  EXPECT_TRUE(pool->Wrap(nullptr, 3).empty());
}

// Full reads travel as the read blocks themselves, recycled once sent: a
// block reused while a chunk still holds it would corrupt earlier output.
TEST(SessionTest, BulkOutputArrivesIntactWhileChunksAreHeld) {
  Pair p;
  std::string sent(3 << 20, '\0');
  // Makes a misplaced block visible. Text one read block (32 KiB) further on is shifted by 12
  // letters: i * 7 moves it by 229376, which is 4 modulo 26, and i / 4096 adds 8. A plain
  // 26-letter cycle would show less clearly which block a piece came from.
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  // On a thread of its own, because the write can block until the session has read enough to make
  // room in the socket.
  std::thread program([&] { ASSERT_TRUE(p.peer->Write(Bytes(sent))); });
  // Each chunk with where it starts in the output.
  std::vector<std::pair<std::size_t, Chunk>> held;
  std::size_t got = 0;
  while (got < sent.size()) {
    auto c = p.session->Output().PopFor(testsupport::kWaitLimit);
    ASSERT_TRUE(c);
    // The release below happens at even sizes: size 2 drops entry 0, size 4 drops entry 2. Odd
    // entries thus stay held to the end, while the dropped blocks can be used again.
    held.emplace_back(got, *c);
    got += c->size();
    // Let go of every other chunk so that blocks do get recycled meanwhile.
    if (held.size() % 2 == 0) held[held.size() - 2].second = {};
  }
  program.join();
  EXPECT_EQ(got, sent.size());
  // Compared only after the last byte has arrived: a block reused too early has by then been
  // overwritten, which a check on arrival would miss.
  for (const auto& [at, c] : held) {
    if (!c.empty()) {
      ASSERT_EQ(c.text(), std::string_view(sent).substr(at, c.size())) << "at " << at;
    }
  }
}

TEST(SessionTest, WriteSizeLimit) {
  Pair p;
  std::string big(MaxWriteSize + 1, 'a');
  auto st = p.session->Write(big);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "session: write of 1048577 bytes exceeds MaxWriteSize (1048576)");
  // Exactly MaxWriteSize is still accepted; one byte more was refused above.
  big.pop_back();
  // Write returns once the input is sent or queued, so this same thread can go on to drain the
  // peer.
  ASSERT_TRUE(p.session->Write(big));
  EXPECT_EQ(p.ReadPeer(big.size()), big);
}

// Fills the input credit while the writer thread is stuck in a transport
// write that the peer does not drain.
struct CreditFull : Pair {
  // Accepted input in the order it was written, to compare with what the peer reads.
  std::string sent;

  CreditFull() {
    // With socket buffers this small a 1 MiB chunk does not fit in the kernel, so the writer
    // thread blocks until the peer reads.
    int small = 4096;
    ::setsockopt(stream->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(peer->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string first(MaxWriteSize, 'A');
    EXPECT_TRUE(session->Write(first));
    sent += first;
    // Once the peer sees its first byte, the writer thread has taken the
    // first chunk and is blocked in the socket.
    EXPECT_EQ(ReadPeer(1), "A");
    // The writer gave back the credit of the first chunk when it took it, so the count starts from
    // zero here. Four chunks of 1 MiB make exactly kInputCreditLimit, which the check still
    // allows: for E it is 3 MiB + 1 MiB <= 4 MiB.
    for (char c : {'B', 'C', 'D', 'E'}) {
      std::string chunk(MaxWriteSize, c);
      // Written from another thread so that the wait can be timed.
      auto w = std::async(std::launch::async, [&] { return session->Write(chunk); });
      EXPECT_EQ(w.wait_for(testsupport::kWaitLimit), std::future_status::ready) << "credit below 4 MiB must not wait";
      EXPECT_TRUE(w.get());
      sent += chunk;
    }
  }
};

TEST(SessionTest, WriteWaitsForCreditAndProceedsWhenWriterTakesChunk) {
  CreditFull p;
  // One byte beyond the full 4 MiB, so this Write has to wait.
  auto blocked = std::async(std::launch::async, [&] { return p.session->Write("z"); });
  // The timeout is the expected result: the write is still waiting.
  EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout);
  // Draining the peer lets the writer finish the first chunk and take the
  // next, which releases credit.
  std::string got = "A" + p.ReadPeer(p.sent.size() - 1);
  // When the writer takes B, the queued bytes fall from 4 MiB to 3 MiB and the waiting byte fits.
  ASSERT_EQ(blocked.wait_for(testsupport::kWaitLimit), std::future_status::ready);
  EXPECT_TRUE(blocked.get());
  // Compared as a bool, so that a failure does not print two strings of 5 MiB.
  EXPECT_TRUE(got == p.sent) << "input reordered or lost";
  EXPECT_EQ(p.ReadPeer(1), "z");
}

TEST(SessionTest, WriteWaitingForCreditFailsWhenSessionCloses) {
  CreditFull p;
  auto blocked = std::async(std::launch::async, [&] { return p.session->Write("z"); });
  EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout);
  (void)p.session->Close();
  // Finishing sets the closed flag and wakes waiting writers, which look at that flag before they
  // queue anything. Close also shuts the transport before it joins the threads, which is what
  // frees the writer from its blocked write.
  ASSERT_EQ(blocked.wait_for(testsupport::kWaitLimit), std::future_status::ready);
  auto st = blocked.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "session: closed");
}

TEST(SessionTest, PeerEndFinishesSessionAndKeepsItsOutput) {
  Pair p;
  ASSERT_TRUE(p.peer->Write(Bytes("bye")));
  ASSERT_TRUE(p.peer->Close());
  ASSERT_TRUE(p.session->Done().WaitFor(testsupport::kWaitLimit)) << "Done must close without any call";
  // The reader queued this chunk before it met end-of-file. Finishing leaves Output open; only
  // Close closes it, so the view can still collect the last output.
  EXPECT_EQ(PopText(p.session->Output()), "bye");
  // An error recorded by a session thread takes precedence over the result of closing the
  // transport, and is stored for later calls.
  auto first = p.session->Close();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "session: remote closed the connection: EOF");
  EXPECT_TRUE(base::Is(first.error(), ErrRemoteClosed));
  auto second = p.session->Close();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().SameAs(first.error()));
  auto w = p.session->Write("x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "session: closed");
  EXPECT_FALSE(p.session->Output().Pop()) << "Output closes with Close";
}

TEST(SessionTest, CloseEndsTransportThreadsAndOutput) {
  Pair p;
  ASSERT_TRUE(p.peer->Write(Bytes("x")));
  EXPECT_EQ(PopText(p.session->Output()), "x");
  // Close cancels the context before it shuts the transport, and the threads record no error once
  // the context is done. The read that this close breaks off therefore does not turn into a
  // failure.
  EXPECT_TRUE(p.session->Close());
  EXPECT_TRUE(p.session->Done().Closed());
  EXPECT_TRUE(p.session->Output().Closed());
  // The program sees its terminal go away.
  std::byte b[1];
  auto r = p.peer->Read(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrEOF));
  EXPECT_TRUE(p.session->Close());
  EXPECT_FALSE(p.session->Err());
}

TEST(SessionTest, OpenerContextEndsSession) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Pair p(nullptr, ctx);
  // The writer thread waits for input with the context's stop token, so cancelling wakes it; it
  // then finishes the session and closes the transport.
  cancel();
  ASSERT_TRUE(p.session->Done().WaitFor(testsupport::kWaitLimit));
  EXPECT_TRUE(p.session->Close());
}

// True when Close returns within the wait limit. A close that hangs is
// left behind on a thread of its own, so that the test fails rather than
// hangs.
bool ClosesInTime(const std::shared_ptr<Session>& s) {
  // The task holds its own reference, so the session lives on if Close hangs. A future from a
  // packaged_task does not wait in its destructor, as one from std::async would, so the caller can
  // give up.
  std::packaged_task<void()> task([s] { (void)s->Close(); });
  auto closed = task.get_future();
  std::thread(std::move(task)).detach();
  return closed.wait_for(testsupport::kWaitLimit) == std::future_status::ready;
}

// A stream a loop can drive that has nothing to report, not even its own
// close: the reader's wait can only end through the session's stop.
class SilentStream final : public ByteStream, public Pollable {
 public:
  // The counter starts at zero and nothing writes to it, so poll does not report the descriptor as
  // readable.
  SilentStream() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~SilentStream() override { ::close(fd_); }
  // Not the usual path: a session given a Pollable reads through ReadSome, and comes here only if
  // it cannot create its own stop descriptor.
  base::Result<std::size_t> Read(std::span<std::byte>) override { return base::Fail(ErrEOF); }
  base::Status Write(std::span<const std::byte>) override { return base::Ok(); }
  base::Status Close() override { return base::Ok(); }
  Pollable* AsPollable() noexcept override { return this; }
  int PollFd() const noexcept override { return fd_; }
  base::Result<std::size_t> ReadSome(std::span<std::byte>) override {
    // Zero bytes without an error means nothing for now, which sends the reader to its poll.
    ++reads;
    return std::size_t{0};
  }
  base::Result<std::size_t> WriteSome(std::span<const std::byte> p) override { return p.size(); }

  // Atomic, since the reader thread counts while the test thread looks.
  std::atomic<int> reads{0};

 private:
  int fd_;
};

TEST(SessionTest, StopWakesAReaderWhoseStreamStaysSilent) {
  for (bool byOpener : {false, true}) {
    SCOPED_TRACE(byOpener ? "opener's context ends" : "closed");
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto stream = std::make_shared<SilentStream>();
    auto s = OpenStream(ctx, stream, 80, 24);
    ASSERT_TRUE(s) << s.error().message();
    // The reader has found nothing and goes to wait.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return stream->reads > 0; }));
    // Either way the stop callback writes to the session's stop descriptor. That stays readable,
    // so the wake-up is not lost if the reader has looked at the stream but not yet entered poll.
    if (byOpener) {
      cancel();
      EXPECT_TRUE((*s)->Done().WaitFor(testsupport::kWaitLimit));
    }
    // Done alone would not show that the reader woke, because the writer thread can finish the
    // session too. Close joins both threads, so it returns only if the reader left its poll.
    EXPECT_TRUE(ClosesInTime(*s));
  }
}

// Closing while a program pours out output, with the view reading and with
// the view full (the reader then waits for room, not for the stream).
TEST(SessionTest, CloseWhileOutputFlowsAlwaysReturns) {
  for (bool viewReads : {true, false}) {
    SCOPED_TRACE(viewReads ? "view reads" : "view full");
    // Where the close meets the reader differs from run to run, so several rounds cover more of
    // the timings.
    for (int round = 0; round < 20; ++round) {
      auto [a, b] = SocketPair();
      auto stream = std::make_shared<FdStream>(a, /*pollable=*/true);
      auto peer = std::make_shared<FdStream>(b);
      auto s = OpenStream(base::Context::Background(), stream, 80, 24);
      ASSERT_TRUE(s) << s.error().message();
      std::thread program([peer] {
        const std::string flood(4096, 'y');
        // Runs until a write fails, which happens once the session's end of the pair is closed.
        while (peer->Write(Bytes(flood))) {
        }
      });
      // The first chunk shows that output is flowing before the close begins.
      EXPECT_TRUE((*s)->Output().PopFor(testsupport::kWaitLimit));
      std::stop_source viewDone;
      std::thread view;
      if (viewReads) {
        // The pointer leads into the session, which s keeps alive until this thread is joined.
        // Short pops let the loop see a stop or a closed queue soon.
        view = std::thread([&, out = &(*s)->Output()] {
          while (!viewDone.stop_requested() && !out->Closed()) (void)out->PopFor(1ms);
        });
      } else {
        // Satisfied from 255 of the 256 places on. With nobody popping, the reader soon waits for
        // room, and only the stop can end that wait.
        EXPECT_TRUE(testsupport::WaitUntil(
            [&] { return (*s)->Output().Len() + 1 >= kDefaultOutputQueueSize; }));
      }
      EXPECT_TRUE(ClosesInTime(*s)) << "round " << round;
      (void)peer->Close();
      program.join();
      // Close shuts Output as its last step, so a hanging Close would leave the view running
      // without this request.
      viewDone.request_stop();
      if (view.joinable()) view.join();
    }
  }
}

// A subscriber that never reads keeps the first 64 chunks and misses the
// rest; the view and other subscribers get everything.
TEST(SessionTest, SlowSubscriberLosesOnlyItsOwnChunks) {
  Pair p;
  // Its queue is left unread until the loop is over, so it fills after 64 chunks.
  auto lazy = p.session->SubscribeOutput();
  auto eager = p.session->SubscribeOutput();
  for (int i = 0; i < 100; ++i) {
    std::string msg = "m" + std::to_string(i);
    ASSERT_TRUE(p.peer->Write(Bytes(msg)));
    // Waiting for the view keeps one write per read.
    ASSERT_EQ(PopText(p.session->Output()), msg);
    // Popping on every round keeps this queue from filling, so it misses nothing.
    ASSERT_EQ(PopText(*eager.queue), msg);
  }
  // A chunk that finds the queue full is dropped and older ones stay: m0 to m63 are kept, m64 to
  // m99 are lost.
  ASSERT_EQ(lazy.queue->Len(), kSubscriberQueueSize);
  for (std::size_t i = 0; i < kSubscriberQueueSize; ++i) {
    EXPECT_EQ(PopText(*lazy.queue), "m" + std::to_string(i));
  }
  lazy.unsubscribe();
  lazy.unsubscribe();
  eager.unsubscribe();
  EXPECT_TRUE(p.session->Close());
}

// --- SSH sessions over stand-in channels ------------------------------------

struct CallLog {
  // The session's writer thread may close the channel when it ends, so calls can come from there
  // as well as from the test.
  std::mutex mu;
  std::vector<std::string> calls;
  void add(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return calls;
  }
};

// Notes requests as they arrive and uses one end of a socket pair as both stdin and stdout of the
// shell. The log is held by reference and has to outlive the channel.
class FakeChannel final : public SSHChannel {
 public:
  FakeChannel(CallLog& log, std::shared_ptr<FdStream> s, std::string failEnv)
      : log_(log), stream_(std::move(s)), failEnv_(std::move(failEnv)) {}
  base::Status RequestAgentForwarding() override {
    log_.add("agent forwarding");
    return base::Ok();
  }
  base::Status RequestPty(const std::string& term, int rows, int cols,
                          std::span<const TerminalMode> modes) override {
    std::string m;
    for (auto mode : modes) m += fmt::format(" {}={}", mode.opcode, mode.value);
    // Rows come before columns here, so 100 columns by 30 rows reads 30x100.
    log_.add(fmt::format("pty {} {}x{}{}", term, rows, cols, m));
    return base::Ok();
  }
  base::Status Setenv(const std::string& name, const std::string& value) override {
    log_.add("env " + name + "=" + value);
    // Refused only after it was logged, so the failing request shows in the expected calls.
    if (name == failEnv_) return base::Fail("refused");
    return base::Ok();
  }
  base::Result<std::shared_ptr<WriteCloser>> StdinPipe() override { return stream_; }
  base::Result<std::shared_ptr<Reader>> StdoutPipe() override { return stream_; }
  base::Status Shell() override {
    log_.add("shell");
    return base::Ok();
  }
  base::Status WindowChange(int rows, int cols) override {
    log_.add(fmt::format("window {}x{}", rows, cols));
    return base::Ok();
  }
  base::Status Close() override {
    log_.add("close channel");
    return stream_->Close();
  }

 private:
  CallLog& log_;
  std::shared_ptr<FdStream> stream_;
  std::string failEnv_;
};

// Also a Closer, so that the same class can play the agent's closer and show its place in the
// closing order.
class FakeClient final : public SSHClient, public Closer {
 public:
  FakeClient(CallLog& log, std::string name, std::string failEnv = "")
      : log_(log), name_(std::move(name)), failEnv_(std::move(failEnv)) {}
  base::Result<std::unique_ptr<SSHChannel>> NewSession() override {
    log_.add("new session");
    auto [a, b] = SocketPair();
    // The shell's far end, replaced on each NewSession and null before the first; tests read from
    // it what the session sent.
    peer = std::make_shared<FdStream>(b);
    return std::make_unique<FakeChannel>(log_, std::make_shared<FdStream>(a), failEnv_);
  }
  base::Status ForwardAgent(std::shared_ptr<SSHAgent>) override {
    log_.add("agent handler");
    return base::Ok();
  }
  base::Status Close() override {
    log_.add("close " + name_);
    return base::Ok();
  }
  std::shared_ptr<FdStream> peer;

 private:
  CallLog& log_;
  std::string name_;
  std::string failEnv_;
};

TEST(SessionTest, OpenPreparesShellChannelInOrder) {
  CallLog log;
  auto client = std::make_shared<FakeClient>(log, "client");
  OpenOptions o;
  o.Client = client;
  o.Cols = 100;
  o.Rows = 30;
  o.ForwardAgent = true;
  o.Agent = std::make_shared<SSHAgent>();
  // Given with B first, but std::map sorts by name, so A is sent first.
  o.Environment = {{"B", "2"}, {"A", "1"}};
  o.StartupCommand = "  tmux attach \t";
  auto s = Session::Open(base::Context::Background(), o);
  ASSERT_TRUE(s) << s.error().message();
  // "tmux attach" is 11 characters once trimmed, and the carriage return that submits it makes 12.
  std::string line(12, '\0');
  std::size_t got = 0;
  while (got < line.size()) {
    auto r = client->peer->Read(std::as_writable_bytes(std::span(line)).subspan(got));
    ASSERT_TRUE(r);
    got += *r;
  }
  EXPECT_EQ(line, "tmux attach\r");
  // The agent handler is in place before the channel asks for forwarding, and the terminal and
  // environment are set before the shell starts.
  EXPECT_EQ(log.get(), (std::vector<std::string>{
                           "new session", "agent handler", "agent forwarding",
                           "pty xterm-256color 30x100 53=1 128=38400 129=38400", "env A=1",
                           "env B=2", "shell"}));
  ASSERT_TRUE((*s)->Resize(90, 20));
  // Resize takes columns first while the channel gets rows first, so 90 by 20 is logged as 20x90.
  EXPECT_EQ(log.get().back(), "window 20x90");
  EXPECT_TRUE((*s)->Close());
}

TEST(SessionTest, OpenRefusals) {
  CallLog log;
  // This client's channels refuse the variable BAD, which the last case sets.
  auto client = std::make_shared<FakeClient>(log, "client", "BAD");
  struct Case {
    const char* name;
    OpenOptions o;
    const char* want;
    std::vector<std::string> calls;
  };
  std::vector<Case> cases;
  {
    OpenOptions o;
    o.Cols = 80;
    o.Rows = 24;
    cases.push_back({"no client", o, "session: Client is required", {}});
  }
  {
    OpenOptions o;
    o.Client = client;
    o.Cols = 0;
    o.Rows = 24;
    // The size is checked before a channel is requested, so the log stays empty.
    cases.push_back({"size before channel", o, "session: invalid size 0x24", {}});
  }
  {
    OpenOptions o;
    o.Client = client;
    o.Cols = 80;
    o.Rows = 24;
    o.ForwardAgent = true;
    // The missing agent is noticed only after the channel was opened, so the channel has to be
    // closed again.
    cases.push_back({"agent missing", o, "session: agent forwarding requested without agent",
                     {"new session", "close channel"}});
  }
  {
    OpenOptions o;
    o.Client = client;
    // Ownership passes only when Open succeeds, so this case expects no call that closes the
    // client.
    o.OwnsClient = true;
    o.Cols = 80;
    o.Rows = 24;
    o.Environment = {{"BAD", "x"}};
    cases.push_back({"environment refused", o, "set remote environment variable BAD: refused",
                     {"new session", "pty xterm-256color 24x80 53=1 128=38400 129=38400",
                      "env BAD=x", "close channel"}});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one client and its log, so each starts from an empty list.
    log.calls.clear();
    auto s = Session::Open(base::Context::Background(), c.o);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want);
    // The client stays with the caller when Open fails, owned or not.
    EXPECT_EQ(log.get(), c.calls);
  }
}

TEST(SessionTest, OwningSessionClosesClientParentsThenAgent) {
  for (bool owns : {true, false}) {
    SCOPED_TRACE(owns ? "owning" : "borrowing");
    CallLog log;
    OpenOptions o;
    o.Client = std::make_shared<FakeClient>(log, "client");
    o.OwnsClient = owns;
    // The list has a null entry in the middle, which closing has to skip without stopping: jump1
    // behind it is still closed.
    o.Parents = {std::make_shared<FakeClient>(log, "jump2"), nullptr,
                 std::make_shared<FakeClient>(log, "jump1")};
    o.AgentCloser = std::make_shared<FakeClient>(log, "agent");
    o.Cols = 80;
    o.Rows = 24;
    auto s = Session::Open(base::Context::Background(), o);
    ASSERT_TRUE(s);
    // Client() is set only for an owning session, while Conn() is there in both cases for
    // keepalive.
    EXPECT_EQ((*s)->Client() != nullptr, owns);
    EXPECT_NE((*s)->Conn(), nullptr);
    // Drops the calls made while opening, so that only the teardown is compared.
    log.calls.clear();
    EXPECT_TRUE((*s)->Close());
    // The channel belongs to the session either way. A borrowing session does not keep the parents
    // or the agent closer, so the channel is the only thing it closes.
    std::vector<std::string> want = {"close channel"};
    if (owns) want.insert(want.end(), {"close client", "close jump2", "close jump1", "close agent"});
    EXPECT_EQ(log.get(), want);
  }
}

}  // namespace
}  // namespace velmorane::session
