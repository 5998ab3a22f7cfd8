/*
 * Finds, fetches and keeps one signed installer. Check asks the service for a manifest, verifies
 * its signature and adopts it when it is newer; Download streams the adopted manifest's file into
 * a temporary file, compares size and digest, and only then renames it into place; InstallerPath
 * hashes the stored file again before giving out its path. They share manifest_ and download_, so
 * Download needs an earlier successful Check. Locks are taken in the order operationMu_, then mu_,
 * and mu_ is left free during network and disk work.
 */
#include "updates/manager.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <openssl/evp.h>

#include "base/base64.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "updates/version.hpp"

namespace velmorane::updates {

namespace fs = std::filesystem;

namespace {

// Passed to Get as the most body bytes to read. A longer body arrives cut off, so it fails in
// DecodeManifest instead of growing `body` without bound.
constexpr std::uint64_t kManifestLimit = 65537;

// SHA-256 fed in pieces.
class Hasher {
 public:
  Hasher() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Hasher() { EVP_MD_CTX_free(ctx_); }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void add(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }
  std::vector<std::uint8_t> finish() {
    std::vector<std::uint8_t> out(32);
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx_, out.data(), &n);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Both sizes are checked first because Manifest::Digest returns an empty vector for bad hex; two
// empty digests must not count as equal.
bool sameDigest(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  return a.size() == 32 && b.size() == 32 && sodium_memcmp(a.data(), b.data(), 32) == 0;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { close(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  // Gives the caller the result of ::close, which Download needs to notice a late write error.
  // Setting fd_ to -1 keeps the destructor from closing the same number twice.
  int close() {
    int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

base::Error errnoError(std::string_view what) { return base::Errorf("{}: {}", what, std::strerror(errno)); }

}  // namespace

base::Result<std::vector<std::uint8_t>> ReleasePublicKey(std::string_view text) {
  auto key = base::DecodeBase64(text);
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) {
    return base::Fail("update: release public key is not configured");
  }
  return *key;
}

// Type, size and content are all read through one descriptor, so they belong to the same file even
// if the name is replaced meanwhile. O_NOFOLLOW refuses a symbolic link as the last path
// component.
std::string CheckInstaller(const Manifest& manifest, const std::string& folder) {
  const std::string path = (fs::path(folder) / manifest.FileName()).string();
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return "";
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != manifest.size) return "";
  Hasher hash;
  std::vector<char> buf(64 * 1024);
  std::int64_t total = 0;
  // One byte past the expected size is enough to notice a file that grew after fstat. With size 15
  // the limit is 16: the first read normally returns 15, the next asks for 1 and gets 0, and total
  // stays 15; a longer file reaches 16 and is refused.
  const std::int64_t limit = manifest.size + 1;
  while (total < limit) {
    auto want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), limit - total));
    ssize_t n = ::read(fd.get(), buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "";
    if (n == 0) break;
    hash.add(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    total += n;
  }
  if (total != manifest.size || !sameDigest(hash.finish(), manifest.Digest())) return "";
  return path;
}

base::Result<std::unique_ptr<Manager>> Manager::New(std::string_view origin, std::string directory,
                                                    ManagerOptions options) {
  auto parsed = ParseOrigin(origin);
  if (!parsed) return base::Fail(parsed.error());
  return std::unique_ptr<Manager>(new Manager(std::move(*parsed), std::move(directory), std::move(options)));
}

Manager::Manager(Origin origin, std::string directory, ManagerOptions options)
    : origin_(std::move(origin)), directory_(std::move(directory)), options_(std::move(options)) {}

State Manager::stateLocked() const {
  State s;
  s.currentVersion = options_.currentVersion;
  s.currentCommit = options_.currentCommit;
  s.updater = true;
  if (manifest_) {
    s.availableVersion = manifest_->version;
    s.available = true;
    s.notes = manifest_->notes;
    s.size = manifest_->size;
    s.publishedAt = PublishedAtWithoutFraction(manifest_->publishedAt);
    s.downloaded = !download_.empty();
  }
  return s;
}

State Manager::Status() const {
  std::lock_guard lock(mu_);
  return stateLocked();
}

Outcome Manager::Check(const base::Context& ctx) {
  std::lock_guard op(operationMu_);
  // Calls Status, which locks mu_, so it must not be used while mu_ is held. It leaves manifest_
  // and download_ alone: a failed check keeps the release adopted before.
  auto failed = [this](base::Error err) { return Outcome{Status(), std::move(err)}; };
  std::string body;
  auto answer = Get(ctx, origin_, "/v1/updates/" + options_.platform, options_.headerTimeout, kManifestLimit,
                    [&](std::string_view chunk) {
                      body.append(chunk);
                      return base::Ok();
                    });
  if (!answer) return failed(answer.error());
  if (answer->status == 204) {
    std::lock_guard lock(mu_);
    manifest_.reset();
    download_.clear();
    return {stateLocked(), std::nullopt};
  }
  if (answer->status != 200) return failed(base::Errorf("update: server returned {}", answer->statusText));
  auto manifest = DecodeManifest(body);
  if (!manifest) return failed(manifest.error());
  auto key = ReleasePublicKey(options_.publicKey);
  if (!key) return failed(key.error());
  if (auto st = manifest->Verify(*key); !st) return failed(st.error());
  // A release for another platform can carry an equally valid signature, so the platform has to be
  // compared separately.
  if (manifest->platform != options_.platform) return failed(base::Error("update: manifest targets another platform"));

  bool newer = IsNewer(manifest->version, options_.currentVersion);
  // Hashing a large installer is disk work: done before taking `mu`.
  std::string verified = newer ? CheckInstaller(*manifest, directory_) : "";
  std::lock_guard lock(mu_);
  // Both members change under one lock, so no reader can pair the new manifest with the path of an
  // older installer.
  if (newer) {
    manifest_ = std::move(*manifest);
    download_ = std::move(verified);
  } else {
    manifest_.reset();
    download_.clear();
  }
  return {stateLocked(), std::nullopt};
}

Outcome Manager::Download(const base::Context& ctx) {
  std::lock_guard op(operationMu_);
  auto failed = [this](base::Error err) { return Outcome{Status(), std::move(err)}; };
  Manifest manifest;
  {
    std::lock_guard lock(mu_);
    if (!manifest_) return {stateLocked(), base::Error("update: no newer release is available")};
    if (!download_.empty()) return {stateLocked(), std::nullopt};
    // A copy lets the transfer run without mu_. The adopted manifest cannot change meanwhile,
    // because Check waits for operationMu_.
    manifest = *manifest_;
  }

  if (auto st = base::MakePrivateDirs(directory_); !st) return failed(st.error());
  auto unique = base::RandomHex(8);
  if (!unique) return failed(unique.error());
  // Placed in the target folder so that the rename below stays within one directory; the random
  // part keeps it apart from leftovers of an interrupted run.
  std::string temp = (fs::path(directory_) / (".download-" + *unique)).string();
  FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return failed(errnoError("update: create download file"));
  // Removed on every way out; after the rename it names nothing.
  struct RemoveTemp {
    const std::string& path;
    ~RemoveTemp() { ::unlink(path.c_str()); }
  } removeTemp{temp};

  Hasher hash;
  std::int64_t written = 0;
  // Asking for one byte more than expected makes an oversized file visible: for 19 bytes the limit
  // is 20, so a longer answer gives written == 20 and fails the comparison.
  auto answer = Get(ctx, origin_, manifest.url, options_.headerTimeout, static_cast<std::uint64_t>(manifest.size) + 1,
                    [&](std::string_view chunk) -> base::Status {
                      // Hashed whole before the loop, which shortens `chunk` as ::write accepts
                      // it, possibly in parts.
                      hash.add(chunk);
                      while (!chunk.empty()) {
                        ssize_t n = ::write(fd.get(), chunk.data(), chunk.size());
                        if (n < 0 && errno == EINTR) continue;
                        if (n < 0) return base::Fail(errnoError("update: write download"));
                        chunk.remove_prefix(static_cast<std::size_t>(n));
                        written += n;
                      }
                      return base::Ok();
                    });
  int closed = fd.close();
  if (!answer) return failed(answer.error());
  if (answer->status != 200) return failed(base::Errorf("update: download returned {}", answer->statusText));
  if (closed != 0) return failed(errnoError("update: close download"));
  if (written != manifest.size || !sameDigest(hash.finish(), manifest.Digest())) {
    return failed(base::Error("update: downloaded installer failed verification"));
  }

  const std::string target = (fs::path(directory_) / manifest.FileName()).string();
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) return failed(errnoError("update: remove old installer"));
  if (::rename(temp.c_str(), target.c_str()) != 0) return failed(errnoError("update: store installer"));
  std::lock_guard lock(mu_);
  download_ = target;
  return {stateLocked(), std::nullopt};
}

// Copies both members and releases mu_ before hashing; as it does not take operationMu_, it does
// not wait for a running check or download.
base::Result<std::string> Manager::InstallerPath() const {
  std::optional<Manifest> manifest;
  std::string download;
  {
    std::lock_guard lock(mu_);
    manifest = manifest_;
    download = download_;
  }
  if (download.empty() || !manifest) return base::Fail("update: installer has not been downloaded");
  std::error_code ec;
  fs::path dir = fs::absolute(directory_, ec);
  if (ec) return base::Fail(base::Errorf("update: {}", ec.message()));
  fs::path abs = fs::absolute(download, ec);
  if (ec || abs.parent_path().lexically_normal() != dir.lexically_normal()) {
    return base::Fail("update: invalid installer path");
  }
  // CheckInstaller returns an empty string on failure, which cannot equal `abs`; the comparison
  // also ties the stored path to the file name in the manifest.
  if (CheckInstaller(*manifest, dir.string()) != abs.string()) {
    return base::Fail("update: downloaded installer no longer matches the signed manifest");
  }
  return abs.string();
}

}  // namespace velmorane::updates
