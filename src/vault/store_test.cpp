/*
 * Drives a Store through its public calls on a real SQLite file in a temporary directory, and uses
 * a raw connection to the same file to inspect what was stored or to plant old, damaged or swapped
 * values. Secrets go through the store's own key derivation, so a test that alters a key on disk
 * must lock or reopen the store first: keys already in memory would hide the change. Closing and
 * opening again is how the tests show that state lives in the file and not in the process. Where
 * exact bytes or times matter, a fake clock and a patterned random source take the place of the
 * real ones.
 */
#include "vault/store.hpp"

#include <sys/stat.h>

#include <map>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "vault/testutil.hpp"

namespace velmorane::vault {
namespace {

using namespace std::chrono_literals;
using testing::MakeRecord;
using testing::MustOpen;
using testing::RawDB;
using testing::Secret;
using testing::StoreFixture;
using testing::TempDir;

// Takes the bytes by value, so the caller keeps the intact blob to restore later. XOR with 0x01
// always changes the byte, whatever it held, and a second flip at the same place undoes it. `at`
// must be below the size, since nothing checks it.
std::string FlipByte(std::string bytes, std::size_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
  return bytes;
}

// Blobs made by an independent XChaCha20-Poly1305 (HChaCha20 in Python over
// the IETF AEAD of Python's cryptography package), with the master key
// from the argon2 command and the random stream PatternRandom gives.
// They must keep opening in every later build.
TEST(StoreGolden, SealedLayoutsMatchIndependentImplementation) {
  TempDir dir;
  base::FakeClock clock(WallTime(1700000000s));
  {
    // The patterned random source hands out its bytes in sequence, so the ids and blobs expected
    // below depend on the exact order of calls: open, SetMaster, CreateVault, Put. One more random
    // draw anywhere on that path, or a changed order, shifts what comes after it.
    auto store = MustOpen(dir.db(), {&clock, testing::PatternRandom()});
    ASSERT_TRUE(store);
    // The stream's bytes show through except where a version 4 UUID fixes bits: the variant byte
    // 0x49 becomes 0x89, because its top two bits are set to binary 10.
    EXPECT_EQ(store->DeviceID(), "41424344-4546-4748-894a-4b4c4d4e4f50");
    ASSERT_TRUE(store->SetMaster(Secret("golden master secret")));
    auto vault = store->CreateVault("Golden");
    ASSERT_TRUE(vault);
    EXPECT_EQ(vault->ID, "4748494a-4b4c-4d4e-8f50-515253545556");
    auto rec = store->Put(vault->ID, MakeRecord("host", R"({"hostname":"example.org","port":22})"));
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->UUID, "55565758-595a-4142-8344-45464748494a");
    ASSERT_TRUE(store->Close());
  }
  RawDB raw(dir.db());
  EXPECT_EQ(raw.scalar("SELECT value FROM meta WHERE key='master_kdf'"),
            R"({"time":3,"memoryKiB":65536,"threads":4,"salt":"UVJTVFVWV1hZWkFCQ0RFRg=="})");
  EXPECT_EQ(raw.scalar("SELECT value FROM meta WHERE key='master_check'"),
            "TU5PUFFSU1RVVldYWVpBQkNERUZHSElKUKNfDPeIkA9MrfWX74FIz9KqDiQb9WwxKesbBBH1dGCH0QP49Kj"
            "olcv47uaViUan");
  // The data key is wrapped with the data-key label, byte 0 and the vault id.
  EXPECT_EQ(raw.hex("SELECT wrapped_dek FROM vaults"),
            "5758595a4142434445464748494a4b4c4d4e4f5051525354c550e37fefddf087bf9849d54a14b2dca09ef9"
            "67d26b8ed4ab05db1c644a77cde3410443bb576e56dd9528f1d2bc6b2e");
  EXPECT_EQ(raw.hex("SELECT sealed FROM records"),
            "4b4c4d4e4f505152535455565758595a414243444546474872b9edad188830de7f1ded92c29e5b64dd3752"
            "bb2abd154e5eaa00b8ea1a93a2570bed7452869b07925b7ae618d595bdc32301c01b73386de6eeaad6b658"
            "4d73172455393255fb72da2f9a7bdd04b6a6ae8c2d6ca50f2b9d21");
  EXPECT_EQ(raw.count("SELECT updated_at FROM records"), 1700000000);

  // The first pass opens the blobs checked above as they stand. The second puts the older wrapping
  // in place before opening, so both forms must lead to the same record.
  for (bool legacy : {false, true}) {
    if (legacy) {
      // The same key wrapped with the label alone, as databases made before
      // wrapped keys named their vault hold it: it still opens, and the
      // unlock rewraps it in the form above.
      raw.execBlob("UPDATE vaults SET wrapped_dek=?",
                   testing::FromHex("5758595a4142434445464748494a4b4c4d4e4f5051525354c550e37fefddf087bf9849d54a14b2dca09ef9"
                                    "67d26b8ed4ab05db1c644a77cdc211e3fa697e1cbb467eeecea22ac1a4"));
    }
    // Opened without the patterned random source, so a rewrap in this loop draws a nonce that
    // can't be predicted.
    auto store = MustOpen(dir.db());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->UnlockMaster(Secret("golden master secret")));
    auto got = store->Get("4748494a-4b4c-4d4e-8f50-515253545556", "55565758-595a-4142-8344-45464748494a");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Type, "host");
    EXPECT_EQ(testing::DataText(*got), R"({"hostname":"example.org","port":22})");
  }
  // With an unpredictable nonce the rewrapped blob can't be compared to a fixed value, so its
  // shape is checked. 144 hex digits are 72 bytes: a 24-byte nonce, the 32-byte key and a 16-byte
  // tag. The two wrapped forms above begin with the same nonce, so its absence proves that a new
  // blob was written.
  std::string rewrapped = raw.hex("SELECT wrapped_dek FROM vaults");
  EXPECT_EQ(rewrapped.size(), 144u);
  EXPECT_EQ(rewrapped.find("5758595a4142434445464748494a4b4c4d4e4f5051525354"), std::string::npos)
      << "still the old blob";
}

TEST(StoreOpen, CreatesSchemaDeviceIDAndPrivateFiles) {
  TempDir dir;
  // The "data" directory doesn't exist yet, so the open has to create it, and the mode checked
  // below is the one the store gave it.
  auto db = dir.path() / "data" / "vaults.db";
  std::string device;
  {
    auto store = MustOpen(db);
    ASSERT_TRUE(store);
    device = store->DeviceID();
    EXPECT_TRUE(std::regex_match(device, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << device;
    ASSERT_TRUE(store->SetProbeRemote(false));  // something in the write-ahead log
    struct stat st {};
    ASSERT_EQ(::stat(db.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The -wal and -shm files are there while a connection is open, and SQLite normally removes
    // them on the last close. They hold database content too, so they must be as private as the
    // main file, and they have to be checked inside this block.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      ASSERT_EQ(::stat((db.string() + suffix).c_str(), &st), 0) << suffix;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
    }
    // Tables, indexes and triggers all have a row in sqlite_master, so one query by name covers
    // the three kinds.
    RawDB raw(db);
    for (const char* name :
         {"meta", "vaults", "records", "vault_wireguard_rules", "host_wireguard_paths", "tombstones",
          "session_logs", "record_type_hints", "sync_outbox", "sync_sent", "sync_objects",
          "sync_cursors", "sync_conflicts", "sync_private_objects", "records_by_vault",
          "tombstones_by_time", "session_logs_by_start", "sync_outbox_by_vault", "sync_outbox_by_object",
          "record_type_hint_insert", "record_type_hint_update", "record_type_hint_delete"}) {
      EXPECT_EQ(raw.count(std::string("SELECT count(*) FROM sqlite_master WHERE name='") + name + "'"), 1)
          << name;
    }
    // WAL mode is recorded in the database file itself, which is why a separate connection can see
    // it.
    EXPECT_EQ(raw.scalar("PRAGMA journal_mode"), "wal");
  }
  auto again = MustOpen(db);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->DeviceID(), device);
  // A database that was created with the type index has nothing to migrate, so neither the first
  // open nor the second may leave a backup behind.
  for (const auto& entry : std::filesystem::directory_iterator(db.parent_path())) {
    EXPECT_EQ(entry.path().string().find(".before-type-index-"), std::string::npos);
  }
}

TEST_F(StoreFixture, TypeIndexMigrationBacksUpOnce) {
  ASSERT_TRUE(store_->Put(vault_, MakeRecord("host", "a")));
  ASSERT_TRUE(store_->Put(vault_, MakeRecord("key", "b")));
  ASSERT_TRUE(store_->Close());
  {
    // Takes the file back to a state without the type index. The store is closed before this and
    // opened again after it, because the migration runs on open.
    RawDB raw(dir_.db());
    raw.exec("DROP TRIGGER record_type_hint_insert; DROP TRIGGER record_type_hint_update; "
             "DROP TRIGGER record_type_hint_delete; DROP TABLE record_type_hints;");
  }
  auto backups = [&] {
    std::vector<std::filesystem::path> found;
    // regex_match has to match the whole file name, so a side file such as one ending in -wal
    // would not count as a second backup.
    std::regex pattern("vaults\\.db\\.before-type-index-[0-9]+\\.db");
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      if (std::regex_match(entry.path().filename().string(), pattern)) found.push_back(entry.path());
    }
    return found;
  };
  Reopen();
  auto found = backups();
  ASSERT_EQ(found.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(found[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    // The copy must predate the migration: both records are in it, but the index table is not.
    RawDB copy(found[0]);
    EXPECT_EQ(copy.count("SELECT count(*) FROM records"), 2);
    EXPECT_EQ(copy.count("SELECT count(*) FROM sqlite_master WHERE name='record_type_hints'"), 0);
    RawDB raw(dir_.db());
    // The migrated database has one index row for each of the two records, with a 16-byte stamp
    // but no sealed type yet.
    EXPECT_EQ(raw.count("SELECT count(*) FROM record_type_hints WHERE length(stamp)=16 AND "
                        "sealed_type IS NULL"),
              2);
  }
  // The index rows held no type a moment ago, so the right answer, one host out of two records,
  // can't come from the index as migrated; the types have to be found from the records themselves.
  auto hosts = store_->ListTypes(vault_, {"host"});
  ASSERT_TRUE(hosts);
  EXPECT_EQ(hosts->size(), 1u);
  // This open finds the index table in place, so it must not make a second backup.
  Reopen();
  EXPECT_EQ(backups().size(), 1u);
}

TEST(StoreOpen, AddsMissingSyncColumns) {
  TempDir dir;
  {
    RawDB raw(dir.db());
    // Both tables are made in an older, narrower shape before the store first opens the file, and
    // one conflict row is added to show that existing data survives the widening.
    raw.exec("CREATE TABLE sync_conflicts (change_id TEXT PRIMARY KEY, vault_id TEXT NOT NULL, "
             "object_id TEXT NOT NULL, server_revision INTEGER NOT NULL, seen_at INTEGER NOT NULL, "
             "resolved_at INTEGER);"
             "INSERT INTO sync_conflicts VALUES ('c1', 'v', 'o', 7, 1, NULL);"
             "CREATE TABLE sync_outbox (change_id TEXT PRIMARY KEY, vault_id TEXT NOT NULL, "
             "remote_vault_id TEXT NOT NULL, object_id TEXT NOT NULL, object_version INTEGER NOT "
             "NULL, base_revision INTEGER NOT NULL, device_id TEXT NOT NULL, object_type TEXT NOT "
             "NULL, nonce BLOB NOT NULL, ciphertext BLOB NOT NULL, deleted INTEGER NOT NULL, "
             "client_time INTEGER NOT NULL);");
  }
  // The second open meets columns that are already there. SQLite refuses to add a column twice, so
  // the upgrade has to look before it adds.
  for (int round = 0; round < 2; ++round) {
    auto store = MustOpen(dir.db());
    ASSERT_TRUE(store);
  }
  RawDB raw(dir.db());
  // The six columns created above plus eight added ones.
  EXPECT_EQ(raw.count("SELECT count(*) FROM pragma_table_info('sync_conflicts')"), 14);
  EXPECT_EQ(raw.count("SELECT count(*) FROM pragma_table_info('sync_outbox') WHERE name='key_version'"), 1);
  // The row from before the upgrade must read back with neutral values in the new columns: empty
  // text, zero or NULL.
  EXPECT_EQ(raw.count("SELECT count(*) FROM sync_conflicts WHERE object_type='' AND local_version=0 "
                      "AND remote_device='' AND local_sealed IS NULL AND resolved_choice IS NULL"),
            1);
}

TEST(StoreMaster, Lifecycle) {
  TempDir dir;
  auto store = MustOpen(dir.db());
  ASSERT_TRUE(store);
  EXPECT_FALSE(*store->HasMaster());
  EXPECT_TRUE(store->UnlockMaster(Secret("x")).error().SameAs(ErrNoMaster));
  // An empty secret is refused before anything is stored, so HasMaster still answers false
  // afterwards and a real master can be set.
  auto empty = store->SetMaster({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "vault: empty master password");
  EXPECT_FALSE(*store->HasMaster());

  ASSERT_TRUE(store->SetMaster(Secret("first")));
  EXPECT_TRUE(*store->HasMaster());
  EXPECT_TRUE(store->MasterUnlocked());
  EXPECT_TRUE(store->SetMaster(Secret("first")).error().SameAs(ErrMasterExists));

  auto v1 = store->CreateVault("One");
  auto v2 = store->CreateVault("  ");  // names are not trimmed on creation
  ASSERT_TRUE(v1 && v2);
  auto rec = store->Put(v1->ID, MakeRecord("host", "payload"));
  ASSERT_TRUE(rec);
  {
    RawDB raw(dir.db());
    // 96 base64 characters decode to 72 bytes (96 / 4 * 3), the same length as the wrapped keys
    // counted on the next line.
    EXPECT_EQ(raw.scalar("SELECT value FROM meta WHERE key='master_check'").size(), 96u);
    EXPECT_EQ(raw.count("SELECT count(*) FROM vaults WHERE length(wrapped_dek)=72"), 2);
  }

  EXPECT_TRUE(store->LockAll());
  EXPECT_FALSE(store->MasterUnlocked());
  EXPECT_FALSE(store->IsUnlocked(v1->ID));
  // Get wraps ErrLocked with the vault id, so base::Is looks for it inside the error. The calls
  // below return their error bare and can be compared with SameAs.
  EXPECT_TRUE(base::Is(store->Get(v1->ID, rec->UUID).error(), ErrLocked));
  EXPECT_TRUE(store->CreateVault("x").error().SameAs(ErrMasterLocked));
  EXPECT_TRUE(store->DeleteVault(v1->ID).error().SameAs(ErrMasterLocked));
  EXPECT_TRUE(store->ChangeUnlockedMasterSecret(Secret("y")).error().SameAs(ErrMasterLocked));

  EXPECT_TRUE(store->UnlockMaster(Secret("wrong")).error().SameAs(ErrDecryptionFailed));
  EXPECT_FALSE(store->MasterUnlocked());
  // The store is locked here, so the current password is judged against what is stored and not
  // against a key in memory.
  EXPECT_TRUE(store->ChangeMasterPassword(Secret("wrong"), Secret("second"))
                  .error()
                  .SameAs(ErrDecryptionFailed));
  ASSERT_TRUE(store->UnlockMaster(Secret("first")));
  EXPECT_TRUE(store->IsUnlocked(v1->ID) && store->IsUnlocked(v2->ID));

  // One vault alone locked keeps the master; the next unlock brings it back.
  store->Lock(v1->ID);
  EXPECT_FALSE(store->IsUnlocked(v1->ID));
  EXPECT_TRUE(store->IsUnlocked(v2->ID));
  EXPECT_TRUE(store->MasterUnlocked());
  ASSERT_TRUE(store->UnlockMaster(Secret("first")));
  EXPECT_TRUE(store->IsUnlocked(v1->ID));

  ASSERT_TRUE(store->ChangeMasterPassword(Secret("first"), Secret("second")));
  // Drops the keys held since the change, so the unlocks below have to work from the stored
  // values.
  store->LockAll();
  EXPECT_TRUE(store->UnlockMaster(Secret("first")).error().SameAs(ErrDecryptionFailed));
  ASSERT_TRUE(store->UnlockMaster(Secret("second")));
  ASSERT_TRUE(store->ChangeUnlockedMasterSecret(Secret("third")));
  ASSERT_TRUE(store->Close());

  store = MustOpen(dir.db());
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->UnlockMaster(Secret("second")).error().SameAs(ErrDecryptionFailed));
  ASSERT_TRUE(store->UnlockMaster(Secret("third")));
  // The record was written under the first master and has not been touched since. It still opens
  // after two changes because a master change rewraps the vault's data key and leaves the records
  // sealed as they were.
  auto got = store->Get(v1->ID, rec->UUID);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(testing::DataText(*got), "payload");
}

// A database written before wrapped data keys named their vault (committed
// once, made by that build): it keeps opening, the unlock rewraps its keys,
// and from then on two vaults' keys cannot be swapped.
TEST(StoreKeys, OlderDatabaseKeepsOpeningAndItsKeysThenNameTheirVault) {
  TempDir dir;
  // The path is relative, so the test has to run from the root of the source tree.
  std::filesystem::copy_file("src/vault/testdata/unbound-keys.db", dir.db());
  // Vault id to the id of a host record in that vault.
  const std::map<std::string, std::string> hosts = {
      {"c6ba8eaf-9707-448d-90fd-225d3085a4e5", "8202faeb-7cb5-4cd3-8786-96fa505df43c"},  // Alpha
      {"ea351080-a92a-4ac0-bd3d-5b2962480456", "07de9616-57a8-42a2-87ee-cfb75d6cfec5"},  // Beta
  };
  // Reads both blobs before writing either, otherwise the second update would copy the first
  // vault's new value back. Calling it twice restores the start.
  auto swapKeys = [&] {
    RawDB raw(dir.db());
    std::string alpha = raw.scalar("SELECT wrapped_dek FROM vaults WHERE name='Alpha'");
    std::string beta = raw.scalar("SELECT wrapped_dek FROM vaults WHERE name='Beta'");
    raw.execBlob("UPDATE vaults SET wrapped_dek=? WHERE name='Alpha'", beta);
    raw.execBlob("UPDATE vaults SET wrapped_dek=? WHERE name='Beta'", alpha);
  };
  // Opens the file afresh and returns the vaults whose keys opened. A locked vault is skipped and
  // not failed, since the caller decides how many it expects. For an unlocked one a record is read
  // as well, which proves that the key is the right one.
  auto unlocked = [&] {
    auto store = MustOpen(dir.db());
    EXPECT_TRUE(store->UnlockMaster(Secret("fixture master")));
    std::set<std::string> out;
    for (const auto& [vault, host] : hosts) {
      if (!store->IsUnlocked(vault)) continue;
      auto got = store->Get(vault, host);
      EXPECT_TRUE(got) << got.error().message();
      out.insert(vault);
    }
    return out;
  };
  // This unlock has to come before the swap: it rewraps the keys so that they name their vault.
  // The label alone is the same for both vaults, so keys swapped before that point would still
  // have opened.
  EXPECT_EQ(unlocked().size(), 2u);
  swapKeys();
  EXPECT_TRUE(unlocked().empty()) << "swapped keys were taken for the vaults' own";
  // Putting the keys back makes both vaults open again, so the failed unlock must have left the
  // stored blobs alone.
  swapKeys();
  EXPECT_EQ(unlocked().size(), 2u);
}

// Two processes on one database (the same home folder under two runtime
// folders): one changes the master secret while the other is unlocked with
// the old one. In either order no vault may end up wrapped under a key that
// no secret yields.
TEST(StoreTwoHandles, MasterChangedBesideAnUnlockedStore) {
  for (bool createFirst : {false, true}) {
    TempDir dir;
    auto a = MustOpen(dir.db());
    ASSERT_TRUE(a->SetMaster(Secret("old secret")));
    auto b = MustOpen(dir.db());
    ASSERT_TRUE(b->UnlockMaster(Secret("old secret")));
    if (createFirst) {
      // `a` has never seen this vault, so its master change must take the vaults to rewrap from
      // the database and not from the keys it holds in memory.
      ASSERT_TRUE(b->CreateVault("made by b"));
      ASSERT_TRUE(a->ChangeUnlockedMasterSecret(Secret("new secret")));
    } else {
      ASSERT_TRUE(a->ChangeUnlockedMasterSecret(Secret("new secret")));
      auto made = b->CreateVault("made by b");
      ASSERT_FALSE(made) << "wrapped under the old master";
      EXPECT_TRUE(base::Is(made.error(), ErrMasterLocked)) << made.error().message();
      // The refused write also made `b` drop its outdated master key, so it reports itself locked
      // until the new secret is given.
      EXPECT_FALSE(b->MasterUnlocked());
      EXPECT_TRUE(base::Is(b->ChangeUnlockedMasterSecret(Secret("third")).error(), ErrMasterLocked));
      ASSERT_TRUE(b->UnlockMaster(Secret("new secret")));
      ASSERT_TRUE(b->CreateVault("made by b"));
    }
    ASSERT_TRUE(a->CreateVault("made by a"));
    ASSERT_TRUE(a->Close());
    ASSERT_TRUE(b->Close());
    auto again = MustOpen(dir.db());
    ASSERT_TRUE(again->UnlockMaster(Secret("new secret")));
    auto vaults = again->Vaults();
    ASSERT_TRUE(vaults);
    EXPECT_EQ(vaults->size(), 2u);
    // An unlocked vault here means that its key was wrapped under the new master, whichever handle
    // created it and in whichever order.
    for (const auto& v : *vaults) EXPECT_TRUE(again->IsUnlocked(v.ID)) << v.Name << (createFirst ? " (b first)" : "");
  }
}

TEST_F(StoreFixture, DamagedWrappedKeyLeavesOnlyThatVaultLocked) {
  auto other = store_->CreateVault("Other");
  ASSERT_TRUE(other);
  {
    RawDB raw(dir_.db());
    std::string wrapped = raw.scalar("SELECT wrapped_dek FROM vaults WHERE id='" + other->ID + "'");
    // Byte 50 of the 72 lies past the 24-byte nonce and before the 16-byte tag, which starts at
    // 56, so the damage is in the encrypted key itself.
    raw.execBlob("UPDATE vaults SET wrapped_dek=? WHERE id='" + other->ID + "'", FlipByte(wrapped, 50));
  }
  store_->LockAll();
  // The master check value is intact, so the unlock as a whole succeeds although one vault's key
  // doesn't open.
  ASSERT_TRUE(store_->UnlockMaster(Secret(kMaster)));
  EXPECT_TRUE(store_->IsUnlocked(vault_));
  EXPECT_FALSE(store_->IsUnlocked(other->ID));
  // A master change refuses to leave that vault behind.
  auto change = store_->ChangeUnlockedMasterSecret(Secret("new secret"));
  ASSERT_FALSE(change);
  EXPECT_TRUE(base::Is(change.error(), ErrDecryptionFailed));
  EXPECT_EQ(change.error().message(), "vault " + other->ID + ": " + ErrDecryptionFailed.message());
}

// A flipped byte in any sealed column is noticed.
TEST_F(StoreFixture, TamperingIsDetected) {
  auto rec = store_->Put(vault_, MakeRecord("host", "secret content"));
  ASSERT_TRUE(rec);
  const std::string where = " WHERE uuid='" + rec->UUID + "'";
  {
    RawDB raw(dir_.db());
    std::string sealed = raw.scalar("SELECT sealed FROM records" + where);
    // One place in each part of the sealed blob: byte 0 is in the nonce, byte 30 in the ciphertext
    // and the last byte in the tag. The flip starts from the intact `sealed` each time, so damage
    // never adds up.
    for (std::size_t at : {std::size_t{0}, std::size_t{30}, sealed.size() - 1}) {
      raw.execBlob("UPDATE records SET sealed=?" + where, FlipByte(sealed, at));
      auto got = store_->Get(vault_, rec->UUID);
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), ErrDecryptionFailed)) << got.error().message();
      EXPECT_EQ(got.error().message(), "record " + rec->UUID + ": " + ErrDecryptionFailed.message());
      std::vector<DamagedRecord> damaged;
      // Get fails on a damaged record, but List must succeed, leave the record out and name it in
      // `damaged`, so that one bad row can't hide the rest of a vault.
      auto listed = store_->List(vault_, &damaged);
      ASSERT_TRUE(listed);
      EXPECT_TRUE(listed->empty());
      ASSERT_EQ(damaged.size(), 1u);
      EXPECT_TRUE(base::Is(damaged[0].Error, ErrDecryptionFailed));
    }
    raw.execBlob("UPDATE records SET sealed=?" + where, sealed);
    // Moving a sealed record to another uuid or version fails too.
    raw.exec("UPDATE records SET version=2" + where);
    EXPECT_TRUE(base::Is(store_->Get(vault_, rec->UUID).error(), ErrDecryptionFailed));
    // The version is part of the associated data, so the untouched blob opens again as soon as the
    // row says 1.
    raw.exec("UPDATE records SET version=1" + where);
    ASSERT_TRUE(store_->Get(vault_, rec->UUID));

    std::string check = raw.scalar("SELECT value FROM meta WHERE key='master_check'");
    // Swaps one base64 character for another valid one, so the text still decodes and the failure
    // comes from authentication. Character 40 falls in byte 30 (40 / 4 * 3), past the nonce.
    check[40] = check[40] == 'A' ? 'B' : 'A';
    // execBlob binds its value as a blob; the cast keeps the column text, as the store wrote it.
    raw.execBlob("UPDATE meta SET value=CAST(? AS TEXT) WHERE key='master_check'", check);
  }
  store_->LockAll();
  EXPECT_TRUE(store_->UnlockMaster(Secret(kMaster)).error().SameAs(ErrDecryptionFailed));
}

TEST_F(StoreFixture, StoredKDFParametersAreBounded) {
  // The first five rows spoil one parameter and keep the others at values the store accepts. The
  // salts are judged by decoded length: 88 characters are 66 bytes, too long, and 20 characters
  // are 15 bytes, one short of the minimum.
  struct Case {
    std::string kdf;
    // The whole expected message, or empty when only the prefix is compared because the rest is
    // the parser's wording.
    std::string error;
  } cases[] = {
      {R"({"time":11,"memoryKiB":65536,"threads":4,"salt":"AAAAAAAAAAAAAAAAAAAAAA=="})",
       "vault: unsafe kdf parameters"},
      // 4 GiB would be allocated if this were trusted.
      {R"({"time":3,"memoryKiB":4194304,"threads":4,"salt":"AAAAAAAAAAAAAAAAAAAAAA=="})",
       "vault: unsafe kdf parameters"},
      {R"({"time":3,"memoryKiB":65536,"threads":17,"salt":"AAAAAAAAAAAAAAAAAAAAAA=="})",
       "vault: unsafe kdf parameters"},
      {R"({"time":3,"memoryKiB":65536,"threads":4,"salt":")" + std::string(88, 'A') + R"("})",
       "vault: unsafe kdf parameters"},
      {R"({"time":3,"memoryKiB":65536,"threads":4,"salt":"AAAAAAAAAAAAAAAAAAAA"})",
       "vault: kdf salt is 15 bytes, need at least 16"},
      {"not json", ""},
  };
  store_->LockAll();
  for (const auto& c : cases) {
    {
      RawDB raw(dir_.db());
      raw.execBlob("UPDATE meta SET value=CAST(? AS TEXT) WHERE key='master_kdf'", c.kdf);
    }
    auto st = store_->UnlockMaster(Secret(kMaster));
    ASSERT_FALSE(st) << c.kdf;
    if (c.error.empty()) {
      EXPECT_EQ(st.error().message().rfind("vault: decode master kdf: ", 0), 0u) << st.error().message();
    } else {
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST(StoreLockPolicy, StoredValues) {
  TempDir dir;
  auto store = MustOpen(dir.db());
  ASSERT_TRUE(store);
  auto policy = store->LockAfter();
  EXPECT_EQ(policy.value, 300s);
  EXPECT_FALSE(policy.error);

  // The rows run in order on one store, so a refused value must leave the previous row's setting
  // in place: 29.9s keeps "0", and -5s and 1ns keep "90". Zero is accepted although it lies below
  // the minimum, and fractions are cut, not rounded: 90.7s is stored as 90.
  struct Case {
    Duration set;
    std::string error;   // empty: accepted
    std::string stored;  // text in meta after the call
    Duration reads;
  } cases[] = {
      {0s, "", "0", 0s},
      {29900ms, "vault: lock policy 29.9s is below the minimum of 30s", "0", 0s},
      {30s, "", "30", 30s},
      {90700ms, "", "90", 90s},
      {-5s, "vault: negative lock policy -5s", "90", 90s},
      {1ns, "vault: lock policy 1ns is below the minimum of 30s", "90", 90s},
  };
  for (const auto& c : cases) {
    auto st = store->SetLockAfter(c.set);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
    RawDB raw(dir.db());
    EXPECT_EQ(raw.scalar("SELECT value FROM meta WHERE key='lock_after_seconds'"), c.stored);
    EXPECT_EQ(store->LockAfter().value, c.reads);
  }
  {
    RawDB raw(dir.db());
    // SetLockAfter would refuse this value, so it is written directly. A negative number on disk
    // reads as zero, without going through the default.
    raw.exec("UPDATE meta SET value='-5' WHERE key='lock_after_seconds'");
  }
  EXPECT_EQ(store->LockAfter().value, 0s);
  {
    RawDB raw(dir.db());
    raw.exec("UPDATE meta SET value='soon' WHERE key='lock_after_seconds'");
  }
  // Text that isn't a number falls back to the 300s default and reports the error beside it, so a
  // spoiled setting doesn't turn locking off.
  policy = store->LockAfter();
  EXPECT_EQ(policy.value, 300s);
  ASSERT_TRUE(policy.error);
  EXPECT_EQ(policy.error->message(),
            "vault: malformed lock policy \"soon\": parsing \"soon\": invalid syntax");
  EXPECT_EQ(FormatDuration(90s), "1m30s");
  EXPECT_EQ(FormatDuration(250ms), "250ms");
  // Leading zero units are dropped, but a zero between two units stays.
  EXPECT_EQ(FormatDuration(3h + 1s), "3h0m1s");
}

TEST_F(StoreFixture, AutoLockerWithInjectedClock) {
  base::FakeClock clock(WallTime(1700000000s));
  AutoLocker locker(store_, 300s, clock.Now());
  clock.Advance(100s);
  // Restarts the idle time at 100s, so the limit moves from 300s to 400s after the start. The next
  // check, 1ns before 400s, would already lock if this call had no effect.
  locker.Touch(clock.Now());
  EXPECT_FALSE(locker.Check(clock.Now() + 300s - 1ns));
  EXPECT_TRUE(store_->IsUnlocked(vault_));
  EXPECT_TRUE(locker.Check(clock.Now() + 300s));
  EXPECT_FALSE(store_->IsUnlocked(vault_));
  EXPECT_FALSE(store_->MasterUnlocked());
  // Idle again, but nothing is left to lock: no false report of a lock.
  EXPECT_FALSE(locker.Check(clock.Now() + 1h));

  ASSERT_TRUE(store_->UnlockMaster(Secret(kMaster)));
  // Zero turns automatic locking off, so even a day of idling locks nothing.
  locker.SetAfter(0s);
  EXPECT_FALSE(locker.Check(clock.Now() + 24h));
  EXPECT_TRUE(store_->IsUnlocked(vault_));
  locker.SetAfter(30s);
  locker.Touch(clock.Now());
  // Reaching the limit exactly is enough to lock.
  EXPECT_TRUE(locker.Check(clock.Now() + 30s));
}

TEST(StoreClose, SafeTwiceAndRefusesLaterUse) {
  TempDir dir;
  auto store = MustOpen(dir.db());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->SetMaster(Secret("m")));
  auto v = store->CreateVault("v");
  ASSERT_TRUE(v);
  EXPECT_TRUE(store->Close());
  EXPECT_TRUE(store->Close());
  // Close drops the unlocked keys, and this question is still answered afterwards. The calls
  // below, a read and a write, need the database and must return an error instead of crashing.
  EXPECT_FALSE(store->IsUnlocked(v->ID));
  EXPECT_FALSE(store->Vaults());
  EXPECT_FALSE(store->SetProbeRemote(true));
}

}  // namespace
}  // namespace velmorane::vault
