/*
 * Turns a release manifest from JSON into a Manifest, checks its fields, and signs or verifies it
 * with a detached signature. The signature is made over text that SignedPayload rebuilds from the
 * fields, not over the received body, so QuoteJSON, the member order and the time format are all
 * part of what is signed. DecodeManifest checks only types and syntax; a decoded manifest must
 * pass Verify, which calls Validate first, before its url, size or digest is used.
 */
#include "updates/manifest.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/rfc3339.hpp"
#include "updates/version.hpp"

namespace velmorane::updates {

namespace {

// Text that does not parse counts as zero too, so Validate refuses a missing or malformed time
// with one call.
bool zeroTime(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  return !t || *t == base::WallTime{} || text == base::kZeroTimeText;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The prefix alone is 19 characters, so the bare folder passes here and is refused in Validate by
// its empty FileName. ".." is refused anywhere, even inside a name such as "a..b".
bool validURL(std::string_view url) {
  return url.starts_with("/downloads/updates/") && url.size() >= 19 && url.find("..") == std::string_view::npos &&
         url.find_first_of("?#\\") == std::string_view::npos;
}

// The length of the well-formed UTF-8 sequence at the front of `s`, 0 when
// it is not one.
std::size_t sequenceLength(std::string_view s) {
  // `s` must not be empty. The lead byte gives the length: 0xE2 >> 4 is 0xE, so 3; a stray
  // continuation byte such as 0x80 fits no pattern and gives 0.
  auto b = static_cast<unsigned char>(s[0]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || n > s.size()) return 0;
  return base::ValidUTF8(s.substr(0, n)) ? n : 0;
}

}  // namespace

// Its output is signed, so signer and verifier must escape alike: changing one escape invalidates
// existing signatures of manifests that contain that character.
std::string QuoteJSON(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += fmt::format("\\u00{:02x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      s.remove_prefix(1);
      continue;
    }
    std::size_t n = sequenceLength(s);
    if (n == 0) {
      out += "\\ufffd";
      s.remove_prefix(1);
      continue;
    }
    std::string_view seq = s.substr(0, n);
    if (seq == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += seq;
    }
    s.remove_prefix(n);
  }
  out += '"';
  return out;
}

std::string PublishedAtWithoutFraction(std::string_view text) {
  // The fixed position below holds only for text the parser accepts. At the end of a time,
  // ":00.250+02:00" becomes ":00+02:00".
  if (!base::ParseRFC3339(text)) return "";
  // The parser accepted it, so the seconds end at byte 19 and a fraction,
  // if any, runs from there up to the offset.
  std::string out(text.substr(0, 19));
  std::size_t rest = 19;
  if (rest < text.size() && text[rest] == '.') {
    ++rest;
    while (rest < text.size() && text[rest] >= '0' && text[rest] <= '9') ++rest;
  }
  out += text.substr(rest);
  return out;
}

// An empty vector means that the text is not 64 hex digits; Validate and the digest comparison in
// the manager rely on that. The pair "a7" gives 10 << 4 | 7, which is 167.
std::vector<std::uint8_t> Manifest::Digest() const {
  if (sha256.size() != 64) return {};
  std::vector<std::uint8_t> out(32);
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = hexValue(sha256[2 * i]);
    int lo = hexValue(sha256[2 * i + 1]);
    if (hi < 0 || lo < 0) return {};
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string Manifest::FileName() const {
  auto slash = url.rfind('/');
  return slash == std::string::npos ? url : url.substr(slash + 1);
}

base::Status Manifest::Validate() const {
  if (!ParseVersion(version) || channel != "stable") return base::Fail("update: invalid release identity");
  if (std::find(std::begin(kPlatforms), std::end(kPlatforms), platform) == std::end(kPlatforms)) {
    return base::Fail("update: invalid release identity");
  }
  // A path ending in "/" would name the updates folder itself.
  if (!validURL(url) || FileName().empty()) return base::Fail("update: invalid download path");
  if (Digest().empty() || size < 1 || size > kMaxInstallerSize || zeroTime(publishedAt)) {
    return base::Fail("update: invalid artifact metadata");
  }
  if (notes.size() > kMaxNotesSize) return base::Fail("update: release notes are too large");
  return base::Ok();
}

// Member order is fixed, and the signature itself is left out. publishedAt is parsed and written
// anew, so the signed text follows FormatRFC3339 rather than the received spelling.
base::Result<std::string> Manifest::SignedPayload() const {
  auto published = base::ParseRFC3339(publishedAt);
  if (!published) return base::Fail(published.error());
  std::string out = "{\"version\":" + QuoteJSON(version) + ",\"channel\":" + QuoteJSON(channel) +
                    ",\"platform\":" + QuoteJSON(platform) + ",\"url\":" + QuoteJSON(url) +
                    ",\"sha256\":" + QuoteJSON(sha256) + ",\"size\":" + std::to_string(size) +
                    ",\"publishedAt\":" + QuoteJSON(base::FormatRFC3339(*published));
  if (!notes.empty()) out += ",\"notes\":" + QuoteJSON(notes);
  out += '}';
  return out;
}

base::Status Manifest::Verify(std::span<const std::uint8_t> publicKey) const {
  if (auto st = Validate(); !st) return st;
  auto sig = base::DecodeBase64(signature);
  // crypto_sign_verify_detached takes no length for the signature or the key and reads a fixed
  // number of bytes, so both sizes are checked before the call.
  if (!sig || sig->size() != crypto_sign_BYTES) return base::Fail("update: invalid manifest signature");
  auto payload = SignedPayload();
  if (!payload) return base::Fail(payload.error());
  if (publicKey.size() != crypto_sign_PUBLICKEYBYTES ||
      crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(payload->data()),
                                  payload->size(), publicKey.data()) != 0) {
    return base::Fail("update: manifest signature verification failed");
  }
  return base::Ok();
}

// Accepts a 32-byte seed or a 64-byte secret key. Validating first avoids signing something Verify
// would refuse, and `signature` changes only on success.
base::Status Manifest::Sign(std::span<const std::uint8_t> secretKey) {
  if (auto st = Validate(); !st) return st;
  std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
  std::uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  if (secretKey.size() == crypto_sign_SEEDBYTES) {
    crypto_sign_seed_keypair(pk, sk, secretKey.data());
  } else if (secretKey.size() == crypto_sign_SECRETKEYBYTES) {
    std::copy(secretKey.begin(), secretKey.end(), sk);
  } else {
    return base::Fail("update: invalid release private key");
  }
  auto payload = SignedPayload();
  if (!payload) {
    // `sk` is filled by now, so this early return wipes it just as the successful path does; a
    // further return added here must do the same.
    sodium_memzero(sk, sizeof sk);
    return base::Fail(payload.error());
  }
  std::uint8_t sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(payload->data()), payload->size(), sk);
  sodium_memzero(sk, sizeof sk);
  signature = base::EncodeBase64(sig);
  return base::Ok();
}

base::Result<Manifest> DecodeManifest(std::string_view body) {
  try {
    auto j = nlohmann::json::parse(body);
    if (!j.is_object()) return base::Fail("update: decode manifest: not a JSON object");
    Manifest m;
    auto text = [&](const char* key, std::string& field) {
      // A missing or null member keeps the default. A value of another type makes get throw, and
      // the handler below turns that into a decode error.
      if (auto it = j.find(key); it != j.end() && !it->is_null()) field = it->get<std::string>();
    };
    text("version", m.version);
    text("channel", m.channel);
    text("platform", m.platform);
    text("url", m.url);
    text("sha256", m.sha256);
    text("publishedAt", m.publishedAt);
    text("notes", m.notes);
    text("signature", m.signature);
    if (auto it = j.find("size"); it != j.end() && !it->is_null()) {
      // 15.0 parses as a float and is refused. Values above INT64_MAX are held as unsigned and
      // would not fit the signed field. Negative sizes pass here and are stopped by Validate.
      if (!it->is_number_integer() ||
          (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(INT64_MAX))) {
        return base::Fail("update: decode manifest: size is not a 64-bit integer");
      }
      m.size = it->get<std::int64_t>();
    }
    // A missing time passes here; Validate refuses it later.
    if (!m.publishedAt.empty() && !base::ParseRFC3339(m.publishedAt)) {
      return base::Fail(base::Errorf("update: decode manifest: publishedAt {} is not an RFC 3339 time", m.publishedAt));
    }
    return m;
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Errorf("update: decode manifest: {}", e.what()));
  }
}

}  // namespace velmorane::updates
