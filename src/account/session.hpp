#pragma once
// The account's own service session (access token, its expiry, refresh
// token) as everything that acts for the whole account uses it: renewed
// shortly before it expires, forked into new sessions for vaults, and
// recovered from a vault's session when the service rejects the account's
// refresh token.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "account/profile.hpp"
#include "account/store.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "cloudsync/client.hpp"

namespace velmorane::account {

// The two calls of the service the session needs.
class SessionService {
 public:
  virtual ~SessionService() = default;
  [[nodiscard]] virtual base::Result<cloudsync::RefreshResult> Refresh(const base::Context& ctx,
                                                                       const cloudsync::Client& client,
                                                                       const std::string& refreshToken) = 0;
  [[nodiscard]] virtual base::Result<cloudsync::Session> ForkSession(const base::Context& ctx,
                                                                     const cloudsync::Client& client,
                                                                     const std::string& accessToken) = 0;
};

// The calls of the client itself.
[[nodiscard]] std::shared_ptr<SessionService> ClientSessionService();

// A vault's live service session, renewed when due, and the identity its
// sync profile was made for.
struct VaultSession {
  cloudsync::Client Client;
  std::string ServerURL;
  std::string UserID;
  std::string DeviceID;
  std::string AccessToken;
};

// Where vault sessions come from.
struct VaultSessions {
  // The local vaults, in creation order.
  std::function<base::Result<std::vector<std::string>>()> vaultIDs;
  // The vault's session; fails for a vault without one, or one the service
  // no longer accepts. Must not be called from inside a vault's session
  // replacement (it may wait for the lock that caller holds).
  std::function<base::Result<VaultSession>(const base::Context&, const std::string& vaultID)> session;
};

// The account session has this long left at least when it is handed out.
inline constexpr std::int64_t kRenewalMarginSeconds = 30;

// 401 with a problem type "invalid_refresh" (or a path ending in it,
// trailing "/" aside).
[[nodiscard]] bool isInvalidRefreshProblem(const base::Error& err);

class AccountSession {
 public:
  AccountSession(Store& store, std::shared_ptr<SessionService> service, VaultSessions vaults,
                 const base::Clock& clock = base::SystemClock(),
                 std::function<std::string()> defaultServerURL = {},
                 std::function<bool(const std::string&)> isLegacyServerURL = {});

  struct Transport {
    cloudsync::Client Client;
    account::Profile Profile;
  };

  // A client for the account's server and the profile with an access token
  // valid for more than the renewal margin.
  [[nodiscard]] base::Result<Transport> transport(const base::Context& ctx);

  struct Forked {
    account::Profile Profile;
    cloudsync::Session Session;
  };
  // The profile and a newly forked session of the same user and device.
  [[nodiscard]] base::Result<Forked> vaultSession(const base::Context& ctx);

  // The hook a vault's syncer calls, holding its sync-profile lock, when the
  // service rejects that vault's session: a fork of the account session.
  // It never falls back to vault sessions, which would wait for that lock.
  [[nodiscard]] std::function<base::Result<cloudsync::Session>(const base::Context&)> syncerHook();

  // The profile with a new account session forked from a healthy vault
  // session of the same user, device and server; not saved.
  [[nodiscard]] base::Result<Profile> recoverFromVault(const base::Context& ctx, const Profile& profile);

 private:
  [[nodiscard]] base::Result<Transport> transport(const base::Context& ctx, bool mayUseVaults);
  [[nodiscard]] base::Result<Forked> vaultSession(const base::Context& ctx, bool mayUseVaults);

  Store& store_;
  std::shared_ptr<SessionService> service_;
  VaultSessions vaults_;
  const base::Clock& clock_;
  std::function<std::string()> defaultServerURL_;
  std::function<bool(const std::string&)> isLegacyServerURL_;
  // Serialises load-renew-save: of several tasks that find the token due,
  // only the first renews it.
  std::mutex mu_;
};

}  // namespace velmorane::account
