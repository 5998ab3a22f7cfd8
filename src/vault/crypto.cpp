/*
 * Turns secrets into keys and uses those keys to seal and open byte strings. Encryption and
 * decryption go through the free functions seal and open; DEK and MasterKey hold 32 bytes each and
 * pass them there, while KeyAccess builds keys from raw bytes. Stored parameters come back through
 * KDFParams::fromJSON, which checks only their form, so validate or withinLimits has to judge the
 * values before they are relied on. Failures travel back as Result or Status, except that a
 * missing libsodium, or missing randomness in NewKDFParams, aborts the program.
 */
#include "vault/crypto.hpp"

#include <argon2.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "vault/crypto_internal.hpp"
#include "vault/errors.hpp"
#include "vault/labels.hpp"

namespace velmorane::vault {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// libsodium must be initialised once before use; sodium_init is idempotent
// and thread-safe.
void ensureSodium() {
  // The initialiser of a function-local static runs once even when several threads arrive
  // together, so later calls only pay for a check.
  static const bool ready = [] {
    if (sodium_init() < 0) {
      base::Logf("vault: libsodium failed to initialise");
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

// These tie the header's own constants to the library's. The buffer arithmetic in seal and open
// relies on them, so a mismatch must stop the build.
static_assert(kNonceSize == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kTagSize == crypto_aead_xchacha20poly1305_ietf_ABYTES);
static_assert(kKeySize == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

// Bounds on parameters read from outside; the same ones recovery kits and
// sync packages apply to their files.
constexpr std::uint32_t kMaxTime = 10;
constexpr std::uint32_t kMaxMemoryKiB = 262144;
constexpr std::uint8_t kMaxThreads = 16;
constexpr std::size_t kMaxSaltSize = 64;

// Prints bytes as decimal numbers between brackets, so the bytes 1, 2, 3 become "[1 2 3]" and an
// empty view "[]".
std::string byteList(ByteView b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(b[i]);
  }
  return out + "]";
}

}  // namespace

// The source lives in a function-local static because callers keep a reference to it through
// default arguments, and it must exist however early the first call comes.
const RandomSource& SystemRandom() {
  static const RandomSource source = [](std::span<std::uint8_t> out) {
    return base::RandomBytes(out);
  };
  return source;
}

// ---- helpers ----

void wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

// Covers size() bytes only; what lies between the size and the capacity is left to wipeText.
void wipe(std::string& text) {
  if (!text.empty()) sodium_memzero(text.data(), text.size());
}

void wipeText(std::string& text) {
  // Growing to the capacity reaches the whole buffer without reallocating.
  text.resize(text.capacity());
  // The overwrite has to come before clear, which only resets the length and leaves the characters
  // in memory.
  wipe(text);
  text.clear();
}

std::string encodeBase64(ByteView bytes) { return base::EncodeBase64(bytes); }

Result<Blob> decodeBase64(std::string_view text) { return base::DecodeBase64(text); }

Digest sha256(ByteView bytes) {
  ensureSodium();
  Digest d;
  crypto_hash_sha256(d.data(), bytes.data(), bytes.size());
  return d;
}

// The result is 24 + n + 16 bytes for n bytes of plaintext, so a 32-byte key seals to 72 bytes and
// an empty plaintext to 40.
Result<Blob> seal(ByteView key, ByteView plaintext, ByteView ad, const RandomSource& random) {
  ensureSodium();
  if (key.size() != kKeySize) {
    return Fail(base::Wrap("vault: init cipher: ", Error("chacha20poly1305: bad key length")));
  }
  Blob out(kNonceSize + plaintext.size() + kTagSize);
  // The nonce goes straight into the front of the output, where open finds it again. It must be
  // fresh for each call: two messages under the same key and nonce would reveal how their
  // plaintexts differ.
  if (auto st = random(std::span(out.data(), kNonceSize)); !st) {
    return Fail(base::Wrap("vault: generate nonce: ", st.error()));
  }
  unsigned long long written = 0;
  // Ciphertext and tag are written behind the nonce, which is read from the start of the same
  // buffer. The nullptr is the cipher's unused secret-nonce argument.
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kNonceSize, &written, plaintext.data(),
                                             plaintext.size(), ad.data(), ad.size(), nullptr,
                                             out.data(), key.data());
  out.resize(kNonceSize + written);
  return out;
}

Result<Blob> open(ByteView key, ByteView blob, ByteView ad) {
  ensureSodium();
  if (key.size() != kKeySize) {
    return Fail(base::Wrap("vault: init cipher: ", Error("chacha20poly1305: bad key length")));
  }
  // This check must precede the subtraction below, which would wrap around to a huge size for a
  // blob under 40 bytes. Exactly 40 bytes is allowed and stands for an empty plaintext.
  if (blob.size() < kMinSealedSize) {
    return Fail(base::Wrapf(ErrDecryptionFailed, "{}: ciphertext too short ({} bytes)",
                            ErrDecryptionFailed.message(), blob.size()));
  }
  Blob out(blob.size() - kMinSealedSize);
  unsigned long long written = 0;
  // The tag is verified before any plaintext is handed back. A wrong key, an altered blob and
  // different associated data fail alike, so the error cannot say which it was.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &written, nullptr,
                                                 blob.data() + kNonceSize, blob.size() - kNonceSize,
                                                 ad.data(), ad.size(), blob.data(),
                                                 key.data()) != 0) {
    return Fail(ErrDecryptionFailed);
  }
  out.resize(written);
  return out;
}

// Does not check the length: the key must be at most 32 bytes or the copy runs past the array.
// DEKFromBytes and UnwrapDEK check for exactly 32 first, and NewDEK passes an array of that size.
DEK KeyAccess::makeDEK(ByteView key) {
  DEK dek;
  std::copy(key.begin(), key.end(), dek.key_.begin());
  return dek;
}

MasterKey KeyAccess::makeMaster(ByteView key) {
  MasterKey master;
  std::copy(key.begin(), key.end(), master.key_.begin());
  return master;
}

// ---- KDFParams ----

Status KDFParams::validate() const {
  // DeriveMasterKey runs only this check, so upper bounds hold only where the caller has asked
  // withinLimits as well.
  if (Salt.size() < kMinSaltSize) {
    return Fail(base::Errorf("vault: kdf salt is {} bytes, need at least {}", Salt.size(),
                             kMinSaltSize));
  }
  if (Time == 0 || MemoryKiB == 0 || Threads == 0) {
    return Fail(base::Errorf("vault: incomplete kdf parameters: {{Time:{} MemoryKiB:{} Threads:{} Salt:{}}}",
                             Time, MemoryKiB, Threads, byteList(Salt)));
  }
  return base::Ok();
}

bool KDFParams::withinLimits() const {
  return Time >= 1 && Time <= kMaxTime && MemoryKiB >= 1 && MemoryKiB <= kMaxMemoryKiB &&
         Threads >= 1 && Threads <= kMaxThreads && Salt.size() >= kMinSaltSize &&
         Salt.size() <= kMaxSaltSize;
}

std::string KDFParams::toJSON() const {
  // The ordered variant keeps insertion order; plain nlohmann::json would sort the names and put
  // memoryKiB first.
  nlohmann::ordered_json j;
  j["time"] = Time;
  j["memoryKiB"] = MemoryKiB;
  j["threads"] = Threads;
  j["salt"] = encodeBase64(Salt);
  return j.dump();
}

Result<KDFParams> KDFParams::fromJSON(std::string_view json) {
  // With exceptions switched off, malformed text yields a discarded value instead of a throw.
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return Fail(Error("invalid kdf parameters JSON"));
  }
  KDFParams p;
  // A missing or null field leaves the output at zero, which validate refuses later. Negative
  // numbers, fractions and strings are errors. The maximum protects the narrowing casts below: 256
  // threads would otherwise become 0 in eight bits.
  auto number = [&](const char* key, std::uint64_t max, std::uint64_t& out) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return base::Ok();
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > max) {
      return Fail(base::Errorf("cannot decode kdf field \"{}\"", key));
    }
    out = it->get<std::uint64_t>();
    return base::Ok();
  };
  std::uint64_t t = 0, m = 0, th = 0;
  if (auto st = number("time", std::numeric_limits<std::uint32_t>::max(), t); !st) return Fail(st.error());
  if (auto st = number("memoryKiB", std::numeric_limits<std::uint32_t>::max(), m); !st) return Fail(st.error());
  if (auto st = number("threads", std::numeric_limits<std::uint8_t>::max(), th); !st) return Fail(st.error());
  p.Time = static_cast<std::uint32_t>(t);
  p.MemoryKiB = static_cast<std::uint32_t>(m);
  p.Threads = static_cast<std::uint8_t>(th);
  if (auto it = j.find("salt"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(Error("cannot decode kdf field \"salt\""));
    auto salt = decodeBase64(it->get<std::string>());
    if (!salt) return Fail(salt.error());
    p.Salt = std::move(*salt);
  }
  return p;
}

KDFParams NewKDFParams(const RandomSource& random) {
  KDFParams p;
  p.Time = 3;
  p.MemoryKiB = 65536;
  p.Threads = 4;
  // The source fills exactly the span it is given, so the salt needs its full size before the
  // call.
  p.Salt.resize(kMinSaltSize);
  if (auto st = random(p.Salt); !st) {
    base::Logf("vault: no randomness available: {}", st.error().message());
    std::abort();
  }
  return p;
}

// ---- keys ----

DEK& DEK::operator=(const DEK& other) {
  // The arrays have equal size, so the old key is overwritten in place and needs no wipe of its
  // own.
  key_ = other.key_;
  return *this;
}

DEK::~DEK() { wipe(key_); }

// The returned copy is an ordinary vector that does not wipe itself; that is up to the caller.
Blob DEK::Bytes() const { return Blob(key_.begin(), key_.end()); }

bool DEK::Equal(const DEK& other) const {
  return sodium_memcmp(key_.data(), other.key_.data(), kKeySize) == 0;
}

Result<Blob> DEK::Seal(ByteView plaintext, ByteView ad, const RandomSource& random) const {
  return seal(key_, plaintext, ad, random);
}

Result<Blob> DEK::Open(ByteView blob, ByteView ad) const { return open(key_, blob, ad); }

MasterKey& MasterKey::operator=(const MasterKey& other) {
  key_ = other.key_;
  return *this;
}

MasterKey::~MasterKey() { wipe(key_); }

bool MasterKey::Equal(const MasterKey& other) const {
  return sodium_memcmp(key_.data(), other.key_.data(), kKeySize) == 0;
}

Result<Blob> MasterKey::WrapDEK(const DEK& dek, const RandomSource& random) const {
  // The label is authenticated with the blob, so a key wrapped here does not open through the
  // overload that takes other associated data.
  return WrapDEK(dek, AsBytes(kDataKeyLabel), random);
}

Result<DEK> MasterKey::UnwrapDEK(ByteView blob) const { return UnwrapDEK(blob, AsBytes(kDataKeyLabel)); }

Result<Blob> MasterKey::WrapDEK(const DEK& dek, ByteView ad, const RandomSource& random) const {
  return seal(key_, KeyAccess::bytes(dek), ad, random);
}

Result<DEK> MasterKey::UnwrapDEK(ByteView blob, ByteView ad) const {
  auto plain = open(key_, blob, ad);
  if (!plain) return Fail(plain.error());
  // Moving the plaintext into the guard hands over its buffer, so the key bytes are wiped on the
  // error return as well as on success.
  SecretBuffer guard(std::move(*plain));
  if (guard.get().size() != kKeySize) {
    return Fail(base::Errorf("vault: unwrapped data key is {} bytes, want {}", guard.get().size(),
                             kKeySize));
  }
  return KeyAccess::makeDEK(guard.get());
}

// The same secret and parameters give the same key, which is how a later unlock arrives at the key
// that wrapped the data keys.
Result<MasterKey> DeriveMasterKey(ByteView secret, const KDFParams& params) {
  if (secret.empty()) return Fail(Error("vault: empty master password"));
  if (auto st = params.validate(); !st) return Fail(st.error());
  std::array<std::uint8_t, kKeySize> raw{};
  int rc = argon2id_hash_raw(params.Time, params.MemoryKiB, params.Threads, secret.data(),
                             secret.size(), params.Salt.data(), params.Salt.size(), raw.data(),
                             raw.size());
  if (rc != ARGON2_OK) {
    wipe(raw);
    return Fail(base::Errorf("vault: derive master key: {}", argon2_error_message(rc)));
  }
  MasterKey key = KeyAccess::makeMaster(raw);
  // MasterKey has its own copy by now, and a plain array would leave the key on the stack.
  wipe(raw);
  return key;
}

Result<DEK> NewDEK(const RandomSource& random) {
  std::array<std::uint8_t, kKeySize> raw{};
  if (auto st = random(raw); !st) return Fail(base::Wrap("vault: generate data key: ", st.error()));
  DEK dek = KeyAccess::makeDEK(raw);
  wipe(raw);
  return dek;
}

Result<DEK> DEKFromBytes(ByteView key) {
  if (key.size() != kKeySize) {
    return Fail(base::Errorf("vault: data key is {} bytes, want {}", key.size(), kKeySize));
  }
  return KeyAccess::makeDEK(key);
}

}  // namespace velmorane::vault
