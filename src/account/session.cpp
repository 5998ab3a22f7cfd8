/*
 * Supplies a usable access token for the account and forks sessions for vaults from it. A request
 * loads the stored profile and returns at once if its token lasts long enough; otherwise it
 * refreshes the token, and if the refresh token is rejected it may fork a replacement from a
 * vault's session. Vault sessions and the syncer hook take the same path, the hook with vault
 * recovery turned off. The mutex covers loading, refreshing and saving but is released during
 * recovery, so the store is read again afterwards. New tokens are saved only if the same user and
 * device are still signed in.
 */
#include "account/session.hpp"

namespace velmorane::account {

namespace {

// Also returned when the user signs out, or changes account, while a renewal is under way.
constexpr const char* kSignIn = "account: sign in before connecting a vault";
constexpr const char* kNoVaultSession = "no healthy synced Vault session is available";

class ClientService final : public SessionService {
 public:
  base::Result<cloudsync::RefreshResult> Refresh(const base::Context& ctx, const cloudsync::Client& client,
                                                 const std::string& refreshToken) override {
    return client.Refresh(ctx, refreshToken);
  }
  base::Result<cloudsync::Session> ForkSession(const base::Context& ctx, const cloudsync::Client& client,
                                               const std::string& accessToken) override {
    return client.ForkSession(ctx, accessToken);
  }
};

// "/a//" becomes "/a", and "/" becomes empty.
std::string trimSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

std::shared_ptr<SessionService> ClientSessionService() { return std::make_shared<ClientService>(); }

bool isInvalidRefreshProblem(const base::Error& err) {
  const cloudsync::Problem* p = cloudsync::AsProblem(err);
  // An error without a problem document, such as a lost connection, says nothing about the token
  // and must not start a recovery.
  if (p == nullptr || p->Status != 401) return false;
  std::string type = trimSlashes(p->Type);
  constexpr std::string_view kWord = "invalid_refresh";
  constexpr std::string_view kTail = "/invalid_refresh";
  // "/problems/invalid_refresh/" matches once trimmed; "not_invalid_refresh" does not, as the tail
  // must begin with a slash.
  return type == kWord || (type.size() >= kTail.size() && type.ends_with(kTail));
}

// The store and the clock are kept by reference and must outlive this object. If either URL
// function is empty, the stored server address is left as it is.
AccountSession::AccountSession(Store& store, std::shared_ptr<SessionService> service, VaultSessions vaults,
                               const base::Clock& clock, std::function<std::string()> defaultServerURL,
                               std::function<bool(const std::string&)> isLegacyServerURL)
    : store_(store),
      service_(std::move(service)),
      vaults_(std::move(vaults)),
      clock_(clock),
      defaultServerURL_(std::move(defaultServerURL)),
      isLegacyServerURL_(std::move(isLegacyServerURL)) {}

base::Result<AccountSession::Transport> AccountSession::transport(const base::Context& ctx) {
  return transport(ctx, true);
}

base::Result<AccountSession::Forked> AccountSession::vaultSession(const base::Context& ctx) {
  return vaultSession(ctx, true);
}

std::function<base::Result<cloudsync::Session>(const base::Context&)> AccountSession::syncerHook() {
  // The hook captures this object, which must therefore outlive every syncer that holds it.
  return [this](const base::Context& ctx) -> base::Result<cloudsync::Session> {
    auto forked = vaultSession(ctx, false);
    if (!forked) return base::Fail(forked.error());
    return std::move(forked->Session);
  };
}

base::Result<AccountSession::Transport> AccountSession::transport(const base::Context& ctx, bool mayUseVaults) {
  // Held across the refresh call too: a task that waited here loads the tokens just saved and
  // returns without a refresh of its own.
  std::unique_lock lock(mu_);
  auto profile = store_.Load();
  if (!profile) return base::Fail(profile.error());

  if (isLegacyServerURL_ && defaultServerURL_ && isLegacyServerURL_(profile->ServerURL)) {
    std::string target = defaultServerURL_();
    // The address is tested again inside the update, since another writer may have changed it
    // after the load above.
    auto moved = store_.Update([&](Profile& p) {
      if (isLegacyServerURL_(p.ServerURL)) p.ServerURL = target;
      return base::Ok();
    });
    if (!moved) return base::Fail(moved.error());
    profile = std::move(moved);
  }
  if (!profile->Connected()) return base::Fail(kSignIn);

  auto client = cloudsync::Client::New(profile->ServerURL);
  if (!client) return base::Fail(client.error());

  std::int64_t now = base::UnixSeconds(clock_.Now());
  // With now at 1000 and a margin of 30, an expiry of 1030 is renewed and 1031 is handed out.
  if (profile->AccessExpires > now + kRenewalMarginSeconds) {
    return Transport{std::move(*client), std::move(*profile)};
  }

  // Writes only the session fields, and only while the profile is still
  // signed in to the same account: a sign-out meanwhile stays a sign-out.
  auto storeSession = [&](const std::string& access, const std::string& refresh,
                          std::int64_t expires) -> base::Result<Profile> {
    const Profile& used = *profile;
    base::Error changed(kSignIn);
    // Tells a refusal by the callback from a failure of the store, whose own error is passed on.
    bool signedOut = false;
    auto saved = store_.Update([&](Profile& p) -> base::Status {
      if (!p.Connected() || p.UserID != used.UserID || p.DeviceID != used.DeviceID) {
        signedOut = true;
        return base::Fail(changed);
      }
      p.AccessToken = access;
      p.RefreshToken = refresh;
      p.AccessExpires = expires;
      return base::Ok();
    });
    if (!saved && signedOut) return base::Fail(changed);
    return saved;
  };

  auto renewed = service_->Refresh(ctx, *client, profile->RefreshToken);
  if (renewed) {
    // ExpiresIn counts seconds from the reply, so the clock is read again: a reply at 1000 with
    // 900 gives 1900.
    auto saved = storeSession(renewed->AccessToken, renewed->RefreshToken,
                              base::UnixSeconds(clock_.Now()) + renewed->ExpiresIn);
    if (!saved) return base::Fail(saved.error());
    return Transport{std::move(*client), std::move(*saved)};
  }
  // Other failures, such as an outage, leave the stored session alone, so a later call can try the
  // same refresh token again.
  if (!isInvalidRefreshProblem(renewed.error())) {
    return base::Fail(base::Wrap("account: refresh session: ", renewed.error()));
  }

  // Recovery takes network round trips and a vault's sync-profile lock:
  // never while holding ours.
  lock.unlock();
  base::Result<Profile> recovered =
      mayUseVaults ? recoverFromVault(ctx, *profile)
                   : base::Result<Profile>(base::Fail(std::string(kNoVaultSession) +
                                                      " while a Vault session is being replaced"));
  lock.lock();
  if (!recovered) return base::Fail(base::Wrap("account: recover session: ", recovered.error()));

  // A session another task saved meanwhile wins over the one just made.
  if (auto current = store_.Load(); current && current->Connected() &&
                                    current->AccessExpires > base::UnixSeconds(clock_.Now()) + kRenewalMarginSeconds) {
    // Built anew because the server address may have changed while the lock was free.
    auto fresh = cloudsync::Client::New(current->ServerURL);
    if (!fresh) return base::Fail(fresh.error());
    return Transport{std::move(*fresh), std::move(*current)};
  }
  // The expiry is already absolute here. A sign-out during the recovery is caught by the check in
  // storeSession.
  auto saved = storeSession(recovered->AccessToken, recovered->RefreshToken, recovered->AccessExpires);
  if (!saved) return base::Fail(saved.error());
  return Transport{std::move(*client), std::move(*saved)};
}

base::Result<AccountSession::Forked> AccountSession::vaultSession(const base::Context& ctx, bool mayUseVaults) {
  auto t = transport(ctx, mayUseVaults);
  if (!t) return base::Fail(t.error());
  // The session lock was released when transport returned, so forks for several vaults can run
  // side by side.
  auto forked = service_->ForkSession(ctx, t->Client, t->Profile.AccessToken);
  if (!forked) return base::Fail(base::Wrap("account: create vault session: ", forked.error()));
  forked->User.ID = t->Profile.UserID;
  forked->User.Email = t->Profile.Email;
  forked->User.Name = t->Profile.Name;
  return Forked{std::move(t->Profile), std::move(*forked)};
}

// Tries the vaults in order and takes the first that fits; a failing vault does not end the
// search.
base::Result<Profile> AccountSession::recoverFromVault(const base::Context& ctx, const Profile& profile) {
  if (!vaults_.vaultIDs || !vaults_.session) return base::Fail(kNoVaultSession);
  auto ids = vaults_.vaultIDs();
  if (!ids) return base::Fail(ids.error());
  // Keeps the latest real failure. If v1 fails and v2 belongs to another device, v1's error is
  // reported; if no vault failed but none matched, the general message is.
  std::optional<base::Error> last;
  for (const auto& id : *ids) {
    auto vault = vaults_.session(ctx, id);
    if (!vault) {
      last = vault.error();
      continue;
    }
    if (vault->UserID != profile.UserID || vault->DeviceID != profile.DeviceID ||
        trimSlashes(vault->ServerURL) != trimSlashes(profile.ServerURL)) {
      continue;
    }
    auto forked = service_->ForkSession(ctx, vault->Client, vault->AccessToken);
    if (!forked) {
      last = forked.error();
      continue;
    }
    // The answer is checked before use: a lifetime of zero would be due at once, and another
    // user's or device's tokens must not enter this profile.
    if (forked->AccessToken.empty() || forked->RefreshToken.empty() || forked->ExpiresIn <= 0 ||
        forked->User.ID != profile.UserID || forked->Device.ID != profile.DeviceID) {
      last = base::Error("replacement session does not match the account device");
      continue;
    }
    // Starting from a copy keeps everything but the three session fields.
    Profile out = profile;
    out.AccessToken = forked->AccessToken;
    out.RefreshToken = forked->RefreshToken;
    out.AccessExpires = base::UnixSeconds(clock_.Now()) + forked->ExpiresIn;
    return out;
  }
  if (last) return base::Fail(*last);
  return base::Fail(kNoVaultSession);
}

}  // namespace velmorane::account
