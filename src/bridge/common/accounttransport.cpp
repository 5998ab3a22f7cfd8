#include "bridge/common/accounttransport.hpp"

#include <mutex>

namespace velmorane::bridge {

base::Result<AccountTransport> accountTransport(const base::Context& ctx, const std::shared_ptr<AccountStore>& store) {
  // A refresh token is single-use: the next one replaces it, so the load,
  // refresh and save of one caller must not interleave with another's.
  static std::mutex accountSessionMu;
  std::lock_guard lock(accountSessionMu);
  if (!store) return base::Fail(ErrAccountNotConfigured);
  auto profile = store->Load();
  if (!profile) return base::Fail(profile.error());
  if (!profile->connected()) return base::Fail("account: sign in first");
  auto client = cloudsync::Client::New(profile->serverURL);
  if (!client) return base::Fail(client.error());
  auto refreshed = client->Refresh(ctx, profile->refreshToken);
  if (!refreshed) return base::Fail(refreshed.error());
  if (!refreshed->RefreshToken.empty() && refreshed->RefreshToken != profile->refreshToken) {
    profile->refreshToken = refreshed->RefreshToken;
    if (auto st = store->Save(*profile); !st) return base::Fail(st.error());
  }
  return AccountTransport{std::move(*client), std::move(*profile), std::move(refreshed->AccessToken)};
}

}  // namespace velmorane::bridge
