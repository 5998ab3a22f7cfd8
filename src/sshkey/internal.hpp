#pragma once
// What sshkey.cpp and openssh.cpp share: the key holder and the OpenSSH
// private-key container, which neither the SSH layer nor OpenSSL reads
// or writes for every key type.

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "sshkey/sshkey.hpp"

namespace velmorane::sshkey {

struct PrivateKey::Impl {
  explicit Impl(EVP_PKEY* k) : pkey(k) {}
  ~Impl() { EVP_PKEY_free(pkey); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  EVP_PKEY* pkey;
};

// Wraps an owned key.
[[nodiscard]] PrivateKey WrapKey(EVP_PKEY* pkey);

// An "OPENSSH PRIVATE KEY" file. Encrypted files need the passphrase.
[[nodiscard]] base::Result<PrivateKey> ParseOpenSSH(std::string_view text, std::string_view passphrase);
[[nodiscard]] base::Result<std::string> WriteOpenSSH(EVP_PKEY* pkey, std::string_view comment);

// OpenSSH's bcrypt_pbkdf: `keyLen` bytes from the passphrase and salt.
[[nodiscard]] base::Result<std::string> BcryptPBKDF(std::string_view pass, std::string_view salt, size_t keyLen,
                                                    unsigned rounds);

// The last OpenSSL error as text (and the queue cleared), or `fallback`.
[[nodiscard]] std::string OpenSSLError(std::string_view fallback);

}  // namespace velmorane::sshkey
