#pragma once
// Bytes from the kernel's secure random source.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.hpp"

namespace velmorane::base {

[[nodiscard]] Status RandomBytes(std::span<std::uint8_t> out);
// `count` random bytes as 2*count lower-case hexadecimal characters.
[[nodiscard]] Result<std::string> RandomHex(std::size_t count);

}  // namespace velmorane::base
