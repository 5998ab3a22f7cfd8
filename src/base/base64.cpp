#include "base/base64.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <climits>
#include <cstring>

namespace velmorane::base {

namespace {

std::string encode(std::span<const std::uint8_t> bytes, int variant) {
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

Result<std::vector<std::uint8_t>> decode(std::string_view text, int variant) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        variant) != 0 ||
      end != text.data() + text.size()) {
    return Fail(Error("illegal base64 data"));
  }
  out.resize(len);
  return out;
}

}  // namespace

std::string EncodeBase64(std::span<const std::uint8_t> bytes) {
  return encode(bytes, sodium_base64_VARIANT_ORIGINAL);
}

Result<std::vector<std::uint8_t>> DecodeBase64(std::string_view text) {
  return decode(text, sodium_base64_VARIANT_ORIGINAL);
}

Result<std::vector<std::uint8_t>> DecodeBase64Bulk(std::string_view text) {
  const Error illegal("illegal base64 data");
  if (text.empty()) return std::vector<std::uint8_t>{};
  // OpenSSL's decoder forgives what the strict form refuses: blanks around
  // the text, padding in the middle, stray bits after the last byte.
  if (text.size() % 4 != 0 || text.size() > INT_MAX) return Fail(illegal);
  std::size_t pad = 0;
  if (const void* eq = std::memchr(text.data(), '=', text.size())) {
    pad = text.size() - static_cast<std::size_t>(static_cast<const char*>(eq) - text.data());
    if (pad > 2 || (pad == 2 && text.back() != '=')) return Fail(illegal);
  }
  auto value = [](char c) -> unsigned {
    if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0' + 52);
    return c == '+' ? 62u : c == '/' ? 63u : 64u;
  };
  const char first = text.front();
  const char last = text[text.size() - 1 - pad];
  if (value(first) > 63 || value(last) > 63) return Fail(illegal);
  if ((pad == 1 && (value(last) & 0x3) != 0) || (pad == 2 && (value(last) & 0xf) != 0)) return Fail(illegal);
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) return Fail(illegal);
  out.resize(out.size() - pad);
  return out;
}

std::string EncodeBase64URL(std::span<const std::uint8_t> bytes) {
  return encode(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

Result<std::vector<std::uint8_t>> DecodeBase64URL(std::string_view text) {
  return decode(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

}  // namespace velmorane::base
