// Text messages on a data connection come from the page, or from whoever
// holds an attach token: any bytes must decode or be ignored.

#include <cstddef>
#include <cstdint>
#include <span>

#include "dataplane/control.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)velmorane::dataplane::DecodeControl(std::span(reinterpret_cast<const std::byte*>(data), size));
  return 0;
}
