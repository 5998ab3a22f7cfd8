/*
 * Seals the profile with XChaCha20-Poly1305 and finds or makes the key for it. Sealer does the
 * encryption and asks a KeySource for the key at each call; SecretServiceKeySource looks first in
 * its memory, then in the Secret Service, then in a key file, and creates a key only when asked
 * to. The file stands in while the service can't hold the key, and a later lookup moves the key
 * across. DefaultProtector joins these parts into one object for the whole process.
 */
#include "account/protector.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <libsecret/secret.h>
#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/base64.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/random.hpp"

namespace velmorane::account {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeySize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// Binds the ciphertext to its use: a sealed file of another kind made with
// the same key does not open as a profile.
constexpr std::string_view kAD = "velmorane account profile";

class Sealer final : public Protector {
 public:
  explicit Sealer(std::shared_ptr<KeySource> keys) : keys_(std::move(keys)) {}

  // The result is the nonce, then the ciphertext, then the tag: 24 + n + 16 bytes, so 100 bytes of
  // plaintext become 140. Unprotect depends on this layout.
  base::Result<Blob> Protect(ByteView plaintext, bool mayCreateKey) override {
    auto key = keys_->Key(mayCreateKey);
    if (!key) return base::Fail(key.error());
    if (key->size() != kKeySize) return base::Fail("profile key has the wrong length");
    Blob out(kNonce + plaintext.size() + kTag);
    // Each call draws a new nonce, because using one twice with the same key would break the
    // cipher's secrecy. It is stored in front, as it is needed for opening and need not be secret.
    if (auto st = base::RandomBytes(std::span(out.data(), kNonce)); !st) return base::Fail(st.error());
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        out.data() + kNonce, &written, plaintext.data(), plaintext.size(),
        reinterpret_cast<const unsigned char*>(kAD.data()), kAD.size(), nullptr, out.data(), key->data());
    out.resize(kNonce + written);
    return out;
  }

  base::Result<SecretBytes> Unprotect(ByteView sealed) override {
    // Keeps the unsigned subtraction below from wrapping round. Exactly 40 bytes pass and stand
    // for an empty plaintext.
    if (sealed.size() < kNonce + kTag) return base::Fail("sealed profile is too short");
    // Opening must not create a key: a new one could not open what was sealed before.
    auto key = keys_->Key(false);
    if (!key) return base::Fail(key.error());
    if (key->size() != kKeySize) return base::Fail("profile key has the wrong length");
    Blob plain(sealed.size() - kNonce - kTag);
    unsigned long long n = 0;
    // Decryption also checks the tag over the ciphertext and kAD, so a changed byte, another key
    // or another purpose all end in the same failure.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            plain.data(), &n, nullptr, sealed.data() + kNonce, sealed.size() - kNonce,
            reinterpret_cast<const unsigned char*>(kAD.data()), kAD.size(), sealed.data(), key->data()) != 0) {
      return base::Fail("the profile was sealed with another key or is damaged");
    }
    plain.resize(n);
    return SecretBytes(std::move(plain));
  }

 private:
  std::shared_ptr<KeySource> keys_;
};

// The entry with a null name ends the attribute list. The schema is static because callers receive
// a pointer to it.
const SecretSchema* keySchema() {
  static const SecretSchema schema = {
      "net.velmorane.ProfileKey",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Lookup and store must use the same value, or a stored key is not found again.
constexpr const char* kPurpose = "account-profile";

// What the Secret Service said: the key, no key, or no answer at all.
struct Lookup {
  bool reachable = false;
  std::optional<SecretBytes> key;
};

Lookup lookupSecretService() {
  GError* err = nullptr;
  gchar* text = secret_password_lookup_sync(keySchema(), nullptr, &err, "purpose", kPurpose, nullptr);
  // An error counts as unreachable, which is different from a service that answers without a key:
  // find then neither moves nor stores a key there.
  if (err != nullptr) {
    g_error_free(err);
    return {};
  }
  Lookup out{true, std::nullopt};
  if (text != nullptr) {
    auto bytes = base::DecodeBase64(text);
    secret_password_free(text);
    if (bytes && bytes->size() == kKeySize) out.key = SecretBytes(std::move(*bytes));
  }
  return out;
}

bool storeSecretService(const SecretBytes& key) {
  std::string text = base::EncodeBase64(key.view());
  GError* err = nullptr;
  gboolean ok = secret_password_store_sync(keySchema(), SECRET_COLLECTION_DEFAULT, "Velmorane account profile key",
                                           text.c_str(), nullptr, &err, "purpose", kPurpose, nullptr);
  // The base64 text is as secret as the key, so it is wiped before the string is released.
  sodium_memzero(text.data(), text.size());
  if (err != nullptr) g_error_free(err);
  return ok != 0;
}

// Tells three cases apart: a key, an empty optional when the file does not exist, and a failure
// for an unreadable file or a wrong length. The file holds the raw key bytes, not base64.
base::Result<std::optional<SecretBytes>> readKeyFile(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist)) return std::optional<SecretBytes>{};
    return base::Fail(text.error());
  }
  Blob bytes(text->begin(), text->end());
  sodium_memzero(text->data(), text->size());
  if (bytes.size() != kKeySize) return base::Fail("profile key file " + path + " is damaged");
  return std::optional<SecretBytes>{SecretBytes(std::move(bytes))};
}

class SecretServiceKeySource final : public KeySource {
 public:
  explicit SecretServiceKeySource(std::string keyFile) : keyFile_(std::move(keyFile)) {}
  ~SecretServiceKeySource() override {
    // sodium_free wipes the memory before releasing it.
    if (cached_ != nullptr) sodium_free(cached_);
  }

  base::Result<SecretBytes> Key(bool create) override {
    std::lock_guard lock(mu_);
    // Callers get their own copy, so the cached key stays valid whatever they do with theirs.
    if (cached_ != nullptr) return SecretBytes(ByteView(cached_, kKeySize));
    auto found = find(create);
    if (!found) return base::Fail(found.error());
    // Guarded pages kept out of swap; wiped when freed.
    if (sodium_init() < 0) return std::move(*found);
    cached_ = static_cast<std::uint8_t*>(sodium_malloc(kKeySize));
    // If the allocation failed, cached_ stays null: this call still returns the key and the next
    // one searches again.
    if (cached_ != nullptr) std::memcpy(cached_, found->data(), kKeySize);
    return std::move(*found);
  }

 private:
  // Runs with mu_ held by Key. The order matters: existing keys are tried in both places before a
  // new one is made, since a new key can't open an older profile.
  base::Result<SecretBytes> find(bool create) {
    Lookup service = lookupSecretService();
    if (service.key) return std::move(*service.key);
    auto fileKey = readKeyFile(keyFile_);
    if (!fileKey) return base::Fail(fileKey.error());
    if (*fileKey) {
      // Moves a key kept while the Secret Service was away into it; the
      // file stays until the service holds the key.
      if (service.reachable && storeSecretService(**fileKey)) {
        std::error_code ec;
        // An error is ignored, because the service already holds the key and is asked first next
        // time.
        fs::remove(keyFile_, ec);
      } else {
        warnOnce();
      }
      return std::move(**fileKey);
    }
    if (!create) return base::Fail("no profile key is stored for this user");
    Blob bytes(kKeySize);
    if (auto st = base::RandomBytes(bytes); !st) return base::Fail(st.error());
    SecretBytes key(std::move(bytes));
    // Once the service has accepted the key, no file is written.
    if (service.reachable && storeSecretService(key)) return key;
    warnOnce();
    if (auto st = base::MakePrivateDirs(fs::path(keyFile_).parent_path()); !st) return base::Fail(st.error());
    std::string_view raw(reinterpret_cast<const char*>(key.data()), key.size());
    // Programs of one user started together each find no key: the first
    // key in place is the one every one of them keeps, or a profile sealed
    // with a key that lost the race could never be opened again.
    auto tag = base::RandomHex(8);
    if (!tag) return base::Fail(tag.error());
    // The random part gives each process its own temporary file, so two starting together do not
    // write over each other's key.
    std::string fresh = fmt::format("{}.{}.new", keyFile_, *tag);
    if (auto st = base::WriteFileAtomic(fresh, raw, 0600); !st) return base::Fail(st.error());
    // RENAME_NOREPLACE fails with EEXIST when keyFile_ is already there, so only the first process
    // puts its key in place.
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, keyFile_.c_str(), RENAME_NOREPLACE) == 0) return key;
    // Saved at once, as the removal below may change errno.
    int err = errno;
    std::error_code ec;
    fs::remove(fresh, ec);
    if (err != EEXIST) return base::Fail(fmt::format("keep profile key {}: {}", keyFile_, std::strerror(err)));
    // Another process was first: its key is read and used, and the one made here is dropped.
    auto kept = readKeyFile(keyFile_);
    if (!kept) return base::Fail(kept.error());
    if (!*kept) return base::Fail("profile key file " + keyFile_ + " vanished while it was made");
    return std::move(**kept);
  }

  // Logs once per key source. The flag needs no lock of its own, as find calls this under mu_.
  void warnOnce() {
    if (warned_) return;
    warned_ = true;
    base::Logf("account: no Secret Service is reachable; the profile key is kept in {}", keyFile_);
  }

  std::mutex mu_;
  std::string keyFile_;
  std::uint8_t* cached_ = nullptr;
  bool warned_ = false;
};

}  // namespace

std::shared_ptr<Protector> SealWith(std::shared_ptr<KeySource> keys) {
  return std::make_shared<Sealer>(std::move(keys));
}

std::shared_ptr<KeySource> SecretServiceKey(std::string keyFile) {
  return std::make_shared<SecretServiceKeySource>(std::move(keyFile));
}

std::string DefaultKeyFile() {
  fs::path base;
  // A relative XDG_CONFIG_HOME is passed over, as the XDG base directory specification requires,
  // and HOME is tried next.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = fs::path(home) / ".config";
  } else {
    base = fs::current_path() / ".config";
  }
  return (base / "velmorane" / "account.key").string();
}

std::shared_ptr<Protector> DefaultProtector() {
  // Made at the first call and shared afterwards, so all users have one cached key and one mutex.
  // Later changes to the environment do not move the key file.
  static const std::shared_ptr<Protector> protector = SealWith(SecretServiceKey(DefaultKeyFile()));
  return protector;
}

}  // namespace velmorane::account
