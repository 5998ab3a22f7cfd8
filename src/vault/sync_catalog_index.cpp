// The part of a vault's download catalog that applying pulled changes
// consults: which project records the catalog still lists at its head.

#include "vault/downloadcatalog.hpp"
#include "vault/sync_impl.hpp"

namespace velmorane::vault {

CatalogIndex readCatalogIndex(Store& store, const std::string& vaultID, const std::string& remoteVaultID) {
  CatalogIndex out;
  // Looked up by its id rather than by listing the vault's records, so
  // each applied page costs the same however large the vault has grown.
  auto rec = store.Get(vaultID, DownloadCatalogID(remoteVaultID));
  if (!rec) return out;
  // A catalog that does not decode is no catalog: nothing is skipped then.
  auto catalog = DecodeDownloadCatalog(remoteVaultID, *rec);
  if (!catalog) return out;
  for (const auto& project : catalog->Projects) {
    for (const auto& ref : project.Records) out.records.insert(ref.UUID);
  }
  out.head = catalog->Head;
  out.catalogID = rec->UUID;
  return out;
}

}  // namespace velmorane::vault
