#include "team/devicekeys.hpp"

#include "base/base64.hpp"
#include "synccrypto/devicekey.hpp"

namespace velmorane::team {

const base::Error ErrInvalidDeviceKey("sync: active device has an invalid public key");
const base::Error ErrNoActiveDevice("sync: no active device remains for key rotation");

base::Result<DeviceKeySet> activeVaultDeviceKeys(const base::Context& ctx, const cloudsync::Client& client,
                                                 const std::string& accessToken, const std::string& teamID) {
  // Device id -> name and key text; a later row with the same id wins.
  std::map<std::string, std::pair<std::string, std::string>> listed;
  if (!teamID.empty()) {
    auto rows = client.TeamDevices(ctx, accessToken, teamID);
    if (!rows) return base::Fail(rows.error());
    // A row without a status is taken as listed; one the service marks as
    // anything but "active" (revoked, not yet approved) is not.
    for (const auto& d : *rows) {
      if (d.Status.empty() || d.Status == "active") listed[d.ID] = {d.Name, d.PublicKey};
    }
  } else {
    auto rows = client.Devices(ctx, accessToken);
    if (!rows) return base::Fail(rows.error());
    for (const auto& d : *rows) {
      if (d.Status == "active") listed[d.ID] = {d.Name, d.PublicKey};
    }
  }
  DeviceKeySet out;
  for (const auto& [id, row] : listed) {
    auto key = base::DecodeBase64(row.second);
    if (!key || key->size() != synccrypto::kDeviceKeySize) return base::Fail(ErrInvalidDeviceKey);
    out.Keys.emplace(id, std::move(*key));
    out.Names.emplace(id, row.first);
  }
  if (out.Keys.empty()) return base::Fail(ErrNoActiveDevice);
  return out;
}

}  // namespace velmorane::team
