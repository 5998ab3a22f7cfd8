#pragma once
// Which WireGuard profile a new connection goes through: the host's own
// choice, else its vault's default, else the device's global default. The
// lists and defaults live in the vault store, plain and device-local.

#include <string>

#include "base/error.hpp"

namespace velmorane::vault {
class Store;
}
namespace velmorane::hosts {
struct StoredHost;
}

namespace velmorane::bridge {

// The default profile of a new connection in `vaultID` ("" asks for the
// global default only); an empty path means no WireGuard.
[[nodiscard]] base::Result<std::string> wireGuardDefault(vault::Store& store, const std::string& vaultID);

struct WireGuardRoute {
  bool enabled = false;
  std::string path;  // may be empty while enabled: the host's file is not on this device
};

// The route of a saved host whose device-local profile path is already
// filled in.
[[nodiscard]] base::Result<WireGuardRoute> effectiveWireGuard(vault::Store& store, const std::string& vaultID,
                                                              const hosts::StoredHost& host);

}  // namespace velmorane::bridge
