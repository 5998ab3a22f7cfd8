#pragma once
// Teams live in the account service; this device keeps only the team id of
// each connected vault and the vault keys. Every call runs in the service
// session of one local vault (its own, forked from the account's), and the
// calls that widen or narrow who may read a vault hand the vault's key to
// the devices that remain entitled, or replace it.
//
// A key replacement that is owed (after an unshare, a removed member, a
// deleted team or a revoked device) is recorded on the vault before the
// change is made and cleared only once the new key is out, so a change cut
// short is finished by the next sync instead of leaving departed devices
// holding the current key.

#include <functional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "cloudsync/records.hpp"
#include "cloudsync/syncer.hpp"

namespace velmorane::vault {
class Store;
}

namespace velmorane::team {

class KeyAccess;

// "sync: remote vault not found"
extern const base::Error ErrRemoteVaultNotFound;
// "team: invitation code is required"
extern const base::Error ErrInvitationCodeRequired;
// "sync: target device is not active", "sync: target device has an invalid
// public key"
extern const base::Error ErrTargetDeviceNotActive;
extern const base::Error ErrTargetDeviceKeyInvalid;

// One call's service session: the vault's client and bearer token, the
// local vault it was opened for and the remote vault that one is bound to.
struct VaultSession {
  base::Context Ctx;
  cloudsync::Client Client;
  std::string AccessToken;
  std::string VaultID;        // local
  std::string RemoteVaultID;  // at the service
};

// True for the roles that may hand out and replace a vault's key.
[[nodiscard]] bool mayManageKeys(const std::string& role);

// The local vaults bound to any of the remote rows, in the store's order;
// vaults whose sync profile cannot be read are skipped.
[[nodiscard]] std::vector<std::string> localVaultsForRemotes(vault::Store& store,
                                                             const std::vector<cloudsync::Vault>& rows);

// Joins the team of an invitation in the account's own session; the code
// is sent without surrounding white space, and a blank one is refused
// before anything is sent.
[[nodiscard]] base::Result<cloudsync::Team> acceptInvitation(const base::Context& ctx,
                                                             const cloudsync::Client& client,
                                                             const std::string& accessToken,
                                                             const std::string& code);

class Teams {
 public:
  // A sync engine over the store, set up as the caller's sessions need it.
  using MakeSyncer = std::function<cloudsync::Syncer()>;
  // One removal at the service, made with the session's client and token.
  using Change = std::function<base::Status(const base::Context&, const cloudsync::Client&, const std::string&)>;

  Teams(vault::Store& store, MakeSyncer makeSyncer, KeyAccess& keys);

  // Plain team calls; names are sent as given (create) or trimmed (rename).
  [[nodiscard]] base::Result<cloudsync::Team> createTeam(const VaultSession& s, const std::string& name) const;
  [[nodiscard]] base::Status renameTeam(const VaultSession& s, const std::string& teamID,
                                        const std::string& name) const;
  // The team the bound remote vault is shared with (empty: none); the
  // vault's sync profile is brought in step with it.
  [[nodiscard]] base::Result<std::string> vaultTeam(const VaultSession& s) const;
  // The members, each with the avatar address of its e-mail under
  // `avatarBase` (the avatar service's base address; none when empty).
  [[nodiscard]] base::Result<std::vector<cloudsync::TeamMember>> members(const VaultSession& s,
                                                                         const std::string& teamID,
                                                                         const std::string& avatarBase) const;
  // A grant for the trimmed address; when the vault is shared with this
  // very team and the account may manage its key, the team's devices get
  // the key (a failure there is only logged: the next sync repeats it).
  [[nodiscard]] base::Result<cloudsync::EmailGrant> grantEmail(const VaultSession& s, const std::string& teamID,
                                                               const std::string& email,
                                                               const std::string& role) const;
  // Shares the bound vault, then gives the team's devices its key (a
  // failure there is only logged).
  [[nodiscard]] base::Status share(const VaultSession& s, const std::string& teamID) const;
  // Syncs, detaches the vault from the team and replaces its key for the
  // account's own devices.
  [[nodiscard]] base::Status unshare(const VaultSession& s, const std::string& teamID) const;
  // Every removal of team access: syncs the team's vaults that this account
  // manages and that are bound here, applies `change`, and replaces each
  // one's key for the devices still entitled.
  [[nodiscard]] base::Status changeTeamAccess(const VaultSession& s, const std::string& teamID,
                                              const Change& change) const;
  // Syncs every bound vault, revokes the device, and replaces each vault's
  // key for the devices still entitled.
  [[nodiscard]] base::Status revokeDevice(const VaultSession& s, const std::string& deviceID) const;
  // The vault's current key for one active device of the account.
  [[nodiscard]] base::Status grantVaultAccess(const VaultSession& s, const std::string& deviceID) const;
  // The vault's current key for the entitled devices of `teamID`.
  [[nodiscard]] base::Status provisionVaultDevices(const VaultSession& s, const std::string& teamID) const;
  // After a successful sync: an owed key replacement is made, else the
  // key goes to every entitled device; nothing for a vault that this
  // account may not manage. True when the account manages the vault's key.
  [[nodiscard]] base::Result<bool> reconcileVaultAccess(const VaultSession& s) const;

 private:
  // Marks or clears the owed key replacement of a local vault, keeping
  // whatever else another task wrote to the profile meanwhile.
  [[nodiscard]] base::Status setRotationPending(const std::string& vaultID, bool pending) const;
  // A new key for the vault, for the entitled devices of `teamID`; with
  // `fallBack`, the account's own devices when the team's cannot be had.
  // Clears the owed replacement once done.
  [[nodiscard]] base::Status rotate(const VaultSession& s, const std::string& vaultID, const std::string& teamID,
                                    bool fallBack) const;
  // Syncs each vault once, in order; the first failure is returned.
  [[nodiscard]] base::Status syncAll(const base::Context& ctx, const std::vector<std::string>& vaultIDs) const;

  vault::Store& store_;
  MakeSyncer makeSyncer_;
  KeyAccess& keys_;
};

}  // namespace velmorane::team
