#pragma once
// The way to the account service on behalf of the signed-in account: its
// client and a fresh access token.

#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "bridge/services.hpp"
#include "cloudsync/client.hpp"

namespace velmorane::bridge {

struct AccountTransport {
  cloudsync::Client client;
  AccountProfile profile;
  std::string accessToken;
};

// Loads the profile (ErrAccountNotConfigured without one), requires a
// signed-in account ("account: sign in first") and obtains an access token
// with the refresh token, saving the profile when the service rotated it.
// Callers are serialised, so two refreshes never spend the same token.
[[nodiscard]] base::Result<AccountTransport> accountTransport(const base::Context& ctx,
                                                              const std::shared_ptr<AccountStore>& store);

}  // namespace velmorane::bridge
