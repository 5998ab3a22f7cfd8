#pragma once
// The inside of Store, shared by the package's source files.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/strings.hpp"
#include "vault/crypto_internal.hpp"
#include "vault/sqlite.hpp"
#include "vault/store.hpp"

namespace velmorane::vault {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

inline constexpr std::int64_t kRecordLimit = 10000;

// The most content a record of `type` may hold; see records.cpp.
[[nodiscard]] std::size_t maxRecordData(std::string_view type);
// Record ids are UUID text (8-4-4-4-12 hexadecimal digits).
[[nodiscard]] bool validRecordID(std::string_view id);
// An id or name for an error text: quoted, and cut when it is longer than
// any id this program makes, so an error never carries megabytes of input.
[[nodiscard]] std::string quoteID(std::string_view id);

// Associated data of a vault's wrapped data key: the data-key label, byte
// 0, the vault id. Naming the vault keeps one vault's key from being passed
// off as another's.
[[nodiscard]] Blob vaultKeyAD(const std::string& vaultID);
struct VaultKey {
  DEK key;
  bool legacy;  // wrapped with the label alone, as databases made before
                // keys named their vault; rewrapped on unlock
};
[[nodiscard]] Result<VaultKey> unwrapVaultKey(const MasterKey& master, const std::string& vaultID,
                                              ByteView wrapped);
// Whether `master` opens the stored master check value: read inside the
// caller's writer transaction, so that a key this process unlocked before
// another process changed the master is noticed before it wraps anything.
[[nodiscard]] Status checkMasterCurrent(sql::Conn& conn, const MasterKey& master);

// Record-header cache entry: spares decrypting a whole record again when
// its sealed blob has not changed.
struct RecordTypeEntry {
  Digest digest{};
  std::string kind;
  std::uint64_t version = 0;
};

struct TypeHintEntry {
  Blob stamp;
  std::string kind;
  Digest header{};  // SHA-256 of sealed_type as last read
};

// The decrypted type index of one vault, valid for one data-key object.
struct TypeCatalog {
  std::weak_ptr<const DEK> dek;
  std::mutex mu;
  std::unordered_map<std::string, TypeHintEntry> entries;
};

// A compare-and-set repair of one index entry, done by the writer task.
struct TypeHintWrite {
  std::string uuid;
  std::uint64_t version = 0;
  Blob stamp;  // empty: the listing found no usable row
  Blob sealed;
  std::optional<Blob> expected;  // sealed_type as read; nullopt for NULL
};
using TypeHintBatch = std::vector<TypeHintWrite>;
inline constexpr std::size_t kHintQueueCapacity = 16;

struct Store::Impl {
  std::filesystem::path path;
  sql::Writer writer;
  std::unique_ptr<sql::ReadPool> readers;
  std::string deviceID;
  const base::Clock* clock = nullptr;
  RandomSource random;

  // Guards the in-memory keys and type caches; never held across a
  // database call.
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const DEK>> unlocked;
  std::unordered_map<std::string, std::unordered_map<std::string, RecordTypeEntry>> recordTypes;
  std::unordered_map<std::string, std::shared_ptr<TypeCatalog>> typeCatalogs;
  std::shared_ptr<const MasterKey> master;

  // The damaged records already logged, as vault id and uuid.
  std::mutex damagedMu;
  std::set<std::pair<std::string, std::string>> damagedLogged;

  std::mutex syncProfileMu;

  // The type-hint writer task and its bounded queue.
  std::mutex hintMu;
  std::condition_variable hintCv;
  std::deque<TypeHintBatch> hintQueue;
  bool hintStop = false;
  std::thread hintThread;

  std::mutex closeMu;
  bool closed = false;

  // ---- helpers (store.cpp) ----
  [[nodiscard]] WallTime now() const;
  [[nodiscard]] Result<std::string> newUUID();
  // The vault's data key, or ErrLocked wrapped with the vault id.
  [[nodiscard]] Result<std::shared_ptr<const DEK>> dek(const std::string& vaultID);
  // Raw meta read on the read pool: sql::ErrNoRows or the database error.
  [[nodiscard]] Result<std::string> readMeta(const std::string& key);
  // As readMeta, other failures wrapped "vault: read <key>: ".
  [[nodiscard]] Result<std::string> metaValue(const std::string& key);
  // Meta read inside a writer transaction.
  [[nodiscard]] static Result<std::string> readMetaIn(sql::Conn& conn, const std::string& key);
  [[nodiscard]] static Status upsertMeta(sql::Conn& conn, const std::string& key,
                                         const std::string& value);
  [[nodiscard]] static Status setMeta(sql::Conn& conn, const std::string& key,
                                      const std::string& value);
  [[nodiscard]] Result<MasterKey> deriveMaster(ByteView secret);
  [[nodiscard]] Status changeMasterKey(const MasterKey& current, ByteView newSecret);
  [[nodiscard]] Result<Blob> newMasterCheck(const MasterKey& key);
  bool lockAll();
  // Rewraps data keys still in the old form under `key`, naming their
  // vault; `keys` holds the unwrapped key of every vault in `legacy`.
  void rewrapLegacyKeys(const MasterKey& key, const std::vector<std::pair<std::string, Blob>>& legacy,
                        const std::vector<std::pair<std::string, std::shared_ptr<const DEK>>>& keys);
  // Forgets the master key when it is still `stale`.
  void forgetMaster(const std::shared_ptr<const MasterKey>& stale);

  // ---- records (records.cpp) ----
  // Runs inside a record write's transaction, after the record row is
  // written; its failure rolls the write back.
  using WriteHook = std::function<Status(sql::Conn&, const std::string& uuid)>;
  [[nodiscard]] Result<Record> put(const std::string& vaultID, const std::string* wgPath,
                                   const Record& record, const WriteHook* hook = nullptr);
  // A new vault with fresh keys under the unlocked master; see insertVault
  // for `onlyIfNone`.
  [[nodiscard]] Result<std::optional<VaultInfo>> newVault(const std::string& name, bool onlyIfNone);
  // CreateVault's name rules.
  [[nodiscard]] static Status checkNewVaultName(const std::string& name);
  // Inserts a vault around `dek`, wrapped under the held master key, and
  // keeps the key unlocked; `failure` prefixes database errors. With
  // `onlyIfNone` nothing is inserted (and nothing returned) when the store
  // already holds a vault.
  [[nodiscard]] Result<std::optional<VaultInfo>> insertVault(const std::string& name, const KDFParams& params,
                                                             DEK dek, std::string_view failure,
                                                             bool onlyIfNone = false);

  // ---- type index (typeindex.cpp) ----
  [[nodiscard]] Result<std::vector<Record>> listIndexedTypesBounded(const std::string& vaultID,
                                                                     const std::vector<std::string>& types,
                                                                     std::int64_t maxBytes,
                                                                     std::vector<DamagedRecord>* damaged);
  [[nodiscard]] Status writeRecordTypeHint(sql::Conn& conn, const DEK& key,
                                           const std::string& uuid, const std::string& vaultID,
                                           std::uint64_t version, const std::string& type);
  [[nodiscard]] Result<Record> scanRecordTypeHeader(sql::Stmt& row,
                                                    const std::shared_ptr<const DEK>& key);
  void startTypeHintWriter();
  void stopTypeHintWriter();
  void persistTypeHints(const TypeHintBatch& batch);
  // Hands a batch to the writer without waiting; false when the queue is
  // full and the batch was dropped.
  bool offerTypeHints(TypeHintBatch batch);
};

// Refuses a merge of an object that never arrives from elsewhere: an id
// this store keeps private, a sync profile, or (off the catalog's own path,
// when `type` is given) a download catalog. Runs inside the merge's
// transaction (sync_profile.cpp).
[[nodiscard]] Status checkNotPrivateSyncObject(sql::Conn& conn, const std::string& uuid,
                                               const std::string* type, bool catalogPath);

// ---- merges (records.cpp) ----
// The pieces of MergeRecord and MergeTombstone, so that applying pulled
// changes can merge a whole page inside one write transaction: the checks
// and sealing of an incoming record, and each merge on a connection that
// already holds the write transaction (it neither begins nor commits).
[[nodiscard]] Result<Blob> sealMergedRecord(Store::Impl& impl, const DEK& key, const std::string& vaultID,
                                            const Record& incoming);
// A merge of many objects in one transaction counts the vault's records
// once and keeps the count here, instead of counting them for every object.
struct MergeCount {
  std::optional<std::int64_t> records;
};
// `seal` is asked only when the incoming record is newer and is written.
[[nodiscard]] Result<bool> mergeRecordOn(Store::Impl& impl, sql::Conn& conn, const DEK& key,
                                         const std::string& vaultID, const Record& incoming,
                                         const std::function<Result<Blob>()>& seal, bool catalogPath,
                                         MergeCount* count = nullptr);
[[nodiscard]] Result<bool> mergeTombstoneOn(sql::Conn& conn, const std::string& vaultID, const Tombstone& incoming,
                                            MergeCount* count = nullptr);
// Get, read on the given connection.
[[nodiscard]] Result<Record> getRecordOn(sql::Conn& conn, const DEK& key, const std::string& vaultID,
                                         const std::string& uuid);

// ---- shared codecs (records.cpp) ----

// label, 0, uuid, 0, vault id, 0, decimal version.
[[nodiscard]] Blob recordAD(const std::string& uuid, const std::string& vaultID,
                            std::uint64_t version);
// record AD, 0, type-hint label, 0, stamp.
[[nodiscard]] Blob typeHintAAD(const std::string& uuid, const std::string& vaultID,
                               std::uint64_t version, ByteView stamp);
// {"type": ..., "data": base64 or null}, "type" first.
[[nodiscard]] Result<std::string> encodePayload(const std::string& type, const Blob& data);
// Decodes a record row (uuid, vault_id, version, updated_at, device_id,
// sealed) and opens it.
[[nodiscard]] Result<Record> scanRecord(sql::Stmt& row, const DEK& key);
// Adds a record that does not open to `damaged` (when given), and logs it
// the first time this store meets it: a damaged row stays damaged, and every
// listing would name it again.
void noteDamaged(Store::Impl& impl, std::vector<DamagedRecord>* damaged, const std::string& vaultID,
                 DamagedRecord record);

[[nodiscard]] WallTime fromUnixSeconds(std::int64_t s);
[[nodiscard]] WallTime fromUnixMillis(std::int64_t ms);
[[nodiscard]] std::int64_t unixMillis(WallTime t);
// The text in double quotes with backslash escapes, as errors quote names.
[[nodiscard]] inline std::string quote(std::string_view text) { return base::Quote(text); }

}  // namespace velmorane::vault
