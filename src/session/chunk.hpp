#pragma once
// Output travels as immutable chunks: the bytes of one transport read,
// allocated once and shared by reference by the ring, every subscriber and
// the view's queue, so that no consumer costs a copy or an allocation.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

namespace velmorane::session {

class ChunkPool;

class Chunk {
 public:
  Chunk() = default;
  // A chunk holding a copy of `bytes`: one allocation whatever the length.
  [[nodiscard]] static Chunk CopyOf(std::span<const std::byte> bytes);

  [[nodiscard]] std::span<const std::byte> bytes() const noexcept { return {data_.get(), size_}; }
  [[nodiscard]] const std::byte* data() const noexcept { return data_.get(); }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] std::string_view text() const noexcept {
    return {reinterpret_cast<const char*>(data_.get()), size_};
  }

 private:
  friend class ChunkPool;
  Chunk(std::shared_ptr<const std::byte[]> data, std::size_t size)
      : data_(std::move(data)), size_(size) {}

  std::shared_ptr<const std::byte[]> data_;
  std::size_t size_ = 0;
};

// Read blocks of one size that come back for reuse once the last chunk made
// from them is dropped. A reader fills a block and hands it on as a chunk
// without copying; freeing each block on the consumer's thread instead
// would send it back to the reader's heap under that heap's lock, and the
// heap, shrinking and growing by a block at a time, would fault fresh pages
// in on every read.
class ChunkPool : public std::enable_shared_from_this<ChunkPool> {
  struct Private {};

 public:
  // Keeps at most `spares` unused blocks; more are freed.
  [[nodiscard]] static std::shared_ptr<ChunkPool> Make(std::size_t blockSize, std::size_t spares);
  ChunkPool(Private, std::size_t blockSize, std::size_t spares);
  ~ChunkPool();
  ChunkPool(const ChunkPool&) = delete;
  ChunkPool& operator=(const ChunkPool&) = delete;

  [[nodiscard]] std::size_t BlockSize() const noexcept { return blockSize_; }
  // A block of BlockSize bytes, spare or new.
  [[nodiscard]] std::unique_ptr<std::byte[]> Take();
  // A chunk of the first `size` bytes of `block` (taken from this pool);
  // the block comes back when the last copy of the chunk is dropped.
  [[nodiscard]] Chunk Wrap(std::unique_ptr<std::byte[]> block, std::size_t size);
  [[nodiscard]] std::size_t Spares() const;

 private:
  void giveBack(std::byte* block) noexcept;

  const std::size_t blockSize_;
  const std::size_t maxSpares_;
  mutable std::mutex mu_;
  std::vector<std::byte*> spares_;
};

// A bounded first-in first-out queue of chunks between threads. Readers
// still get what was queued before Close, then the end.
class ChunkQueue {
 public:
  explicit ChunkQueue(std::size_t capacity);
  ChunkQueue(const ChunkQueue&) = delete;
  ChunkQueue& operator=(const ChunkQueue&) = delete;

  // Waits for room; false when the queue is closed or `stop` was requested
  // first (the chunk is then dropped).
  bool Push(Chunk c, std::stop_token stop);
  // Never waits; false when full or closed.
  bool TryPush(Chunk c);
  // Waits until a push would not wait; false when `stop` was requested
  // first. True at once when closed.
  bool WaitForRoom(std::stop_token stop);
  // Waits for a chunk; none once the queue is closed and empty, or when
  // `stop` is requested while it is empty.
  [[nodiscard]] std::optional<Chunk> Pop(std::stop_token stop = {});
  // As Pop, giving up after `timeout`.
  [[nodiscard]] std::optional<Chunk> PopFor(std::chrono::steady_clock::duration timeout);
  [[nodiscard]] std::optional<Chunk> TryPop();
  void Close();
  [[nodiscard]] bool Closed() const;
  [[nodiscard]] std::size_t Len() const;
  [[nodiscard]] std::size_t Cap() const { return ring_.size(); }

  // For readers on an event loop: `waker` is called once, on the pushing or
  // closing thread and under the queue's lock (so it must only hand off,
  // never block or touch the queue), when a chunk arrives or the queue
  // closes. Returns false without keeping it when a chunk is already
  // queued or the queue is closed. Replaces a waker set earlier.
  bool ArmWaker(std::function<void()> waker);
  // Once this returns, no waker runs or will run.
  void DisarmWaker();

 private:
  void fireLocked();
  // The oldest chunk, or none when empty; mu_ held.
  [[nodiscard]] std::optional<Chunk> popLocked();

  mutable std::mutex mu_;
  std::condition_variable_any notEmpty_;
  std::condition_variable_any notFull_;
  std::vector<Chunk> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool closed_ = false;
  std::function<void()> waker_;
};

// A one-way signal: open until Close, closed for ever after.
class Signal {
 public:
  [[nodiscard]] bool Closed() const noexcept { return src_.stop_requested(); }
  // Requested when the signal closes: for std::stop_callback and waits on
  // std::condition_variable_any.
  [[nodiscard]] std::stop_token Token() const noexcept { return src_.get_token(); }
  void Wait() const;
  // True when closed within `timeout`.
  bool WaitFor(std::chrono::steady_clock::duration timeout) const;
  void Close();

 private:
  std::stop_source src_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
};

}  // namespace velmorane::session
