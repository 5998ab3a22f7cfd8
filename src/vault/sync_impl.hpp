#pragma once
// The inside of online sync, shared by its source files: the sealed sync
// payload, its associated data and the name-based change ids.

#include <initializer_list>
#include <optional>
#include <set>
#include <string>

#include "vault/store_impl.hpp"

namespace velmorane::vault {

// The plaintext of a sync change and of a conflict snapshot: a record, a
// tombstone, or neither (an absent side, "{}").
struct SyncPayload {
  std::optional<Record> record;
  std::optional<Tombstone> tombstone;

  SyncPayload() = default;
  SyncPayload(const SyncPayload&) = default;
  SyncPayload(SyncPayload&&) noexcept = default;
  SyncPayload& operator=(const SyncPayload&) = default;
  SyncPayload& operator=(SyncPayload&&) noexcept = default;
  ~SyncPayload();
};

// {"record": {...}} or {"tombstone": {...}} or {}; the caller wipes it.
[[nodiscard]] Result<std::string> encodeSyncPayload(const SyncPayload& payload);
[[nodiscard]] Result<SyncPayload> decodeSyncPayload(ByteView text);

// The parts with a 0 byte between each two: the shape of every associated
// data and name-based id input of sync.
[[nodiscard]] std::string joinWithNul(std::initializer_list<std::string_view> parts);

// Change label, 0, remote vault id, 0, object id, 0, decimal schema.
[[nodiscard]] Blob syncChangeAD(const std::string& remoteVaultID, const std::string& objectID,
                                std::int64_t schema);
// The same local version of an object from the same writer always gets the
// same id, whichever key seals it and whichever remote vault it goes to.
[[nodiscard]] std::string syncChangeID(const std::string& vaultID, const std::string& objectID,
                                       std::uint64_t version, const std::string& deviceID);

// The ids of the vault's objects that never leave this device.
[[nodiscard]] Result<std::set<std::string>> privateObjects(sql::Conn& conn, const std::string& vaultID);

// Whether two sides of a conflict hold the same thing: records of one uuid
// and type whose data are equal as bytes or as JSON values, tombstones of
// one uuid, or two absent sides.
[[nodiscard]] bool syncPayloadEquivalent(const SyncPayload& a, const SyncPayload& b);

// A conflict side sealed under the vault's data key, bound to the vault,
// the change and the side ("local" or "remote").
[[nodiscard]] Blob syncConflictAD(const std::string& vaultID, const std::string& changeID, std::string_view side);

// What the apply step needs of the vault's download catalog: its head, the
// uuids its projects list, and the catalog record's own id. Empty when the
// vault has no catalog or it does not decode.
struct CatalogIndex {
  std::int64_t head = 0;
  std::set<std::string> records;
  std::string catalogID;
};

// A record side of a conflict in a few safe fields ("label: db · host:
// 10.0.0.5"); the record type when none of them is there.
[[nodiscard]] std::string safeConflictSummary(const Record& record);

// Reads the vault's catalog index (sync_catalog_index.cpp).
[[nodiscard]] CatalogIndex readCatalogIndex(Store& store, const std::string& vaultID,
                                            const std::string& remoteVaultID);

// Every change this device seals carries schema version 1.
inline constexpr std::int64_t kSyncSchema = 1;

// The server revision kept for an object; 0 when none.
[[nodiscard]] Result<std::int64_t> knownObjectRevision(sql::Conn& conn, const std::string& vaultID,
                                                       const std::string& objectID);

// Queues one version of an object written on this device (a record or a
// tombstone payload) for the push, unless it was queued or sent already;
// its base revision is the one kept for the object now. On a connection
// that holds the write transaction.
[[nodiscard]] Status queueSyncPayload(sql::Conn& conn, const DEK& key, std::int64_t keyVersion,
                                      const std::string& vaultID, const std::string& remoteVaultID,
                                      const SyncPayload& payload);

// Runs one merge inside a savepoint of a transaction that merges many, so
// that a merge failing halfway leaves nothing of itself behind.
template <typename Merge>
Result<bool> mergeInSavepoint(sql::Conn& conn, Merge merge) {
  if (auto st = conn.exec("SAVEPOINT sync_merge"); !st) return Fail(st.error());
  auto merged = merge();
  if (!merged) (void)conn.exec("ROLLBACK TO sync_merge");
  if (auto st = conn.exec("RELEASE sync_merge"); !st && merged) return Fail(st.error());
  return merged;
}

// The larger of the kept and the given server revision of an object.
[[nodiscard]] Status raiseObjectRevision(sql::Conn& conn, const std::string& vaultID,
                                         const std::string& objectID, std::int64_t revision);

}  // namespace velmorane::vault
