#pragma once
// The inside of online sync, shared by its source files: the sealed sync
// payload, its associated data and the name-based change ids.

#include <optional>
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

// Change label, 0, remote vault id, 0, object id, 0, decimal schema.
[[nodiscard]] Blob syncChangeAD(const std::string& remoteVaultID, const std::string& objectID,
                                std::int64_t schema);
// The same local version of an object from the same writer always gets the
// same id, whichever key seals it and whichever remote vault it goes to.
[[nodiscard]] std::string syncChangeID(const std::string& vaultID, const std::string& objectID,
                                       std::uint64_t version, const std::string& deviceID);

// The larger of the kept and the given server revision of an object.
[[nodiscard]] Status raiseObjectRevision(sql::Conn& conn, const std::string& vaultID,
                                         const std::string& objectID, std::int64_t revision);

}  // namespace velmorane::vault
