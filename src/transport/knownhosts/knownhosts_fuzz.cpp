// known_hosts files are written by OpenSSH's tools, by hand and by other
// programs: whatever a file holds must be read (the lines it cannot use
// skipped) without a crash, and a Remove must leave a file that reads
// again.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "transport/knownhosts/knownhosts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmorane::knownhosts;
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("velmorane-knownhosts-fuzz-" + std::to_string(::getpid()));
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                static_cast<std::streamsize>(size));
  // An Ed25519 key's wire form with a made-up key.
  std::string blob("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19);
  blob += std::string(32, 'k');

  Store store(path);
  (void)store.List();
  for (const char* host : {"host", "[host]:2222", "10.0.0.1", "[::1]:22"}) {
    (void)store.Check(host, std::nullopt, blob);
  }
  (void)store.Check("", "192.168.1.1:22", blob);
  if (store.Remove("host")) {
    if (!store.List()) __builtin_trap();
  }
  return 0;
}
