#pragma once
// The account profile file as start-up, the vault methods and the QA
// fixture reach it through the AccountStore port.

#include <memory>
#include <string>

#include "bridge/services.hpp"

namespace velmorane::account {
class Store;
}

namespace velmorane::bridge {

// The sealed profile at `path` (the data folder's "account.dat").
[[nodiscard]] std::shared_ptr<AccountStore> OpenProfileStore(const std::string& path);

// The port over an account store. Save replaces the whole profile with the
// port's fields (what the QA fixture's reset means); every other writer
// uses the account store's own Update.
[[nodiscard]] std::shared_ptr<AccountStore> ProfileStoreOver(std::shared_ptr<account::Store> store);

}  // namespace velmorane::bridge
