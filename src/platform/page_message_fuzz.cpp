// Frames on the page transport come from whoever reaches its socket: any
// bytes must decode without a throw, and a call that may run carries the
// id the reply can be matched by.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/page_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmorane::platform;
  PageMessage m = DecodePageMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (m.kind == PageMessage::Kind::Call && m.error.empty()) {
    // A runnable call's id is a plain decimal integer within 2^53.
    if (m.id.empty() || m.id.size() > 17) __builtin_trap();
    for (std::size_t i = m.id[0] == '-' ? 1 : 0; i < m.id.size(); ++i) {
      if (m.id[i] < '0' || m.id[i] > '9') __builtin_trap();
    }
  }
  return 0;
}
