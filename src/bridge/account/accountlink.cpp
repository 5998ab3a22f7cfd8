/*
 * Answers the vault methods' account questions by passing them to the account, session, sync,
 * download and remote vault components. Renaming and deleting a remote vault go through a service
 * session opened for that vault, and the request then uses the session's own client and token. A
 * newly created vault is the one case with a decision: the account's state settles whether it
 * syncs or stays local. Nothing is cached here, so each answer is as current as the component
 * behind it.
 */
#include "bridge/account/accountlink.hpp"

#include "bridge/account/accountapi.hpp"
#include "bridge/account/accountsessions.hpp"
#include "bridge/common/accountvaults.hpp"
#include "bridge/common/remotevaults.hpp"
#include "bridge/common/vaultdownloads.hpp"
#include "bridge/common/vaultsync.hpp"
#include "cloudsync/syncer.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {

namespace {

// Holds references only, so the six components must outlive every shared pointer to this object
// that NewAccountLink gives out.
class AppAccountLink final : public AccountLink {
 public:
  AppAccountLink(AccountAPI& account, AccountSessions& sessions, RemoteVaults& remote, VaultDownloads& downloads,
                 VaultSync& sync, AccountVaults& accountVaults)
      : account_(account),
        sessions_(sessions),
        remote_(remote),
        downloads_(downloads),
        sync_(sync),
        accountVaults_(accountVaults) {}

  base::Result<VaultSyncProfile> SyncProfile(vault::Store& store, const std::string& vaultID) override {
    auto p = store.SyncProfile(vaultID);
    if (!p) return base::Fail(p.error());
    // The fields are filled by position, so this order has to match the declaration of
    // VaultSyncProfile.
    return VaultSyncProfile{p->ServerURL, p->UserID, p->RemoteVaultID, p->TeamID};
  }

  base::Result<AccountLinkStatus> Status() override {
    auto state = account_.AccountStatus();
    if (!state) {
      // A build or test without a profile store has no account at all.
      if (base::Is(state.error(), ErrAccountUnavailable)) return AccountLinkStatus{};
      // Other errors are passed on, so the caller can tell an account that could not be read from
      // one that does not exist.
      return base::Fail(state.error());
    }
    AccountLinkStatus out;
    out.configured = state->Configured;
    out.connected = state->Connected;
    out.interfaceLock = state->InterfaceLock;
    out.deviceUnlockEnabled = state->DeviceUnlockEnabled;
    out.deviceUnlockAvailable = state->DeviceUnlockAvailable;
    out.deviceUnlockProvider = state->DeviceUnlockProvider;
    out.deviceUnlockReason = state->DeviceUnlockReason;
    out.migrationRequired = state->MigrationRequired;
    return out;
  }

  base::Status RenameRemoteVault(const base::Context& ctx, vault::Store& store, const std::string& vaultID,
                                 const std::string& name) override {
    auto session = serviceSession(ctx, store, vaultID);
    if (!session) return base::Fail(session.error());
    // The service is addressed by the remote ID from the session's profile; the caller's vaultID
    // is only good for finding that session in the local store.
    return session->Client.RenameVault(ctx, session->Profile.AccessToken, session->Profile.RemoteVaultID, name);
  }

  base::Status DeleteRemoteVault(const base::Context& ctx, vault::Store& store, const std::string& vaultID) override {
    auto session = serviceSession(ctx, store, vaultID);
    if (!session) return base::Fail(session.error());
    return session->Client.DeleteVault(ctx, session->Profile.AccessToken, session->Profile.RemoteVaultID);
  }

  std::vector<VaultStatus> RemoteOnlyVaults() override { return remote_.rows(); }

  std::optional<VaultDownloadProgress> Download(const std::string& vaultID) override {
    return downloads_.vaultDownload(vaultID);
  }

  void TriggerSync(const std::string& vaultID) override { sync_.triggerVaultSync(vaultID); }

  void VaultCreated(const std::string& vaultID) override {
    // Signing in later adds sync; it never takes a vault off the device
    // without the user's say.
    auto state = account_.AccountStatus();
    // A failed status read counts as signed out. With ErrAccountUnavailable, for example, the
    // vault is kept local and no sync is started.
    if (!state || !state->Connected) {
      accountVaults_.keepLocal(vaultID);
      return;
    }
    sync_.triggerVaultSync(vaultID);
  }

 private:
  // The vault's own service session; a session the service no longer
  // accepts is replaced from the account's.
  base::Result<cloudsync::VaultSession> serviceSession(const base::Context& ctx, vault::Store& store,
                                                       const std::string& vaultID) {
    cloudsync::Syncer syncer(store);
    // The hook has to be set before Session is called, as that is the call that may need to
    // replace a refused session.
    syncer.WithSessionRecovery(sessions_.accountSyncer());
    return syncer.Session(ctx, vaultID);
  }

  AccountAPI& account_;
  AccountSessions& sessions_;
  RemoteVaults& remote_;
  VaultDownloads& downloads_;
  VaultSync& sync_;
  AccountVaults& accountVaults_;
};

}  // namespace

std::shared_ptr<AccountLink> NewAccountLink(AccountAPI& account, AccountSessions& sessions, RemoteVaults& remote,
                                            VaultDownloads& downloads, VaultSync& sync, AccountVaults& accountVaults) {
  return std::make_shared<AppAccountLink>(account, sessions, remote, downloads, sync, accountVaults);
}

}  // namespace velmorane::bridge
