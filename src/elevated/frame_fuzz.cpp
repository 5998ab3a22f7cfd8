// The helper connection carries frames from the other side of a privilege
// boundary: any bytes must be read as frames or refused, never crash or
// allocate past the payload limit.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <thread>

#include "elevated/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmorane::elevated;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  std::thread writer([&] {
    (void)writeAll(fds[1], std::span(reinterpret_cast<const std::byte*>(data), size));
    ::shutdown(fds[1], SHUT_WR);
  });
  std::size_t total = 0;
  while (auto f = readFrame(fds[0])) {
    if (f->payload.size() > kMaxFramePayload) __builtin_trap();
    total += 5 + f->payload.size();
  }
  if (total > size) __builtin_trap();
  writer.join();
  ::close(fds[0]);
  ::close(fds[1]);
  return 0;
}
