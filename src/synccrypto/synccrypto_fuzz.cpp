// The parsers of a sealed file's outside bytes: its envelope, and the
// content and keyring JSON behind it.

#include <cstddef>
#include <cstdint>

#include "synccrypto/keyring.hpp"
#include "synccrypto/sealedfile_internal.hpp"

using namespace velmorane::synccrypto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  ByteView input(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      if (auto env = parseEnvelope(input); env) (void)env->KDF.withinLimits();
      break;
    case 1:
      (void)decodeRecoveryKit(input);
      break;
    case 2:
      (void)decodePayload(input);
      break;
    default:
      if (auto ring = DecodeKeyring(input, static_cast<std::int64_t>(size % 3)); ring) (void)ring->Encode();
      break;
  }
  return 0;
}
