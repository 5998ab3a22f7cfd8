#pragma once
// The steps of writing and reading a passphrase-sealed file, apart so that
// tests can seal any content under cheap parameters, and the fuzz target
// reaches the parsers of outside bytes without paying for Argon2id.

#include "synccrypto/sealedfile.hpp"
#include "vault/crypto.hpp"

namespace velmorane::synccrypto {

// The envelope as it is stored; one layout for both kinds.
struct SealedEnvelope {
  std::int64_t Schema = 0;
  vault::KDFParams KDF;
  Blob WrappedDEK;
  Blob Sealed;
};

// Derives the passphrase key with `params`, wraps a fresh data key under it
// and seals `content` with the data key under `label`: the whole file.
[[nodiscard]] base::Result<Blob> sealContent(ByteView passphrase, ByteView content,
                                             std::string_view label, const vault::KDFParams& params);
// The envelope's JSON; the kinds word their own failures around the cause.
[[nodiscard]] base::Result<SealedEnvelope> parseEnvelope(ByteView file);
// Content JSON to values; failures are the causes of "decode payload".
[[nodiscard]] base::Result<RecoveryKit> decodeRecoveryKit(ByteView content);
[[nodiscard]] base::Result<syncpkg::Payload> decodePayload(ByteView content);

}  // namespace velmorane::synccrypto
