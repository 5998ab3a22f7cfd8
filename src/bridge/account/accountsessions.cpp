/*
 * Builds the one account session on first use and gives it out as a transport, a forked session or
 * a recovery hook. The public methods all go through session(), which depends on start-up having
 * opened the profile store. The account session calls back into the vault store to list the local
 * vaults and to borrow a vault's session.
 */
#include "bridge/account/accountsessions.hpp"

#include "account/identity.hpp"
#include "account/store.hpp"
#include "bridge/common/vaultaccess.hpp"
#include "bridge/services.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {

const base::Error ErrAccountUnavailable("bridge: account storage is unavailable");

bool isLegacyAccountServerURL(const Services& services, const std::string& url) {
  // Without the first test a profile could be moved to an empty address, because the session's
  // default address comes from this same field.
  return !services.accountServerURL.empty() && account::IsLegacyServerURL(url, services.formerAccountServerURL);
}

AccountSessions::AccountSessions(const Services& services, VaultAccess& vaults)
    : services_(services), vaults_(vaults) {}

AccountSessions::~AccountSessions() = default;

base::Result<account::AccountSession*> AccountSessions::session() {
  // Held during the whole build, so two first callers cannot create two sessions. The raw pointer
  // is used after the lock is released, which works because session_ is never replaced once it is
  // set.
  std::lock_guard lock(mu_);
  if (session_) return session_.get();
  auto accounts = vaults_.accountStore();
  std::shared_ptr<account::Store> store = accounts ? accounts->profiles() : nullptr;
  // Nothing is stored on failure, so a call made before the profile store is open does not spoil a
  // later one.
  if (!store) return base::Fail(ErrAccountUnavailable);

  account::VaultSessions vaultSessions;
  // Runs when the account session asks, so it lists the vaults that exist at that moment, in the
  // store's order.
  vaultSessions.vaultIDs = [this]() -> base::Result<std::vector<std::string>> {
    auto opened = vaults_.vaultStore();
    if (!opened) return base::Fail(opened.error());
    auto list = (*opened)->Vaults();
    if (!list) return base::Fail(list.error());
    std::vector<std::string> ids;
    for (const auto& v : *list) ids.push_back(v.ID);
    return ids;
  };
  // Wrapping an empty function would hand over a callback that looks usable but throws
  // std::bad_function_call when it is called.
  if (services_.vaultServiceSession) {
    vaultSessions.session = [this](const base::Context& ctx,
                                   const std::string& id) -> base::Result<account::VaultSession> {
      auto opened = vaults_.vaultStore();
      if (!opened) return base::Fail(opened.error());
      return services_.vaultServiceSession(ctx, **opened, id);
    };
  }
  // Kept as a member so the store lives as long as the session built on it; as it is declared
  // before session_, it is also destroyed after it.
  store_ = std::move(store);
  // A profile still on a former address moves to the current one.
  auto defaultServerURL = [this] { return services_.accountServerURL; };
  auto isLegacy = [this](const std::string& url) { return isLegacyAccountServerURL(services_, url); };
  session_ = std::make_unique<account::AccountSession>(*store_, account::ClientSessionService(),
                                                       std::move(vaultSessions), *services_.clock,
                                                       std::move(defaultServerURL), std::move(isLegacy));
  return session_.get();
}

base::Result<account::AccountSession::Transport> AccountSessions::accountTransport(const base::Context& ctx) {
  auto s = session();
  if (!s) return base::Fail(s.error());
  return (*s)->transport(ctx);
}

base::Result<account::AccountSession::Forked> AccountSessions::accountVaultSession(const base::Context& ctx) {
  auto s = session();
  if (!s) return base::Fail(s.error());
  return (*s)->vaultSession(ctx);
}

std::function<base::Result<cloudsync::Session>(const base::Context&)> AccountSessions::accountSyncer() {
  // The session is looked up when the hook runs, so a syncer can receive the hook before the
  // profile store is open. The hook captures this object and must not outlive it.
  return [this](const base::Context& ctx) -> base::Result<cloudsync::Session> {
    auto s = session();
    if (!s) return base::Fail(s.error());
    return (*s)->syncerHook()(ctx);
  };
}

base::Result<account::Profile> AccountSessions::recoverAccountSessionFromVault(const base::Context& ctx,
                                                                               const account::Profile& profile) {
  auto s = session();
  if (!s) return base::Fail(s.error());
  return (*s)->recoverFromVault(ctx, profile);
}

}  // namespace velmorane::bridge
