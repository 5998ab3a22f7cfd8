#pragma once
// The signed release manifest the update service answers with, and the
// exact bytes its Ed25519 signature covers.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace velmorane::updates {

// The platform names a manifest may target.
inline constexpr std::string_view kPlatforms[] = {"windows-amd64", "darwin-universal", "linux-amd64"};
// Largest installer and release notes a manifest may describe.
inline constexpr std::int64_t kMaxInstallerSize = 512LL * 1024 * 1024;
inline constexpr std::size_t kMaxNotesSize = 32 * 1024;

struct Manifest {
  std::string version;
  std::string channel;
  std::string platform;
  std::string url;     // "/downloads/updates/..." on the service's origin
  std::string sha256;  // hexadecimal
  std::int64_t size = 0;
  // As the service wrote it (its offset kept); empty or unparsable reads as
  // the zero time.
  std::string publishedAt;
  std::string notes;
  std::string signature;  // standard base64 of 64 bytes

  // "update: invalid release identity", "update: invalid download path",
  // "update: invalid artifact metadata", "update: release notes are too
  // large", in that order of checks.
  [[nodiscard]] base::Status Validate() const;
  // Validates, then checks the signature over SignedPayload with plain
  // Ed25519: "update: invalid manifest signature" for a signature that is
  // not 64 bytes of base64, "update: manifest signature verification
  // failed" for one that does not match.
  [[nodiscard]] base::Status Verify(std::span<const std::uint8_t> publicKey) const;
  // The release side: validates, signs the payload with a 64-byte Ed25519
  // secret key (or its 32-byte seed) and stores the signature.
  [[nodiscard]] base::Status Sign(std::span<const std::uint8_t> secretKey);
  // The signed bytes: compact JSON of the members version, channel,
  // platform, url, sha256, size, publishedAt (UTC, fraction only as far as
  // needed) and notes (left out when empty), in that order, with the
  // escapes the release tool writes.
  [[nodiscard]] base::Result<std::string> SignedPayload() const;
  // The hex-decoded sha256, empty when it is not 32 bytes of hex.
  [[nodiscard]] std::vector<std::uint8_t> Digest() const;
  // The last element of url: the installer's file name.
  [[nodiscard]] std::string FileName() const;
};

// One JSON value into a Manifest; unknown members are ignored, a member of
// the wrong type is an error.
[[nodiscard]] base::Result<Manifest> DecodeManifest(std::string_view body);

// A JSON string as the release tool writes it: quotation mark and
// backslash escaped, \n \r \t \b \f, other control characters as \u00xx,
// "<", ">", "&", U+2028 and U+2029 as \u escapes, invalid UTF-8 as \ufffd.
[[nodiscard]] std::string QuoteJSON(std::string_view s);

// publishedAt as the state shows it: RFC 3339 without fractional seconds,
// in the offset the manifest gave; empty when it is not a valid time.
[[nodiscard]] std::string PublishedAtWithoutFraction(std::string_view publishedAt);

}  // namespace velmorane::updates
