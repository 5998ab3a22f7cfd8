#pragma once
// The account service as shares use it: registering and revoking a share,
// and the relay's WebSocket, all with the access token of the account that
// began (or joins) the share.

#include <memory>
#include <string>

#include "sessioncollab/relay.hpp"

namespace velmorane::cloudsync {
class Client;
}

namespace velmorane::sessioncollab {

// A share is revoked with the session that made it, so the token is kept
// for the share's life.
[[nodiscard]] std::unique_ptr<ShareService> NewAccountShareService(const cloudsync::Client& client,
                                                                   std::string accessToken);

}  // namespace velmorane::sessioncollab
