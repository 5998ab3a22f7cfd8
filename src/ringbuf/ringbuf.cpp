/*
 * Keeps the newest bytes in one circular block. start_ and size_ describe the kept window, and the
 * write position is derived from them, so Write and Snapshot each need at most two copies, split
 * at the block's end. One mutex guards the window and the contents.
 */
#include "ringbuf/ringbuf.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace velmorane::ringbuf {

// At least one byte is requested, so a null result means failure even for capacity 0.
Buffer::Buffer(std::size_t capacity)
    : buf_(static_cast<std::byte*>(std::calloc(capacity > 0 ? capacity : 1, 1))), cap_(capacity) {
  if (!buf_) throw std::bad_alloc();
}

std::size_t Buffer::Write(std::span<const std::byte> p) {
  const std::size_t n = p.size();
  std::lock_guard lock(mu_);
  const std::size_t c = cap_;
  // Capacity 0 always ends here, which keeps the modulo below from dividing by zero.
  if (n >= c) {
    // Only the last c bytes survive; with no capacity nothing is kept.
    if (c > 0) std::memcpy(buf_.get(), p.data() + (n - c), c);
    start_ = 0;
    size_ = c;
    return n;
  }
  if (n == 0) return 0;
  const std::size_t w = (start_ + size_) % c;
  const std::size_t first = std::min(n, c - w);
  std::memcpy(buf_.get() + w, p.data(), first);
  if (first < n) std::memcpy(buf_.get(), p.data() + first, n - first);
  std::size_t s = size_ + n;
  // With capacity 8, "abcdef" then "ghij" writes "gh" at 6 and "ij" at 0; s is 10, so start_ moves
  // to 2 and size_ stays 8.
  if (s > c) {
    start_ = (start_ + (s - c)) % c;
    s = c;
  }
  size_ = s;
  return n;
}

std::vector<std::byte> Buffer::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<std::byte> out(size_);
  if (size_ == 0) return out;
  const std::size_t c = cap_;
  const std::size_t first = std::min(size_, c - start_);
  std::memcpy(out.data(), buf_.get() + start_, first);
  if (first < size_) std::memcpy(out.data() + first, buf_.get(), size_ - first);
  return out;
}

std::size_t Buffer::Len() const {
  std::lock_guard lock(mu_);
  return size_;
}

// Needs no lock, as cap_ does not change after construction.
std::size_t Buffer::Cap() const {
  return cap_;
}

}  // namespace velmorane::ringbuf
