#pragma once
// One running terminal, whatever carries it: an SSH shell channel or any
// byte stream. A reader thread pulls output into the ring, the lossy
// subscribers and the queue of the one attached view; a writer thread
// pushes input, bounded by an input credit; Close tears down what the
// session owns. A stream that an event loop can drive (a pseudo-terminal)
// takes input straight from the writer's call while nothing is queued
// ahead of it, and its output may be read by the loop that serves its view.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "ringbuf/ringbuf.hpp"
#include "session/chunk.hpp"
#include "session/ssh.hpp"
#include "session/stream.hpp"

namespace velmorane::session {

// "session: remote closed the connection": the transport ended with
// end-of-file. Callers that end such a session treat it as success.
extern const base::Error ErrRemoteClosed;
// "session: closed": input to a session that has finished.
extern const base::Error ErrClosed;

// The largest single Write.
inline constexpr std::size_t MaxWriteSize = 1 << 20;
// Input accepted but not yet taken by the writer thread; writers wait
// beyond it, so a paste into a stalled transport cannot grow memory.
inline constexpr std::size_t kInputCreditLimit = 4 << 20;
inline constexpr std::size_t kReadChunkSize = 32 << 10;
// Read blocks kept for reuse once the view has sent them.
inline constexpr std::size_t kSpareReadBlocks = 8;
inline constexpr std::size_t kSubscriberQueueSize = 64;
inline constexpr std::size_t kInputQueueSize = 64;
inline constexpr std::size_t kDefaultRingSize = 5 << 20;
inline constexpr std::size_t kDefaultOutputQueueSize = 256;

struct OpenOptions {
  std::shared_ptr<SSHClient> Client;  // required
  // The session takes ownership of Client, Parents and AgentCloser.
  bool OwnsClient = false;
  // Jump-host clients below Client, newest first.
  std::vector<std::shared_ptr<SSHClient>> Parents;
  bool ForwardAgent = false;
  std::shared_ptr<SSHAgent> Agent;  // used only with ForwardAgent
  std::shared_ptr<Closer> AgentCloser;
  std::map<std::string, std::string> Environment;
  std::string StartupCommand;
  int Cols = 0;
  int Rows = 0;
  std::string Term;             // empty: "xterm-256color"
  std::int64_t RingSize = 0;    // below 1: 5 MiB
  int OutputQueueSize = 0;      // below 1: 256 chunks
};

class Session : public std::enable_shared_from_this<Session> {
  struct Private {};

 public:
  // An SSH shell session; `ctx` bounds the session's threads.
  [[nodiscard]] static base::Result<std::shared_ptr<Session>> Open(const base::Context& ctx,
                                                                   OpenOptions options);
  // A session over any byte stream; nothing is written to the stream.
  friend base::Result<std::shared_ptr<Session>> OpenStream(const base::Context& ctx,
                                                           std::shared_ptr<ByteStream> stream,
                                                           int cols, int rows, ResizeFunc resize);

  Session(Private, const base::Context& ctx, std::size_t ringSize, std::size_t outputQueueSize);
  // Closes the session if nobody did.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Queues a copy of `p` as input; waits while the input credit is used up.
  [[nodiscard]] base::Status Write(std::span<const std::byte> p);
  [[nodiscard]] base::Status Write(std::string_view p) { return Write(std::as_bytes(std::span(p))); }
  // As Write but never waits: true when queued; false when there is no
  // room now, and then `onRoom` is called once (from another thread, under
  // the session's input lock, so it must only hand off) when room may have
  // come or the session finished. For event loops that must not block.
  [[nodiscard]] base::Result<bool> TryWrite(std::span<const std::byte> p,
                                            std::function<void()> onRoom);
  // Once this returns, no `onRoom` runs or will run.
  void DisarmInputWaker();

  // Reading from an event loop, for streams that allow it. The loop calls
  // TakeReading once; while it holds the reading the session's own reader
  // rests, and the loop calls ReadAvailable whenever PollFd is readable
  // or the state it last got asks for it. ReleaseReading gives it back.
  enum class ReadState {
    NeedData,  // nothing more now: wait for PollFd
    More,      // stopped to let the loop serve others: call again soon
    NeedRoom,  // Output is full: call again once something was taken from it
    Ended,     // the session has finished reading
  };
  // False when the stream cannot be driven from a loop.
  [[nodiscard]] bool TakeReading();
  void ReleaseReading();
  // The descriptor to watch; -1 when the stream cannot be driven.
  [[nodiscard]] int PollFd() const noexcept { return pollable_ ? pollable_->PollFd() : -1; }
  // Reads what the stream has now into the ring, the subscribers and
  // Output; never waits.
  [[nodiscard]] ReadState ReadAvailable();

  [[nodiscard]] base::Status Resize(int cols, int rows);
  // Finishes the session, closes its transport and what it owns, waits for
  // its threads and closes Output. Later calls return the first result.
  // Never call it from a reader of Output that the session waits for.
  base::Status Close();

  struct Subscription {
    std::shared_ptr<ChunkQueue> queue;
    // Runs at most once; removes and closes the queue.
    std::function<void()> unsubscribe;
  };
  // A lossy view of all later output: a full queue misses chunks. The queue
  // is not closed when the session ends; watch Done.
  [[nodiscard]] Subscription SubscribeOutput();

  [[nodiscard]] std::vector<std::byte> Snapshot() const { return ring_.Snapshot(); }
  // Output for the attached view; only the data plane reads it.
  [[nodiscard]] ChunkQueue& Output() { return out_; }
  [[nodiscard]] const Signal& Done() const { return done_; }
  // The first error either thread recorded.
  [[nodiscard]] std::optional<base::Error> Err() const;

  // The client's connection, for keepalive; none for streams.
  [[nodiscard]] std::shared_ptr<SSHClient> Conn() const { return conn_; }
  // The client when the session owns it.
  [[nodiscard]] std::shared_ptr<SSHClient> Client() const { return client_; }
  [[nodiscard]] std::shared_ptr<ByteStream> Stream() const { return stream_; }

 private:
  void start(std::shared_ptr<Reader> reader);
  void readLoop(std::shared_ptr<Reader> reader);
  void pollReadLoop();
  ReadState readAvailableLocked();
  void readFailed(const base::Error& e);
  // Input that the stream took at once; what it did not take is left in `p`.
  bool writeNowLocked(std::span<const std::byte>& p);
  void writeLoop();
  void finish();
  void closeSSHSession();
  void setErr(base::Error e);
  void publishOutput(const Chunk& c);
  void fireInputWakerLocked();

  std::unique_ptr<SSHChannel> sshSession_;
  std::shared_ptr<WriteCloser> stdin_;
  ringbuf::Buffer ring_;
  std::shared_ptr<SSHClient> client_;
  std::vector<std::shared_ptr<SSHClient>> parents_;
  std::shared_ptr<Closer> agentClose_;
  std::shared_ptr<ByteStream> stream_;
  Pollable* pollable_ = nullptr;  // the stream, when a loop can drive it
  ResizeFunc resize_;
  std::shared_ptr<SSHClient> conn_;
  ChunkQueue out_;
  Signal done_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread readThread_;
  std::thread writeThread_;

  // Input: credit, queue and closed flag under one lock, so that a
  // keystroke takes exactly one lock on its way in.
  std::mutex inMu_;
  std::condition_variable inCond_;           // writers waiting for room
  std::condition_variable_any inReady_;      // the writer thread waiting for input
  std::array<Chunk, kInputQueueSize> in_;
  std::size_t inHead_ = 0;
  std::size_t inCount_ = 0;
  std::size_t inBytes_ = 0;
  bool closed_ = false;
  // The writer thread holds a chunk it took from the queue.
  bool writing_ = false;
  std::function<void()> inWaker_;

  // Output of a pollable stream, read by whoever holds the reading: the
  // session's own reader, or an event loop. One read and its delivery
  // happen under the lock, so the order of chunks holds whoever reads.
  std::mutex readMu_;
  std::condition_variable_any readReleased_;
  int loopReaders_ = 0;
  bool readEnded_ = false;
  std::shared_ptr<ChunkPool> readPool_;
  std::unique_ptr<std::byte[]> readBlock_;
  std::optional<Chunk> unqueued_;  // read, but Output had no room for it
  // Readable once the session is stopped: the reader waits on it beside
  // the stream.
  int stopFd_ = -1;
  std::optional<std::stop_callback<std::function<void()>>> stopWake_;

  std::once_flag doneOnce_;
  std::once_flag sshCloseOnce_;
  base::Status sshCloseErr_;
  std::once_flag closeOnce_;
  base::Status closeErr_;

  mutable std::mutex errMu_;
  std::optional<base::Error> err_;

  std::mutex outputSubscribersMu_;
  std::map<std::uint64_t, std::shared_ptr<ChunkQueue>> outputSubscribers_;
  std::uint64_t nextSubscriberID_ = 0;
};

[[nodiscard]] base::Result<std::shared_ptr<Session>> OpenStream(const base::Context& ctx,
                                                                std::shared_ptr<ByteStream> stream,
                                                                int cols, int rows,
                                                                ResizeFunc resize = nullptr);

}  // namespace velmorane::session
