// The part of a vault's download catalog that applying pulled changes
// consults: which project records the catalog still lists at its head.

#include <nlohmann/json.hpp>

#include "vault/sync_impl.hpp"

namespace velmorane::vault {

CatalogIndex readCatalogIndex(Store& store, const std::string& vaultID, const std::string& /*remoteVaultID*/) {
  CatalogIndex out;
  auto catalogs = store.ListTypes(vaultID, {std::string(kDownloadCatalogType)});
  // A catalog that cannot be read is no catalog: nothing is skipped then.
  if (!catalogs || catalogs->empty()) return out;
  // Of several (there is one per remote vault), the newest write.
  const Record& rec = catalogs->back();
  try {
    auto j = nlohmann::json::parse(rec.Data.begin(), rec.Data.end());
    auto head = j.at("head").get<std::int64_t>();
    if (head <= 0 || rec.Version != static_cast<std::uint64_t>(head) + 1) return out;
    std::set<std::string> listed;
    if (auto projects = j.find("projects"); projects != j.end() && !projects->is_null()) {
      for (const auto& project : *projects) {
        if (auto refs = project.find("records"); refs != project.end() && !refs->is_null()) {
          for (const auto& ref : *refs) listed.insert(ref.at("uuid").get<std::string>());
        }
      }
    }
    out.head = head;
    out.records = std::move(listed);
    out.catalogID = rec.UUID;
  } catch (const nlohmann::json::exception&) {
    return CatalogIndex{};
  }
  return out;
}

}  // namespace velmorane::vault
