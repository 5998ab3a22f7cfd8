/*
 * Fills buffers from getrandom and renders such bytes as hexadecimal.
 */
#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace velmorane::base {

// Loops because getrandom may return fewer bytes than asked. An empty span succeeds without a
// call; after an error the buffer may be partly filled and must not be used.
Status RandomBytes(std::span<std::uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("read random bytes: {}", std::strerror(errno)));
    }
    done += static_cast<size_t>(n);
  }
  return Ok();
}

Result<std::string> RandomHex(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  if (auto st = RandomBytes(bytes); !st) return Fail(st.error());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (auto b : bytes) {
    // High half first: 0x3f becomes "3" and then "f".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

}  // namespace velmorane::base
