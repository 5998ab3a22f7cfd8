#pragma once
// The account's service session as App hands it out: to everything that
// acts for the whole account, and to every syncer as the hook that replaces
// a vault session the service no longer accepts.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "account/session.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace velmorane::bridge {

struct Services;
class VaultAccess;

// "bridge: account storage is unavailable"
extern const base::Error ErrAccountUnavailable;

// The profile's server address is a former one that moves to the current
// service address; never when the build names no current address.
[[nodiscard]] bool isLegacyAccountServerURL(const Services& services, const std::string& url);

class AccountSessions {
 public:
  AccountSessions(const Services& services, VaultAccess& vaults);
  ~AccountSessions();

  // A client for the account's server and the profile with an access token
  // valid for more than 30 seconds.
  [[nodiscard]] base::Result<account::AccountSession::Transport> accountTransport(const base::Context& ctx);
  // The profile and a newly forked session of the same user and device.
  [[nodiscard]] base::Result<account::AccountSession::Forked> accountVaultSession(const base::Context& ctx);
  // What every syncer the application builds gets as its session recovery.
  [[nodiscard]] std::function<base::Result<cloudsync::Session>(const base::Context&)> accountSyncer();
  // The profile with a new account session from a healthy vault session;
  // not saved.
  [[nodiscard]] base::Result<account::Profile> recoverAccountSessionFromVault(const base::Context& ctx,
                                                                              const account::Profile& profile);

 private:
  // Built over the profile store once start-up has opened it.
  [[nodiscard]] base::Result<account::AccountSession*> session();

  const Services& services_;
  VaultAccess& vaults_;
  std::mutex mu_;  // guards the two below
  std::shared_ptr<account::Store> store_;
  std::unique_ptr<account::AccountSession> session_;
};

}  // namespace velmorane::bridge
