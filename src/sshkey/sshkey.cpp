#include "sshkey/sshkey.hpp"

#include <libssh/libssh.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <array>
#include <memory>

#include "base/base64.hpp"
#include "base/strings.hpp"
#include "sshkey/internal.hpp"
#include "transport/knownhosts/knownhosts.hpp"

namespace velmorane::sshkey {

const base::Error ErrPassphraseRequired("the key is passphrase protected");

namespace {

struct SSHKeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using SSHKeyPtr = std::unique_ptr<ssh_key_struct, SSHKeyFree>;

struct BIOFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

constexpr std::string_view kOpenSSHBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";

// Hands OpenSSL the passphrase; without one an encrypted key fails instead
// of OpenSSL asking on the terminal.
int passphraseCallback(char* buf, int size, int, void* u) {
  const auto* pass = static_cast<const std::string_view*>(u);
  if (pass->empty() || pass->size() > static_cast<size_t>(size)) return -1;
  std::copy(pass->begin(), pass->end(), buf);
  return static_cast<int>(pass->size());
}

bool looksEncryptedPEM(std::string_view data) {
  return data.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos ||
         data.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos;
}

base::Result<PrivateKey> parseOnce(std::string_view data, std::string_view passphrase) {
  if (data.find(kOpenSSHBegin) != std::string_view::npos) return ParseOpenSSH(data, passphrase);
  if (passphrase.empty() && looksEncryptedPEM(data)) return base::Fail(ErrPassphraseRequired);
  std::unique_ptr<BIO, BIOFree> bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  if (!bio) return base::Fail("out of memory");
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio.get(), nullptr, passphraseCallback, &passphrase);
  if (pkey == nullptr) return base::Fail(OpenSSLError("no private key found"));
  return WrapKey(pkey);
}

}  // namespace

std::string OpenSSLError(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  std::string text(fallback);
  if (code != 0) {
    std::array<char, 256> buf{};
    ERR_error_string_n(code, buf.data(), buf.size());
    if (const char* reason = ERR_reason_error_string(code)) text = reason;
  }
  ERR_clear_error();
  return text;
}

PrivateKey WrapKey(EVP_PKEY* pkey) { return PrivateKey(std::make_unique<PrivateKey::Impl>(pkey)); }

PrivateKey::PrivateKey() = default;
PrivateKey::~PrivateKey() = default;
PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
PrivateKey& PrivateKey::operator=(PrivateKey&&) noexcept = default;
PrivateKey::PrivateKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Algorithm PrivateKey::Type() const {
  switch (EVP_PKEY_get_base_id(impl_->pkey)) {
    case EVP_PKEY_RSA:
      return Algorithm::RSA;
    case EVP_PKEY_EC:
      return Algorithm::ECDSA;
    case EVP_PKEY_ED25519:
      return Algorithm::Ed25519;
    default:
      return Algorithm::Other;
  }
}

base::Result<std::string> PrivateKey::PKCS8() const {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(impl_->pkey);
  if (info == nullptr) return base::Fail(OpenSSLError("key type has no PKCS#8 form"));
  unsigned char* der = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (n <= 0) return base::Fail(OpenSSLError("encoding failed"));
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_clear_free(der, static_cast<size_t>(n));
  return out;
}

base::Result<std::string> PrivateKey::AuthorizedKey() const {
  // The SSH layer reads Ed25519 keys only from the OpenSSH container (from
  // PKCS#8 it imports them without their public half), so it gets that form.
  auto pem = OpenSSHPEM("");
  if (!pem) return base::Fail(pem.error());
  ssh_key raw = nullptr;
  int rc = ssh_pki_import_privkey_base64(pem->c_str(), nullptr, nullptr, nullptr, &raw);
  sodium_memzero(pem->data(), pem->size());
  SSHKeyPtr priv(raw);
  if (rc != SSH_OK) return base::Fail("the SSH layer cannot use this key");
  ssh_key pubRaw = nullptr;
  if (ssh_pki_export_privkey_to_pubkey(priv.get(), &pubRaw) != SSH_OK) return base::Fail("no public key");
  SSHKeyPtr pub(pubRaw);
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(pub.get(), &b64) != SSH_OK) return base::Fail("no public key");
  std::string line = std::string(ssh_key_type_to_char(ssh_key_type(pub.get()))) + " " + b64;
  ssh_string_free_char(b64);
  return line;
}

base::Result<std::string> PrivateKey::OpenSSHPEM(std::string_view comment) const {
  return WriteOpenSSH(impl_->pkey, comment);
}

base::Result<PrivateKey> ParsePrivateKey(std::string_view data, std::string_view passphrase) {
  auto key = parseOnce(data, "");
  // A passphrase given for a plain key is never used.
  if (!key && !passphrase.empty()) key = parseOnce(data, passphrase);
  return key;
}

base::Result<PrivateKey> GenerateEd25519() {
  if (sodium_init() < 0) return base::Fail("libsodium unavailable");
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
  crypto_sign_keypair(pk.data(), sk.data());
  crypto_sign_ed25519_sk_to_seed(seed.data(), sk.data());
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  sodium_memzero(sk.data(), sk.size());
  sodium_memzero(seed.data(), seed.size());
  if (pkey == nullptr) return base::Fail(OpenSSLError("Ed25519 unavailable"));
  return WrapKey(pkey);
}

void Wipe(std::string& secret) noexcept { sodium_memzero(secret.data(), secret.size()); }

std::string EncodeBase64(std::string_view bytes) {
  return base::EncodeBase64({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// PEM bodies and pasted key lines wrap and indent their base64: the blanks go,
// everything else must be strict standard base64.
base::Result<std::string> DecodeBase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') clean.push_back(c);
  }
  auto bytes = base::DecodeBase64(clean);
  if (!bytes) return base::Fail("invalid base64");
  return std::string(bytes->begin(), bytes->end());
}

std::string EncodePEM(std::string_view label, std::string_view der) {
  std::string b64 = EncodeBase64(der);
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += "-----END " + std::string(label) + "-----\n";
  sodium_memzero(b64.data(), b64.size());
  return out;
}

bool ContainsPrivateKeyHeader(std::string_view data) {
  for (std::string_view label : {"OPENSSH PRIVATE KEY", "PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY"}) {
    if (data.find("-----BEGIN " + std::string(label) + "-----") != std::string_view::npos) return true;
  }
  return false;
}

std::string PublicKey::Line() const { return Type + " " + EncodeBase64(Blob); }

std::string PublicKey::Fingerprint() const { return knownhosts::FingerprintSHA256(Blob); }

namespace {

bool isKeyType(std::string_view word) {
  return ssh_key_type_from_name(std::string(word).c_str()) != SSH_KEYTYPE_UNKNOWN;
}

// The next blank-separated field; blanks inside double quotes (option
// values) do not end it.
std::string_view nextField(std::string_view& rest) {
  rest = base::TrimSpace(rest);
  size_t i = 0;
  bool quoted = false;
  for (; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '\\' && quoted && i + 1 < rest.size()) {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      break;
    }
  }
  std::string_view field = rest.substr(0, i);
  rest.remove_prefix(i);
  return field;
}

}  // namespace

base::Result<PublicKey> ParseAuthorizedKey(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view rest = line;
  PublicKey key;
  std::string_view first = nextField(rest);
  if (first.empty()) return base::Fail("no key found");
  std::string_view type = first;
  if (!isKeyType(first)) {
    key.Options = std::string(first);
    type = nextField(rest);
  }
  std::string_view b64 = nextField(rest);
  if (!isKeyType(type) || b64.empty()) return base::Fail("no key found");
  auto blob = DecodeBase64(b64);
  if (!blob) return base::Fail("invalid key encoding");
  ssh_key raw = nullptr;
  // The SSH layer checks that the encoding is a key of the named type.
  if (ssh_pki_import_pubkey_base64(std::string(b64).c_str(), ssh_key_type_from_name(std::string(type).c_str()),
                                   &raw) != SSH_OK) {
    return base::Fail("invalid key encoding");
  }
  SSHKeyPtr parsed(raw);
  const auto* b = reinterpret_cast<const unsigned char*>(blob->data());
  if (blob->size() < 4 + type.size() ||
      ((size_t{b[0]} << 24) | (size_t{b[1]} << 16) | (size_t{b[2]} << 8) | b[3]) != type.size() ||
      blob->compare(4, type.size(), type) != 0) {
    return base::Fail("key type does not match its encoding");
  }
  key.Type = std::string(type);
  key.Blob = std::move(*blob);
  key.Comment = std::string(base::TrimSpace(rest));
  return key;
}

}  // namespace velmorane::sshkey
