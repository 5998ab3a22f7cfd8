#pragma once
// The program's own known_hosts file, in OpenSSH's format, so that lines
// written by OpenSSH's tools (hashed names, wildcards, negations, markers)
// keep working and survive every rewrite.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velmorane::knownhosts {

enum class Result : int {
  Trusted = 0,   // a line for the host carries exactly the offered key
  Unknown = 1,   // no line names the host
  Mismatch = 2,  // lines name the host but none carries the key, or the key is revoked
};

// "trusted", "unknown", "mismatch", or "Result(%d)".
[[nodiscard]] std::string String(Result r);

// One listed line. The bridge sends it to the page under the JSON keys
// "hosts", "marker", "keyType", "fingerprint" and "hashed".
struct Entry {
  std::vector<std::string> Hosts;  // host field split at commas, as written
  std::string Marker;              // "@revoked", "@cert-authority" or empty
  std::string KeyType;             // the key's algorithm name
  std::string Fingerprint;         // "SHA256:" + unpadded base64
  bool Hashed = false;             // any host pattern begins with "|1|"
};

// OpenSSH's host naming: "host" for port 22, "[host]:port" otherwise. The
// text is split like host:port (an IPv6 literal in brackets); text that is
// no such address is taken whole as the host with port 22.
[[nodiscard]] std::string Normalize(std::string_view address);

// "SHA256:" followed by the unpadded base64 of the SHA-256 of a key's wire
// encoding.
[[nodiscard]] std::string FingerprintSHA256(std::string_view keyBlob);

class Store {
 public:
  // `path` is the full path of the file; nothing is touched until the
  // first Check, Add or Remove.
  explicit Store(std::filesystem::path path);

  [[nodiscard]] const std::filesystem::path& Path() const { return path_; }

  // `host` is the hop's address text (host:port, IPv6 literals bracketed);
  // `remoteAddr` the connection's remote address text, consulted only when
  // `host` is empty; `keyBlob` the offered key's wire encoding.
  // The file is read afresh on every call.
  [[nodiscard]] base::Result<Result> Check(std::string_view host,
                                           std::optional<std::string_view> remoteAddr,
                                           std::string_view keyBlob);

  // Records the key for the normalised host and, when it normalises to
  // something else, the remote address. Host texts holding blanks, commas
  // or control characters are refused, since they would change the line's
  // meaning.
  [[nodiscard]] base::Status Add(std::string_view host,
                                 std::optional<std::string_view> remoteAddr,
                                 std::string_view keyBlob);

  // Every usable line in file order; empty when the file does not exist.
  [[nodiscard]] base::Result<std::vector<Entry>> List();

  // Drops every line naming the host (exact normalised names and hashed
  // names; patterns are not expanded) and rewrites the file atomically.
  [[nodiscard]] base::Status Remove(std::string_view host);

 private:
  [[nodiscard]] base::Status ensureFileLocked();
  [[nodiscard]] base::Result<std::string> readLocked();

  std::mutex mu_;
  std::filesystem::path path_;
};

}  // namespace velmorane::knownhosts
