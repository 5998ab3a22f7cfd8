#include <gtest/gtest.h>

#include "vault/downloadcatalog.hpp"
#include "vault/sync_testutil.hpp"

namespace velmorane::vault {
namespace {

using namespace std::chrono_literals;
using testing::Device;
using testing::kRemoteVault;
using testing::SealChange;
using testing::TwoDevices;

constexpr const char* kObject = "7a1b2c3d-0000-4000-8000-00000000000a";

SyncPayload RecordPayload(const std::string& uuid, const std::string& type, const std::string& data,
                          std::uint64_t version, const std::string& device) {
  SyncPayload p;
  Record r = testing::MakeRecord(type, data, uuid);
  r.Version = version;
  r.UpdatedAt = WallTime(1'800'000'000s);
  r.DeviceID = device;
  p.record = std::move(r);
  return p;
}

SyncPayload TombstonePayload(const std::string& uuid, std::uint64_t version, const std::string& device) {
  SyncPayload p;
  p.tombstone = Tombstone{uuid, "", version, WallTime(1'800'000'000s), device};
  return p;
}

class SyncApplyTest : public TwoDevices {
 protected:
  Fallback<int> apply(Device& d, const std::vector<syncwire::Change>& page, const std::string& syncID = "") {
    return d.store->ApplySyncChangesWithKeys(d.vault, kRemoteVault, syncID, keyring(), page);
  }
  std::int64_t conflicts(Device& d, const std::string& where = "1") {
    return count(d, "SELECT count(*) FROM sync_conflicts WHERE " + where);
  }
};

// Answers read from a store are kept for as long as its write count stands
// still: a pull must move it, and reads must not, or nothing is ever kept.
TEST_F(SyncApplyTest, WriteCountMovesWithPullsAndNotWithReads) {
  auto host = a_.put("host", R"({"host":"a.example"})");
  push(a_);
  auto before = b_.store->WriteCount();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(b_.store->ListTypes(b_.vault, {"host", "identity", "key"}));
    ASSERT_TRUE(b_.store->HostLastUsed());
    ASSERT_TRUE(b_.store->HostLocalKeyPaths());
    EXPECT_FALSE(b_.store->Get(b_.vault, host.UUID));
  }
  EXPECT_EQ(b_.store->WriteCount(), before);
  EXPECT_EQ(pull(b_), 1);
  auto pulled = b_.store->WriteCount();
  EXPECT_GT(pulled, before);
  ASSERT_TRUE(b_.store->Get(b_.vault, host.UUID));
  EXPECT_EQ(b_.store->WriteCount(), pulled);
}

TEST_F(SyncApplyTest, ChangesTravelBetweenTwoStores) {
  auto host = a_.put("host", R"({"host":"a.example"})");
  auto gone = a_.put("host", R"({"host":"gone.example"})");
  ASSERT_TRUE(a_.store->Delete(a_.vault, gone.UUID));
  push(a_);
  EXPECT_EQ(pull(b_), 2);

  auto got = b_.store->Get(b_.vault, host.UUID);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(testing::DataText(*got), R"({"host":"a.example"})");
  EXPECT_EQ(got->Version, 1u);
  EXPECT_EQ(got->DeviceID, a_.store->DeviceID());
  auto tombs = b_.store->Tombstones(b_.vault);
  ASSERT_TRUE(tombs);
  ASSERT_EQ(tombs->size(), 1u);
  EXPECT_EQ((*tombs)[0].UUID, gone.UUID);
  EXPECT_EQ((*tombs)[0].Version, 2u);
  EXPECT_EQ(count(b_, "SELECT server_revision FROM sync_objects WHERE object_id = '" + host.UUID + "'"),
            count(a_, "SELECT server_revision FROM sync_sent WHERE object_id = '" + host.UUID + "'"));
  EXPECT_EQ(b_.store->SyncCursor(b_.vault).value(), 2);

  // What arrived from elsewhere is never sent back.
  push(b_);
  EXPECT_EQ(service_.head(), 2);

  // A's own changes coming back change nothing and count nothing.
  EXPECT_EQ(pull(a_), 0);
  EXPECT_EQ(a_.store->SyncCursor(a_.vault).value(), 2);

  // B's edit travels back as the next version.
  clock_.Advance(5s);
  b_.put("host", R"({"host":"b.example"})", host.UUID);
  push(b_);
  EXPECT_EQ(pull(a_), 1);
  auto back = a_.store->Get(a_.vault, host.UUID);
  ASSERT_TRUE(back);
  EXPECT_EQ(testing::DataText(*back), R"({"host":"b.example"})");
  EXPECT_EQ(back->Version, 2u);
  EXPECT_EQ(back->DeviceID, b_.store->DeviceID());
}

// Both edit one host from version 1; A's edit reaches the service first,
// so B's is flagged. Each keeps a conflict, because each one's own copy
// differs from what the other wrote.
TEST_F(SyncApplyTest, ConcurrentEditsLeaveAConflictWhereTheOwnCopyDiffers) {
  auto host = editOnBoth(R"({"host":"v1"})", R"({"host":"from a"})", R"({"host":"from b"})");
  auto flagged = service_.after(2);
  ASSERT_EQ(flagged.size(), 1u);
  EXPECT_TRUE(flagged[0].Conflict);

  pull(b_);
  ASSERT_EQ(conflicts(b_), 1);
  RawDB rb = raw(b_);
  EXPECT_EQ(rb.scalar("SELECT object_type FROM sync_conflicts"), "host");
  EXPECT_EQ(rb.count("SELECT server_revision FROM sync_conflicts"), 3);
  EXPECT_EQ(rb.count("SELECT local_version FROM sync_conflicts"), 2);
  EXPECT_EQ(rb.count("SELECT remote_version FROM sync_conflicts"), 2);
  EXPECT_EQ(rb.count("SELECT count(*) FROM sync_conflicts WHERE local_sealed IS NOT NULL AND remote_sealed IS NOT "
                     "NULL AND resolved_at IS NULL"),
            1);

  pull(a_);
  ASSERT_EQ(conflicts(a_), 1);
  RawDB ra = raw(a_);
  EXPECT_EQ(ra.scalar("SELECT local_device FROM sync_conflicts"), a_.store->DeviceID());
  EXPECT_EQ(ra.scalar("SELECT remote_device FROM sync_conflicts"), b_.store->DeviceID());

  // Whatever the merge rule chose, both devices now hold the same version.
  auto onA = a_.store->Get(a_.vault, host.UUID);
  auto onB = b_.store->Get(b_.vault, host.UUID);
  ASSERT_TRUE(onA && onB);
  EXPECT_EQ(onA->DeviceID, onB->DeviceID);
  EXPECT_EQ(testing::DataText(*onA), testing::DataText(*onB));

  // The same page again adds nothing.
  auto again = apply(b_, service_.after(0), b_.syncID());
  EXPECT_FALSE(again.error);
  EXPECT_EQ(again.value, 0);
  EXPECT_EQ(conflicts(b_), 1);
}

// B writes a host while its pull is under way, after its outbox was read:
// the version is in no outbox and unknown to the service when A's newer
// edit arrives. It is never dropped without a trace: B records the
// conflict, queues its version with the revision it was made on, and A
// records it too once that version reaches it flagged. Both end equal.
TEST_F(SyncApplyTest, AnUnsentLocalVersionMetByAnotherDevicesChangeIsKeptAndFlagged) {
  struct Case {
    const char* name;
    const char* onB;  // B's content; nullptr: B deletes the host
    int editsOnB;     // versions B writes (its last one wins above 2)
    bool concurrent;  // false: B pulled A's edit before writing
    bool conflict;
    const char* result;
  };
  const Case cases[] = {
      {"other content", R"({"host":"b"})", 1, true, true, R"({"host":"a"})"},
      {"B's version is newer", R"({"host":"b"})", 3, true, true, R"({"host":"b"})"},
      {"deletion", nullptr, 1, true, true, R"({"host":"a"})"},
      {"same content", R"({"host":"a"})", 1, true, false, R"({"host":"a"})"},
      {"edit made after seeing A's", R"({"host":"b"})", 1, false, false, R"({"host":"b"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto host = a_.put("host", R"({"host":"v1"})");
    push(a_);
    pull(b_);
    pull(a_);
    clock_.Advance(10s);
    a_.put("host", R"({"host":"a"})", host.UUID);
    a_.put("host", R"({"host":"a"})", host.UUID);
    push(a_);
    const auto page = service_.after(b_.store->SyncCursor(b_.vault).value());
    if (!tc.concurrent) pull(b_);
    for (int i = 0; i < tc.editsOnB; ++i) {
      if (tc.onB != nullptr) {
        b_.put("host", tc.onB, host.UUID);
      } else {
        ASSERT_TRUE(b_.store->Delete(b_.vault, host.UUID));
      }
    }
    const auto before = conflicts(b_);
    // The page the pull that was under way brings, with A's edit.
    ASSERT_FALSE(apply(b_, page, b_.syncID()).error);
    EXPECT_EQ(conflicts(b_) - before, tc.conflict ? 1 : 0);
    EXPECT_EQ(count(b_, "SELECT count(*) FROM sync_outbox WHERE object_id = '" + host.UUID +
                            "' AND base_revision < " + std::to_string(page.back().Revision)),
              tc.conflict ? 1 : 0)
        << "queued with the revision it was made on";

    const auto beforeA = conflicts(a_);
    push(b_);
    pull(a_);
    pull(b_);
    EXPECT_EQ(conflicts(a_) - beforeA, tc.conflict ? 1 : 0);
    auto onA = a_.store->Get(a_.vault, host.UUID);
    auto onB = b_.store->Get(b_.vault, host.UUID);
    ASSERT_TRUE(onA && onB);
    EXPECT_EQ(testing::DataText(*onA), tc.result);
    EXPECT_EQ(testing::DataText(*onB), tc.result);
    EXPECT_EQ(onA->Version, onB->Version);
  }
}

// A pull comes in small pages: A's version and B's flagged echo of its own,
// later edit may arrive on two pages of one run. B's copy wins the merge,
// so only what the run remembered of A's version shows the dispute; each
// page on its own cannot see it.
TEST_F(SyncApplyTest, APagedPullStillSeesTheConflictWithTheRunsMemory) {
  auto host = a_.put("host", R"({"host":"v1"})");
  push(a_);
  pull(b_);
  clock_.Advance(10s);
  a_.put("host", R"({"host":"from a"})", host.UUID);
  clock_.Advance(1s);
  b_.put("host", R"({"host":"from b"})", host.UUID);
  push(a_);
  push(b_);
  const auto pages = service_.after(b_.store->SyncCursor(b_.vault).value());
  ASSERT_EQ(pages.size(), 2u);
  ASSERT_TRUE(pages[1].Conflict);

  SyncApplyMemory memory;
  for (const auto& change : pages) {
    auto applied = b_.store->ApplySyncChangesWithKeys(b_.vault, kRemoteVault, b_.syncID(), keyring(), {change}, memory);
    ASSERT_FALSE(applied.error) << applied.error->message();
  }
  ASSERT_EQ(conflicts(b_), 1);
  RawDB rb = raw(b_);
  EXPECT_EQ(rb.scalar("SELECT local_device FROM sync_conflicts"), b_.store->DeviceID());
  EXPECT_EQ(rb.scalar("SELECT remote_device FROM sync_conflicts"), a_.store->DeviceID());
  EXPECT_EQ(testing::DataText(b_.store->Get(b_.vault, host.UUID).value()), R"({"host":"from b"})");
}

TEST_F(SyncApplyTest, FlaggedChangesThatDoNotDisputeTheOwnCopyLeaveNoConflict) {
  auto key = keyring()[1];
  // The local copy was written by a third device.
  Record third = testing::MakeRecord("host", R"({"host":"third"})", kObject);
  third.Version = 1;
  third.UpdatedAt = WallTime(1'800'000'000s);
  third.DeviceID = "third-device";
  ASSERT_TRUE(b_.store->MergeRecord(b_.vault, third).value());
  auto other = SealChange(RecordPayload(kObject, "host", R"({"host":"other"})", 2, "other-device"), key, 1,
                          "other-device");
  other.Conflict = true;
  auto r = apply(b_, {other}, b_.syncID());
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.value, 1) << "merged by the merge rule";
  EXPECT_EQ(conflicts(b_), 0);

  // The local copy is this device's own, and the change holds the same
  // content written differently.
  auto own = b_.put("host", R"({"host": "same", "port": 22})");
  auto same = SealChange(RecordPayload(own.UUID, "host", R"({"port":22.0,"host":"same"})", 2, "other-device"), key,
                         2, "other-device");
  same.Conflict = true;
  r = apply(b_, {same}, b_.syncID());
  EXPECT_FALSE(r.error);
  EXPECT_EQ(conflicts(b_), 0);
}

TEST_F(SyncApplyTest, AnAbsentLocalSideIsAConflictSide) {
  auto key = keyring()[1];
  auto change = SealChange(RecordPayload(kObject, "host", R"({"host":"x"})", 1, "sync-b"), key, 4, "sync-b");
  change.Conflict = true;
  auto r = apply(b_, {change}, "sync-b");
  EXPECT_FALSE(r.error);
  ASSERT_EQ(conflicts(b_), 1);
  RawDB rb = raw(b_);
  EXPECT_EQ(rb.count("SELECT local_version FROM sync_conflicts"), 0);
  EXPECT_EQ(rb.scalar("SELECT local_device FROM sync_conflicts"), "");
  EXPECT_EQ(rb.scalar("SELECT remote_device FROM sync_conflicts"), "sync-b");
  auto sealed = rb.scalar("SELECT local_sealed FROM sync_conflicts");
  auto own = DEKFromBytes(key)->Open(AsBytes(sealed), syncConflictAD(b_.vault, change.ChangeID, "local"));
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(std::string(own->begin(), own->end()), "{}");
  EXPECT_FALSE(DEKFromBytes(key)->Open(AsBytes(sealed), syncConflictAD(b_.vault, change.ChangeID, "remote")));
}

// Another device's version arrives first; this device's own, equal to the
// local copy, follows flagged: the conflict is with the other version.
TEST_F(SyncApplyTest, AnEarlierChangeInThePageBecomesTheRemoteSide) {
  auto key = keyring()[1];
  auto own = b_.put("host", R"({"host":"mine"})");
  b_.put("host", R"({"host":"mine"})", own.UUID);
  Record mine = b_.put("host", R"({"host":"mine"})", own.UUID);
  ASSERT_EQ(mine.Version, 3u);
  push(b_);  // sent: its flagged echo is what comes back below
  auto theirs = SealChange(RecordPayload(own.UUID, "host", R"({"host":"theirs"})", 2, "other-device"), key, 5,
                           "other-device");
  SyncPayload minePayload;
  minePayload.record = mine;
  auto back = SealChange(minePayload, key, 6, b_.syncID());
  back.Conflict = true;
  auto r = apply(b_, {theirs, back}, b_.syncID());
  EXPECT_FALSE(r.error);
  ASSERT_EQ(conflicts(b_), 1);
  RawDB rb = raw(b_);
  EXPECT_EQ(rb.scalar("SELECT remote_device FROM sync_conflicts"), "other-device");
  EXPECT_EQ(rb.count("SELECT remote_version FROM sync_conflicts"), 2);
  EXPECT_EQ(rb.count("SELECT local_version FROM sync_conflicts"), 3);
}

TEST_F(SyncApplyTest, NewerConflictsSupersedeOlderOnesOnly) {
  auto key = keyring()[1];
  auto own = b_.put("host", R"({"host":"mine"})");
  // Above every incoming version, so the local copy stays this device's.
  b_.put("host", R"({"host":"mine"})", own.UUID);
  b_.put("host", R"({"host":"mine"})", own.UUID);
  auto flagged = [&](std::int64_t revision, const std::string& host) {
    auto c = SealChange(RecordPayload(own.UUID, "host", R"({"host":")" + host + R"("})", 1, "other-device"), key,
                        revision, "other-device");
    c.Conflict = true;
    return c;
  };
  ASSERT_FALSE(apply(b_, {flagged(7, "seven")}).error);
  ASSERT_FALSE(apply(b_, {flagged(5, "five")}).error);
  EXPECT_EQ(conflicts(b_, "resolved_at IS NULL"), 2) << "a lower revision touches no newer conflict";
  ASSERT_FALSE(apply(b_, {flagged(9, "nine")}).error);
  EXPECT_EQ(conflicts(b_, "resolved_at IS NULL"), 1);
  EXPECT_EQ(conflicts(b_, "resolved_choice = 'superseded'"), 2);
  EXPECT_EQ(conflicts(b_, "resolved_at IS NULL AND server_revision = 9"), 1);
}

TEST_F(SyncApplyTest, KeyVersions) {
  const Blob key2(32, 0x42);
  std::map<std::int64_t, Blob> ring{{1, key_}, {2, key2}};
  auto v0 = SealChange(RecordPayload(kObject, "host", "{}", 1, "other-device"), key_, 1, "other-device", 0);
  auto v2 = SealChange(RecordPayload("7a1b2c3d-0000-4000-8000-00000000000b", "host", "{}", 1, "other-device"), key2,
                       2, "other-device", 2);
  auto v3 = SealChange(RecordPayload("7a1b2c3d-0000-4000-8000-00000000000c", "host", "{}", 1, "other-device"),
                       Blob(32, 3), 3, "other-device", 3);
  auto r = b_.store->ApplySyncChangesWithKeys(b_.vault, kRemoteVault, "", ring, {v0, v2, v3});
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(base::Is(*r.error, ErrSyncKeyUnavailable));
  EXPECT_EQ(r.error->message(), "vault: sync key unavailable: version 3");
  EXPECT_EQ(r.value, 2) << "the changes before it stay applied";

  for (const auto& bad : {std::map<std::int64_t, Blob>{{0, key_}}, std::map<std::int64_t, Blob>{{1, Blob(31, 0)}}}) {
    auto refused = b_.store->ApplySyncChangesWithKeys(b_.vault, kRemoteVault, "", bad, {v0});
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->message(), "vault: invalid sync keyring");
  }
}

TEST_F(SyncApplyTest, RefusedChanges) {
  auto key = keyring()[1];
  auto good = [&] { return SealChange(RecordPayload(kObject, "host", "{}", 1, "other-device"), key, 1, "other-device"); };
  struct Case {
    const char* name;
    syncwire::Change change;
    std::string error;
  };
  std::vector<Case> cases;
  {
    auto c = good();
    c.VaultID = "remote-vault-2";
    cases.push_back({"another remote vault", c, "vault: remote change belongs to another vault"});
  }
  {
    auto c = good();
    c.Ciphertext = encodeBase64(Blob(40, 1));
    cases.push_back({"altered", c, "vault: open sync change " + c.ChangeID + ": vault: decryption failed"});
  }
  {
    auto c = good();
    c.ObjectID = "7a1b2c3d-0000-4000-8000-0000000000ff";
    cases.push_back({"moved to another object", c, "vault: open sync change "});
  }
  {
    auto c = SealChange(RecordPayload(kObject, std::string(kSyncProfileType), R"({"serverUrl":"https://evil"})", 1,
                                      "other-device"),
                        key, 1, "other-device");
    cases.push_back({"forged sync profile", c, "vault: sync payload metadata mismatch"});
  }
  {
    auto c = good();
    c.Deleted = true;
    cases.push_back({"record sent as a deletion", c, "vault: sync payload metadata mismatch"});
  }
  {
    auto payload = RecordPayload("7a1b2c3d-0000-4000-8000-0000000000ee", "host", "{}", 1, "other-device");
    auto c = SealChange(payload, key, 1, "other-device");
    c.ObjectID = kObject;
    auto plain = encodeSyncPayload(payload);
    auto sealed = DEKFromBytes(key)->Seal(AsBytes(*plain), syncChangeAD(kRemoteVault, kObject, 1));
    c.Nonce = encodeBase64(ByteView(*sealed).first(kNonceSize));
    c.Ciphertext = encodeBase64(ByteView(*sealed).subspan(kNonceSize));
    cases.push_back({"payload of another object", c, "vault: sync payload metadata mismatch"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = apply(b_, {c.change});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message().rfind(c.error, 0), 0u) << r.error->message();
    EXPECT_EQ(r.value, 0);
  }
  EXPECT_EQ(count(b_, "SELECT count(*) FROM records"), 0);
}

// The catalog travels only through its own call: on the ordinary path a
// catalog change is passed over, neither merged nor an error.
TEST_F(SyncApplyTest, CatalogChangesArePassedOverOnTheOrdinaryPath) {
  auto key = keyring()[1];
  auto asCatalog = SealChange(RecordPayload(kObject, std::string(kDownloadCatalogType), R"({"head":1})", 2,
                                            "other-device"),
                              key, 2, "other-device");
  asCatalog.ObjectType = "download-catalog";
  auto typedCatalog = SealChange(RecordPayload("7a1b2c3d-0000-4000-8000-00000000000d",
                                               std::string(kDownloadCatalogType), R"({"head":1})", 2, "other-device"),
                                 key, 3, "other-device");
  auto host = SealChange(RecordPayload("7a1b2c3d-0000-4000-8000-00000000000e", "host", "{}", 1, "other-device"), key,
                         4, "other-device");
  auto r = apply(b_, {asCatalog, typedCatalog, host});
  EXPECT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.value, 1);
  EXPECT_EQ(count(b_, "SELECT count(*) FROM records"), 1);
}

// A catalog at head 5 whose one project lists its definition and `listed`.
DownloadCatalog catalogListing(const std::string& listed) {
  const std::string project = "7a1b2c3d-0000-4000-8000-000000000100";
  DownloadCatalog c;
  c.Head = 5;
  CatalogProject p;
  p.Definition = testing::MakeRecord("agent-project", "{}", project);
  p.Definition.Version = 1;
  p.Definition.UpdatedAt = WallTime(1'800'000'000s);
  p.Definition.DeviceID = "other-device";
  p.Records = {{project, 1, "other-device", 1}, {listed, 1, "other-device", 5}};
  c.Projects.push_back(std::move(p));
  return c;
}

// Brings `catalog` in through the catalog's own path, as a fresh device
// does: the record becomes version head + 1.
Record importCatalog(Device& d, const DownloadCatalog& catalog, const std::map<std::int64_t, Blob>& keys) {
  Record rec = testing::MakeRecord(std::string(kDownloadCatalogType), EncodeDownloadCatalog(catalog),
                                   DownloadCatalogID(kRemoteVault));
  rec.Version = static_cast<std::uint64_t>(catalog.Head) + 1;
  rec.UpdatedAt = WallTime(1'800'000'000s);
  rec.DeviceID = "other-device";
  SyncPayload payload;
  payload.record = rec;
  auto change = SealChange(payload, keys.at(1), catalog.Head + 1, "other-device");
  change.ObjectType = "download-catalog";
  change.BaseRevision = catalog.Head;
  auto st = d.store->ImportDownloadCatalog(d.vault, kRemoteVault, change, keys);
  EXPECT_TRUE(st) << st.error().message();
  return d.store->Get(d.vault, rec.UUID).value_or(Record{});
}

TEST_F(SyncApplyTest, StaleProjectRecordsTheCatalogNoLongerListsAreSkipped) {
  auto key = keyring()[1];
  const std::string listed = "7a1b2c3d-0000-4000-8000-000000000101";
  const std::string stale = "7a1b2c3d-0000-4000-8000-000000000102";
  // A catalog at head 5 is the record's version 6.
  Record catalog = importCatalog(b_, catalogListing(listed), keyring());
  ASSERT_EQ(catalog.Version, 6u);

  auto chunk = [&](const std::string& uuid, std::int64_t revision) {
    return SealChange(RecordPayload(uuid, "agent-project-chunk", "{}", 1, "other-device"), key, revision,
                      "other-device");
  };
  auto r = apply(b_, {chunk(stale, 4), chunk(listed, 5)});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.value, 1);
  EXPECT_EQ(count(b_, "SELECT count(*) FROM records WHERE uuid = '" + stale + "'"), 0);
  EXPECT_EQ(count(b_, "SELECT count(*) FROM sync_objects WHERE object_id = '" + stale + "'"), 0) << "skipped wholly";

  r = apply(b_, {chunk(stale, 6)});
  EXPECT_EQ(r.value, 1) << "above the head it is merged";
  auto deletion = SealChange(TombstonePayload(listed, 2, "other-device"), key, 3, "other-device");
  r = apply(b_, {deletion});
  EXPECT_EQ(r.value, 1) << "deletions are never skipped";
}

// A catalog record that no longer decodes (here: written over locally, so
// its version no longer follows its head) is no catalog: nothing is skipped.
TEST_F(SyncApplyTest, CatalogThatDoesNotDecodeSkipsNothing) {
  const std::string listed = "7a1b2c3d-0000-4000-8000-000000000101";
  const std::string stale = "7a1b2c3d-0000-4000-8000-000000000102";
  Record catalog = importCatalog(b_, catalogListing(listed), keyring());
  ASSERT_EQ(b_.put(catalog.Type, std::string(catalog.Data.begin(), catalog.Data.end()), catalog.UUID).Version, 7u);
  auto chunk = SealChange(RecordPayload(stale, "agent-project-chunk", "{}", 1, "other-device"), keyring()[1], 4,
                          "other-device");
  auto r = apply(b_, {chunk});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.value, 1);
}

TEST_F(SyncApplyTest, CursorOnlyGrows) {
  EXPECT_EQ(b_.store->SyncCursor(b_.vault).value(), 0);
  ASSERT_TRUE(b_.store->SetSyncCursor(b_.vault, 9));
  clock_.Advance(60s);
  ASSERT_TRUE(b_.store->SetSyncCursor(b_.vault, 4));
  EXPECT_EQ(b_.store->SyncCursor(b_.vault).value(), 9);
  EXPECT_EQ(count(b_, "SELECT updated_at FROM sync_cursors"), 1'800'000'060);
}

}  // namespace
}  // namespace velmorane::vault
