// Sync payloads are opened from changes any member of a shared vault may
// have sealed: whatever they hold must decode or fail, never crash, and a
// decoded payload must survive its own encoding and the conflict summary.

#include <cstddef>
#include <cstdint>

#include "vault/sync_impl.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmorane::vault;
  auto payload = decodeSyncPayload(ByteView(data, size));
  if (!payload) return 0;
  if (payload->record) (void)safeConflictSummary(*payload->record);
  auto text = encodeSyncPayload(*payload);
  if (!text) return 0;
  auto again = decodeSyncPayload(AsBytes(*text));
  if (!again || !syncPayloadEquivalent(*payload, *again)) __builtin_trap();
  return 0;
}
