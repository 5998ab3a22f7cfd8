/*
 * Checks how local writes turn into sealed changes for a sync service, how they are read in
 * batches and how accepted ones leave the queue. The usual path is to write through the store,
 * build the outbox, then read it back; some tests also fill or inspect the tables over a raw
 * connection. Writing a record queues nothing by itself, so the moment of each build decides which
 * versions become changes. Payloads are opened in the test with the key and bound data that a
 * receiver would need.
 */
#include <gtest/gtest.h>

#include "vault/store.hpp"
#include "vault/sync_impl.hpp"
#include "vault/testutil.hpp"

namespace velmorane::vault {
namespace {

using namespace std::chrono_literals;
using testing::MakeRecord;
using testing::RawDB;
using testing::StoreFixture;

constexpr const char* kRemote = "remote-vault-1";

// Meets each condition SaveSyncProfile checks: server, ids and refresh token are set and both
// device keys are 32 bytes long. The access token and device name stay empty because saving does
// not ask for them.
SyncProfile Profile() {
  SyncProfile p;
  p.ServerURL = "https://sync.example.test";
  p.UserID = "u";
  p.DeviceID = "sync-device";
  p.DevicePrivate = Blob(32, 1);
  p.DevicePublic = Blob(32, 2);
  p.RemoteVaultID = kRemote;
  p.RefreshToken = "r";
  return p;
}

// The payload a queued change carries, opened as a receiving device would.
SyncPayload OpenChange(const syncwire::Change& c, ByteView key, const std::string& remote = kRemote) {
  auto nonce = decodeBase64(c.Nonce);
  auto body = decodeBase64(c.Ciphertext);
  EXPECT_TRUE(nonce && body);
  // A change carries nonce and ciphertext as two base64 strings, while Open takes one buffer with
  // the nonce in front, so they are joined in that order.
  Blob sealed = *nonce;
  sealed.insert(sealed.end(), body->begin(), body->end());
  auto k = DEKFromBytes(key);
  // The bound data has to be rebuilt from the same remote vault, object id and schema that were
  // used for sealing; a difference in one of them makes Open fail.
  auto plain = k->Open(sealed, syncChangeAD(remote, c.ObjectID, c.Schema));
  if (!plain) {
    // A fatal assertion needs a function that returns void, so the failure is recorded and an
    // empty payload returned. The callers then stop at their own check for a record or tombstone.
    ADD_FAILURE() << plain.error().message();
    return {};
  }
  auto payload = decodeSyncPayload(*plain);
  EXPECT_TRUE(payload) << payload.error().message();
  return payload ? std::move(*payload) : SyncPayload{};
}

class SyncOutboxTest : public StoreFixture {
 protected:
  // A failed read gives an empty list, but the expectation has already marked the test as failed,
  // so a test that waits for an empty queue cannot pass by accident.
  std::vector<syncwire::Change> outbox(int limit = 100) {
    auto out = store_->SyncOutbox(vault_, limit);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : std::vector<syncwire::Change>{};
  }
  // Builds with the vault's own key. The assertion leaves only this helper, so after a failed
  // build the test body runs on, already marked as failed.
  void build() { ASSERT_TRUE(store_->BuildSyncOutbox(vault_, kRemote)); }
  Blob ownKey() { return store_->ExportVaultKey(vault_).value(); }
};

// Follows one record through creation (version 1), two edits (2 and 3) and deletion (4). Builds
// run after 1, 3 and 4, so those three versions are queued and 2 is skipped. Building again with
// nothing new adds nothing, and a later version joins the earlier ones in the queue instead of
// replacing them.
TEST_F(SyncOutboxTest, EachOwnVersionBecomesExactlyOneChange) {
  auto rec = store_->Put(vault_, MakeRecord("host", R"({"host":"a"})"));
  ASSERT_TRUE(rec);
  build();
  build();
  ASSERT_EQ(outbox().size(), 1u);

  // Two edits before the next build: the middle version never exists as a
  // change.
  ASSERT_TRUE(store_->Put(vault_, MakeRecord("host", R"({"host":"b"})", rec->UUID)));
  ASSERT_TRUE(store_->Put(vault_, MakeRecord("host", R"({"host":"c"})", rec->UUID)));
  build();
  ASSERT_TRUE(store_->Delete(vault_, rec->UUID));
  build();
  build();

  auto changes = outbox();
  ASSERT_EQ(changes.size(), 3u);
  std::vector<std::uint64_t> versions;
  for (const auto& c : changes) {
    EXPECT_EQ(c.VaultID, kRemote);
    EXPECT_EQ(c.DeviceID, store_->DeviceID());
    EXPECT_EQ(c.ObjectID, rec->UUID);
    EXPECT_EQ(c.Schema, 1);
    EXPECT_EQ(c.KeyVersion, 1);
    // No version has been marked as pushed, so there is no server revision to start from, and both
    // numbers are 0 even for the second and third change.
    EXPECT_EQ(c.BaseRevision, 0);
    EXPECT_EQ(c.Revision, 0);
    EXPECT_TRUE(c.Validate()) << c.Validate().error().message();
    auto p = OpenChange(c, ownKey());
    if (c.Deleted) {
      EXPECT_EQ(c.ObjectType, "tombstone");
      ASSERT_TRUE(p.tombstone);
      EXPECT_FALSE(p.record);
      versions.push_back(p.tombstone->Version);
    } else {
      EXPECT_EQ(c.ObjectType, "record");
      ASSERT_TRUE(p.record);
      EXPECT_EQ(p.record->Type, "host");
      EXPECT_EQ(p.record->DeviceID, store_->DeviceID());
      EXPECT_EQ(p.record->UpdatedAt, c.ClientTime);
      versions.push_back(p.record->Version);
    }
    // The id is derived from the local vault id, although the change itself names the remote
    // vault. The same version by the same writer thus gets the same id on each build.
    EXPECT_EQ(c.ChangeID, syncChangeID(vault_, rec->UUID, versions.back(), store_->DeviceID()));
  }
  // Sorted because this test settles only which versions are queued; their order is checked by the
  // batch test.
  std::sort(versions.begin(), versions.end());
  EXPECT_EQ(versions, (std::vector<std::uint64_t>{1, 3, 4}));
}

// Fills the vault with objects that must stay out of the queue: a profile saved twice, a download
// catalog, and a record and a tombstone from another device. The ordinary record at the end shows
// that the empty results come from filtering and not from a build that does nothing.
TEST_F(SyncOutboxTest, PrivateRecordsAndOtherWritersAreNeverQueued) {
  ASSERT_TRUE(store_->SaveSyncProfile(vault_, Profile()));
  ASSERT_TRUE(store_->SaveSyncProfile(vault_, Profile()));
  ASSERT_TRUE(store_->Put(vault_, MakeRecord(std::string(kDownloadCatalogType), R"({"head":1})")));
  Record foreign = MakeRecord("host", "{}", "7a1b2c3d-0000-4000-8000-000000000001");
  foreign.Version = 1;
  foreign.UpdatedAt = WallTime(1'700'000'000s);
  foreign.DeviceID = "another-device";
  ASSERT_TRUE(store_->MergeRecord(vault_, foreign).value());
  ASSERT_TRUE(store_->MergeTombstone(
                        vault_, Tombstone{"7a1b2c3d-0000-4000-8000-000000000002", "", 3, WallTime(1'700'000'000s),
                                          "another-device"})
                  .value());
  build();
  EXPECT_TRUE(outbox().empty());

  // This tombstone is written by this device, so its writer alone would not keep it out. Its id
  // stays listed in sync_private_objects after the deletion.
  ASSERT_TRUE(store_->DeleteSyncProfile(vault_));
  build();
  EXPECT_TRUE(outbox().empty()) << "the profile's tombstone stays here";

  auto own = store_->Put(vault_, MakeRecord("host", "{}"));
  ASSERT_TRUE(own);
  build();
  auto changes = outbox();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].ObjectID, own->UUID);
}

TEST_F(SyncOutboxTest, ChangesAreSealedWithTheGivenKeyForTheirRemoteVault) {
  auto rec = store_->Put(vault_, MakeRecord("host", R"({"host":"sealed"})"));
  ASSERT_TRUE(rec);
  const Blob key(32, 0x33);
  ASSERT_TRUE(store_->BuildSyncOutboxWithKey(vault_, kRemote, 3, key));
  auto changes = outbox();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].KeyVersion, 3);
  EXPECT_EQ(decodeBase64(changes[0].Nonce)->size(), kNonceSize);
  auto p = OpenChange(changes[0], key);
  ASSERT_TRUE(p.record);
  EXPECT_EQ(testing::DataText(*p.record), R"({"host":"sealed"})");
  // The sealed record names the local vault, while the change around it and the bound data name
  // the remote one.
  EXPECT_EQ(p.record->VaultID, vault_);

  // Bound to the remote vault and the object: moved elsewhere it opens not.
  Blob sealed = *decodeBase64(changes[0].Nonce);
  auto body = *decodeBase64(changes[0].Ciphertext);
  sealed.insert(sealed.end(), body.begin(), body.end());
  auto k = DEKFromBytes(key);
  // Each line alters one part of the bound data: the vault, then the object, then the schema. Key,
  // nonce and ciphertext are right each time, so only the binding can make these fail.
  EXPECT_FALSE(k->Open(sealed, syncChangeAD("remote-vault-2", rec->UUID, 1)));
  EXPECT_FALSE(k->Open(sealed, syncChangeAD(kRemote, "7a1b2c3d-0000-4000-8000-000000000009", 1)));
  EXPECT_FALSE(k->Open(sealed, syncChangeAD(kRemote, rec->UUID, 2)));
}

// From Python's uuid.uuid5(uuid.NAMESPACE_URL, "vault-a\0obj\0" "7\0dev").
TEST(SyncChangeID, IsTheNameBasedUUIDOfVaultObjectVersionAndWriter) {
  EXPECT_EQ(syncChangeID("vault-a", "obj", 7, "dev"), "0068dbe0-aaa1-59a6-aac1-525dc0e0bfe1");
}

// A record is waiting, so a refused build that still wrote something would show in the final
// count. Versions 0 and -2 fail as versions; the 31-byte key comes with the valid version 1 and
// fails on its size.
TEST_F(SyncOutboxTest, RefusedBuildsQueueNothing) {
  ASSERT_TRUE(store_->Put(vault_, MakeRecord("host", "{}")));
  struct Case {
    const char* name;
    std::int64_t version;
    Blob key;
    std::string error;
  };
  const Case cases[] = {
      {"version 0", 0, Blob(32, 1), "vault: invalid sync key version"},
      {"negative version", -2, Blob(32, 1), "vault: invalid sync key version"},
      {"short key", 1, Blob(31, 1), "vault: data key is 31 bytes, want 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = store_->BuildSyncOutboxWithKey(vault_, kRemote, c.version, c.key);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
  store_->Lock(vault_);
  auto locked = store_->BuildSyncOutbox(vault_, kRemote);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(base::Is(locked.error(), ErrLocked));
  EXPECT_EQ(RawDB(dir_.db()).count("SELECT count(*) FROM sync_outbox"), 0);
}

TEST_F(SyncOutboxTest, BatchesAreOldestFirstAndAtMostAHundred) {
  RawDB raw(dir_.db());
  // 105 rows of one object: client times 1000 - n / 2, so pairs share a
  // second, and the lower version goes first (a later version of an object
  // never reaches the service ahead of an earlier one).
  raw.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 104) "
           "INSERT INTO sync_outbox (change_id, vault_id, remote_vault_id, object_id, object_version, base_revision, "
           "device_id, object_type, nonce, ciphertext, deleted, client_time) "
           "SELECT printf('c%03d', 200 - i), '" + vault_ + "', 'r', 'o', i, 0, 'd', 'record', x'00', x'00', 0, "
           "1000 - i / 2 FROM n");
  // 0 and -1 are not taken as "nothing" or "no limit", and 101 and 500 are capped: each gives 100
  // of the 105 rows.
  for (int limit : {0, -1, 101, 500}) {
    EXPECT_EQ(outbox(limit).size(), 100u) << limit;
  }
  // Change ids run against the versions (200 - i), so breaking the tie at 949 by id would put c097
  // first. Lower version first gives c098 (i = 102), then c097 (i = 103).
  auto three = outbox(3);
  ASSERT_EQ(three.size(), 3u);
  // Time 948 holds i = 104 (c096) alone; 949 holds i = 102, 103 (c098, c097).
  EXPECT_EQ(three[0].ChangeID, "c096");
  EXPECT_EQ(three[1].ChangeID, "c098");
  EXPECT_EQ(three[2].ChangeID, "c097");
  EXPECT_EQ(outbox(100).size(), 100u);
  EXPECT_EQ(raw.count("SELECT count(*) FROM sync_outbox"), 105) << "reading removes nothing";
}

// Takes a version from the queue to acceptance at revision 41 and checks that no later build
// brings it back. The revision is stored for the sent version and for the object, and the object's
// next change has to name it as its base.
TEST_F(SyncOutboxTest, PushedVersionsAreNeverQueuedAgain) {
  auto rec = store_->Put(vault_, MakeRecord("host", "{}"));
  ASSERT_TRUE(rec);
  build();
  auto changes = outbox();
  ASSERT_EQ(changes.size(), 1u);

  EXPECT_TRUE(store_->MarkSyncPushed(vault_, {}));
  // An id that is not in the queue is no error and removes nothing, even when the rest of the
  // change is a copy of a queued one.
  syncwire::Change stranger = changes[0];
  stranger.ChangeID = "00000000-0000-4000-8000-000000000000";
  stranger.Revision = 99;
  EXPECT_TRUE(store_->MarkSyncPushed(vault_, {stranger}));
  EXPECT_EQ(outbox().size(), 1u);

  auto accepted = changes[0];
  accepted.Revision = 41;
  ASSERT_TRUE(store_->MarkSyncPushed(vault_, {accepted}));
  EXPECT_TRUE(outbox().empty());
  RawDB raw(dir_.db());
  EXPECT_EQ(raw.count("SELECT server_revision FROM sync_sent WHERE object_id = '" + rec->UUID + "'"), 41);
  EXPECT_EQ(raw.count("SELECT server_revision FROM sync_objects WHERE object_id = '" + rec->UUID + "'"), 41);

  ASSERT_TRUE(store_->BuildSyncOutboxWithKey(vault_, kRemote, 2, Blob(32, 7)));
  EXPECT_TRUE(outbox().empty()) << "another key does not make it new";

  // The next version starts from the revision the service gave the last.
  ASSERT_TRUE(store_->Put(vault_, MakeRecord("host", R"({"v":2})", rec->UUID)));
  build();
  changes = outbox();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].BaseRevision, 41);
}

TEST_F(SyncOutboxTest, MarkingIsAllOrNothing) {
  ASSERT_TRUE(store_->Put(vault_, MakeRecord("host", R"({"n":1})")));
  ASSERT_TRUE(store_->Put(vault_, MakeRecord("host", R"({"n":2})")));
  build();
  auto changes = outbox();
  ASSERT_EQ(changes.size(), 2u);
  changes[0].Revision = 1;
  changes[1].Revision = 2;
  RawDB raw(dir_.db());
  // The trigger admits revision 1 and aborts on revision 2, so one change could be recorded before
  // the other fails. Both queue rows must then still be there and both revision tables empty,
  // which holds only if the whole call is one transaction.
  raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON sync_sent WHEN NEW.server_revision = 2 "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(store_->MarkSyncPushed(vault_, changes));
  EXPECT_EQ(outbox().size(), 2u);
  EXPECT_EQ(raw.count("SELECT count(*) FROM sync_sent"), 0);
  EXPECT_EQ(raw.count("SELECT count(*) FROM sync_objects"), 0);
}

}  // namespace
}  // namespace velmorane::vault
