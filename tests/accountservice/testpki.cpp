/*
 * Builds X.509 certificates in memory with OpenSSL and hands them out as PEM text. Authority and
 * server certificates alike go through makeCert, steered by its issuer arguments and CA flag. The
 * authority keeps its certificate and key as PEM, so Issue parses them again for each signature,
 * while SelfSigned needs no authority. Key, Cert and Bio release the OpenSSL objects they hold
 * when they leave scope.
 */
#include "testpki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace velmorane::accountdouble {

namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // The BIO keeps ownership of data, so the text is copied out before the caller frees it.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string keyPEM(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // With no cipher given, the key is written unencrypted and can be read back without a
  // passphrase.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(bio.get());
}

std::string certPEM(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return bioText(bio.get());
}

bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed whether or not it was added.
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` named `cn`, signed by `issuerKey` as `issuer`
// (itself when null).
base::Result<Cert> makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey,
                            bool ca, const std::string& altNames) {
  static long serial = 1;
  Cert cert(X509_new());
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
  // Starts an hour in the past, so a slightly slow clock still accepts it; the whole span is 25
  // hours.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24L * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // The chain stops at the first failure. The "hash" identifier is computed from the public key,
  // so X509_set_pubkey must have run. Only a server certificate uses altNames; only an authority
  // gets the signing key usages.
  bool ok = addExtension(cert.get(), signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE") &&
            addExtension(cert.get(), signer, NID_subject_key_identifier, "hash") &&
            (ca || addExtension(cert.get(), signer, NID_subject_alt_name, altNames)) &&
            (!ca || addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign"));
  // Signing comes last because the signature covers the fields and extensions set above.
  if (!ok || X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0) {
    return base::Fail("test certificate: cannot build " + cn);
  }
  return cert;
}

Key newKey() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

}  // namespace

base::Result<TestCA> TestCA::New() {
  Key key = newKey();
  auto cert = makeCert(key.get(), "Velmorane Test CA", nullptr, nullptr, true, "");
  if (!cert) return base::Fail(cert.error());
  TestCA ca;
  ca.ca_ = {certPEM(cert->get()), keyPEM(key.get())};
  return ca;
}

base::Result<Certificate> TestCA::Issue(const std::string& altNames) const {
  // These BIOs read the strings of ca_ in place, without a copy.
  Bio certBio(BIO_new_mem_buf(ca_.certificatePEM.data(), static_cast<int>(ca_.certificatePEM.size())));
  Bio keyBio(BIO_new_mem_buf(ca_.privateKeyPEM.data(), static_cast<int>(ca_.privateKeyPEM.size())));
  Cert caCert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  Key caKey(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  Key key = newKey();
  auto cert = makeCert(key.get(), "account service", caCert.get(), caKey.get(), false, altNames);
  if (!cert) return base::Fail(cert.error());
  return Certificate{certPEM(cert->get()), keyPEM(key.get())};
}

base::Result<Certificate> SelfSigned(const std::string& altNames) {
  Key key = newKey();
  auto cert = makeCert(key.get(), "account service", nullptr, nullptr, false, altNames);
  if (!cert) return base::Fail(cert.error());
  return Certificate{certPEM(cert->get()), keyPEM(key.get())};
}

}  // namespace velmorane::accountdouble
