// The profile reader on arbitrary bytes, and the configuration text a
// tunnel would be started with for whatever it accepts.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "transport/wireguard/profile.hpp"

using namespace velmorane::wireguard;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = parseProfile(text);
  if (p) {
    for (const auto& a : p->addresses) (void)p->allows(a);
    for (const auto& peer : p->peers) {
      for (const auto& prefix : peer.allowed) (void)prefix.String();
    }
  }
  return 0;
}
