#pragma once
// Shared helpers of the synccrypto tests.

#include <sodium.h>

#include <algorithm>
#include <deque>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "synccrypto/secret.hpp"

namespace velmorane::synccrypto::testing {

inline Blob Hex(std::string_view hex) {
  if (hex.empty()) return {};
  Blob out(hex.size() / 2);
  size_t len = 0;
  EXPECT_EQ(sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &len, nullptr), 0)
      << hex;
  out.resize(len);
  return out;
}

inline std::string ToHex(ByteView bytes) {
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
  out.pop_back();
  return out;
}

inline std::string Text(ByteView bytes) { return {bytes.begin(), bytes.end()}; }
inline Blob Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// `r` succeeded when `error` is empty; else it failed with a text that
// starts with `error`.
template <typename R>
void ExpectOutcome(const R& r, std::string_view error, std::string_view name) {
  if (error.empty()) {
    EXPECT_TRUE(r) << name << ": " << r.error().message();
  } else if (r) {
    ADD_FAILURE() << name << ": succeeded, want " << error;
  } else {
    EXPECT_TRUE(r.error().message().starts_with(error)) << name << ": " << r.error().message();
  }
}

// Hands out the given byte strings in order, one per draw, each of the size
// drawn: the ephemeral keys and nonces of a known-answer test.
class ScriptedRandom {
 public:
  explicit ScriptedRandom(std::initializer_list<Blob> draws) : draws_(draws) {}
  vault::RandomSource source() {
    return [this](std::span<std::uint8_t> out) {
      EXPECT_FALSE(draws_.empty()) << "unexpected draw of " << out.size() << " bytes";
      if (draws_.empty()) return base::Status(base::Fail("no more scripted bytes"));
      EXPECT_EQ(draws_.front().size(), out.size());
      std::copy_n(draws_.front().begin(), std::min(out.size(), draws_.front().size()), out.begin());
      draws_.pop_front();
      return base::Ok();
    };
  }
  bool used() const { return draws_.empty(); }

 private:
  std::deque<Blob> draws_;
};

}  // namespace velmorane::synccrypto::testing
