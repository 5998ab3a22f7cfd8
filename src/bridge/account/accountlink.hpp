#pragma once
// The account layer as the vault methods reach it, over App's own account,
// sync and download components.

#include <memory>

#include "bridge/services.hpp"

namespace velmorane::bridge {

class AccountAPI;
class AccountSessions;
class AccountVaults;
class RemoteVaults;
class VaultDownloads;
class VaultSync;

[[nodiscard]] std::shared_ptr<AccountLink> NewAccountLink(AccountAPI& account, AccountSessions& sessions,
                                                          RemoteVaults& remote, VaultDownloads& downloads,
                                                          VaultSync& sync, AccountVaults& accountVaults);

}  // namespace velmorane::bridge
