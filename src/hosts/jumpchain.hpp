#pragma once
// A saved host's chain of jump hosts, each naming the next one outwards.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velmorane::vault {
class Store;
}

namespace velmorane::hosts {

struct StoredHost;

// Walks the jump hosts from `firstJump` outwards: at most five, none twice
// and never `selfUUID` (the host itself; empty for a new one). `visit` sees
// each hop as soon as it is read, and its error ends the walk. Errors of
// the walk itself begin with `what` ("save host", "connect saved").
[[nodiscard]] base::Status walkJumpChain(
    vault::Store& store, const std::string& vaultID, const std::string& selfUUID, const std::string& firstJump,
    std::string_view what, const std::function<base::Status(const std::string& uuid, StoredHost& hop)>& visit);

}  // namespace velmorane::hosts
