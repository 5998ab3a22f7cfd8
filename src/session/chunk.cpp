/*
 * Passes immutable, reference-counted bytes between threads. A block taken from ChunkPool is
 * filled, wrapped as a Chunk and handed back when the last copy is dropped. ChunkQueue carries
 * chunks through a ring under one mutex, with a condition variable for each direction and a
 * one-shot waker for readers that cannot block. Signal adds a permanent closed state that can be
 * waited on.
 */
#include "session/chunk.hpp"

#include <algorithm>
#include <cstring>

namespace velmorane::session {

Chunk Chunk::CopyOf(std::span<const std::byte> bytes) {
  Chunk c;
  if (bytes.empty()) return c;
  // Skips zero-filling, since the copy below overwrites every byte.
  auto data = std::make_shared_for_overwrite<std::byte[]>(bytes.size());
  std::memcpy(data.get(), bytes.data(), bytes.size());
  c.data_ = std::move(data);
  c.size_ = bytes.size();
  return c;
}

std::shared_ptr<ChunkPool> ChunkPool::Make(std::size_t blockSize, std::size_t spares) {
  return std::make_shared<ChunkPool>(Private{}, blockSize, spares);
}

ChunkPool::ChunkPool(Private, std::size_t blockSize, std::size_t spares)
    : blockSize_(blockSize > 0 ? blockSize : 1), maxSpares_(spares) {
  // Reserving up front means push_back in giveBack never has to allocate, which matters because
  // giveBack is noexcept.
  spares_.reserve(spares);
}

// No lock is needed: each wrapped block still in use holds a reference to the pool, so none can be
// coming back now.
ChunkPool::~ChunkPool() {
  for (std::byte* b : spares_) delete[] b;
}

std::unique_ptr<std::byte[]> ChunkPool::Take() {
  {
    std::lock_guard lock(mu_);
    if (!spares_.empty()) {
      std::byte* b = spares_.back();
      spares_.pop_back();
      return std::unique_ptr<std::byte[]>(b);
    }
  }
  // Allocates after the lock is released, so a slow allocation does not hold up threads returning
  // blocks.
  return std::make_unique_for_overwrite<std::byte[]>(blockSize_);
}

Chunk ChunkPool::Wrap(std::unique_ptr<std::byte[]> block, std::size_t size) {
  if (!block || size == 0) return {};
  // The deleter keeps the pool alive for as long as any of its blocks is out.
  std::shared_ptr<const std::byte[]> data(
      block.get(), [pool = shared_from_this()](const std::byte* b) {
        pool->giveBack(const_cast<std::byte*>(b));
      });
  block.release();
  return Chunk(std::move(data), std::min(size, blockSize_));
}

std::size_t ChunkPool::Spares() const {
  std::lock_guard lock(mu_);
  return spares_.size();
}

void ChunkPool::giveBack(std::byte* block) noexcept {
  {
    std::lock_guard lock(mu_);
    if (spares_.size() < maxSpares_) {
      spares_.push_back(block);
      return;
    }
  }
  delete[] block;
}

ChunkQueue::ChunkQueue(std::size_t capacity) : ring_(capacity > 0 ? capacity : 1) {}

bool ChunkQueue::Push(Chunk c, std::stop_token stop) {
  std::unique_lock lock(mu_);
  // The wait returns the predicate's value, so a push that finds room succeeds even if stop was
  // already requested.
  if (!notFull_.wait(lock, stop, [&] { return closed_ || count_ < ring_.size(); })) return false;
  if (closed_) return false;
  // The free slot follows the newest chunk: with 4 slots, head_ 3 and count_ 2, it is slot 1.
  ring_[(head_ + count_) % ring_.size()] = std::move(c);
  ++count_;
  fireLocked();
  notEmpty_.notify_one();
  return true;
}

bool ChunkQueue::TryPush(Chunk c) {
  std::lock_guard lock(mu_);
  if (closed_ || count_ == ring_.size()) return false;
  ring_[(head_ + count_) % ring_.size()] = std::move(c);
  ++count_;
  fireLocked();
  notEmpty_.notify_one();
  return true;
}

// Room is reported, not reserved; with several producers another may take it before the caller
// pushes.
bool ChunkQueue::WaitForRoom(std::stop_token stop) {
  std::unique_lock lock(mu_);
  return notFull_.wait(lock, stop, [&] { return closed_ || count_ < ring_.size(); });
}

std::optional<Chunk> ChunkQueue::popLocked() {
  if (count_ == 0) return std::nullopt;
  // Moving out drops the slot's reference, so the ring does not keep a consumed block from
  // returning to its pool.
  Chunk c = std::move(ring_[head_]);
  head_ = (head_ + 1) % ring_.size();
  --count_;
  notFull_.notify_one();
  return c;
}

std::optional<Chunk> ChunkQueue::Pop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // After Close this is true at once, so remaining chunks drain first and popLocked then yields
  // none.
  if (!notEmpty_.wait(lock, stop, [&] { return closed_ || count_ > 0; })) return std::nullopt;
  return popLocked();
}

std::optional<Chunk> ChunkQueue::PopFor(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mu_);
  if (!notEmpty_.wait_for(lock, timeout, [&] { return closed_ || count_ > 0; })) return std::nullopt;
  return popLocked();
}

std::optional<Chunk> ChunkQueue::TryPop() {
  std::lock_guard lock(mu_);
  return popLocked();
}

void ChunkQueue::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  fireLocked();
  // Everyone is woken, because closing ends the wait of all readers and writers, not just one.
  notEmpty_.notify_all();
  notFull_.notify_all();
}

bool ChunkQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t ChunkQueue::Len() const {
  std::lock_guard lock(mu_);
  return count_;
}

bool ChunkQueue::ArmWaker(std::function<void()> waker) {
  std::lock_guard lock(mu_);
  // Checking and arming under one lock leaves no gap in which a chunk could arrive unnoticed.
  if (closed_ || count_ > 0) {
    waker_ = nullptr;
    return false;
  }
  waker_ = std::move(waker);
  return true;
}

void ChunkQueue::DisarmWaker() {
  // Wakers run with this mutex held, so acquiring it waits out one in progress.
  std::lock_guard lock(mu_);
  waker_ = nullptr;
}

void ChunkQueue::fireLocked() {
  if (!waker_) return;
  // The member is cleared before the call, so each armed waker fires at most once.
  auto waker = std::move(waker_);
  waker_ = nullptr;
  waker();
}

void Signal::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return Closed(); });
}

bool Signal::WaitFor(std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return Closed(); });
}

void Signal::Close() {
  src_.request_stop();
  // A waiter tests the state under this mutex. Taking it after the stop request ensures that a
  // waiter which still saw the signal open is already waiting when the notification goes out.
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

}  // namespace velmorane::session
