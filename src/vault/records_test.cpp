/*
 * Exercises a vault store against a real database file, mostly through its public calls and, where
 * a state cannot be reached that way, through raw SQL on the same file. The tests begin with local
 * writes, deletes and listings, go on to limits, the type index and damaged rows, and end with
 * merging records from other devices. Most of them share a fixture that supplies an open store and
 * one empty, unlocked vault, so a test that locks or reopens has to restore what its later steps
 * need. The last test builds two stores of its own and exchanges their contents.
 */
#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/strings.hpp"
#include "vault/store.hpp"
#include "vault/store_impl.hpp"
#include "vault/testutil.hpp"
#include "tests/support/wait.hpp"

namespace velmorane::vault {
namespace {

using namespace std::chrono_literals;
using testing::DataText;
using testing::MakeRecord;
using testing::MustOpen;
using testing::RawDB;
using testing::Secret;
using testing::StoreFixture;
using testing::TempDir;

// Follows one record through its versions: 1 and 2 from the first two writes, 3 and 4 later on,
// and 5 for the tombstone. The refused writes in between must not use up a version, or the
// tombstone's number would be off.
TEST_F(StoreFixture, PutGetDeleteAndTombstones) {
  auto first = store_->Put(vault_, MakeRecord("host", "v1"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Version, 1u);
  EXPECT_EQ(first->DeviceID, store_->DeviceID());
  EXPECT_EQ(first->VaultID, vault_);

  auto second = store_->Put(vault_, MakeRecord("host", "v2", first->UUID));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->UUID, first->UUID);
  EXPECT_EQ(second->Version, 2u);
  auto got = store_->Get(vault_, first->UUID);
  ASSERT_TRUE(got);
  EXPECT_EQ(DataText(*got), "v2");
  EXPECT_EQ(got->Type, "host");
  EXPECT_EQ(got->Version, 2u);

  auto other = store_->CreateVault("Other");
  ASSERT_TRUE(other);
  // The first pair is an unknown uuid in the right vault, the second a known uuid in the wrong
  // one. Both must give the same error and wording, so a caller learns nothing about records held
  // by another vault.
  for (const auto& [vault, uuid] : std::vector<std::pair<std::string, std::string>>{
           {vault_, "00000000-0000-4000-8000-000000000000"}, {other->ID, first->UUID}}) {
    auto r = store_->Put(vault, MakeRecord("host", "x", uuid));
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrNotFound));
    EXPECT_EQ(r.error().message(), "vault: not found: record \"" + uuid + "\"");
  }
  auto empty = store_->Put(vault_, MakeRecord("", "x"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "vault: record type must not be empty");
  // This input is wrong in two ways, an empty type and a locked vault. The lock has to be
  // reported, which fixes the order of the two checks.
  store_->Lock(other->ID);
  auto locked = store_->Put(other->ID, MakeRecord("", "x"));
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message(), "vault: locked: vault \"" + other->ID + "\"");

  // Version 4, then a delete on a locked vault: tombstone version 5.
  ASSERT_TRUE(store_->Put(vault_, MakeRecord("host", "v3", first->UUID)));
  ASSERT_TRUE(store_->Put(vault_, MakeRecord("host", "v4", first->UUID)));
  store_->Lock(vault_);
  ASSERT_TRUE(store_->Delete(vault_, first->UUID));
  // The first delete left a tombstone and no live record, so deleting again finds nothing and must
  // not raise the tombstone's version.
  EXPECT_TRUE(base::Is(store_->Delete(vault_, first->UUID).error(), ErrNotFound));
  auto tombs = store_->Tombstones(vault_);
  ASSERT_TRUE(tombs);
  ASSERT_EQ(tombs->size(), 1u);
  EXPECT_EQ((*tombs)[0].Version, 5u);
  EXPECT_EQ((*tombs)[0].DeviceID, store_->DeviceID());
  // Allows five seconds between the delete and this check, so a slow machine does not upset it.
  EXPECT_LE(base::UnixSeconds(base::SystemClock().Now()) - base::UnixSeconds((*tombs)[0].DeletedAt), 5);

  // Delete and Tombstones worked while the vault was locked, but Get needs it open. Without this
  // unlock the lock error would hide the ErrNotFound expected next.
  ASSERT_TRUE(store_->UnlockMaster(Secret(kMaster)));
  EXPECT_TRUE(base::Is(store_->Get(vault_, first->UUID).error(), ErrNotFound));
  // A deleted record cannot be rewritten by uuid.
  EXPECT_TRUE(base::Is(store_->Put(vault_, MakeRecord("host", "x", first->UUID)).error(), ErrNotFound));
  // With an age of zero even the tombstone written a moment ago is old enough to go. The result is
  // the number of tombstones removed.
  auto pruned = store_->PruneTombstones(0s);
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 1);
}

// Listings run by time of last write, not of creation. With the fake clock starting at T, a and b
// are written at T and c at T+10, then a is rewritten at T+20, which gives b, c, a.
TEST_F(StoreFixture, ListOrderAndRecordIDs) {
  base::FakeClock clock(WallTime(1700000000s));
  // The fixture's store is closed before the same file is opened with the test's own clock. The
  // new store is then unlocked, because a locked vault refuses the writes below.
  ASSERT_TRUE(store_->Close());
  store_ = MustOpen(dir_.db(), {&clock, {}});
  ASSERT_TRUE(store_->UnlockMaster(Secret(kMaster)));
  auto a = store_->Put(vault_, MakeRecord("host", "a"));
  auto b = store_->Put(vault_, MakeRecord("key", "b"));
  clock.Advance(10s);
  auto c = store_->Put(vault_, MakeRecord("host", "c"));
  clock.Advance(10s);
  ASSERT_TRUE(a && b && c);
  // The rewrite moves a behind c but adds no row, so the id set below still holds three.
  ASSERT_TRUE(store_->Put(vault_, MakeRecord("host", "a2", a->UUID)));
  auto list = store_->List(vault_);
  ASSERT_TRUE(list);
  std::vector<std::string> order;
  for (const auto& r : *list) order.push_back(r.UUID);
  EXPECT_EQ(order, (std::vector<std::string>{b->UUID, c->UUID, a->UUID}));
  auto ids = store_->RecordIDs(vault_);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 3u);
  EXPECT_TRUE(ids->contains(a->UUID));
}

TEST_F(StoreFixture, VaultsRenameAndDelete) {
  auto second = store_->CreateVault("Second");
  ASSERT_TRUE(second);
  EXPECT_TRUE(store_->CreateVault("").error().message() == "vault: name must not be empty");
  // Blanks and tabs at both ends are trimmed before the name is stored. The renamed vault also
  // keeps its place at the front of the listing.
  ASSERT_TRUE(store_->RenameVault(vault_, "  Renamed \t"));
  auto vaults = store_->Vaults();
  ASSERT_TRUE(vaults);
  ASSERT_EQ(vaults->size(), 2u);
  EXPECT_EQ((*vaults)[0].Name, "Renamed");
  // The limit is measured in bytes although the message speaks of characters: 41 three-byte
  // characters are 123 bytes and too long. A name of blanks is trimmed to nothing and falls below
  // the lower bound.
  for (const std::string& bad : {std::string(121, 'a'), std::string("   "), [] {
         std::string s;
         for (int i = 0; i < 41; ++i) s += "\xE2\x82\xAC";  // 41 three-byte characters
         return s;
       }()}) {
    auto st = store_->RenameVault(vault_, bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "vault: name must be between 1 and 120 characters");
  }
  EXPECT_TRUE(store_->RenameVault(vault_, std::string(120, 'a')));
  EXPECT_TRUE(store_->RenameVault("missing", "x").error().SameAs(ErrNotFound));

  // The steps from here to the raw inserts put rows for the second vault into the tables checked
  // at the end: a live record with its path, a tombstone left by a deleted record, the rules and
  // two kinds of sync row. An unfilled table would pass the final check without proving anything.
  auto rec = store_->PutWithHostWireGuardPath(second->ID, MakeRecord("host", "h"), "/etc/wg0.conf");
  auto gone = store_->Put(second->ID, MakeRecord("host", "g"));
  ASSERT_TRUE(rec && gone);
  ASSERT_TRUE(store_->Delete(second->ID, gone->UUID));
  ASSERT_TRUE(store_->SetWireGuardRules(second->ID, {"/p", true, {}}));
  {
    RawDB raw(dir_.db());
    raw.exec("INSERT INTO sync_cursors VALUES ('" + second->ID + "', 3, 1)");
    raw.exec("INSERT INTO sync_private_objects VALUES ('" + second->ID + "', 'o')");
  }
  ASSERT_TRUE(store_->DeleteVault(second->ID));
  // Once deleted, the vault counts as not unlocked, so reading from it gives ErrLocked. Deleting
  // it again is what gives ErrNotFound.
  EXPECT_TRUE(base::Is(store_->Get(second->ID, rec->UUID).error(), ErrLocked));
  EXPECT_TRUE(store_->DeleteVault(second->ID).error().SameAs(ErrNotFound));
  RawDB raw(dir_.db());
  for (const char* table : {"records", "tombstones", "sync_cursors", "sync_private_objects",
                            "vault_wireguard_rules"}) {
    EXPECT_EQ(raw.count(std::string("SELECT count(*) FROM ") + table + " WHERE vault_id='" +
                        second->ID + "'"),
              0)
        << table;
  }
  // These two tables are counted whole, without a vault filter. That works because the first vault
  // never receives a record in this test.
  EXPECT_EQ(raw.count("SELECT count(*) FROM host_wireguard_paths"), 0);
  EXPECT_EQ(raw.count("SELECT count(*) FROM record_type_hints"), 0);
}

// The limit counts rows; filling 9,999 of them with SQL keeps the test fast.
TEST_F(StoreFixture, RecordLimitAtNineThousandNineHundredNinetyNine) {
  {
    RawDB raw(dir_.db());
    // The recursive query yields i = 1 and adds one while i is below 9999, so it ends at exactly
    // 9,999 rows. Their sealed bytes are a placeholder that was never sealed from a record, so
    // this vault is good for counting but not for listing.
    raw.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 9999) "
             "INSERT INTO records (uuid, vault_id, version, updated_at, device_id, sealed) "
             "SELECT 'filler-' || i, '" + vault_ + "', 1, 1, 'd', x'00' FROM n");
  }
  // Holding 9,999: one more fits.
  auto last = store_->Put(vault_, MakeRecord("host", "10000th"));
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(last->Version, 1u);
  auto over = store_->Put(vault_, MakeRecord("host", "10001st"));
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::Is(over.error(), ErrRecordLimit));
  // The message gives the count held before the refused write, 10000 and not 10001.
  EXPECT_EQ(over.error().message(),
            "vault: record limit reached (10000 of 10000 in vault \"" + vault_ + "\")");
  // Rewriting an existing record is always allowed; merging a new one is not.
  EXPECT_TRUE(store_->Put(vault_, MakeRecord("host", "again", last->UUID)));
  // The fields are filled in completely so that the limit is what refuses this record, not the
  // check for incomplete sync input.
  Record incoming = MakeRecord("host", "remote", "11111111-1111-4111-8111-111111111111");
  incoming.Version = 1;
  incoming.DeviceID = "other";
  incoming.UpdatedAt = WallTime(1700000000s);
  EXPECT_TRUE(base::Is(store_->MergeRecord(vault_, incoming).error(), ErrRecordLimit));
}

// Thirty records in turn of three types make ten of each. The map keeps the type each uuid was
// written with, so an answer from the index can be compared with the truth and not just counted.
TEST_F(StoreFixture, ListTypesThroughTheIndex) {
  std::map<std::string, std::string> types;
  for (int i = 0; i < 30; ++i) {
    std::string type = i % 3 == 0 ? "host" : i % 3 == 1 ? "key" : "agent-project";
    std::string data(i % 3 == 2 ? 2000 : 10, 'x');
    auto r = store_->Put(vault_, MakeRecord(type, data));
    ASSERT_TRUE(r);
    types[r->UUID] = type;
  }
  auto check = [&](const std::vector<std::string>& want, std::size_t count) {
    auto got = store_->ListTypes(vault_, want);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->size(), count);
    for (const auto& r : *got) {
      EXPECT_NE(std::find(want.begin(), want.end(), r.Type), want.end());
      EXPECT_EQ(types[r.UUID], r.Type);
    }
    // Writes this close together can share a timestamp, so the uuid breaks the tie. Without it the
    // order of such records would be undefined.
    EXPECT_TRUE(std::is_sorted(got->begin(), got->end(), [](const Record& a, const Record& b) {
      return a.UpdatedAt != b.UpdatedAt ? a.UpdatedAt < b.UpdatedAt : a.UUID < b.UUID;
    }));
  };
  check({"host"}, 10);
  check({"key", "agent-project"}, 20);
  // A type that no record has is not an error; it gives an empty list.
  check({"missing"}, 0);
  check({"host"}, 10);  // from the warm catalog

  // The ten hosts carry 10 bytes of data each and pass the limit of 1000. The ten agent-project
  // records carry 2000 bytes and are left out without an error, though their type was asked for.
  auto small = store_->ListSmallTypes(vault_, 1000, {"host", "agent-project"});
  ASSERT_TRUE(small);
  EXPECT_EQ(small->size(), 10u);
  for (std::int64_t bad : {0, 1048577}) {
    EXPECT_EQ(store_->ListSmallTypes(vault_, bad, {"host"}).error().message(),
              "vault: invalid metadata read limit");
  }
  // An empty type list is refused like a bad limit and is not read as a request for all types.
  EXPECT_EQ(store_->ListSmallTypes(vault_, 1000, {}).error().message(),
            "vault: invalid metadata read limit");

  // Entries are padded: their length does not tell "key" from "agent-project".
  RawDB raw(dir_.db());
  // The type names have 3, 4 and 13 letters, so without padding this would count three lengths.
  EXPECT_EQ(raw.count("SELECT count(DISTINCT length(sealed_type)) FROM record_type_hints"), 1);
}

// Index entries that are stale, swapped or missing are not trusted: the
// record itself answers, and the writer task repairs the entry.
TEST_F(StoreFixture, IndexRepairsDamagedEntries) {
  // One record for each kind of damage: host gets key's index entry, bare loses its entry, and key
  // stays intact as the source of the copy and as a control.
  auto host = store_->Put(vault_, MakeRecord("host", "h"));
  auto key = store_->Put(vault_, MakeRecord("key", "k"));
  auto bare = store_->Put(vault_, MakeRecord("host", "b"));
  ASSERT_TRUE(host && key && bare);
  // Without this the type catalog held in memory could answer, and the damaged rows would never be
  // read.
  Reopen();  // cold caches
  {
    RawDB raw(dir_.db());
    raw.exec("UPDATE record_type_hints SET sealed_type=(SELECT sealed_type FROM record_type_hints "
             "WHERE uuid='" + key->UUID + "') WHERE uuid='" + host->UUID + "'");
    raw.exec("DELETE FROM record_type_hints WHERE uuid='" + bare->UUID + "'");
  }
  // Expects both hosts: one whose entry claims it is a key, and one with no entry at all.
  auto hosts = store_->ListTypes(vault_, {"host"});
  ASSERT_TRUE(hosts) << hosts.error().message();
  ASSERT_EQ(hosts->size(), 2u);
  // The repairs are written in the background.
  RawDB raw(dir_.db());
  // The copy above made the entries of host and key identical, so a difference now shows that
  // host's entry was rewritten. For bare, a row with a sealed type and an empty stamp has to be
  // back. Polling is needed because the listing returns before these writes are done.
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    return raw.count("SELECT count(*) FROM record_type_hints WHERE uuid='" + bare->UUID +
                     "' AND length(stamp)=0 AND sealed_type IS NOT NULL") == 1 &&
           raw.scalar("SELECT hex(sealed_type) FROM record_type_hints WHERE uuid='" + host->UUID + "'") !=
               raw.scalar("SELECT hex(sealed_type) FROM record_type_hints WHERE uuid='" + key->UUID + "'");
  }));
  // Starts cold again, so the next listings begin from the repaired rows and not from what the
  // first listing left in memory.
  Reopen();
  auto again = store_->ListTypes(vault_, {"host"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 2u);
  // Checks the other direction too: host must not turn up as a key because of the entry it once
  // carried.
  auto keys = store_->ListTypes(vault_, {"key"});
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].UUID, key->UUID);
}

// One record that does not open must not hide the others: every listing
// answers the rest and names the damaged ones.
TEST_F(StoreFixture, DamagedRecordsAreListedApart) {
  auto a = store_->Put(vault_, MakeRecord("host", "a"));
  auto b = store_->Put(vault_, MakeRecord("host", "b"));
  auto k = store_->Put(vault_, MakeRecord("key", "k"));
  ASSERT_TRUE(a && b && k);
  {
    RawDB raw(dir_.db());
    std::string sealed = raw.scalar("SELECT sealed FROM records WHERE uuid='" + b->UUID + "'");
    // One flipped bit leaves the length unchanged but breaks the authentication of the sealed
    // bytes, so the record no longer opens.
    sealed[30] = static_cast<char>(sealed[30] ^ 1);
    raw.execBlob("UPDATE records SET sealed=? WHERE uuid='" + b->UUID + "'", sealed);
    // The key's record and its index entry both damaged: its type is
    // unknown, so every typed listing names it.
    raw.execBlob("UPDATE records SET sealed=? WHERE uuid='" + k->UUID + "'", std::string(60, 'x'));
    raw.exec("UPDATE record_type_hints SET sealed_type=NULL WHERE uuid='" + k->UUID + "'");
  }
  Reopen();  // cold type caches
  using Listing = std::function<base::Result<std::vector<Record>>(std::vector<DamagedRecord>*)>;
  // The wrapper gives the three listings one signature, so a single loop can check them all. The
  // want list is compared in the order returned, while the damaged list is sorted first because
  // its order is not part of the promise.
  struct Case {
    const char* name;
    Listing list;
    std::vector<std::string> want;
    std::vector<std::string> damaged;
  };
  // The host listings name b because its index entry still says host. They also name k, whose type
  // can no longer be learned, since leaving it out could hide a lost host.
  const Case cases[] = {
      {"List", [&](auto* d) { return store_->List(vault_, d); }, {a->UUID}, {b->UUID, k->UUID}},
      {"ListTypes", [&](auto* d) { return store_->ListTypes(vault_, {"host"}, d); }, {a->UUID}, {k->UUID, b->UUID}},
      {"ListSmallTypes", [&](auto* d) { return store_->ListSmallTypes(vault_, 1000, {"host"}, d); }, {a->UUID},
       {k->UUID, b->UUID}},
  };
  ::testing::internal::CaptureStderr();
  // The three listings run under one capture of stderr and on one open store, which lets the check
  // below count how often a record is named across all of them.
  for (const auto& c : cases) {
    std::vector<DamagedRecord> damaged;
    auto listed = c.list(&damaged);
    ASSERT_TRUE(listed) << c.name << ": " << listed.error().message();
    std::vector<std::string> got, bad;
    for (const auto& r : *listed) got.push_back(r.UUID);
    for (const auto& d : damaged) {
      bad.push_back(d.UUID);
      EXPECT_TRUE(base::Is(d.Error, ErrDecryptionFailed)) << c.name << ": " << d.Error.message();
    }
    std::sort(bad.begin(), bad.end());
    auto want = c.damaged;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(bad, want) << c.name;
  }
  // Named once per start, not on every listing.
  std::string log = ::testing::internal::GetCapturedStderr();
  for (const auto& uuid : {b->UUID, k->UUID}) {
    std::string named = "record \"" + uuid + "\" of vault";
    std::size_t first = log.find(named);
    // The record has to be named at least once, and the next line searches on from just behind
    // that hit to rule out a second one.
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(named, first + 1), std::string::npos) << log;
  }
}

// Payloads as this store writes them are read by a short road of their
// own; every other form that is still valid JSON (another writer's key
// order, blanks, escapes) goes through the parser and reads the same.
TEST_F(StoreFixture, PayloadFormsReadAlike) {
  auto stored = store_->Put(vault_, MakeRecord("host", "x"));
  ASSERT_TRUE(stored);
  const std::string uuid = stored->UUID;
  // The exported vault key lets the test seal payloads that Put would never write itself.
  auto exported = store_->ExportVaultKey(vault_);
  ASSERT_TRUE(exported);
  auto dek = DEKFromBytes(*exported);
  ASSERT_TRUE(dek);
  // For a failing case the type field holds the end of the expected error text, so the fails flag
  // decides how it is read.
  struct Case {
    std::string payload;
    std::string type;  // or the error's text after "vault: decode record <uuid>: "
    std::string data;
    bool fails = false;
  };
  // The data aGk= decodes to "hi". Its near misses are refused: aGk lacks the padding, aGl= has
  // non-zero bits left over after the last full byte, and one has a leading blank. Null and the
  // empty string both read as no data. The last two cases have text after the closing brace and a
  // byte that is not valid UTF-8.
  const Case cases[] = {
      {R"({"type":"host","data":"aGk="})", "host", "hi"},
      {R"({"data":"aGk=","type":"host"})", "host", "hi"},
      {R"({ "type" : "host", "data" : "aGk=" })", "host", "hi"},
      {R"({"type":"h\u006fst","data":"aGk="})", "host", "hi"},
      {R"({"type":"h\u00f6st","data":"aGk="})", "h\xc3\xb6st", "hi"},
      {"{\"type\":\"h\xc3\xb6st\",\"data\":\"aGk=\"}", "h\xc3\xb6st", "hi"},
      {R"({"type":"host","data":"aGk\u003d"})", "host", "hi"},
      {R"({"type":"host","data":null})", "host", ""},
      {R"({"type":"host","data":""})", "host", ""},
      {R"({"type":"host","data":"aGk"})", "illegal base64 data", "", true},
      {R"({"type":"host","data":"aGl="})", "illegal base64 data", "", true},
      {R"({"type":"host","data":" aGk="})", "illegal base64 data", "", true},
      {R"({"type":1,"data":"aGk="})", "record type is not a string", "", true},
      {R"({"type":"host","data":"aGk="}x)", "invalid record payload", "", true},
      {"{\"type\":\"h\xff\",\"data\":\"aGk=\"}", "invalid record payload", "", true},
  };
  for (const auto& c : cases) {
    // The payload is sealed for the same uuid, vault and version 1 that the row carries. The SQL
    // update below leaves the version column alone, so this stays right for all cases.
    auto sealed = dek->Seal(ByteView(reinterpret_cast<const std::uint8_t*>(c.payload.data()), c.payload.size()),
                            recordAD(uuid, vault_, 1));
    ASSERT_TRUE(sealed);
    // The raw connection is a temporary and ends with this statement, before the store reads the
    // row.
    RawDB(dir_.db()).execBlob("UPDATE records SET sealed=? WHERE uuid='" + uuid + "'",
                              std::string(sealed->begin(), sealed->end()));
    auto got = store_->Get(vault_, uuid);
    if (c.fails) {
      ASSERT_FALSE(got) << c.payload;
      EXPECT_EQ(got.error().message(), "vault: decode record " + uuid + ": " + c.type) << c.payload;
      continue;
    }
    ASSERT_TRUE(got) << c.payload << ": " << got.error().message();
    EXPECT_EQ(got->Type, c.type) << c.payload;
    EXPECT_EQ(DataText(*got), c.data) << c.payload;
  }
}

// Sizes are checked on both ways into the store, a local Put and a merge, and each type is tried
// just past its limit: 262144 bytes for the small ones, 4194304 for agent-project and for types
// the store does not know.
TEST_F(StoreFixture, RecordSizeLimits) {
  constexpr std::size_t kSmall = 256 * 1024, kLarge = 4 * 1024 * 1024;
  struct Case {
    std::string type;
    std::size_t size;
    bool fits;
  };
  const Case cases[] = {
      {"host", kSmall, true},           {"host", kSmall + 1, false},
      {"key", kSmall + 1, false},       {"portable:snippet", kSmall + 1, false},
      {"agent-project", kLarge, true},  {"agent-project", kLarge + 1, false},
      {"unknown-type", kLarge + 1, false},
  };
  for (const auto& c : cases) {
    Record r = MakeRecord(c.type, std::string(c.size, 'd'));
    auto put = store_->Put(vault_, r);
    // The size is padded to twelve digits to form the last group of a valid uuid, so 262144
    // becomes 000000262144. Some refused cases share an id, which does no harm because they are
    // not stored.
    r.UUID = "44444444-4444-4444-8444-" + fmt::format("{:012}", c.size);
    r.Version = 1;
    r.DeviceID = "remote";
    r.UpdatedAt = WallTime(1700000000s);
    auto merged = store_->MergeRecord(vault_, r);
    if (c.fits) {
      EXPECT_TRUE(put) << c.type << " " << c.size << ": " << put.error().message();
      EXPECT_TRUE(merged) << c.type << " " << c.size << ": " << merged.error().message();
      continue;
    }
    for (const auto& err : {put.error(), merged.error()}) {
      EXPECT_TRUE(base::Is(err, ErrRecordTooLarge)) << err.message();
      // Each refused case is exactly one byte over, so its size less one is the limit the message
      // must show. A new case that is further over would need its limit spelled out.
      EXPECT_EQ(err.message(), fmt::format("vault: record is too large ({} bytes of \"{}\", at most {})", c.size,
                                           c.type, c.size - 1));
    }
  }
  // Nothing of the refused ones was stored.
  RawDB raw(dir_.db());
  // Two cases fit, and each was stored once by Put and once by the merge.
  EXPECT_EQ(raw.count("SELECT count(*) FROM records"), 4);
}

// Record ids are UUID text on every path, and no error text carries an
// unbounded id or name.
TEST_F(StoreFixture, IdsAreCheckedAndNeverEchoedWhole) {
  const std::string huge(1 << 20, 'a');
  Record rec = MakeRecord("host", "remote", huge);
  rec.Version = 1;
  rec.DeviceID = "remote";
  rec.UpdatedAt = WallTime(1700000000s);
  // The ids are one that is far too long, one of the wrong shape, and one that is right except for
  // its last letter, since g is not a hex digit. The remaining fields are complete, so the id
  // alone is at fault.
  for (const std::string& id : {huge, std::string("not-a-uuid"), std::string("44444444-4444-4444-8444-44444444444g")}) {
    rec.UUID = id;
    EXPECT_EQ(store_->MergeRecord(vault_, rec).error().message(), "vault: invalid sync record id");
    EXPECT_EQ(store_->MergeTombstone(vault_, {id, vault_, 1, WallTime(1700000000s), "remote"}).error().message(),
              "vault: invalid sync record id");
  }
  struct Case {
    const char* name;
    base::Error err;
    const base::Error& want;
  };
  // The calls run while this table is built, and the loop below looks at their errors. The huge
  // text is passed in turn as record id, vault id and type. For the type, the data is one byte
  // over the large limit, because it is the size error that quotes the type.
  const Case cases[] = {
      {"Get", store_->Get(vault_, huge).error(), ErrNotFound},
      {"Put", store_->Put(vault_, MakeRecord("host", "x", huge)).error(), ErrNotFound},
      {"Delete", store_->Delete(vault_, huge).error(), ErrNotFound},
      {"locked vault", store_->Get(huge, "44444444-4444-4444-8444-444444444444").error(), ErrLocked},
      {"type", store_->Put(vault_, MakeRecord(huge, std::string(4 * 1024 * 1024 + 1, 'x'))).error(),
       ErrRecordTooLarge},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(base::Is(c.err, c.want)) << c.name << ": " << c.err.message().substr(0, 200);
    // Both checks are needed: the length shows that the text was cut, and the note shows that the
    // message says so and gives the full 1048576 bytes.
    EXPECT_LT(c.err.message().size(), 200u) << c.name;
    EXPECT_NE(c.err.message().find("(cut from 1048576 bytes)"), std::string::npos) << c.name;
  }
  RawDB raw(dir_.db());
  EXPECT_EQ(raw.count("SELECT count(*) FROM records"), 0);
  EXPECT_EQ(raw.count("SELECT count(*) FROM tombstones"), 0);
}

// Forty three-byte characters are 120 bytes and fit, one more makes 123 and does not. Creating a
// vault accepts a name of blanks, unlike renaming, which trims first and then refuses it.
TEST_F(StoreFixture, VaultNamesAreBoundedUTF8) {
  const std::string euro = "\xE2\x82\xAC";
  std::string forty(""), fortyOne;
  for (int i = 0; i < 40; ++i) forty += euro;
  fortyOne = forty + euro;
  struct Case {
    std::string name;
    std::string createError;  // empty: created
  };
  const Case cases[] = {
      {"  ", ""},
      {std::string(120, 'n'), ""},
      {forty, ""},
      {std::string(121, 'n'), "vault: name must be between 1 and 120 characters"},
      {fortyOne, "vault: name must be between 1 and 120 characters"},
      {"bad \xC3(", "vault: name must be valid UTF-8"},
      {"cut " + euro.substr(0, 2), "vault: name must be valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto made = store_->CreateVault(c.name);
    if (c.createError.empty()) {
      EXPECT_TRUE(made) << made.error().message();
    } else {
      ASSERT_FALSE(made) << base::Quote(c.name);
      EXPECT_EQ(made.error().message(), c.createError);
    }
  }
  EXPECT_EQ(store_->RenameVault(vault_, "bad \xC3(").error().message(), "vault: name must be valid UTF-8");
}

// ---- merge rule ----

class MergeTest : public StoreFixture {
 protected:
  // Builds a record as another device would send it, with version, time in whole seconds and
  // device chosen by the test. The tests mostly reuse kID, so that successive merges compete for
  // the same row.
  Record incoming(const std::string& uuid, std::uint64_t version, std::int64_t when,
                  const std::string& device, const std::string& data = "remote") {
    Record r = MakeRecord("host", data, uuid);
    r.Version = version;
    r.UpdatedAt = WallTime(std::chrono::seconds(when));
    r.DeviceID = device;
    return r;
  }
  Tombstone tomb(const std::string& uuid, std::uint64_t version, std::int64_t when,
                 const std::string& device) {
    return Tombstone{uuid, vault_, version, WallTime(std::chrono::seconds(when)), device};
  }
  static constexpr const char* kID = "22222222-2222-4222-8222-222222222222";
};

// Merges return true when the incoming side took effect and false when the stored one stayed;
// neither is an error. The order of the steps matters, since each one competes with what the step
// before it left.
TEST_F(MergeTest, LastWriterWins) {
  EXPECT_TRUE(*store_->MergeRecord(vault_, incoming(kID, 3, 1000, "dev-b")));
  EXPECT_FALSE(*store_->MergeRecord(vault_, incoming(kID, 3, 1000, "dev-b")));  // same again
  // The higher version wins whatever the times say: version 2 loses here even though it is much
  // later, and version 4 wins further down although it is earlier and from a lower device.
  EXPECT_FALSE(*store_->MergeRecord(vault_, incoming(kID, 2, 9999, "dev-z")));  // lower version
  EXPECT_FALSE(*store_->MergeRecord(vault_, incoming(kID, 3, 1000, "dev-a")));  // lower device
  EXPECT_TRUE(*store_->MergeRecord(vault_, incoming(kID, 3, 1000, "dev-c")));   // higher device
  // Same version and device: one second later wins, less than a second not.
  Record late = incoming(kID, 3, 1000, "dev-c");
  // The time becomes 1000.999, which is still second 1000 when cut to whole seconds, so this
  // counts as a tie and the stored record stays.
  late.UpdatedAt += 999ms;
  EXPECT_FALSE(*store_->MergeRecord(vault_, late));
  EXPECT_TRUE(*store_->MergeRecord(vault_, incoming(kID, 3, 1001, "dev-c")));
  EXPECT_TRUE(*store_->MergeRecord(vault_, incoming(kID, 4, 500, "dev-a", "v4")));
  auto got = store_->Get(vault_, kID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Version, 4u);
  EXPECT_EQ(got->DeviceID, "dev-a");
  EXPECT_EQ(base::UnixSeconds(got->UpdatedAt), 500);
  EXPECT_EQ(DataText(*got), "v4");
  auto hosts = store_->ListTypes(vault_, {"host"});
  ASSERT_TRUE(hosts);
  EXPECT_EQ(hosts->size(), 1u);

  // A local delete of version 4 leaves tombstone 5.
  ASSERT_TRUE(store_->Delete(vault_, kID));
  // A record with the tombstone's own version and a far older time does not bring the record back.
  // Version 6 does, and it must also remove the tombstone, since a uuid is either alive or
  // deleted.
  EXPECT_FALSE(*store_->MergeRecord(vault_, incoming(kID, 5, 1, "dev-a")));
  EXPECT_TRUE(*store_->MergeRecord(vault_, incoming(kID, 6, 1, "dev-a")));
  ASSERT_TRUE(store_->Get(vault_, kID));
  EXPECT_TRUE(store_->Tombstones(vault_)->empty());

  // An incoming tombstone beats the record and takes its place.
  ASSERT_TRUE(store_->Put(vault_, MakeRecord("host", "local", kID)));  // version 7
  {
    RawDB raw(dir_.db());
    raw.exec(std::string("INSERT INTO host_wireguard_paths VALUES ('") + kID + "', '/wg')");
  }
  // The stored record is at version 7, so a tombstone of version 6 loses despite its later time,
  // and version 8 wins.
  EXPECT_FALSE(*store_->MergeTombstone(vault_, tomb(kID, 6, 99999, "dev-z")));
  EXPECT_TRUE(*store_->MergeTombstone(vault_, tomb(kID, 8, 2000, "dev-t")));
  EXPECT_TRUE(base::Is(store_->Get(vault_, kID).error(), ErrNotFound));
  auto tombs = store_->Tombstones(vault_);
  ASSERT_EQ(tombs->size(), 1u);
  EXPECT_EQ((*tombs)[0].Version, 8u);
  EXPECT_EQ((*tombs)[0].DeviceID, "dev-t");
  RawDB raw(dir_.db());
  // A merged tombstone has to clear the side tables as well, or the path and type entry of a
  // deleted record would stay behind.
  EXPECT_EQ(raw.count(std::string("SELECT count(*) FROM host_wireguard_paths WHERE uuid='") + kID + "'"), 0);
  EXPECT_EQ(raw.count(std::string("SELECT count(*) FROM record_type_hints WHERE uuid='") + kID + "'"), 0);

  // A tombstone for an unknown uuid is stored.
  EXPECT_TRUE(*store_->MergeTombstone(vault_, tomb("33333333-3333-4333-8333-333333333333", 1, 5, "d")));
}

TEST_F(MergeTest, RefusesForeignAndIncompleteInput) {
  auto other = store_->CreateVault("Other");
  ASSERT_TRUE(other);
  auto mine = store_->Put(other->ID, MakeRecord("host", "x"));
  ASSERT_TRUE(mine);
  // Version 9 would beat the stored version 1 if versions alone decided. The uuid lives in another
  // vault, so the merge is refused before it can take that record over.
  auto foreign = store_->MergeRecord(vault_, incoming(mine->UUID, 9, 5, "d"));
  EXPECT_EQ(foreign.error().message(), "vault: sync record UUID belongs to another vault");
  EXPECT_EQ(store_->MergeTombstone(vault_, tomb(mine->UUID, 9, 5, "d")).error().message(),
            "vault: sync record UUID belongs to another vault");

  Record bad = incoming(kID, 0, 5, "d");
  EXPECT_EQ(store_->MergeRecord(vault_, bad).error().message(), "vault: incomplete sync record");
  EXPECT_EQ(store_->MergeTombstone(vault_, tomb(kID, 1, 0, "d")).error().message(),
            "vault: incomplete sync tombstone");
  // The same incomplete inputs now meet a locked vault, and the lock has to be reported first.
  store_->Lock(vault_);
  EXPECT_TRUE(base::Is(store_->MergeRecord(vault_, bad).error(), ErrLocked));
  EXPECT_TRUE(base::Is(store_->MergeTombstone(vault_, tomb(kID, 1, 0, "d")).error(), ErrLocked));
}

// Two stores that exchange their records and tombstones, each in its own
// random order, end with the same rows.
TEST(MergeConvergence, AnyOrderGivesTheSameContent) {
  TempDir dirA, dirB;
  // Both stores share one clock that moves only when told to. Edits on the two sides therefore
  // often fall in the same second, which makes the merge settle ties.
  base::FakeClock clock(WallTime(1700000000s));
  auto a = MustOpen(dirA.db(), {&clock, {}});
  auto b = MustOpen(dirB.db(), {&clock, {}});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->SetMaster(Secret("a")));
  ASSERT_TRUE(b->SetMaster(Secret("b")));
  auto va = a->CreateVault("shared");
  auto vb = b->CreateVault("shared");
  ASSERT_TRUE(va && vb);

  // A fixed seed repeats the same run of random numbers each time, so the mix of edits and deletes
  // does not change from run to run.
  std::mt19937 rng(20261217);
  std::vector<std::string> ids;
  // Shared history: some records exist on both sides first.
  for (int i = 0; i < 8; ++i) {
    auto r = a->Put(va->ID, MakeRecord("host", "base" + std::to_string(i)));
    ASSERT_TRUE(r);
    ids.push_back(r->UUID);
    // Both sides start from the same uuid and version, so later edits on each side reach equal
    // version numbers and truly conflict.
    ASSERT_TRUE(*b->MergeRecord(vb->ID, *r));
  }
  // Concurrent edits, deletes and time steps on each side.
  for (int step = 0; step < 60; ++step) {
    bool onA = rng() % 2 == 0;
    Store& s = onA ? *a : *b;
    const std::string& v = onA ? va->ID : vb->ID;
    const std::string& id = ids[rng() % ids.size()];
    // About one step in four deletes. Results are ignored because an id already deleted on this
    // side answers ErrNotFound, which is expected here.
    if (rng() % 4 == 0) {
      (void)s.Delete(v, id);
    } else {
      (void)s.Put(v, MakeRecord(rng() % 2 ? "host" : "key", "edit" + std::to_string(step), id));
    }
    if (rng() % 3 == 0) clock.Advance(std::chrono::seconds(rng() % 2));
  }

  // Exactly one of the two is set, and the apply step below relies on that to choose which merge
  // to call.
  struct Change {
    std::optional<Record> record;
    std::optional<Tombstone> tombstone;
  };
  auto changes = [](Store& s, const std::string& v) {
    std::vector<Change> out;
    auto records = s.List(v);
    auto tombstones = s.Tombstones(v);
    EXPECT_TRUE(records && tombstones);
    for (auto& r : *records) out.push_back({r, std::nullopt});
    for (auto& t : *tombstones) out.push_back({std::nullopt, t});
    return out;
  };
  // Both snapshots are taken before either side merges. Otherwise the second store would receive
  // an already merged state and the exchange would prove less.
  auto fromA = changes(*a, va->ID);
  auto fromB = changes(*b, vb->ID);
  // The list is taken by value, so shuffling leaves the snapshot as it was and a later call with
  // the same one gets an order of its own.
  auto apply = [&](Store& s, const std::string& v, std::vector<Change> list) {
    std::shuffle(list.begin(), list.end(), rng);
    for (const auto& c : list) {
      auto r = c.record ? s.MergeRecord(v, *c.record) : s.MergeTombstone(v, *c.tombstone);
      ASSERT_TRUE(r) << r.error().message();
    }
  };
  apply(*a, va->ID, fromB);
  apply(*b, vb->ID, fromA);
  // A second exchange in another order changes nothing.
  apply(*a, va->ID, fromB);

  // Reduces a store to one line of text per uuid with all that must agree, payload included. Vault
  // ids are left out because each store made its own.
  auto content = [](Store& s, const std::string& v) {
    std::map<std::string, std::string> out;
    auto records = s.List(v);
    auto tombstones = s.Tombstones(v);
    EXPECT_TRUE(records && tombstones);
    for (auto& r : *records) {
      out[r.UUID] = fmt::format("R {} {} {} {} {}", r.Version, base::UnixSeconds(r.UpdatedAt),
                                r.DeviceID, r.Type, DataText(r));
    }
    for (auto& t : *tombstones) {
      // An id must not be both record and tombstone; without this check the tombstone's line would
      // silently replace the record's.
      EXPECT_FALSE(out.contains(t.UUID));
      out[t.UUID] = fmt::format("T {} {} {}", t.Version, base::UnixSeconds(t.DeletedAt), t.DeviceID);
    }
    return out;
  };
  auto ca = content(*a, va->ID);
  EXPECT_EQ(ca, content(*b, vb->ID));
  // Equal contents could still both lack an id, so the count confirms that all eight are present,
  // alive or deleted.
  EXPECT_EQ(ca.size(), ids.size());
}

}  // namespace
}  // namespace velmorane::vault
