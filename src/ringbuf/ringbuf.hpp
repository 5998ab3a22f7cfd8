#pragma once
// The newest bytes a terminal produced, up to a fixed capacity, so that a
// reader who comes late can be handed the recent screen history.

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace velmorane::ringbuf {

class Buffer {
 public:
  // Allocates the whole capacity at once; nothing is allocated later.
  explicit Buffer(std::size_t capacity);

  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Appends `p`, dropping the oldest bytes as needed. Always takes the whole
  // of `p` and returns its length; at most two block copies.
  std::size_t Write(std::span<const std::byte> p);
  // A fresh copy of the kept bytes, oldest first.
  [[nodiscard]] std::vector<std::byte> Snapshot() const;
  [[nodiscard]] std::size_t Len() const;
  [[nodiscard]] std::size_t Cap() const;

 private:
  struct Free {
    void operator()(std::byte* p) const noexcept { std::free(p); }
  };

  mutable std::mutex mu_;
  // Zero-filled by calloc, whose large blocks come straight from the
  // kernel: an idle terminal's 5 MiB stay unmapped until output arrives.
  std::unique_ptr<std::byte[], Free> buf_;
  std::size_t cap_;
  std::size_t start_ = 0;  // index of the oldest kept byte
  std::size_t size_ = 0;   // kept bytes
};

}  // namespace velmorane::ringbuf
