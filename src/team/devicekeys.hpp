#pragma once
// The devices a vault's keyring may be wrapped for. The service lists them,
// but a service that lies could slip a key of its own into the list; which
// listed keys are actually used is decided in one place (KeyAccess), and
// every path that hands out or replaces a vault key asks it.

#include <map>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "cloudsync/syncer.hpp"

namespace velmorane::team {

// "sync: active device has an invalid public key"
extern const base::Error ErrInvalidDeviceKey;
// "sync: no active device remains for key rotation"
extern const base::Error ErrNoActiveDevice;

// The devices a vault's keyring goes to, with their names as the service
// lists them.
struct DeviceKeySet {
  cloudsync::Syncer::DeviceTable Keys;
  std::map<std::string, std::string> Names;
};

// The team's devices (those listed without a status or as "active") or,
// without a team, the account's devices whose status is "active". A key that is not 32 bytes of standard base64 fails the whole
// set; so does an empty one.
[[nodiscard]] base::Result<DeviceKeySet> activeVaultDeviceKeys(const base::Context& ctx,
                                                               const cloudsync::Client& client,
                                                               const std::string& accessToken,
                                                               const std::string& teamID);

// The listed devices whose key may receive the vault's keyring now, and
// what the user said about them.
struct UsableDeviceKeys {
  cloudsync::Syncer::DeviceTable Keys;
  cloudsync::Syncer::DeviceTrust Trust;
};

class KeyAccess {
 public:
  virtual ~KeyAccess() = default;
  // The entitled devices of `teamID` (the account's own when empty) whose
  // key this device may wrap the local vault's keyring for; the ones held
  // back are the implementation's to show to the user. Fails as
  // activeVaultDeviceKeys does; may be empty when every device is held.
  [[nodiscard]] virtual base::Result<UsableDeviceKeys> usableDeviceKeys(const base::Context& ctx,
                                                                        const cloudsync::Client& client,
                                                                        const std::string& accessToken,
                                                                        const std::string& vaultID,
                                                                        const std::string& teamID) = 0;
};

}  // namespace velmorane::team
