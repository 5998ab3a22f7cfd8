// Frames come from the relay, which is not trusted, and their JSON from any
// holder of the share's secret: any bytes must open, decode or be refused.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "sessioncollab/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmorane::sessioncollab;
  static const Cipher cipher = Cipher::New(std::vector<std::uint8_t>(32, 7)).value();
  std::span<const std::uint8_t> bytes(data, size);
  if (auto frame = UnwrapRelayViewerFrame(bytes)) (void)cipher.Open(Direction::ViewerToOwner, frame->Sealed);
  (void)cipher.Open(Direction::OwnerToViewers, bytes);
  (void)DecodeMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
