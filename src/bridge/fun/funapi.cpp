/*
 * Chooses the server the jokes come from and fetches them under a time limit. The server address
 * in the account profile wins over the site origin given at construction.
 */
#include "bridge/fun/funapi.hpp"

#include <chrono>

#include "base/context.hpp"
#include "base/strings.hpp"
#include "bridge/common/appcontext.hpp"
#include "bridge/common/vaultaccess.hpp"
#include "bridge/services.hpp"
#include "fun/jokes.hpp"

namespace velmorane::bridge {

namespace {
// A joke is never worth waiting long for.
constexpr auto kJokesTimeout = std::chrono::seconds(12);
}  // namespace

FunAPI::FunAPI(const AppContext& app, const VaultAccess& vaults, std::string siteOrigin)
    : app_(app), vaults_(vaults), siteOrigin_(std::move(siteOrigin)) {}

base::Result<std::vector<std::string>> FunAPI::FunJokes() {
  std::string origin = siteOrigin_;
  if (auto store = vaults_.accountStore()) {
    auto profile = store->Load();
    // An address of blanks only counts as none and leaves the site origin in place, as does an
    // account that is not configured. Any other load error ends the call before a request is made.
    if (profile && !base::TrimSpace(profile->serverURL).empty()) {
      origin = profile->serverURL;
    } else if (!profile && !base::Is(profile.error(), ErrAccountNotConfigured)) {
      return base::Fail(profile.error());
    }
  }
  auto [ctx, cancel] = base::WithTimeout(app_.context(), kJokesTimeout);
  auto jokes = fun::FetchJokes(ctx, origin);
  cancel();
  return jokes;
}

}  // namespace velmorane::bridge
