/*
 * Keeps the vault store, the account store and the auto-locker behind one mutex and hands out
 * shared references, so a caller's store stays alive after take has removed it here. The interface
 * checks build on these getters, and the locker is also published as an atomic pointer so that
 * frequent touches need no mutex.
 */
#include "bridge/common/vaultaccess.hpp"

#include "bridge/common/appcontext.hpp"
#include "bridge/services.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {

const base::Error ErrVaultUnavailable("bridge: vault storage is unavailable");
const base::Error ErrInterfaceLocked("account: interface is locked");

VaultAccess::VaultAccess(const Services& services, const AppContext& app) : services_(services), app_(app) {}

void VaultAccess::open(std::shared_ptr<vault::Store> store, std::shared_ptr<AccountStore> accounts) {
  std::lock_guard lock(mu_);
  vaults_ = std::move(store);
  accounts_ = std::move(accounts);
}

std::shared_ptr<vault::Store> VaultAccess::take() {
  std::lock_guard lock(mu_);
  // Only the vault store leaves; the account store stays. A second call returns null, and
  // vaultStore fails from then on.
  return std::exchange(vaults_, nullptr);
}

bool VaultAccess::isOpen() const {
  std::lock_guard lock(mu_);
  return vaults_ != nullptr;
}

base::Result<std::shared_ptr<vault::Store>> VaultAccess::vaultStore() const {
  std::lock_guard lock(mu_);
  if (!vaults_) return base::Fail(ErrVaultUnavailable);
  return vaults_;
}

std::shared_ptr<AccountStore> VaultAccess::accountStore() const {
  std::lock_guard lock(mu_);
  return accounts_;
}

bool VaultAccess::setLocker(std::shared_ptr<vault::AutoLocker> locker) {
  std::lock_guard lock(mu_);
  // The first locker is final. Since the owner is never replaced, the raw pointer in locker_ stays
  // valid as long as this object lives.
  if (lockerOwner_) return false;
  lockerOwner_ = std::move(locker);
  // The release store pairs with the acquire loads, so a reader that sees the pointer also sees
  // the finished locker.
  locker_.store(lockerOwner_.get(), std::memory_order_release);
  return true;
}

std::shared_ptr<vault::AutoLocker> VaultAccess::locker() const {
  std::lock_guard lock(mu_);
  return lockerOwner_;
}

bool VaultAccess::interfaceUnlocked() const {
  auto store = vaultStore();
  if (!store || !(*store)->MasterUnlocked()) return false;
  vault::AutoLocker* locker = locker_.load(std::memory_order_acquire);
  // A locker that is due counts as locked even while the master key is still unlocked.
  return !(locker && locker->Due(services_.clock->Now()));
}

// Not the plain opposite of interfaceUnlocked: without an account store both return false.
bool VaultAccess::interfaceLocked() const {
  if (interfaceUnlocked()) return false;
  auto accounts = accountStore();
  if (!accounts) return false;
  auto active = accounts->LockActive();
  // A lock state that cannot be read counts as locked.
  return !active || *active;
}

void VaultAccess::touchVaults() {
  if (vault::AutoLocker* locker = locker_.load(std::memory_order_acquire)) locker->Touch(services_.clock->Now());
}

void VaultAccess::notifyVaultsChanged() {
  if (!app_.started()) return;
  app_.emit(Channel::VaultsChanged, "vaults:changed", "");
}

void VaultAccess::triggerVaultSync(const std::string& vaultID) { services_.accountLink->TriggerSync(vaultID); }

}  // namespace velmorane::bridge
