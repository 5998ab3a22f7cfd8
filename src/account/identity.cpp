/*
 * Turns account data into what is shown or compared: server addresses, avatar links, provider
 * labels and device names. The public functions are free of shared state and normalise their input
 * first, trimming white space or lowering case, so that different spellings give one result. The
 * device name for this computer is built by the overload that takes a host name.
 */
#include "account/identity.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <array>

#include "base/strings.hpp"

namespace velmorane::account {

namespace {

constexpr std::string_view kLoopbackDevServerURL = "http://127.0.0.1:18080";
constexpr std::string_view kFallbackDeviceName = "Velmorane windows";
constexpr std::string_view kQASuffix = " \u00b7 QA";
// The service keeps device names of at most this many characters.
constexpr std::size_t kMaxDeviceNameCodePoints = 120;

std::string_view withoutTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Cuts before the first byte of code point number max + 1, so text of exactly max points stays
// whole.
std::string cutCodePoints(std::string s, std::size_t max) {
  std::size_t points = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A byte that is not a UTF-8 continuation byte starts a code point.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && points++ == max) {
      s.resize(i);
      break;
    }
  }
  return s;
}

std::string md5Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_md5(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

}  // namespace

bool IsLegacyServerURL(std::string_view url, std::string_view formerServerURL) {
  std::string_view u = withoutTrailingSlashes(base::TrimSpace(url));
  if (u == kLoopbackDevServerURL) return true;
  std::string_view former = withoutTrailingSlashes(base::TrimSpace(formerServerURL));
  // An empty former address must match nothing, or an empty url would count as out of date.
  return !former.empty() && u == former;
}

std::string GravatarURL(std::string_view email, std::string_view avatarBase) {
  std::string normal = base::ToLower(base::TrimSpace(email));
  if (normal.empty()) return {};
  return std::string(avatarBase) + "/avatar/" + md5Hex(normal) + "?d=identicon&s=96";
}

std::string ProviderDisplayName(std::string_view provider) {
  if (base::ToLower(provider) == "authentik") return "SSO";
  return std::string(provider);
}

std::string DefaultDeviceName(std::string_view hostName, bool qa) {
  std::string name(base::TrimSpace(hostName));
  if (name.empty()) name = kFallbackDeviceName;
  if (qa && base::ToLower(name).find("qa") == std::string::npos) name += kQASuffix;
  // The cut comes after the suffix is added, so a long host name can lose part of the suffix.
  return cutCodePoints(std::move(name), kMaxDeviceNameCodePoints);
}

std::string DefaultDeviceName(bool qa) {
  std::array<char, 256> host{};
  std::string_view name;
  // One byte less than the zeroed buffer is offered, so the name ends in a zero even if it was
  // truncated.
  if (::gethostname(host.data(), host.size() - 1) == 0) name = host.data();
  return DefaultDeviceName(name, qa);
}

}  // namespace velmorane::account
