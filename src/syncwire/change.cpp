/*
 * Checks received changes and reads, writes and makes the UUIDs that name them. Validate parses
 * both ids only to test their form and drops the parsed bytes, so the text stays as it was sent.
 * NewUUID and NameUUID fill 16 bytes, from random data or a hash, stamp version and variant bits
 * over them and share FormatUUID for the text.
 */
#include "syncwire/change.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>

#include "base/base64.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"

namespace velmorane::syncwire {

using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoded size of standard base64 text when it lies within [min, max];
// the text is only decoded when its length allows that size at all, so an
// oversized field costs no allocation.
bool base64SizeWithin(const std::string& text, std::size_t min, std::size_t max) {
  // Base64 turns each started group of 3 bytes into 4 characters: a max of 64 gives 66 / 3 * 4 =
  // 88. Since 65 bytes also take 88, the decoded size is checked again below.
  if (text.size() > (max + 2) / 3 * 4) return false;
  auto decoded = base::DecodeBase64(text);
  return decoded && decoded->size() >= min && decoded->size() <= max;
}

}  // namespace

Status Change::Validate() const {
  if (!ParseUUID(ChangeID)) return Fail("changeId must be a UUID");
  if (!ParseUUID(ObjectID)) return Fail("objectId must be a UUID");
  if (Schema != 1) return Fail("unsupported schemaVersion");
  if (KeyVersion < 0 || KeyVersion > kMaxKeyVersion) return Fail("invalid keyVersion");
  if (BaseRevision < 0) return Fail("baseRevision must not be negative");
  // Trimming only measures here: a shorter result means blanks at either end.
  if (ObjectType.empty() || ObjectType.size() > kMaxObjectTypeBytes ||
      base::TrimSpace(ObjectType).size() != ObjectType.size()) {
    return Fail("invalid objectType");
  }
  if (!base64SizeWithin(Nonce, kMinNonceBytes, kMaxNonceBytes)) return Fail("invalid nonce");
  if (!base64SizeWithin(Ciphertext, 1, kMaxCiphertextBytes)) return Fail("invalid ciphertext");
  if (ClientTime == WallTime{}) return Fail("clientTime is required");
  return Ok();
}

std::int64_t Change::EffectiveKeyVersion() const noexcept {
  // A negative version also maps to 1 here; Validate is what rejects it.
  return KeyVersion > 0 ? KeyVersion : 1;
}

Result<UUID> ParseUUID(std::string_view s) {
  // The braced and urn forms shrink to 36 characters here, so the hyphen check below applies to
  // them too.
  if (s.size() == 38) {
    if (s.front() != '{' || s.back() != '}') return Fail("invalid UUID format");
    s = s.substr(1, 36);
  } else if (s.size() == 45) {
    if (!base::EqualFold(s.substr(0, 9), "urn:uuid:")) {
      return Fail(base::Errorf("invalid urn prefix: {}", base::Quote(s.substr(0, 9))));
    }
    s = s.substr(9);
  } else if (s.size() != 36 && s.size() != 32) {
    return Fail(base::Errorf("invalid UUID length: {}", s.size()));
  }
  const bool hyphens = s.size() == 36;
  if (hyphens && (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-')) {
    return Fail("invalid UUID format");
  }
  UUID id{};
  std::size_t pos = 0;
  for (auto& byte : id) {
    // Hyphens sit at 8, 13, 18 and 23; skipping one leaves pos on a digit, and the 16 rounds end
    // exactly at the text's end.
    if (hyphens && (pos == 8 || pos == 13 || pos == 18 || pos == 23)) ++pos;
    int hi = hexValue(s[pos]);
    int lo = hexValue(s[pos + 1]);
    if (hi < 0 || lo < 0) return Fail("invalid UUID format");
    byte = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return id;
}

std::string FormatUUID(const UUID& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[id[i] >> 4]);
    out.push_back(kHex[id[i] & 0x0f]);
  }
  return out;
}

Result<std::string> NewUUID() {
  UUID id{};
  if (auto st = base::RandomBytes(id); !st) return Fail(st.error());
  // The mask keeps the low four random bits: 0xa7 becomes 0x47.
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);  // version 4
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return FormatUUID(id);
}

std::string NameUUID(const UUID& ns, std::string_view name) {
  // The name goes in by length, so zero bytes inside it count toward the id.
  std::string input(ns.begin(), ns.end());
  input.append(name);
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // SHA-1 cannot fail on a memory buffer; the result is checked anyway so
  // that a broken library yields no id that looks valid.
  if (EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1 || length < 16) {
    std::abort();
  }
  UUID id{};
  // SHA-1 yields 20 bytes; the id keeps the first 16.
  std::copy_n(digest.begin(), id.size(), id.begin());
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x50);  // version 5
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return FormatUUID(id);
}

}  // namespace velmorane::syncwire
