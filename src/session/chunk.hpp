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
  std::shared_ptr<const std::byte[]> data_;
  std::size_t size_ = 0;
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
