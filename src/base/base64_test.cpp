#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace velmorane::base {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64Test, DecodesOnlyItsOwnForm) {
  struct Case {
    std::string_view text;
    bool standard;  // decodes as standard base64 with padding
    bool url;       // decodes as unpadded base64url
  };
  const Case cases[] = {
      {"", true, true},
      {"Zm9vYg==", true, false},
      {"Zm9vYg", false, true},
      {"Zm9vYg=", false, false},
      {"+/+/", true, false},
      {"-_-_", false, true},
      {"Zm9v Yg==", false, false},
      {"Zm9vYh==", false, false},  // stray bits after the last byte
      {"Zm9vYmE=", true, false},
      {"Zm9vYmF=", false, false},
      {" Zm9vYg=", false, false},
      {"Zm9vYg=\n", false, false},
      {"Zm9v\nYg==", false, false},
      {"Zm9=Yg==", false, false},
      {"Zm9vY===", false, false},
      {"Zm9*", false, false},
      {"Zm9v-g==", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeBase64(c.text).has_value(), c.standard) << c.text;
    // The fast decoder is exactly as strict as the constant-time one.
    EXPECT_EQ(DecodeBase64Bulk(c.text).has_value(), c.standard) << c.text;
    if (c.standard) {
      EXPECT_EQ(DecodeBase64Bulk(c.text).value(), DecodeBase64(c.text).value()) << c.text;
    }
    EXPECT_EQ(DecodeBase64URL(c.text).has_value(), c.url) << c.text;
  }
  EXPECT_EQ(DecodeBase64("Zm9vYg==").value(), bytes("foob"));
  EXPECT_EQ(DecodeBase64("Zm9vYh==").error().message(), "illegal base64 data");
}

TEST(Base64Test, RoundTrips) {
  const std::vector<std::uint8_t> all = [] {
    std::vector<std::uint8_t> v;
    for (int i = 0; i < 256; ++i) v.push_back(static_cast<std::uint8_t>(i));
    return v;
  }();
  for (std::size_t n : {0, 1, 2, 3, 31, 32, 256}) {
    std::span<const std::uint8_t> part(all.data(), n);
    EXPECT_EQ(DecodeBase64(EncodeBase64(part)).value(), std::vector(part.begin(), part.end()));
    EXPECT_EQ(DecodeBase64Bulk(EncodeBase64(part)).value(), std::vector(part.begin(), part.end()));
    EXPECT_EQ(DecodeBase64URL(EncodeBase64URL(part)).value(), std::vector(part.begin(), part.end()));
  }
  // 32 bytes: 44 characters with padding, 43 without.
  EXPECT_EQ(EncodeBase64(std::span(all.data(), 32)).size(), 44u);
  EXPECT_EQ(EncodeBase64URL(std::span(all.data(), 32)).size(), 43u);
}

}  // namespace
}  // namespace velmorane::base
