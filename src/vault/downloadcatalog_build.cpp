// Building the download catalog of a vault that is in step with the
// service. Every data-dependent reason not to publish answers "no catalog"
// rather than an error: the vault simply gets no new catalog this time.

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "vault/downloadcatalog.hpp"
#include "vault/sync_impl.hpp"

namespace velmorane::vault {

namespace {

// Definitions travel in full; past this much, the catalog stops being the
// small first download it is meant to be.
constexpr std::size_t kMaxCatalogDefinitionBytes = 512 * 1024;
// The wire rules' bound of a change's ciphertext.
constexpr std::size_t kMaxCatalogCiphertext = 4 * 1024 * 1024;
constexpr std::int64_t kCatalogSchema = 1;

// Rolls the read transaction back on every way out.
struct ReadTx {
  sql::Conn& conn;
  bool open = false;
  ~ReadTx() {
    if (open) (void)conn.exec("ROLLBACK");
  }
};

// The first column of the one row `query` yields; ErrNoRows when none.
template <typename... Args>
Result<std::int64_t> firstValue(sql::Conn& conn, std::string_view query, const Args&... args) {
  auto st = conn.prepare(query);
  if (!st) return Fail(st.error());
  st->bindAll(args...);
  auto row = st->step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(sql::ErrNoRows);
  return st->int64(0);
}

// A project's definition and the references gathered for it.
struct ProjectDraft {
  std::optional<Record> definition;
  std::vector<CatalogRecord> refs;
  std::vector<std::string> chunks;  // of its snapshots, in order, possibly repeated
};

}  // namespace

Result<std::optional<syncwire::Change>> Store::BuildDownloadCatalog(
    const base::Context& ctx, const std::string& vaultID, const std::string& remoteVaultID,
    std::int64_t head, std::int64_t keyVersion, ByteView syncKey) {
  using None = std::optional<syncwire::Change>;
  auto key = impl_->dek(vaultID);
  if (!key) return Fail(key.error());
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  const std::string catalogID = DownloadCatalogID(remoteVaultID);
  // Catalog records are no content of the vault, this remote copy's nor
  // another's: a vault reconnected to a new remote copy keeps the old copy's
  // catalog, which the new copy never numbers and this device never sends.
  // Counted as content, it would hold every later catalog back.
  auto catalogs = ListTypes(vaultID, {std::string(kDownloadCatalogType)});
  if (!catalogs) return Fail(catalogs.error());
  nlohmann::json catalogIDs = nlohmann::json::array({catalogID});
  for (auto& c : *catalogs) {
    catalogIDs.push_back(c.UUID);
    wipe(c.Data);
  }
  const std::string notContent = catalogIDs.dump();
  auto lease = impl_->readers->acquire();
  if (!lease) return Fail(lease.error());
  sql::Conn& conn = lease->conn();
  if (auto st = conn.exec("BEGIN"); !st) return Fail(st.error());
  ReadTx tx{conn, true};

  auto cursor = firstValue(conn, "SELECT server_revision FROM sync_cursors WHERE vault_id = ?", vaultID);
  if (!cursor) return Fail(base::Wrap("vault: read sync cursor: ", cursor.error()));
  if (head == 0 || head != *cursor) return None{};

  // Anything of this device's own that the service has not accepted yet
  // would make the catalog describe a vault other devices cannot have.
  auto unsent = firstValue(
      conn,
      "SELECT (SELECT COUNT(*) FROM sync_outbox WHERE vault_id = ?1)"
      " + (SELECT COUNT(*) FROM records r WHERE r.vault_id = ?1 AND r.device_id = ?2"
      "    AND r.uuid NOT IN (SELECT value FROM json_each(?3))"
      "    AND r.uuid NOT IN (SELECT object_id FROM sync_private_objects WHERE vault_id = ?1)"
      "    AND NOT EXISTS (SELECT 1 FROM sync_sent s WHERE s.vault_id = ?1 AND s.object_id = r.uuid"
      "                    AND s.object_version = r.version AND s.device_id = r.device_id))"
      " + (SELECT COUNT(*) FROM tombstones t WHERE t.vault_id = ?1 AND t.device_id = ?2"
      "    AND t.uuid NOT IN (SELECT value FROM json_each(?3))"
      "    AND t.uuid NOT IN (SELECT object_id FROM sync_private_objects WHERE vault_id = ?1)"
      "    AND NOT EXISTS (SELECT 1 FROM sync_sent s WHERE s.vault_id = ?1 AND s.object_id = t.uuid"
      "                    AND s.object_version = t.version AND s.device_id = t.device_id))",
      vaultID, impl_->deviceID, notContent);
  if (!unsent) return Fail(unsent.error());
  if (*unsent > 0) return None{};

  auto published = firstValue(conn, "SELECT server_revision FROM sync_objects WHERE vault_id = ? AND object_id = ?",
                               vaultID, catalogID);
  if (published.value_or(0) == head) return None{};

  auto rows = conn.prepare(
      "SELECT r.uuid, r.vault_id, r.version, r.updated_at, r.device_id, r.sealed,"
      " COALESCE(o.server_revision, 0) FROM records r"
      " LEFT JOIN sync_objects o ON o.vault_id = r.vault_id AND o.object_id = r.uuid"
      " WHERE r.vault_id = ?1 AND r.uuid NOT IN (SELECT value FROM json_each(?2))"
      " AND r.uuid NOT IN (SELECT object_id FROM sync_private_objects WHERE vault_id = ?1)"
      " ORDER BY r.uuid");
  if (!rows) return Fail(rows.error());
  rows->bindAll(vaultID, notContent);
  std::map<std::string, CatalogRecord> states;
  std::map<std::string, ProjectDraft> projects;
  std::size_t definitionBytes = 0;
  for (;;) {
    auto row = rows->step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    std::int64_t revision = rows->int64(6);
    if (revision < 1 || revision > head) return None{};
    auto record = scanRecord(*rows, **key);
    if (!record) return Fail(record.error());
    CatalogRecord state{record->UUID, record->Version, record->DeviceID, revision};
    states[record->UUID] = state;
    if (!IsProjectRecordType(record->Type) || record->Type == "agent-project-chunk") continue;
    std::string project;
    if (record->Type == "agent-project") {
      definitionBytes += record->Data.size();
      if (definitionBytes > kMaxCatalogDefinitionBytes) return None{};
      project = record->UUID;
      record->VaultID.clear();
      projects[project].definition = std::move(*record);
    } else {
      auto data = nlohmann::json::parse(record->Data.begin(), record->Data.end(), nullptr, false);
      auto id = data.is_object() ? data.find("projectUuid") : data.end();
      if (!data.is_object() || id == data.end() || !id->is_string() || id->get<std::string>().empty()) {
        return None{};
      }
      project = id->get<std::string>();
      if (record->Type == "agent-project-snapshot") {
        auto chunks = data.find("chunkUuids");
        if (chunks != data.end() && !chunks->is_null()) {
          if (!chunks->is_array()) return None{};
          for (const auto& c : *chunks) {
            if (!c.is_string()) return None{};
            projects[project].chunks.push_back(c.get<std::string>());
          }
        }
      }
    }
    projects[project].refs.push_back(state);
  }

  DownloadCatalog catalog;
  catalog.Head = head;
  for (auto& [id, draft] : projects) {
    if (!draft.definition) continue;  // its records leave with it
    std::set<std::string> listed;
    for (const auto& r : draft.refs) listed.insert(r.UUID);
    for (const auto& chunk : draft.chunks) {
      if (listed.contains(chunk)) continue;
      auto it = states.find(chunk);
      if (it == states.end()) return None{};
      draft.refs.push_back(it->second);
      listed.insert(chunk);
    }
    catalog.Projects.push_back(CatalogProject{std::move(*draft.definition), std::move(draft.refs)});
  }

  auto tombstones = conn.prepare(
      "SELECT uuid, version, deleted_at, device_id FROM tombstones WHERE vault_id = ?1"
      " AND uuid NOT IN (SELECT object_id FROM sync_private_objects WHERE vault_id = ?1)"
      " ORDER BY deleted_at, uuid");
  if (!tombstones) return Fail(tombstones.error());
  tombstones->bindAll(vaultID);
  for (;;) {
    auto row = tombstones->step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    catalog.Tombstones.push_back(Tombstone{tombstones->text(0), "",
                                           static_cast<std::uint64_t>(tombstones->int64(1)),
                                           fromUnixSeconds(tombstones->int64(2)), tombstones->text(3)});
  }

  std::string text = EncodeDownloadCatalog(catalog);
  if (text.size() > kMaxCatalogBytes) return None{};
  SyncPayload payload;
  payload.record = Record{catalogID, "", static_cast<std::uint64_t>(head) + 1, impl_->now(),
                          impl_->deviceID, std::string(kDownloadCatalogType),
                          Blob(text.begin(), text.end())};
  if (!DecodeDownloadCatalog(remoteVaultID, *payload.record)) return None{};

  auto sealKey = DEKFromBytes(syncKey);
  if (!sealKey) return Fail(sealKey.error());
  auto plain = encodeSyncPayload(payload);
  if (!plain) return Fail(plain.error());
  auto sealed = sealKey->Seal(AsBytes(*plain), syncChangeAD(remoteVaultID, catalogID, kCatalogSchema));
  wipe(*plain);
  if (!sealed) return Fail(sealed.error());
  if (sealed->size() - kNonceSize > kMaxCatalogCiphertext) return None{};
  auto changeID = syncwire::NewUUID();
  if (!changeID) return Fail(changeID.error());

  syncwire::Change change;
  change.ChangeID = *changeID;
  change.ObjectID = catalogID;
  change.ObjectType = "download-catalog";
  change.BaseRevision = head;
  change.Schema = kCatalogSchema;
  change.KeyVersion = keyVersion;
  change.ClientTime = payload.record->UpdatedAt;
  ByteView all(*sealed);
  change.Nonce = base::EncodeBase64(all.first(kNonceSize));
  change.Ciphertext = base::EncodeBase64(all.subspan(kNonceSize));
  return std::optional<syncwire::Change>(std::move(change));
}

}  // namespace velmorane::vault
