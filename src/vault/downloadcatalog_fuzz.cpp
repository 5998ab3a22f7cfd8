// A download catalog arrives from whichever device published it: any bytes
// in its record must be refused or decoded, never crash, and a decoded
// catalog must decode again from its own encoding.

#include <cstddef>
#include <cstdint>

#include "vault/downloadcatalog.hpp"
#include "vault/sync_types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmorane::vault;
  static const std::string kRemote = "0f4a7c2e-5b7d-4d1e-9a55-3c2b1d0e9f11";
  Record record;
  record.UUID = DownloadCatalogID(kRemote);
  record.Type = std::string(kDownloadCatalogType);
  record.Data.assign(data, data + size);
  // The version the catalog's head asks for is unknown here; try the usual
  // small heads so that well-formed inputs reach the deeper checks.
  for (std::uint64_t version = 2; version <= 5; ++version) {
    record.Version = version;
    auto catalog = DecodeDownloadCatalog(kRemote, record);
    if (!catalog) continue;
    std::string text = EncodeDownloadCatalog(*catalog);
    Record again = record;
    again.Data.assign(text.begin(), text.end());
    if (!DecodeDownloadCatalog(kRemote, again)) __builtin_trap();
  }
  return 0;
}
