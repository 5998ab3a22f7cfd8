/*
 * Turns free-text names and ids into parts of file names. The readable part, cut down to letters,
 * digits, "-" and "_", is joined by "--" to a tag hashed from the id. The tag alone carries the
 * identity, so belongsTo still finds an entry after its readable part has changed.
 */
#include <locale.h>
#include <openssl/sha.h>
#include <wctype.h>

#include <array>

#include "base/strings.hpp"
#include "gitpub/gitpub.hpp"

namespace velmorane::gitpub {

namespace {

// The next code point of UTF-8 text; an invalid byte comes back as
// U+FFFD and counts as one byte, so it only ever separates.
char32_t nextCodePoint(std::string_view s, size_t& i, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  int extra = b < 0x80 ? 0 : (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xE ? 2 : (b >> 3) == 0x1E ? 3 : -1;
  len = 1;
  if (extra == 0) return b;
  // A sequence that the end of the text cuts off is invalid too; this also keeps the reads below
  // in bounds.
  if (extra < 0 || i + static_cast<size_t>(extra) >= s.size()) return 0xFFFD;
  // Keeps the lead byte's payload bits: mask 0x1F, 0x0F or 0x07 for one, two or three further
  // bytes.
  char32_t cp = b & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (c & 0x3F);
  }
  len = static_cast<size_t>(extra) + 1;
  return cp;
}

// Unicode letters and digits whatever the process locale says.
bool isLetterOrDigit(char32_t cp) {
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (cp < 0x80 || utf8 == nullptr) return cp < 0x80 && ((cp >= '0' && cp <= '9') || ((cp | 0x20) >= 'a' && (cp | 0x20) <= 'z'));
  return ::iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
}

}  // namespace

std::string readableName(std::string_view name) {
  std::string_view s = base::TrimSpace(name);
  std::string out;
  bool pending = false;
  for (size_t i = 0, len = 0; i < s.size() && out.size() < 64; i += len) {
    char32_t cp = nextCodePoint(s, i, len);
    if (cp == '-' || cp == '_' || isLetterOrDigit(cp)) {
      // The dash waits for the next kept character, so runs at either end add none.
      if (pending && !out.empty()) out += '-';
      pending = false;
      out.append(s.substr(i, len));
    } else {
      pending = true;
    }
  }
  // Dashes and underscores of the name itself, or left by the cut, can still stand at the ends.
  size_t b = out.find_first_not_of("-_");
  if (b == std::string::npos) return "Unbenannt";
  size_t e = out.find_last_not_of("-_");
  return out.substr(b, e - b + 1);
}

std::string idTag(std::string_view id) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> sum{};
  ::SHA256(reinterpret_cast<const unsigned char*>(id.data()), id.size(), sum.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 8; ++i) {
    out += kHex[sum[i] >> 4];
    out += kHex[sum[i] & 0xF];
  }
  return out;
}

std::string namedPart(std::string_view name, std::string_view id) { return readableName(name) + "--" + idTag(id); }

bool belongsTo(std::string_view name, std::string_view id) { return name.ends_with("--" + idTag(id)); }

}  // namespace velmorane::gitpub
