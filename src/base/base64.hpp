#pragma once
// Base64 in the two forms the stored files and the account service use:
// the standard alphabet with padding, and the URL alphabet without it.
// Decoding is strict: no blanks, no missing or extra padding, no stray bits.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velmorane::base {

[[nodiscard]] std::string EncodeBase64(std::span<const std::uint8_t> bytes);
// "illegal base64 data" for anything but standard base64 with padding.
// Takes the same time whatever the characters: for keys and other secrets.
[[nodiscard]] Result<std::vector<std::uint8_t>> DecodeBase64(std::string_view text);
// The same, ten times as fast through table look-ups, whose timing a
// process sharing the processor's caches could in principle observe: for
// bulk content such as stored records.
[[nodiscard]] Result<std::vector<std::uint8_t>> DecodeBase64Bulk(std::string_view text);

[[nodiscard]] std::string EncodeBase64URL(std::span<const std::uint8_t> bytes);
// "illegal base64 data" for anything but unpadded base64url.
[[nodiscard]] Result<std::vector<std::uint8_t>> DecodeBase64URL(std::string_view text);

}  // namespace velmorane::base
