#pragma once
// SSH private and public keys in the forms the keychain stores and the
// OpenSSH tools read: parsing every usual private-key file (OpenSSH, PKCS#8,
// PKCS#1 RSA, SEC1 EC, with or without a passphrase), generating Ed25519
// keys, and writing PKCS#8, OpenSSH private keys and authorized-keys lines.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velmorane::sshkey {

enum class Algorithm { RSA, ECDSA, Ed25519, Other };

// "the key is passphrase protected": an encrypted key given no passphrase.
extern const base::Error ErrPassphraseRequired;

// A private key held by OpenSSL. Moving is cheap; copies are not offered.
class PrivateKey {
 public:
  PrivateKey();
  ~PrivateKey();
  PrivateKey(PrivateKey&&) noexcept;
  PrivateKey& operator=(PrivateKey&&) noexcept;

  [[nodiscard]] Algorithm Type() const;
  // The unencrypted PKCS#8 DER of the key.
  [[nodiscard]] base::Result<std::string> PKCS8() const;
  // The authorized-keys line ("ssh-ed25519 AAAA..."), no comment, no line
  // feed; built by the SSH layer from the OpenSSH form, so a key it could
  // not sign with fails here.
  [[nodiscard]] base::Result<std::string> AuthorizedKey() const;
  // An unencrypted OpenSSH private-key file ("OPENSSH PRIVATE KEY"). This
  // is the form to hand the SSH layer: it cannot sign with an Ed25519 key
  // read from PKCS#8.
  [[nodiscard]] base::Result<std::string> OpenSSHPEM(std::string_view comment) const;

  struct Impl;
  explicit PrivateKey(std::unique_ptr<Impl> impl);
  [[nodiscard]] const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Parses a private-key file. The passphrase is used only for an encrypted
// key; an encrypted key without one fails with ErrPassphraseRequired.
[[nodiscard]] base::Result<PrivateKey> ParsePrivateKey(std::string_view data, std::string_view passphrase);

// A new Ed25519 key from the system's secure random source.
[[nodiscard]] base::Result<PrivateKey> GenerateEd25519();

// One PEM block of `label` over `der`: base64 lines of 64 characters and a
// line feed after the end line.
[[nodiscard]] std::string EncodePEM(std::string_view label, std::string_view der);

// True when the text holds the begin line of a private-key PEM block
// (OpenSSH, PKCS#8, PKCS#1 RSA or SEC1 EC).
[[nodiscard]] bool ContainsPrivateKeyHeader(std::string_view data);

// One authorized-keys line, split.
struct PublicKey {
  std::string Options;  // empty when the line has none
  std::string Type;     // "ssh-ed25519", ...
  std::string Blob;     // the wire encoding
  std::string Comment;  // trimmed; may be empty
  // "<type> <base64>", without options or comment.
  [[nodiscard]] std::string Line() const;
  // "SHA256:" and the unpadded base64 of the SHA-256 of Blob.
  [[nodiscard]] std::string Fingerprint() const;
};

// Parses the first line of `text` as an authorized-keys line. The key must
// be one the SSH layer reads, its type must match its encoding.
[[nodiscard]] base::Result<PublicKey> ParseAuthorizedKey(std::string_view text);

// Overwrites secret bytes before the string lets go of them.
void Wipe(std::string& secret) noexcept;

// Standard base64 with padding, and its reverse.
[[nodiscard]] std::string EncodeBase64(std::string_view bytes);
[[nodiscard]] base::Result<std::string> DecodeBase64(std::string_view text);

}  // namespace velmorane::sshkey
