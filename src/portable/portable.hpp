#pragma once
// Snippets and workspaces of the page, kept as opaque JSON items: one vault
// record per item, found again by the item's own "id". Only the kinds, the
// size limit and the id are known here.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velmorane::vault {
class Store;
}

namespace velmorane::portable {

// One item as the page stored it.
struct Item {
  std::string ID;
  std::string Data;
};

// The items of `kind` ("snippet" or "workspace") in the vault; records
// that do not hold a valid item are skipped.
[[nodiscard]] base::Result<std::vector<Item>> list(vault::Store& store, const std::string& vaultID,
                                                   std::string_view kind);
// Stores `payload`, a JSON object whose "id" is `itemID`, over the record
// that holds that item or as a new one.
[[nodiscard]] base::Status save(vault::Store& store, const std::string& vaultID, std::string_view kind,
                                std::string_view itemID, const std::string& payload);
// Removes every record of the item; true when there was one.
[[nodiscard]] base::Result<bool> remove(vault::Store& store, const std::string& vaultID, std::string_view kind,
                                        std::string_view itemID);

}  // namespace velmorane::portable
