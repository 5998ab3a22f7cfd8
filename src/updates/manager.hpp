#pragma once
// The update manager: asks the update service for the newest signed
// manifest of this platform, adopts it when it is newer than the running
// version, and downloads its installer into the updates folder, hashing it
// on the way and keeping it only when size and SHA-256 match.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "updates/fetch.hpp"
#include "updates/manifest.hpp"

namespace velmorane::updates {

// What every update call answers.
struct State {
  std::string currentVersion;
  std::string currentCommit;
  std::string availableVersion;  // empty: none
  bool available = false;
  bool downloaded = false;
  std::string notes;
  std::int64_t size = 0;
  std::string publishedAt;  // RFC 3339 without fraction, the manifest's offset
  // This build checks for updates; false for a build without an update
  // service, whose updates come from the system's package manager.
  bool updater = false;
};

// An answer together with the state at that moment: every failing call
// still tells the page where things stand.
struct Outcome {
  State state;
  std::optional<base::Error> error;
};

struct ManagerOptions {
  std::string platform;        // "linux-amd64"
  std::string currentVersion;  // "v0.2.85"
  std::string currentCommit;
  // The release public key as 44 characters of standard base64; read anew
  // at every check.
  std::string publicKey;
  // How long the service may take to send an answer's header.
  std::chrono::steady_clock::duration headerTimeout = std::chrono::seconds(30);
};

class Manager {
 public:
  // "update: invalid server origin" unless the origin is https with a host
  // and nothing else.
  [[nodiscard]] static base::Result<std::unique_ptr<Manager>> New(std::string_view origin, std::string directory,
                                                                  ManagerOptions options);

  [[nodiscard]] State Status() const;
  // 204 drops what was adopted; a newer signed manifest is adopted, and an
  // installer a previous run verified counts as downloaded.
  [[nodiscard]] Outcome Check(const base::Context& ctx);
  // Fetches the adopted manifest's installer once; nothing is fetched again
  // while a verified one is known.
  [[nodiscard]] Outcome Download(const base::Context& ctx);
  // The verified installer's absolute path, checked once more on disk.
  [[nodiscard]] base::Result<std::string> InstallerPath() const;

  [[nodiscard]] const std::string& directory() const { return directory_; }
  // The service's origin, "https://host[:port]".
  [[nodiscard]] const std::string& origin() const { return origin_.text; }

 private:
  Manager(Origin origin, std::string directory, ManagerOptions options);
  [[nodiscard]] State stateLocked() const;

  const Origin origin_;
  const std::string directory_;
  const ManagerOptions options_;

  // Makes check and download exclusive; held across the network.
  std::mutex operationMu_;
  // Guards manifest_ and download_ only; never held across I/O.
  mutable std::mutex mu_;
  std::optional<Manifest> manifest_;
  std::string download_;
};

// The decoded release public key: "update: release public key is not
// configured" unless the text is standard base64 of 32 bytes.
[[nodiscard]] base::Result<std::vector<std::uint8_t>> ReleasePublicKey(std::string_view base64);

// The installer a manifest names in `folder`, when it is a regular file of
// exactly the manifest's size and SHA-256; else empty.
[[nodiscard]] std::string CheckInstaller(const Manifest& manifest, const std::string& folder);

}  // namespace velmorane::updates
