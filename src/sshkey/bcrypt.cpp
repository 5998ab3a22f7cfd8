// OpenSSH's bcrypt_pbkdf, the key derivation of passphrase-protected
// OpenSSH private keys. Neither OpenSSL nor the SSH layer offers it as a
// function; OpenSSL provides the Blowfish rounds and SHA-512.

#define OPENSSL_SUPPRESS_DEPRECATED  // Blowfish's low-level rounds
#include <openssl/blowfish.h>
#include <openssl/bn.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include "sshkey/internal.hpp"

namespace velmorane::sshkey {

namespace {

static_assert(sizeof(BF_LONG) == 4);

constexpr int kStateWords = BF_ROUNDS + 2 + 4 * 256;

// Blowfish starts from the hexadecimal digits of pi's fractional part.
// They are computed once by Machin's formula, pi = 16 atan(1/5) -
// 4 atan(1/239), in fixed point with guard bits, rather than carried as a
// 4 KiB table.
const BF_KEY& initialState() {
  static const BF_KEY state = [] {
    constexpr int kBits = kStateWords * 32;
    constexpr int kGuard = 64;
    BF_KEY s{};
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* pi = BN_new();
    BIGNUM* term = BN_new();
    BIGNUM* part = BN_new();
    auto atanInverse = [&](BN_ULONG x, BN_ULONG factor, bool add) {
      // factor * atan(1/x) = factor * sum (-1)^k / ((2k+1) x^(2k+1))
      BN_one(term);
      BN_lshift(term, term, kBits + kGuard + 4);
      BN_mul_word(term, factor);
      BN_div_word(term, x);
      for (BN_ULONG k = 0; !BN_is_zero(term); ++k) {
        BN_copy(part, term);
        BN_div_word(part, 2 * k + 1);
        bool positive = (k % 2 == 0) == add;
        if (positive) {
          BN_add(pi, pi, part);
        } else {
          BN_sub(pi, pi, part);
        }
        BN_div_word(term, x * x);
      }
    };
    BN_zero(pi);
    atanInverse(5, 16, true);
    atanInverse(239, 4, false);
    BN_rshift(pi, pi, kGuard + 4);
    BN_mask_bits(pi, kBits);  // drops the integer part, 3
    std::array<unsigned char, kBits / 8> digits{};
    BN_bn2binpad(pi, digits.data(), static_cast<int>(digits.size()));
    BN_free(part);
    BN_free(term);
    BN_free(pi);
    BN_CTX_free(ctx);
    auto word = [&](int i) {
      const unsigned char* b = digits.data() + 4 * i;
      return (static_cast<BF_LONG>(b[0]) << 24) | (static_cast<BF_LONG>(b[1]) << 16) | (static_cast<BF_LONG>(b[2]) << 8) | b[3];
    };
    for (int i = 0; i < BF_ROUNDS + 2; ++i) s.P[i] = word(i);
    for (int i = 0; i < 4 * 256; ++i) s.S[i] = word(BF_ROUNDS + 2 + i);
    return s;
  }();
  return state;
}

// Four bytes of `data`, big-endian, wrapping around at its end.
BF_LONG streamWord(const unsigned char* data, size_t len, size_t& pos) {
  BF_LONG w = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos >= len) pos = 0;
    w = (w << 8) | data[pos++];
  }
  return w;
}

// The expensive key schedule: the key is mixed into P, then P and S are
// replaced by successive encryptions, each input mixed with `salt` when
// one is given.
void expand(BF_KEY& s, const unsigned char* salt, size_t saltLen, const unsigned char* key, size_t keyLen) {
  size_t pos = 0;
  for (int i = 0; i < BF_ROUNDS + 2; ++i) s.P[i] ^= streamWord(key, keyLen, pos);
  pos = 0;
  BF_LONG block[2] = {0, 0};
  auto next = [&](BF_LONG* out) {
    if (salt != nullptr) {
      block[0] ^= streamWord(salt, saltLen, pos);
      block[1] ^= streamWord(salt, saltLen, pos);
    }
    BF_encrypt(block, &s);
    out[0] = block[0];
    out[1] = block[1];
  };
  for (int i = 0; i < BF_ROUNDS + 2; i += 2) next(&s.P[i]);
  for (int i = 0; i < 4 * 256; i += 2) next(&s.S[i]);
}

constexpr size_t kHashSize = 32;

void bcryptHash(const unsigned char* sha2pass, const unsigned char* sha2salt, unsigned char* out) {
  auto state = std::make_unique<BF_KEY>(initialState());
  expand(*state, sha2salt, SHA512_DIGEST_LENGTH, sha2pass, SHA512_DIGEST_LENGTH);
  for (int i = 0; i < 64; ++i) {
    expand(*state, nullptr, 0, sha2salt, SHA512_DIGEST_LENGTH);
    expand(*state, nullptr, 0, sha2pass, SHA512_DIGEST_LENGTH);
  }
  static constexpr unsigned char kText[] = "OxychromaticBlowfishSwatDynamite";
  BF_LONG data[kHashSize / 4];
  size_t pos = 0;
  for (auto& w : data) w = streamWord(kText, kHashSize, pos);
  for (int i = 0; i < 64; ++i) {
    for (size_t b = 0; b < kHashSize / 4; b += 2) BF_encrypt(&data[b], state.get());
  }
  for (size_t i = 0; i < kHashSize / 4; ++i) {
    for (int k = 0; k < 4; ++k) out[4 * i + static_cast<size_t>(k)] = static_cast<unsigned char>(data[i] >> (8 * k));
  }
  sodium_memzero(state.get(), sizeof(BF_KEY));
  sodium_memzero(data, sizeof data);
}

}  // namespace

base::Result<std::string> BcryptPBKDF(std::string_view pass, std::string_view salt, size_t keyLen,
                                      unsigned rounds) {
  if (rounds < 1 || pass.empty() || salt.empty() || keyLen == 0 || keyLen > kHashSize * kHashSize) {
    return base::Fail("invalid key derivation parameters");
  }
  std::string key(keyLen, '\0');
  const size_t stride = (keyLen + kHashSize - 1) / kHashSize;
  size_t amount = (keyLen + stride - 1) / stride;
  unsigned char sha2pass[SHA512_DIGEST_LENGTH], sha2salt[SHA512_DIGEST_LENGTH];
  unsigned char out[kHashSize], tmp[kHashSize];
  SHA512(reinterpret_cast<const unsigned char*>(pass.data()), pass.size(), sha2pass);
  size_t remaining = keyLen;
  for (std::uint32_t count = 1; remaining > 0; ++count) {
    std::string countSalt(salt);
    for (int shift = 24; shift >= 0; shift -= 8) countSalt.push_back(static_cast<char>((count >> shift) & 0xff));
    SHA512(reinterpret_cast<const unsigned char*>(countSalt.data()), countSalt.size(), sha2salt);
    bcryptHash(sha2pass, sha2salt, tmp);
    std::copy(tmp, tmp + kHashSize, out);
    for (unsigned r = 1; r < rounds; ++r) {
      SHA512(tmp, kHashSize, sha2salt);
      bcryptHash(sha2pass, sha2salt, tmp);
      for (size_t j = 0; j < kHashSize; ++j) out[j] ^= tmp[j];
    }
    // Unlike PBKDF2, the output bytes are spread over the whole key.
    amount = std::min(amount, remaining);
    size_t i = 0;
    for (; i < amount; ++i) {
      size_t dest = i * stride + (count - 1);
      if (dest >= keyLen) break;
      key[dest] = static_cast<char>(out[i]);
    }
    remaining -= i;
  }
  sodium_memzero(sha2pass, sizeof sha2pass);
  sodium_memzero(sha2salt, sizeof sha2salt);
  sodium_memzero(out, sizeof out);
  sodium_memzero(tmp, sizeof tmp);
  return key;
}

}  // namespace velmorane::sshkey
