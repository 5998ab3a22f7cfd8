#pragma once
// What the syncer's source files share and nobody else needs.

#include <cstdint>
#include <string>

#include "cloudsync/records.hpp"
#include "synccrypto/devicekey.hpp"
#include "synccrypto/keyring.hpp"
#include "vault/sync_types.hpp"

namespace velmorane::cloudsync {

// Replaces the profile's cached keyring (old keys wiped) by a copy of `ring`.
void storeRing(vault::SyncProfile& p, const synccrypto::Keyring& ring);

// Both halves of an account device's key pair have the X25519 size.
[[nodiscard]] inline bool deviceKeysValid(ByteView devicePrivate, ByteView devicePublic) {
  return devicePrivate.size() == synccrypto::kDeviceKeySize && devicePublic.size() == synccrypto::kDeviceKeySize;
}

// The profile fields the linking operations share: server, device, device
// keys and the vault's service session.
[[nodiscard]] vault::SyncProfile linkedProfile(const std::string& serverURL, const std::string& deviceName,
                                               ByteView devicePrivate, ByteView devicePublic,
                                               const Session& session, std::int64_t now);

}  // namespace velmorane::cloudsync
