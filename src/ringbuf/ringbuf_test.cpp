/*
 * Checks the buffer against plain strings: whatever was written, a snapshot must equal the tail of
 * the stream, cut to the capacity. A table covers the boundary cases by hand, and a longer run
 * compares every step with a simple reference.
 */
#include "ringbuf/ringbuf.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace velmorane::ringbuf {
namespace {

// The span borrows the characters, so the text must outlive the call that uses it.
std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s)); }

std::string Text(const std::vector<std::byte>& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

struct Case {
  const char* name;
  std::size_t capacity;
  std::vector<std::string> writes;
  std::string kept;
};

TEST(BufferTest, KeepsNewestBytesInOrder) {
  const std::vector<Case> cases = {
      {"empty buffer", 8, {}, ""},
      {"empty write", 8, {"abc", ""}, "abc"},
      {"below capacity", 8, {"abc", "de"}, "abcde"},
      {"exactly capacity", 8, {"xy", "12345678"}, "12345678"},
      {"beyond capacity in one write", 8, {"0123456789"}, "23456789"},
      {"fills then slides", 8, {"abcdefgh", "ij"}, "cdefghij"},
      {"straddles the end", 8, {"abcdef", "ghij"}, "cdefghij"},
      {"wraps twice", 5, {"abc", "def", "ghi", "j"}, "fghij"},
      {"write after wrap beyond capacity", 4, {"abc", "de", "123456"}, "3456"},
      {"zero capacity", 0, {"abc", ""}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer b(c.capacity);
    // The full length is returned even when bytes are dropped: ten bytes into capacity 8 still
    // give 10.
    for (const auto& w : c.writes) EXPECT_EQ(b.Write(Bytes(w)), w.size());
    EXPECT_EQ(Text(b.Snapshot()), c.kept);
    EXPECT_EQ(b.Len(), c.kept.size());
    EXPECT_EQ(b.Cap(), c.capacity);
  }
}

TEST(BufferTest, SnapshotIsACopy) {
  Buffer b(4);
  ASSERT_EQ(b.Write(Bytes("abcdef")), 6u);
  auto snap = b.Snapshot();
  // Changing the snapshot must not reach the buffer, which the second snapshot proves.
  snap[0] = std::byte{'X'};
  EXPECT_EQ(Text(b.Snapshot()), "cdef");
}

// Once full, every write of k bytes moves the window by k: after many
// irregular writes the buffer holds exactly the tail of everything written.
TEST(BufferTest, FullBufferTracksTailOfStream) {
  Buffer b(7);
  std::string all;
  for (int i = 0; i < 50; ++i) {
    // Lengths cycle through 0 to 4, below the capacity of 7, so no write takes the path that
    // replaces the whole content. The letter changes with each write, which makes misplaced bytes
    // visible.
    std::string w(static_cast<std::size_t>(i % 5), static_cast<char>('a' + i % 26));
    all += w;
    b.Write(Bytes(w));
    std::string want = all.size() > 7 ? all.substr(all.size() - 7) : all;
    ASSERT_EQ(Text(b.Snapshot()), want) << "after write " << i;
  }
}

}  // namespace
}  // namespace velmorane::ringbuf
