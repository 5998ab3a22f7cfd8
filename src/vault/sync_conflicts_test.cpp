/*
 * The tests put conflict rows into a device's database, by hand or through a real sync between two
 * devices, and check what the store then lists, shows in detail and does on a resolution.
 * Hand-made rows go through plant, which seals each side under the vault's key just as a reader of
 * the row has to open it. SyncLocalState is more than a query here: it also settles rows that need
 * no decision, so a test calls state first and reads the stored outcome with choice afterwards.
 * The last tests need no store and feed the summary and comparison functions directly.
 */
#include <gtest/gtest.h>

#include "vault/sync_json.hpp"
#include "vault/sync_testutil.hpp"

namespace velmorane::vault {
namespace {

using namespace std::chrono_literals;
using testing::Device;
using testing::TwoDevices;

// The default uuid of HostSide and the object_id of every planted row, so two planted rows are two
// conflicts of one object unless a test rewrites that column.
constexpr const char* kDisputed = "7a1b2c3d-0000-4000-8000-0000000000c1";

// Builds a record side of a conflict. The time is the same for each side, so a test that sees a
// difference between two sides owes it to data, version, device or uuid.
SyncPayload HostSide(const std::string& data, std::uint64_t version, const std::string& device,
                     const std::string& uuid = kDisputed) {
  SyncPayload p;
  Record r = testing::MakeRecord("host", data, uuid);
  r.Version = version;
  r.UpdatedAt = WallTime(1'800'000'000s);
  r.DeviceID = device;
  p.record = std::move(r);
  return p;
}

class SyncConflictsTest : public TwoDevices {
 protected:
  // A conflict row as the apply step writes it; a missing side is left
  // without a snapshot (a row from before snapshots were kept).
  void plant(Device& d, const std::string& changeID, std::int64_t revision, const std::optional<SyncPayload>& local,
             const std::optional<SyncPayload>& remote, const std::string& localDevice,
             const std::string& remoteDevice, std::int64_t seenAt = 1'800'000'000) {
    // The snapshots must be sealed under the vault's own key, otherwise the store could not open
    // them. The export is done anew in each call, so plant needs an unlocked vault.
    auto key = DEKFromBytes(d.store->ExportVaultKey(d.vault).value());
    // Turns a side into an SQL literal. No value at all becomes NULL, the mark of a legacy row,
    // while an empty SyncPayload is still encoded as "{}" and sealed: an absent side with a
    // snapshot. The tests rely on that difference.
    auto sealHex = [&](const std::optional<SyncPayload>& side, const char* name) -> std::string {
      if (!side) return "NULL";
      auto plain = encodeSyncPayload(*side);
      // The change id and the side name are part of the associated data, so a snapshot opens only
      // in the row and column it was sealed for.
      auto sealed = key->Seal(AsBytes(*plain), syncConflictAD(d.vault, changeID, name));
      std::string hex = "x'";
      // Two digits a byte, with a leading zero: 10 becomes "0a". Without the padding the literal
      // could get an odd number of digits, which SQLite rejects.
      for (auto b : *sealed) hex += fmt::format("{:02x}", b);
      return hex + "'";
    };
    // The version columns are fixed at 1 and 2 whatever the payloads carry, so expectations about
    // versions must come from the snapshots or from stored records. The values are pasted in as
    // text, so ids and device names must not contain a quote.
    raw(d).exec(fmt::format(
        "INSERT INTO sync_conflicts (change_id, vault_id, object_id, server_revision, object_type, local_version, "
        "remote_version, local_device, remote_device, local_sealed, remote_sealed, seen_at) VALUES ('{}', '{}', '{}', "
        "{}, 'host', 1, 2, '{}', '{}', {}, {}, {})",
        changeID, d.vault, kDisputed, revision, localDevice, remoteDevice, sealHex(local, "local"),
        sealHex(remote, "remote"), seenAt));
  }
  // An undecided row has NULL in resolved_choice, shown here as "open" so that tests compare plain
  // strings.
  std::string choice(Device& d, const std::string& changeID) {
    return raw(d).scalar("SELECT coalesce(resolved_choice, 'open') FROM sync_conflicts WHERE change_id = '" +
                         changeID + "'");
  }
  // Also run for its effect on the rows, with the result ignored. A failure is recorded without
  // ending the test, which goes on with an empty state.
  vault::SyncLocalState state(Device& d) {
    auto s = d.store->SyncLocalState(d.vault);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : vault::SyncLocalState{};
  }
};

TEST_F(SyncConflictsTest, OnlyTheNewestDifferingConflictOfAnObjectStaysOpen) {
  const std::string self = b_.store->DeviceID();
  // The two rows share object and local side but have revisions 5 and 7. Both differ in content,
  // so c5 can only be closed because c7 is newer, not because its sides match.
  plant(b_, "c5", 5, HostSide(R"({"host":"a"})", 1, self), HostSide(R"({"host":"b"})", 2, "other"), self, "other");
  plant(b_, "c7", 7, HostSide(R"({"host":"a"})", 1, self), HostSide(R"({"host":"c"})", 3, "other"), self, "other");
  auto s = state(b_);
  EXPECT_EQ(choice(b_, "c5"), "superseded");
  EXPECT_EQ(choice(b_, "c7"), "open");
  ASSERT_EQ(s.Conflicts.size(), 1u);
  EXPECT_EQ(s.Conflicts[0].ChangeID, "c7");
  EXPECT_EQ(s.Conflicts[0].ObjectID, kDisputed);
  EXPECT_EQ(s.Conflicts[0].ObjectType, "host");
  EXPECT_EQ(s.Conflicts[0].ServerRevision, 7);
  EXPECT_EQ(s.Conflicts[0].SeenAt, WallTime(1'800'000'000s));
}

// Sides that hold the same thing leave the user nothing to choose, so reading the local state
// closes such a row as "identical".
TEST_F(SyncConflictsTest, EquivalentSidesResolveAsIdentical) {
  const std::string self = b_.store->DeviceID();
  struct Case {
    const char* name;
    SyncPayload local;
    SyncPayload remote;
    std::string expected;
  };
  // The two tombstones differ in version (4 and 9), time and device and share only the uuid, which
  // is enough to count as the same deletion.
  SyncPayload deleted;
  deleted.tombstone = Tombstone{kDisputed, "", 4, WallTime(1'800'000'000s), "other"};
  SyncPayload deletedHere;
  deletedHere.tombstone = Tombstone{kDisputed, "", 9, WallTime(1'700'000'000s), self};
  // In the first case the texts differ in member order, spacing and 22 against 22.0, but are equal
  // as JSON values. Versions and devices differ too and do not count. A record never equals a
  // deletion, nor an absent side a record, even one whose data is "{}".
  const Case cases[] = {
      {"member order and white space", HostSide(R"({"host":"a","port":22})", 1, self),
       HostSide(R"({ "port": 22.0, "host": "a" })", 2, "other"), "identical"},
      {"both deleted", deletedHere, deleted, "identical"},
      {"other content", HostSide(R"({"host":"a"})", 1, self), HostSide(R"({"host":"b"})", 1, "other"), "open"},
      {"record against deletion", HostSide(R"({"host":"a"})", 1, self), deleted, "open"},
      {"absent against record", SyncPayload{}, HostSide("{}", 1, "other"), "open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case plants the same change id for the same object, so the row before it has to go
    // first.
    raw(b_).exec("DELETE FROM sync_conflicts");
    plant(b_, "c1", 1, c.local, c.remote, self, "other");
    state(b_);
    EXPECT_EQ(choice(b_, "c1"), c.expected);
  }
}

TEST_F(SyncConflictsTest, LegacyRowsShowNothingAndAcceptOnlyCurrent) {
  plant(b_, "old", 3, std::nullopt, std::nullopt, "", "");
  auto s = state(b_);
  ASSERT_EQ(s.Conflicts.size(), 1u) << "an empty local device is listed";
  EXPECT_EQ(choice(b_, "old"), "open") << "never identical";

  // Detail succeeds even with no snapshots to open: it reports the row as legacy and both sides as
  // unavailable, with a default time.
  auto detail = b_.store->SyncConflictDetail(b_.vault, "old");
  ASSERT_TRUE(detail) << detail.error().message();
  EXPECT_TRUE(detail->Legacy);
  for (const auto* side : {&detail->Local, &detail->Remote}) {
    EXPECT_FALSE(side->Available);
    EXPECT_EQ(side->Summary, "Nicht vorhanden");
    EXPECT_EQ(side->ChangedAt, WallTime{});
  }
  // Choosing a side needs its content, which this row does not have. "current" needs no snapshot
  // and so remains the one way to close it.
  for (const char* refused : {"local", "remote"}) {
    auto st = b_.store->ResolveSyncConflict(b_.vault, "old", refused);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "vault: conflict predates version snapshots");
  }
  ASSERT_TRUE(b_.store->ResolveSyncConflict(b_.vault, "old", "current"));
  EXPECT_EQ(choice(b_, "old"), "current");
  EXPECT_EQ(count(b_, "SELECT count(*) FROM records"), 0) << "current writes nothing";
}

// A refused resolution must leave the conflict untouched: after all the cases below, "current" on
// c1 still succeeds.
TEST_F(SyncConflictsTest, ResolutionRefusals) {
  const std::string self = b_.store->DeviceID();
  plant(b_, "c1", 1, HostSide(R"({"host":"a"})", 1, self), HostSide(R"({"host":"b"})", 2, "other"), self, "other");
  auto other = b_.store->CreateVault("Other");
  ASSERT_TRUE(other);
  struct Case {
    const char* name;
    std::string vault;
    std::string change;
    std::string choice;
    std::string error;
  };
  // Choices are matched exactly, so "Local" is refused like an empty text. The last case names a
  // change that exists, but under a vault it does not belong to, and gets the same answer as an
  // unknown id.
  const Case cases[] = {
      {"capital letter", b_.vault, "c1", "Local", "vault: conflict choice must be local, remote, or current"},
      {"empty choice", b_.vault, "c1", "", "vault: conflict choice must be local, remote, or current"},
      {"unknown change", b_.vault, "c9", "current", ErrNotFound.message()},
      {"another vault's", other->ID, "c1", "current", ErrNotFound.message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = b_.store->ResolveSyncConflict(c.vault, c.change, c.choice);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
  ASSERT_TRUE(b_.store->ResolveSyncConflict(b_.vault, "c1", "current"));
  // A conflict can be resolved once. Afterwards it counts as not found, for a second resolution
  // and for its detail alike.
  auto twice = b_.store->ResolveSyncConflict(b_.vault, "c1", "current");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().SameAs(ErrNotFound));
  EXPECT_FALSE(b_.store->SyncConflictDetail(b_.vault, "c1")) << "resolved rows have no detail";
}

TEST_F(SyncConflictsTest, ChoosingAnAbsentSideDeletesTheObject) {
  const std::string self = b_.store->DeviceID();
  Record current = testing::MakeRecord("host", R"({"host":"now"})", kDisputed);
  current.Version = 4;
  current.UpdatedAt = WallTime(1'800'000'000s);
  current.DeviceID = "other";
  // The object has to exist for the deletion to be visible. Its version 4 is also what the
  // tombstone's version is counted from.
  ASSERT_TRUE(b_.store->MergeRecord(b_.vault, current).value());
  // The local side is an empty payload, not a missing one, so the row is not legacy and "local" is
  // a valid choice meaning that the object does not exist.
  plant(b_, "c1", 1, SyncPayload{}, HostSide(R"({"host":"now"})", 4, "other"), "", "other");

  auto detail = b_.store->SyncConflictDetail(b_.vault, "c1");
  ASSERT_TRUE(detail);
  EXPECT_FALSE(detail->Legacy);
  EXPECT_FALSE(detail->Local.Available);
  EXPECT_EQ(detail->Local.Summary, "Nicht vorhanden");
  EXPECT_TRUE(detail->Remote.Available);
  EXPECT_EQ(detail->Remote.Summary, "host: now");

  // Moves the clock so that the deletion time, 1'800'000'030, can be told from the record's time
  // 30 seconds earlier. The tombstone must carry the moment of the choice.
  clock_.Advance(30s);
  ASSERT_TRUE(b_.store->ResolveSyncConflict(b_.vault, "c1", "local"));
  EXPECT_EQ(choice(b_, "c1"), "local");
  auto tombs = b_.store->Tombstones(b_.vault);
  ASSERT_TRUE(tombs);
  ASSERT_EQ(tombs->size(), 1u);
  // One above the stored version 4, and signed by this device, so that the deletion supersedes the
  // record on other devices.
  EXPECT_EQ((*tombs)[0].Version, 5u);
  EXPECT_EQ((*tombs)[0].DeviceID, self);
  EXPECT_EQ((*tombs)[0].DeletedAt, WallTime(1'800'000'030s));
  // The outbox takes only this device's own writes. The replaced record came from "other", so the
  // tombstone is the one change queued.
  ASSERT_TRUE(b_.store->BuildSyncOutbox(b_.vault, testing::kRemoteVault));
  auto queued = b_.store->SyncOutbox(b_.vault, 10);
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->size(), 1u);
  EXPECT_TRUE((*queued)[0].Deleted);
}

// The end to end path: both edit, both see the conflict, B chooses the
// other device's version, and that choice reaches A as an ordinary change.
TEST_F(SyncConflictsTest, TheUsersChoiceTravelsAsANewVersion) {
  auto host = editOnBoth(R"({"label":"v1"})", R"({"label":"from a"})", R"({"label":"from b"})");
  pull(b_);
  pull(a_);

  auto s = state(b_);
  ASSERT_EQ(s.Conflicts.size(), 1u);
  auto detail = b_.store->SyncConflictDetail(b_.vault, s.Conflicts[0].ChangeID);
  ASSERT_TRUE(detail) << detail.error().message();
  std::set<std::string> summaries{detail->Local.Summary, detail->Remote.Summary};
  EXPECT_EQ(summaries, (std::set<std::string>{"label: from a", "label: from b"}));
  // Either edit may end up as the remote side of B's conflict, so the test looks for A's text and
  // picks the choice that means it, rather than assuming a side.
  const bool remoteIsA = detail->Remote.Summary == "label: from a";

  clock_.Advance(10s);
  ASSERT_TRUE(b_.store->ResolveSyncConflict(b_.vault, s.Conflicts[0].ChangeID, remoteIsA ? "remote" : "local"));
  EXPECT_TRUE(state(b_).Conflicts.empty());
  auto chosen = b_.store->Get(b_.vault, host.UUID);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(testing::DataText(*chosen), R"({"label":"from a"})");
  // The choice is written as a fresh version by B, even though the text is A's. Taking over A's
  // version and device id would make it look like a change already known, and it would not be
  // sent.
  EXPECT_EQ(chosen->Version, 3u);
  EXPECT_EQ(chosen->DeviceID, b_.store->DeviceID());

  push(b_);
  EXPECT_EQ(pull(a_), 1);
  auto onA = a_.store->Get(a_.vault, host.UUID);
  ASSERT_TRUE(onA);
  EXPECT_EQ(testing::DataText(*onA), R"({"label":"from a"})");
  EXPECT_EQ(onA->Version, 3u);
}

TEST_F(SyncConflictsTest, ConflictsBetweenOtherDevicesAreNotListedButCanBeResolved) {
  // Neither side was written by this device, so its user is not asked. The row still stays open
  // and can be resolved by its change id.
  plant(b_, "c1", 1, HostSide(R"({"host":"a"})", 1, "third"), HostSide(R"({"host":"b"})", 2, "other"), "third",
        "other");
  EXPECT_TRUE(state(b_).Conflicts.empty());
  EXPECT_EQ(choice(b_, "c1"), "open");
  auto detail = b_.store->SyncConflictDetail(b_.vault, "c1");
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->Local.DeviceID, "third");
  ASSERT_TRUE(b_.store->ResolveSyncConflict(b_.vault, "c1", "remote"));
  auto rec = b_.store->Get(b_.vault, kDisputed);
  ASSERT_TRUE(rec);
  EXPECT_EQ(testing::DataText(*rec), R"({"host":"b"})");
  // The chosen snapshot has version 2, yet the record is stored as 1: the new version is counted
  // from what the store holds, not from the snapshot.
  EXPECT_EQ(rec->Version, 1u) << "one above everything stored, which was nothing";
}

// A snapshot that no longer opens must not fail every later sync.
TEST_F(SyncConflictsTest, UnopenableSnapshotsAreDroppedAndCurrentAlwaysWorks) {
  const std::string self = b_.store->DeviceID();
  plant(b_, "c1", 1, HostSide(R"({"host":"a"})", 1, self), HostSide(R"({"host":"b"})", 2, "other"), self, "other");
  plant(b_, "c2", 1, HostSide(R"({"host":"a"})", 1, self), HostSide(R"({"host":"b"})", 2, "other"), self, "other");
  // A single zero byte cannot be opened. Giving each row its own object id keeps one from
  // superseding the other, so c2 can only be closed because of its broken snapshot.
  raw(b_).exec("UPDATE sync_conflicts SET local_sealed = x'00', object_id = change_id");

  auto detail = b_.store->SyncConflictDetail(b_.vault, "c1");
  ASSERT_FALSE(detail);
  EXPECT_TRUE(base::Is(detail.error(), ErrDecryptionFailed));
  // The remote snapshot is intact, but a broken local one is enough to refuse the choice. Only
  // "current", which opens neither, gets through.
  EXPECT_FALSE(b_.store->ResolveSyncConflict(b_.vault, "c1", "remote"));
  ASSERT_TRUE(b_.store->ResolveSyncConflict(b_.vault, "c1", "current"));

  auto s = state(b_);
  EXPECT_TRUE(s.Conflicts.empty());
  // c1 was resolved by hand above, while reading the state closed c2 by itself, keeping what is
  // stored.
  EXPECT_EQ(choice(b_, "c2"), "current");
}

TEST_F(SyncConflictsTest, LocalStateCountsAndItsJSON) {
  auto s = state(b_);
  EXPECT_EQ(s.Pending, 0);
  EXPECT_EQ(s.Cursor, 0);
  EXPECT_TRUE(s.Conflicts.empty());
  // A plain nlohmann json sorts its keys, hence "conflicts" first. The ordered_json below keeps
  // the order in which to_json writes them. An empty list comes out as null, not [].
  EXPECT_EQ(nlohmann::json(s).dump(), R"({"conflicts":null,"cursor":0,"pending":0})");

  b_.put("host", "{}");
  b_.put("host", "{}");
  ASSERT_TRUE(b_.store->BuildSyncOutbox(b_.vault, testing::kRemoteVault));
  ASSERT_TRUE(b_.store->SetSyncCursor(b_.vault, 12));
  const std::string self = b_.store->DeviceID();
  // Planting a conflict adds nothing to Pending, which stays at the two records queued before.
  plant(b_, "c1", 4, HostSide(R"({"host":"a"})", 1, self), HostSide(R"({"host":"b"})", 2, "other"), self, "other");
  s = state(b_);
  EXPECT_EQ(s.Pending, 2);
  EXPECT_EQ(s.Cursor, 12);
  nlohmann::ordered_json j = s;
  EXPECT_EQ(j.dump(), R"({"pending":2,"cursor":12,"conflicts":[{"changeId":"c1","objectId":")" +
                          std::string(kDisputed) +
                          R"(","objectType":"host","serverRevision":4,"seenAt":"2027-01-15T08:00:00Z"}]})");
}

// No row c1 is planted, so getting ErrLocked instead of ErrNotFound shows that the lock is checked
// before the row is looked up.
TEST_F(SyncConflictsTest, LockedVaultRefusesConflictWork) {
  b_.store->Lock(b_.vault);
  auto s = b_.store->SyncLocalState(b_.vault);
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), ErrLocked));
  auto d = b_.store->SyncConflictDetail(b_.vault, "c1");
  ASSERT_FALSE(d);
  EXPECT_TRUE(base::Is(d.error(), ErrLocked));
  auto r = b_.store->ResolveSyncConflict(b_.vault, "c1", "current");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrLocked));
}

TEST(SafeConflictSummary, ShowsAFewSafeFieldsInTheirPlainForm) {
  struct Case {
    std::string data;
    std::string summary;
  };
  // Fields come out in a fixed order, not that of the data, and password and authType are left
  // out. Data that is no JSON object, or has no usable field, falls back to the record type.
  // Numbers switch to an exponent from 1000000 upwards and below 0.0001. Texts are trimmed, and
  // blank, null or "<nil>" values are dropped, while false and an empty list are kept.
  const Case cases[] = {
      {R"({"label":"db","host":"10.0.0.5","port":22,"user":"root","authType":"key","password":"hunter2"})",
       "label: db · host: 10.0.0.5 · user: root · port: 22"},
      {R"(["label","db"])", "host"},
      {"not json", "host"},
      {R"({"password":"hunter2"})", "host"},
      {R"({"port":1000000})", "port: 1e+06"},
      {R"({"port":1234567})", "port: 1.234567e+06"},
      {R"({"port":999999})", "port: 999999"},
      {R"({"port":0.5})", "port: 0.5"},
      {R"({"port":0.0001})", "port: 0.0001"},
      {R"({"port":0.00001})", "port: 1e-05"},
      {R"({"port":-22})", "port: -22"},
      {R"({"tags":["a","b",3,true,null]})", "tags: [a b 3 true <nil>]"},
      {R"({"group":{"z":1,"a":"x"}})", "group: map[a:x z:1]"},
      {R"({"label":"  ","name":null,"host":" h ","user":false})", "host: h · user: false"},
      {R"({"label":"<nil>","tags":[]})", "tags: []"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    Record r = testing::MakeRecord("host", c.data);
    EXPECT_EQ(safeConflictSummary(r), c.summary);
  }
}

// Data any vault member may have written: nesting far deeper than any
// record of this program neither crashes the summary nor the comparison.
TEST(SafeConflictSummary, CraftedNestingIsCutNotFollowed) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  Record r = testing::MakeRecord("host", R"({"tags":)" + deep + "}");
  auto summary = safeConflictSummary(r);
  EXPECT_EQ(summary.rfind("tags: [[[", 0), 0u);
  EXPECT_NE(summary.find("..."), std::string::npos);

  // The two texts differ only in spaces, so equality as bytes fails and the values would have to
  // be compared, which is given up at this depth. Comparing a with itself succeeds because equal
  // bytes need no parsing.
  SyncPayload a = HostSide(R"({"tags":)" + deep + "}", 1, "x");
  SyncPayload b = HostSide(R"({ "tags": )" + deep + "}", 1, "y");
  EXPECT_FALSE(syncPayloadEquivalent(a, b)) << "too deep to compare as values";
  EXPECT_TRUE(syncPayloadEquivalent(a, a));
}

}  // namespace
}  // namespace velmorane::vault
