// The OpenSSH private-key container ("openssh-key-v1"). The SSH layer reads
// it but hands back RSA keys without their CRT values, which OpenSSL then
// cannot encode, and it writes it only for Ed25519; so the container is
// read and written here, with OpenSSL's ciphers for encrypted ones.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstdint>
#include <memory>
#include <string>

#include "sshkey/internal.hpp"

namespace velmorane::sshkey {

namespace {

constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::string_view kLabel = "OPENSSH PRIVATE KEY";

struct BNFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using BN = std::unique_ptr<BIGNUM, BNFree>;

// Reads the SSH wire encoding: big-endian uint32 and length-prefixed strings.
struct WireReader {
  std::string_view rest;
  bool ok = true;

  std::uint32_t u32() {
    if (rest.size() < 4) {
      ok = false;
      return 0;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(rest.data());
    std::uint32_t v = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    rest.remove_prefix(4);
    return v;
  }
  std::string_view str() {
    std::uint32_t n = u32();
    if (!ok || n > rest.size()) {
      ok = false;
      return {};
    }
    std::string_view s = rest.substr(0, n);
    rest.remove_prefix(n);
    return s;
  }
  BN mpint() {
    std::string_view s = str();
    if (!ok) return nullptr;
    return BN(BN_bin2bn(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()), nullptr));
  }
};

struct WireWriter {
  std::string out;
  void u32(std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
  }
  void str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out.append(s);
  }
  void mpint(const BIGNUM* bn) {
    std::string buf(static_cast<size_t>(BN_bn2mpi(bn, nullptr)), '\0');
    BN_bn2mpi(bn, reinterpret_cast<unsigned char*>(buf.data()));
    out.append(buf);  // BN_bn2mpi already writes the SSH mpint form
    sodium_memzero(buf.data(), buf.size());
  }
  void wipe() { sodium_memzero(out.data(), out.size()); }
};

struct Wiped {
  std::string s;
  ~Wiped() { sodium_memzero(s.data(), s.size()); }
};

std::string_view groupForCurve(std::string_view curve) {
  if (curve == "nistp256") return "P-256";
  if (curve == "nistp384") return "P-384";
  if (curve == "nistp521") return "P-521";
  return {};
}

std::string_view curveForGroup(std::string_view group) {
  if (group == "prime256v1" || group == "P-256") return "nistp256";
  if (group == "secp384r1" || group == "P-384") return "nistp384";
  if (group == "secp521r1" || group == "P-521") return "nistp521";
  return {};
}

base::Result<PrivateKey> fromParams(const char* algorithm, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr);
  EVP_PKEY* pkey = nullptr;
  bool ok = params != nullptr && ctx != nullptr && EVP_PKEY_fromdata_init(ctx) > 0 &&
            EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params) > 0;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  if (!ok) return base::Fail(OpenSSLError("invalid key values"));
  return WrapKey(pkey);
}

base::Result<PrivateKey> readRSA(WireReader& r) {
  BN n = r.mpint(), e = r.mpint(), d = r.mpint(), iqmp = r.mpint(), p = r.mpint(), q = r.mpint();
  if (!r.ok || !n || !e || !d || !iqmp || !p || !q) return base::Fail("truncated RSA key");
  // OpenSSH leaves out d mod (p-1) and d mod (q-1); PKCS#8 needs them.
  BN dmp1(BN_new()), dmq1(BN_new()), p1(BN_dup(p.get())), q1(BN_dup(q.get()));
  BN_CTX* bnctx = BN_CTX_new();
  bool ok = dmp1 && dmq1 && p1 && q1 && bnctx && BN_sub_word(p1.get(), 1) && BN_sub_word(q1.get(), 1) &&
            BN_mod(dmp1.get(), d.get(), p1.get(), bnctx) && BN_mod(dmq1.get(), d.get(), q1.get(), bnctx);
  BN_CTX_free(bnctx);
  if (!ok) return base::Fail("invalid RSA key");
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get());
  return fromParams("RSA", bld.get());
}

base::Result<PrivateKey> readECDSA(WireReader& r, std::string_view type) {
  std::string_view curve = r.str();
  std::string_view point = r.str();
  BN d = r.mpint();
  std::string_view group = groupForCurve(curve);
  if (!r.ok || !d) return base::Fail("truncated ECDSA key");
  if (group.empty() || type != "ecdsa-sha2-" + std::string(curve)) return base::Fail("unsupported ECDSA curve");
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  std::string groupName(group);
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, groupName.c_str(), 0);
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get());
  return fromParams("EC", bld.get());
}

base::Result<PrivateKey> readEd25519(WireReader& r) {
  std::string_view pub = r.str();
  std::string_view priv = r.str();
  if (!r.ok || pub.size() != 32 || priv.size() != 64 || priv.substr(32) != pub) return base::Fail("invalid Ed25519 key");
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(priv.data()), 32);
  if (pkey == nullptr) return base::Fail(OpenSSLError("invalid Ed25519 key"));
  return WrapKey(pkey);
}

// The body between the PEM lines of the container, decoded.
base::Result<std::string> containerBytes(std::string_view text) {
  const std::string begin = "-----BEGIN " + std::string(kLabel) + "-----";
  const std::string end = "-----END " + std::string(kLabel) + "-----";
  size_t from = text.find(begin);
  size_t to = from == std::string_view::npos ? from : text.find(end, from);
  if (to == std::string_view::npos) return base::Fail("no OpenSSH private key found");
  return DecodeBase64(text.substr(from + begin.size(), to - from - begin.size()));
}

// Passphrases of hostile files must not stall the import for hours;
// OpenSSH writes 16 rounds unless told otherwise, and 100 is a strong
// choice that takes about a second.
constexpr std::uint32_t kMaxRounds = 1000;

struct CipherInfo {
  std::string_view name;
  const EVP_CIPHER* (*cipher)();
  size_t keyLen, ivLen;
};

constexpr CipherInfo kCiphers[] = {
    {"aes256-ctr", EVP_aes_256_ctr, 32, 16}, {"aes192-ctr", EVP_aes_192_ctr, 24, 16},
    {"aes128-ctr", EVP_aes_128_ctr, 16, 16}, {"aes256-cbc", EVP_aes_256_cbc, 32, 16},
    {"aes192-cbc", EVP_aes_192_cbc, 24, 16}, {"aes128-cbc", EVP_aes_128_cbc, 16, 16},
};

// The private section in the clear.
base::Result<std::string> decrypt(std::string_view cipherName, std::string_view kdf, std::string_view kdfOptions,
                                  std::string_view sealed, std::string_view passphrase) {
  const CipherInfo* info = nullptr;
  for (const auto& c : kCiphers) {
    if (c.name == cipherName) info = &c;
  }
  if (info == nullptr) return base::Fail("unsupported cipher " + std::string(cipherName));
  if (kdf != "bcrypt") return base::Fail("unsupported key derivation " + std::string(kdf));
  WireReader opts{kdfOptions};
  std::string_view salt = opts.str();
  std::uint32_t rounds = opts.u32();
  if (!opts.ok) return base::Fail("damaged key derivation options");
  if (rounds > kMaxRounds) return base::Fail("key derivation rounds exceed " + std::to_string(kMaxRounds));
  if (sealed.size() % 16 != 0) return base::Fail("damaged OpenSSH private key");
  auto derived = BcryptPBKDF(passphrase, salt, info->keyLen + info->ivLen, rounds);
  if (!derived) return base::Fail(derived.error());
  Wiped keyIV{std::move(*derived)};
  Wiped plain{std::string(sealed.size(), '\0')};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  bool ok = ctx != nullptr &&
            EVP_DecryptInit_ex(ctx, info->cipher(), nullptr, reinterpret_cast<const unsigned char*>(keyIV.s.data()),
                               reinterpret_cast<const unsigned char*>(keyIV.s.data() + info->keyLen)) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.s.data()), &n,
                              reinterpret_cast<const unsigned char*>(sealed.data()), static_cast<int>(sealed.size())) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok || static_cast<size_t>(n) != sealed.size()) return base::Fail(OpenSSLError("decryption failed"));
  return std::move(plain.s);
}

}  // namespace

base::Result<PrivateKey> ParseOpenSSH(std::string_view text, std::string_view passphrase) {
  auto bytes = containerBytes(text);
  if (!bytes) return base::Fail(bytes.error());
  Wiped data{std::move(*bytes)};
  std::string_view all(data.s);
  if (all.substr(0, kMagic.size()) != kMagic) return base::Fail("not an OpenSSH private key");
  WireReader r{all.substr(kMagic.size())};
  std::string_view cipher = r.str();
  std::string_view kdf = r.str();
  std::string_view kdfOptions = r.str();
  std::uint32_t count = r.u32();
  r.str();  // public key
  std::string_view priv = r.str();
  if (!r.ok) return base::Fail("truncated OpenSSH private key");
  if (count != 1) return base::Fail("OpenSSH private key files with several keys are not supported");
  Wiped clear;
  bool encrypted = cipher != "none" || kdf != "none";
  if (encrypted) {
    if (passphrase.empty()) return base::Fail(ErrPassphraseRequired);
    auto opened = decrypt(cipher, kdf, kdfOptions, priv, passphrase);
    if (!opened) return base::Fail(opened.error());
    clear.s = std::move(*opened);
    priv = clear.s;
  }
  WireReader k{priv};
  std::uint32_t check1 = k.u32(), check2 = k.u32();
  if (!k.ok || check1 != check2) {
    return base::Fail(encrypted ? "wrong passphrase or damaged key" : "damaged OpenSSH private key");
  }
  std::string_view type = k.str();
  if (type == "ssh-rsa") return readRSA(k);
  if (type == "ssh-ed25519") return readEd25519(k);
  if (type.substr(0, 11) == "ecdsa-sha2-") return readECDSA(k, type);
  return base::Fail("unsupported key type " + std::string(type));
}

base::Result<std::string> WriteOpenSSH(EVP_PKEY* pkey, std::string_view comment) {
  WireWriter pub, priv;
  std::uint32_t check = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check) != 1) return base::Fail("no random bytes");
  priv.u32(check);
  priv.u32(check);
  switch (EVP_PKEY_get_base_id(pkey)) {
    case EVP_PKEY_ED25519: {
      std::string raw(32, '\0'), seed(32, '\0');
      size_t n = 32, m = 32;
      if (EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(raw.data()), &n) != 1 ||
          EVP_PKEY_get_raw_private_key(pkey, reinterpret_cast<unsigned char*>(seed.data()), &m) != 1) {
        return base::Fail(OpenSSLError("invalid Ed25519 key"));
      }
      pub.str("ssh-ed25519");
      pub.str(raw);
      priv.str("ssh-ed25519");
      priv.str(raw);
      Wiped both{seed + raw};
      sodium_memzero(seed.data(), seed.size());
      priv.str(both.s);
      break;
    }
    case EVP_PKEY_RSA: {
      BIGNUM *n = nullptr, *e = nullptr, *d = nullptr, *p = nullptr, *q = nullptr, *iqmp = nullptr;
      bool ok = EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
                EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e) == 1 &&
                EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_D, &d) == 1 &&
                EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1, &p) == 1 &&
                EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2, &q) == 1 &&
                EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &iqmp) == 1;
      BN hold[] = {BN(n), BN(e), BN(d), BN(p), BN(q), BN(iqmp)};
      if (!ok) return base::Fail(OpenSSLError("incomplete RSA key"));
      pub.str("ssh-rsa");
      pub.mpint(e);
      pub.mpint(n);
      priv.str("ssh-rsa");
      for (const BIGNUM* v : {n, e, d, iqmp, p, q}) priv.mpint(v);
      break;
    }
    case EVP_PKEY_EC: {
      char group[64] = {};
      std::string point(256, '\0');
      size_t len = 0;
      BIGNUM* d = nullptr;
      bool ok = EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) == 1 &&
                EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY,
                                                reinterpret_cast<unsigned char*>(point.data()), point.size(), &len) == 1 &&
                EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1;
      BN hold(d);
      std::string curve(curveForGroup(group));
      if (!ok || curve.empty()) return base::Fail(OpenSSLError("unsupported ECDSA key"));
      point.resize(len);
      std::string type = "ecdsa-sha2-" + curve;
      pub.str(type);
      pub.str(curve);
      pub.str(point);
      priv.str(type);
      priv.str(curve);
      priv.str(point);
      priv.mpint(d);
      break;
    }
    default:
      return base::Fail("unsupported key type");
  }
  priv.str(comment);
  // Padding 1, 2, 3, ... up to the cipher block size, 8 for "none".
  for (char pad = 1; priv.out.size() % 8 != 0; ++pad) priv.out.push_back(pad);

  WireWriter file;
  file.out.append(kMagic);
  file.str("none");
  file.str("none");
  file.str("");
  file.u32(1);
  file.str(pub.out);
  file.str(priv.out);
  priv.wipe();
  std::string pem = EncodePEM(kLabel, file.out);
  file.wipe();
  return pem;
}

}  // namespace velmorane::sshkey
