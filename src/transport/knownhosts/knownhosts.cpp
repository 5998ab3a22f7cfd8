#include "transport/knownhosts/knownhosts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <libssh/libssh.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "base/files.hpp"
#include "base/strings.hpp"

namespace velmorane::knownhosts {
namespace {

using base::Error;
using base::Fail;

constexpr std::string_view kHashMagic = "|1|";
// OpenSSH's hashed names use a 20-byte salt and an HMAC-SHA1 tag.
constexpr size_t kSha1Len = 20;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Strict standard base64 with padding, as OpenSSH writes it.
std::optional<std::string> decodeBase64(std::string_view in) {
  if (in.empty() || in.size() % 4 != 0) return std::nullopt;
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  if (in.back() == '=') ++pad;
  if (in.size() >= 2 && in[in.size() - 2] == '=') ++pad;
  // EVP_DecodeBlock accepts '=' only at the end; anything else decodes to -1.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string encodeBase64(std::string_view in) {
  std::string out((in.size() + 2) / 3 * 4 + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The algorithm name that begins every key's wire encoding.
std::optional<std::string> blobType(std::string_view blob) {
  if (blob.size() < 4) return std::nullopt;
  uint32_t len = (uint32_t{static_cast<unsigned char>(blob[0])} << 24) |
                 (uint32_t{static_cast<unsigned char>(blob[1])} << 16) |
                 (uint32_t{static_cast<unsigned char>(blob[2])} << 8) |
                 uint32_t{static_cast<unsigned char>(blob[3])};
  if (len == 0 || len > blob.size() - 4) return std::nullopt;
  return std::string(blob.substr(4, len));
}

// True when the SSH layer accepts the base64 text as a key of that type.
bool keyParses(const std::string& type, const std::string& b64) {
  enum ssh_keytypes_e t = ssh_key_type_from_name(type.c_str());
  if (t == SSH_KEYTYPE_UNKNOWN) return false;
  ssh_key key = nullptr;
  int rc = ssh_pki_import_pubkey_base64(b64.c_str(), t, &key);
  if (key != nullptr) ssh_key_free(key);
  return rc == SSH_OK;
}

// One line that OpenSSH's reader would accept.
struct Line {
  std::string_view marker;  // with its "@", or empty
  std::string_view hostField;
  std::string keyType;
  std::string blob;
};

// Parses a trimmed, non-comment line; nullopt for anything unusable
// (marker alone, missing fields, undecodable or inconsistent key).
std::optional<Line> parseLine(std::string_view trimmed) {
  auto fields = splitFields(trimmed);
  Line l;
  size_t i = 0;
  if (!fields.empty() && fields[0].front() == '@') {
    l.marker = fields[0];
    i = 1;
  }
  if (fields.size() < i + 3) return std::nullopt;
  l.hostField = fields[i];
  auto blob = decodeBase64(fields[i + 2]);
  if (!blob) return std::nullopt;
  auto type = blobType(*blob);
  if (!type || *type != fields[i + 1] || !keyParses(*type, std::string(fields[i + 2]))) {
    return std::nullopt;
  }
  l.keyType = std::move(*type);
  l.blob = std::move(*blob);
  return l;
}

bool hashedMatches(std::string_view pattern, std::string_view name) {
  auto parts = split(pattern, '|');
  if (parts.size() != 4 || !parts[0].empty() || parts[1] != "1") return false;
  auto salt = decodeBase64(parts[2]);
  auto hash = decodeBase64(parts[3]);
  if (!salt || !hash || hash->size() != kSha1Len) return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
           reinterpret_cast<const unsigned char*>(name.data()), name.size(), mac,
           &macLen) == nullptr) {
    return false;
  }
  return macLen == hash->size() && CRYPTO_memcmp(mac, hash->data(), macLen) == 0;
}

// The host field as OpenSSH reads it when looking a host up: a hashed
// name, or a comma list in which a matching negated pattern rules the line
// out whatever else matches.
bool hostFieldMatches(std::string_view field, std::string_view name) {
  bool positive = false;
  for (auto pattern : split(field, ',')) {
    if (pattern.substr(0, kHashMagic.size()) == kHashMagic) {
      if (hashedMatches(pattern, name)) positive = true;
      continue;
    }
    bool negated = !pattern.empty() && pattern.front() == '!';
    if (negated) pattern.remove_prefix(1);
    if (base::WildcardMatch(name, base::ToLower(pattern))) {
      if (negated) return false;
      positive = true;
    }
  }
  return positive;
}

// Exact match used for forgetting a host: wildcards stay literal, so that
// forgetting one host never drops a pattern that covers others. Letter case
// does not count, as it does not when checking: `target` is lower case.
bool lineMatchesHost(std::string_view trimmed, std::string_view target) {
  if (trimmed.empty() || trimmed.front() == '#') return false;
  auto fields = splitFields(trimmed);
  size_t i = 0;
  if (!fields.empty() && fields[0].front() == '@') i = 1;
  if (fields.size() <= i) return false;
  for (auto pattern : split(fields[i], ',')) {
    if (pattern.substr(0, kHashMagic.size()) == kHashMagic) {
      if (hashedMatches(pattern, target)) return true;
    } else if (base::ToLower(Normalize(pattern)) == target) {
      return true;
    }
  }
  return false;
}

// A pattern is written as one comma-separated item of a white-space
// separated field; anything that would split it or start a new line
// would make the line say something the user never confirmed.
bool writableHost(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == ' ' || c == ',') return false;
  }
  return true;
}

Error errnoError(int err) { return Error(std::system_category().message(err)); }

}  // namespace

std::string String(Result r) {
  switch (r) {
    case Result::Trusted: return "trusted";
    case Result::Unknown: return "unknown";
    case Result::Mismatch: return "mismatch";
  }
  return fmt::format("Result({})", static_cast<int>(r));
}

std::string Normalize(std::string_view address) {
  std::string_view host = address;
  std::string_view port = "22";
  // Split the way a network address host:port is split.
  size_t colon = address.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view h = address.substr(0, colon);
    std::string_view p = address.substr(colon + 1);
    bool ok = false;
    if (!h.empty() && h.front() == '[') {
      ok = h.back() == ']' && h.size() >= 2 &&
           h.substr(1, h.size() - 2).find_first_of("[]") == std::string_view::npos;
      if (ok) h = h.substr(1, h.size() - 2);
    } else {
      ok = h.find_first_of(":[]") == std::string_view::npos && p.find_first_of("[]") == std::string_view::npos;
    }
    if (ok) {
      host = h;
      port = p;
    }
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (port == "22") return std::string(host);
  return fmt::format("[{}]:{}", host, port);
}

std::string FingerprintSHA256(std::string_view keyBlob) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  unsigned int len = 0;
  EVP_Digest(keyBlob.data(), keyBlob.size(), digest, &len, EVP_sha256(), nullptr);
  std::string b64 = encodeBase64(std::string_view(reinterpret_cast<const char*>(digest), len));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

Store::Store(std::filesystem::path path) : path_(std::move(path)) {}

base::Status Store::ensureFileLocked() {
  if (auto st = base::MakePrivateDirs(path_.parent_path()); !st) return st;
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(base::Wrapf(errnoError(errno), "open known_hosts: {}", strerror(errno)));
  ::close(fd);
  return base::Ok();
}

base::Result<std::string> Store::readLocked() {
  auto content = base::ReadFile(path_);
  if (!content) return Fail(base::Wrap("read known_hosts: ", content.error()));
  return content;
}

base::Result<Result> Store::Check(std::string_view host, std::optional<std::string_view> remoteAddr,
                                  std::string_view keyBlob) {
  std::lock_guard lock(mu_);
  if (auto st = ensureFileLocked(); !st) return Fail(st.error());
  auto content = readLocked();
  if (!content) return Fail(content.error());

  std::string_view lookup = host;
  if (lookup.empty() && remoteAddr) lookup = *remoteAddr;
  // OpenSSH looks hosts up by their lower-case name.
  const std::string name = base::ToLower(Normalize(lookup));

  bool known = false, trusted = false, revoked = false;
  for (auto raw : split(*content, '\n')) {
    auto trimmed = base::TrimSpace(raw);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    // A line the reader cannot use is skipped, as OpenSSH does: one bad
    // line must not block every connection.
    auto line = parseLine(trimmed);
    if (!line) continue;
    if (line->marker == "@revoked") {
      // A revoked key is refused for every host, whatever the pattern.
      if (line->blob == keyBlob) revoked = true;
      continue;
    }
    // Certificate authorities vouch only for certificates, never for a
    // plain key; unknown markers are ignored as OpenSSH ignores them.
    if (!line->marker.empty()) continue;
    if (!hostFieldMatches(line->hostField, name)) continue;
    known = true;
    if (line->blob == keyBlob) trusted = true;
  }
  if (revoked) return Result::Mismatch;
  if (trusted) return Result::Trusted;
  if (known) return Result::Mismatch;
  return Result::Unknown;
}

base::Status Store::Add(std::string_view host, std::optional<std::string_view> remoteAddr,
                        std::string_view keyBlob) {
  std::lock_guard lock(mu_);
  std::vector<std::string> patterns{Normalize(host)};
  if (remoteAddr) {
    std::string second = Normalize(*remoteAddr);
    if (second != patterns[0]) patterns.push_back(std::move(second));
  }
  for (const auto& p : patterns) {
    if (!writableHost(p)) {
      return Fail(base::Errorf("append known_hosts entry: host {} holds blanks, commas or control characters",
                               base::Quote(p)));
    }
  }
  auto type = blobType(keyBlob);
  if (!type || !writableHost(*type)) return Fail("append known_hosts entry: invalid key");

  if (auto st = ensureFileLocked(); !st) return Fail(st.error());
  auto content = readLocked();
  if (!content) return Fail(content.error());
  std::string next = std::move(*content);
  // A hand-edited file may lack its final line feed; the new line must not
  // be glued onto the last one.
  if (!next.empty() && next.back() != '\n') next.push_back('\n');
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (i > 0) next.push_back(',');
    next += patterns[i];
  }
  next += ' ';
  next += *type;
  next += ' ';
  next += encodeBase64(keyBlob);
  next += '\n';
  if (auto st = base::WriteFileAtomic(path_, next, 0600); !st) {
    return Fail(base::Wrap("append known_hosts entry: ", st.error()));
  }
  return base::Ok();
}

base::Result<std::vector<Entry>> Store::List() {
  std::lock_guard lock(mu_);
  std::vector<Entry> out;
  auto content = base::ReadFile(path_);
  if (!content) {
    if (base::Is(content.error(), base::ErrNotExist)) return out;
    return Fail(base::Wrap("read known_hosts: ", content.error()));
  }
  for (auto raw : split(*content, '\n')) {
    auto trimmed = base::TrimSpace(raw);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    auto line = parseLine(trimmed);
    if (!line) continue;
    Entry e;
    for (auto p : split(line->hostField, ',')) {
      if (p.substr(0, kHashMagic.size()) == kHashMagic) e.Hashed = true;
      e.Hosts.emplace_back(p);
    }
    e.Marker = std::string(line->marker);
    e.KeyType = line->keyType;
    e.Fingerprint = FingerprintSHA256(line->blob);
    out.push_back(std::move(e));
  }
  return out;
}

base::Status Store::Remove(std::string_view host) {
  std::lock_guard lock(mu_);
  if (auto st = ensureFileLocked(); !st) return st;
  auto content = readLocked();
  if (!content) return Fail(content.error());
  const std::string target = base::ToLower(Normalize(host));
  std::string next;
  auto lines = split(*content, '\n');
  for (auto raw : lines) {
    auto trimmed = base::TrimSpace(raw);
    if (trimmed.empty() || lineMatchesHost(trimmed, target)) continue;
    next.append(raw);
    next.push_back('\n');
  }
  if (auto st = base::WriteFileAtomic(path_, next, 0600); !st) {
    return Fail(base::Wrap("replace known_hosts: ", st.error()));
  }
  return base::Ok();
}

}  // namespace velmorane::knownhosts
