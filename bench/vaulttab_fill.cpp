// For vaulttab_bench.mjs: adds saved hosts to a vault beyond the vault's
// limit of 10,000 records, which no save path of the product passes, so
// that the vault tab can be measured with the inventories of large teams.
// The hosts look like those the benchmark saves through the page (host-N,
// 10.x.y.1, user "ops", 40 groups, 25 tags); they are sealed as the store
// seals records and written straight into the records table, while the
// program is not running. Their type-index entries are left for the store
// to repair on its first listing, as it repairs any missing entry.
//
// Usage: vaulttab_fill <vaults.db> <master secret> <vault id> <first n> <last n>

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "base/random.hpp"
#include "hosts/record.hpp"
#include "vault/crypto.hpp"
#include "vault/store.hpp"
#include "vault/store_impl.hpp"

namespace {

namespace vault = velmorane::vault;
namespace hosts = velmorane::hosts;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "vaulttab_fill: %s\n", what.c_str());
  std::exit(1);
}

// A random (version 4) UUID, as the store makes them.
std::string newUUID() {
  auto hex = velmorane::base::RandomHex(16);
  if (!hex) die(hex.error().message());
  std::string h = *hex;
  h[12] = '4';
  h[16] = "89ab"[std::strtol(h.substr(16, 1).c_str(), nullptr, 16) & 3];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) die("usage: vaulttab_fill <vaults.db> <master secret> <vault id> <first n> <last n>");
  const std::string db = argv[1], secret = argv[2], vaultID = argv[3];
  const long first = std::atol(argv[4]), last = std::atol(argv[5]);

  std::string deviceID;
  vault::Blob keyBytes;
  {
    auto store = vault::OpenStore(db);
    if (!store) die(store.error().message());
    if (auto st = (*store)->UnlockMaster(vault::ByteView(reinterpret_cast<const std::uint8_t*>(secret.data()),
                                                         secret.size()));
        !st) {
      die(st.error().message());
    }
    auto exported = (*store)->ExportVaultKey(vaultID);
    if (!exported) die(exported.error().message());
    keyBytes = *exported;
    deviceID = (*store)->DeviceID();
    (void)(*store)->Close();
  }
  auto key = vault::DEKFromBytes(keyBytes);
  if (!key) die(key.error().message());

  sqlite3* conn = nullptr;
  if (sqlite3_open(db.c_str(), &conn) != SQLITE_OK) die("open " + db);
  sqlite3_exec(conn, "PRAGMA busy_timeout = 5000; BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(conn,
                     "INSERT INTO records (uuid, vault_id, version, updated_at, device_id, sealed) "
                     "VALUES (?, ?, 1, ?, ?, ?)",
                     -1, &insert, nullptr);
  const auto now = static_cast<sqlite3_int64>(std::time(nullptr));
  for (long n = first; n < last; ++n) {
    hosts::StoredHost h;
    h.Label = "host-" + std::to_string(n);
    h.Host = "10." + std::to_string(n >> 8 & 255) + "." + std::to_string(n & 255) + ".1";
    h.User = "ops";
    h.AuthType = "password";
    h.Group = "rack " + std::to_string(n % 40);
    h.Tags = {"t" + std::to_string(n % 25)};
    const std::string uuid = newUUID();
    vault::Record r = hosts::hostRecord(uuid, h);
    auto payload = vault::encodePayload(r.Type, r.Data);
    if (!payload) die(payload.error().message());
    auto sealed = key->Seal(vault::ByteView(reinterpret_cast<const std::uint8_t*>(payload->data()), payload->size()),
                            vault::recordAD(uuid, vaultID, 1));
    if (!sealed) die(sealed.error().message());
    sqlite3_bind_text(insert, 1, uuid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, vaultID.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 3, now);
    sqlite3_bind_text(insert, 4, deviceID.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 5, sealed->data(), static_cast<int>(sealed->size()), SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) die(std::string("insert: ") + sqlite3_errmsg(conn));
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  if (sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(conn));
  sqlite3_close(conn);
  std::printf("added %ld hosts\n", last - first);
  return 0;
}
