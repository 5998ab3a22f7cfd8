// What a synced vault's bookkeeping says about its link as a whole: reset
// when the link changes, and the record states the download catalog lists.

#include <fmt/core.h>

#include "vault/store_impl.hpp"

namespace velmorane::vault {

// Clears the five tables in one write transaction, so a failure part way never commits a
// half-reset link. A vault with no rows there succeeds too, since the number of deleted rows is
// not looked at.
Status Store::ResetSyncState(const std::string& vaultID) {
  auto tx = sql::beginWrite(impl_->writer);
  if (!tx) return Fail(base::Wrap("vault: begin sync reset: ", tx.error()));
  for (const char* table :
       {"sync_outbox", "sync_sent", "sync_objects", "sync_cursors", "sync_conflicts"}) {
    // A table name cannot be a bound parameter; these come from the fixed list above.
    auto r = tx->conn().run(fmt::format("DELETE FROM {} WHERE vault_id=?", table), vaultID);
    if (!r) return Fail(base::Wrap("vault: reset sync state: ", r.error()));
  }
  if (auto st = tx->commit(); !st) return Fail(base::Wrap("vault: commit sync reset: ", st.error()));
  return base::Ok();
}

Result<std::map<std::string, CatalogRecord>> Store::CatalogRecordStates(const std::string& vaultID) {
  // The key itself is not used: the call only makes the listing fail when the vault's key cannot
  // be had.
  if (auto key = impl_->dek(vaultID); !key) return Fail(key.error());
  auto lease = impl_->readers->acquire();
  if (!lease) return Fail(lease.error());
  auto st = lease->conn().prepare(
      "SELECT r.uuid, r.version, r.device_id, COALESCE(o.server_revision, 0) FROM records r "
      "LEFT JOIN sync_objects o ON o.vault_id = r.vault_id AND o.object_id = r.uuid "
      "WHERE r.vault_id = ?");
  if (!st) return Fail(st.error());
  st->bindAll(vaultID);
  // A record with no sync_objects row still appears, with server revision 0.
  std::map<std::string, CatalogRecord> out;
  for (;;) {
    auto row = st->step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    std::string uuid = st->text(0);
    out[uuid] = CatalogRecord{uuid, static_cast<std::uint64_t>(st->int64(1)), st->text(2),
                              st->int64(3)};
  }
  return out;
}

}  // namespace velmorane::vault
