// Change records arrive from the account service: whatever a page holds
// must decode and validate or fail, never crash, and a change that passes
// must survive our own JSON form.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "syncwire/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmorane::syncwire;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return 0;
  BootstrapResult page;
  try {
    page = j.get<BootstrapResult>();
  } catch (const std::exception&) {
    return 0;
  }
  for (const auto& change : page.Changes) {
    if (!change.Validate()) continue;
    Change again = nlohmann::json(change).get<Change>();
    if (!again.Validate() || nlohmann::json(again) != nlohmann::json(change)) __builtin_trap();
  }
  return 0;
}
