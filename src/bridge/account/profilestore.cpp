/*
 * Translates between the account store's full profile and the narrower AccountProfile of the
 * bridge's port. Load and Save copy field by field, so a field added to the port has to be added
 * to both. The store is shared, and profiles() hands out the same object for callers that need
 * more than the port offers.
 */
#include "bridge/account/profilestore.hpp"

#include "account/store.hpp"

namespace velmorane::bridge {

namespace {

class ProfileStore final : public AccountStore {
 public:
  explicit ProfileStore(std::shared_ptr<account::Store> store) : store_(std::move(store)) {}

  base::Result<AccountProfile> Load() override {
    auto p = store_->Load();
    if (!p) {
      // Users of the port test for the bridge's own error, so this one is exchanged; the others
      // pass through unchanged.
      if (base::Is(p.error(), account::ErrNotConfigured)) return base::Fail(ErrAccountNotConfigured);
      return base::Fail(p.error());
    }
    AccountProfile out;
    // The secret leaves SecretBytes here and becomes a plain vector that belongs to the returned
    // profile.
    out.masterSecret = p->MasterSecret.copy();
    out.masterReady = p->MasterReady;
    out.lockEnabled = p->Lock.Enabled;
    out.deviceAuth = p->Lock.DeviceAuth;
    out.serverURL = p->ServerURL;
    out.userID = p->UserID;
    out.deviceID = p->DeviceID;
    out.refreshToken = p->RefreshToken;
    return out;
  }

  base::Status Save(const AccountProfile& in) override {
    // Starts from an empty profile and not from the stored one, so fields the port does not carry,
    // such as Email, AccessToken and the device keys, are lost on Save.
    account::Profile p;
    p.MasterSecret = account::SecretBytes(in.masterSecret);
    p.MasterReady = in.masterReady;
    p.Lock.Enabled = in.lockEnabled;
    p.Lock.DeviceAuth = in.deviceAuth;
    p.ServerURL = in.serverURL;
    p.UserID = in.userID;
    p.DeviceID = in.deviceID;
    p.RefreshToken = in.refreshToken;
    return store_->Save(p);
  }

  base::Result<bool> LockActive() override { return store_->LockActive(); }

  std::shared_ptr<account::Store> profiles() override { return store_; }

 private:
  std::shared_ptr<account::Store> store_;
};

}  // namespace

std::shared_ptr<AccountStore> ProfileStoreOver(std::shared_ptr<account::Store> store) {
  return std::make_shared<ProfileStore>(std::move(store));
}

std::shared_ptr<AccountStore> OpenProfileStore(const std::string& path) {
  return ProfileStoreOver(account::NewStore(path));
}

}  // namespace velmorane::bridge
