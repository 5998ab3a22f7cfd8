/*
 * Wraps libsodium's X25519 and OpenSSL's HKDF and AES-GCM behind functions that return a Result
 * instead of library codes. Each one checks the sizes first, because the library calls take raw
 * pointers and mostly assume the length. Failures in OpenSSL become an error text taken from its
 * error queue, which is emptied at the same time. The cipher keeps no state between calls beyond
 * its key: each seal or open makes its own context.
 */
#include "synccrypto/primitives.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <limits>
#include <memory>

namespace velmorane::synccrypto {

using base::Error;
using base::Fail;
using base::Result;

namespace {

// The libsodium calls below get pointers without lengths, so buffers of kX25519Size must match
// what the library reads and writes.
static_assert(kX25519Size == crypto_scalarmult_BYTES);
static_assert(kX25519Size == crypto_scalarmult_SCALARBYTES);

// libsodium picks its implementations on the first sodium_init; it is
// idempotent and thread-safe.
bool sodiumReady() {
  // sodium_init returns 0 the first time, 1 when already done and -1 on failure, hence the test
  // for 0 or more. The static keeps the answer, so a failure also lasts for the life of the
  // process.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The reason OpenSSL queued for the last failure, or `what` when none.
Error openSSLError(std::string_view what) {
  // Takes one entry and drops the rest; entries left behind would be reported as the reason for
  // some later, unrelated failure.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(what));
  char text[256];
  // The call cuts a long text to fit the buffer and always ends it with a zero byte.
  ERR_error_string_n(code, text, sizeof text);
  return base::Errorf("{}: {}", what, text);
}

// Lets unique_ptr release the context on each return path, the failing ones included.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// OpenSSL counts lengths in int.
bool fitsInt(std::size_t n) { return n <= static_cast<std::size_t>(std::numeric_limits<int>::max()); }

// For OpenSSL parameters declared non-const although the call only reads them. Never use it for a
// buffer that is written to.
unsigned char* mut(const std::uint8_t* p) { return const_cast<unsigned char*>(p); }

}  // namespace

Result<Blob> x25519Public(ByteView privateKey) {
  if (!sodiumReady()) return Fail(Error("key agreement: libsodium is unavailable"));
  if (privateKey.size() != kX25519Size) return Fail(Error("key agreement: invalid private key"));
  Blob pub(kX25519Size);
  if (crypto_scalarmult_base(pub.data(), privateKey.data()) != 0) {
    return Fail(Error("key agreement: invalid private key"));
  }
  return pub;
}

Result<SecretBytes> x25519(ByteView privateKey, ByteView peerPublic) {
  if (!sodiumReady()) return Fail(Error("key agreement: libsodium is unavailable"));
  if (privateKey.size() != kX25519Size || peerPublic.size() != kX25519Size) {
    return Fail(Error("key agreement: invalid key size"));
  }
  // The result is allocated at full size first, since libsodium writes 32 bytes straight into it.
  SecretBytes shared{Blob(kX25519Size)};
  // libsodium reports an all-zero result by a nonzero return, so no separate comparison is needed.
  if (crypto_scalarmult(shared.data(), privateKey.data(), peerPublic.data()) != 0) {
    return Fail(Error("key agreement: low-order public key"));
  }
  return shared;
}

Result<SecretBytes> hkdfSha256(ByteView secret, ByteView salt, ByteView info, std::size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  if (kdf == nullptr) return Fail(openSSLError("hkdf: unavailable"));
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so this one can go at once, before the
  // null check, and no path leaks it.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return Fail(openSSLError("hkdf: unavailable"));

  // A writable array because the constructor takes a non-const char pointer; the length 0 passed
  // with it means "measure the string".
  char digest[] = "SHA256";
  // Room for digest, key, salt, info and the end marker. Without a salt only four slots are used,
  // and the marker moves up with `p`.
  OSSL_PARAM params[5];
  OSSL_PARAM* p = params;
  *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mut(secret.data()), secret.size());
  if (!salt.empty()) {
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mut(salt.data()), salt.size());
  }
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mut(info.data()), info.size());
  *p = OSSL_PARAM_construct_end();

  SecretBytes out{Blob(length)};
  // HKDF can yield at most 255 blocks of 32 bytes, so a `length` above 8160 fails here.
  int rc = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  // Freed before `rc` is looked at, so success and failure both release it.
  EVP_KDF_CTX_free(ctx);
  if (rc != 1) return Fail(openSSLError("hkdf: derive"));
  return out;
}

Result<AesGcm> AesGcm::New(ByteView key) {
  // The cipher calls take the key as a bare pointer and read 32 bytes, so this is the only place
  // its length can be checked.
  if (key.size() != kGcmKeySize) {
    return Fail(base::Errorf("aes-gcm: key is {} bytes, want {}", key.size(), kGcmKeySize));
  }
  return AesGcm(key);
}

// The caller must never repeat a nonce under the same key: GCM then loses both secrecy and
// authenticity. Nothing here can notice a repeat.
Result<Blob> AesGcm::Seal(ByteView nonce, ByteView plaintext, ByteView ad) const {
  if (nonce.size() != kGcmNonceSize) return Fail(Error("aes-gcm: invalid nonce size"));
  // Both sizes are cast to int below; a larger one would turn negative or wrap.
  if (!fitsInt(plaintext.size()) || !fitsInt(ad.size())) return Fail(Error("aes-gcm: input too large"));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  Blob out(plaintext.size() + kGcmTagSize);
  int n = 0, tail = 0;
  // The chain stops at the first failing step, so a null context is never used. Additional data
  // goes in first, with a null output, and the second update then sets `n` to the ciphertext
  // length. The tag exists only after the final step and lands behind the text: 20 bytes of
  // plaintext give 20 + 16 = 36.
  bool ok = ctx != nullptr &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce.data()) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &n, ad.data(), static_cast<int>(ad.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), out.data(), &n, plaintext.data(),
                              static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize,
                                out.data() + plaintext.size()) == 1;
  if (!ok) return Fail(openSSLError("aes-gcm: seal"));
  return out;
}

Result<SecretBytes> AesGcm::Open(ByteView nonce, ByteView sealed, ByteView ad) const {
  if (nonce.size() != kGcmNonceSize) return Fail(Error("aes-gcm: invalid nonce size"));
  // Must come before the subtraction below, which would wrap for fewer than 16 bytes. Exactly 16
  // bytes is valid: the tag of an empty text.
  if (sealed.size() < kGcmTagSize) return Fail(Error("aes-gcm: message authentication failed"));
  if (!fitsInt(sealed.size()) || !fitsInt(ad.size())) return Fail(Error("aes-gcm: input too large"));
  const std::size_t textSize = sealed.size() - kGcmTagSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  SecretBytes out{Blob(textSize)};
  int n = 0, tail = 0;
  // Mirrors Seal, except that the expected tag is supplied before the final step, which compares
  // it.
  bool ok = ctx != nullptr &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce.data()) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &n, ad.data(), static_cast<int>(ad.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out.data(), &n, sealed.data(),
                              static_cast<int>(textSize)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize,
                                mut(sealed.data() + textSize)) == 1;
  if (!ok) return Fail(openSSLError("aes-gcm: open"));
  // The final step checks the tag; on a mismatch the plaintext (wiped with
  // `out`) must not be handed out.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &tail) != 1) {
    // Drops whatever a failed check queued, so the next error does not quote it.
    ERR_clear_error();
    return Fail(Error("aes-gcm: message authentication failed"));
  }
  return out;
}

}  // namespace velmorane::synccrypto
