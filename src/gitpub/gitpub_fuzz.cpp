// Repository URLs and vault and key names come from synced records: any
// text must validate or fail, and every name must become a file-name part
// that cannot climb out of its folder.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gitpub/gitpub.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmorane::gitpub;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto valid = validateGitRepo(text);
  // Accepted text never starts like an option, nor carries a line break.
  if (valid && !text.empty() && (text.front() == '-' || text.find('\n') != std::string_view::npos)) __builtin_trap();
  std::string name = readableName(text);
  if (name.empty() || name.size() > 67 || name.front() == '-' || name.back() == '-' ||
      name.find_first_of("/\\. ") != std::string::npos) {
    __builtin_trap();
  }
  return 0;
}
