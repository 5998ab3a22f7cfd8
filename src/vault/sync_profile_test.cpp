/*
 * Tests saving, reading and deleting a vault's sync profile, and the calls that depend on the same
 * private marks and data key. A profile is an ordinary encrypted record plus a row in
 * sync_private_objects, so many tests check both tables. A raw connection plants rows or triggers
 * that the store's own calls would not produce, and counts what was really written. The later
 * tests cover merges from other devices, the check for an empty vault, locked vaults and vaults
 * made from a received key.
 */
#include <functional>

#include <gtest/gtest.h>

#include "vault/store.hpp"
#include "vault/testutil.hpp"

namespace velmorane::vault {
namespace {

using namespace std::chrono_literals;
using testing::MakeRecord;
using testing::RawDB;
using testing::Secret;
using testing::StoreFixture;

// Has all that saving demands, plus a device name and an access token. Team id, key version and
// sync keys stay unset, which the test of the stored form relies on.
SyncProfile CompleteProfile() {
  SyncProfile p;
  p.ServerURL = "https://sync.example.test";
  p.UserID = "user-1";
  p.DeviceID = "sync-device-1";
  p.DeviceName = "Laptop";
  p.DevicePrivate = Blob(32, 0x11);
  p.DevicePublic = Blob(32, 0x22);
  p.RemoteVaultID = "remote-vault-1";
  p.AccessToken = "access";
  p.RefreshToken = "refresh";
  p.AccessExpires = 1'800'000'000;
  return p;
}

class SyncProfileTest : public StoreFixture {
 protected:
  // Opens a separate connection for each call, so it sees only what the store has committed.
  std::int64_t count(const std::string& sql) { return RawDB(dir_.db()).count(sql); }
};

// The second save changes only the access token. It must update the first record: the list holds
// one record at version 2, and the single private mark carries that record's id.
TEST_F(SyncProfileTest, SavedProfileReadsBackAndStaysOneRecord) {
  auto p = CompleteProfile();
  p.TeamID = "team-7";
  p.KeyVersion = 2;
  p.SyncKeys = {{"1", Blob(32, 1)}, {"2", Blob(32, 2)}};
  ASSERT_TRUE(store_->SaveSyncProfile(vault_, p));
  p.AccessToken = "access-2";
  ASSERT_TRUE(store_->SaveSyncProfile(vault_, p));

  auto got = store_->SyncProfile(vault_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ServerURL, p.ServerURL);
  EXPECT_EQ(got->UserID, p.UserID);
  EXPECT_EQ(got->DeviceID, p.DeviceID);
  EXPECT_EQ(got->DeviceName, p.DeviceName);
  EXPECT_EQ(got->DevicePrivate, p.DevicePrivate);
  EXPECT_EQ(got->DevicePublic, p.DevicePublic);
  EXPECT_EQ(got->RemoteVaultID, p.RemoteVaultID);
  EXPECT_EQ(got->TeamID, "team-7");
  EXPECT_EQ(got->AccessToken, "access-2");
  EXPECT_EQ(got->RefreshToken, p.RefreshToken);
  EXPECT_EQ(got->AccessExpires, p.AccessExpires);
  EXPECT_EQ(got->KeyVersion, 2);
  EXPECT_EQ(got->SyncKeys, p.SyncKeys);

  auto records = store_->List(vault_);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].Version, 2u);
  // rfind with position 0 can match only at the very start, so this is a prefix test. It shows
  // that the members are stored in a fixed order and not sorted by name.
  EXPECT_EQ(testing::DataText((*records)[0]).rfind(R"({"serverUrl":"https://sync.example.test","userId":"user-1",)", 0),
            0u);
  EXPECT_EQ(count("SELECT count(*) FROM sync_private_objects"), 1);
  EXPECT_EQ(RawDB(dir_.db()).scalar("SELECT object_id FROM sync_private_objects"), (*records)[0].UUID);
}

// Compares the whole text, so a renamed, moved or added member fails here. The unset team id, key
// version and sync keys must be absent, not written as empty values. Each 32-byte key takes 44
// base64 characters, the last one being padding.
TEST_F(SyncProfileTest, OptionalMembersAreLeftOutOfTheStoredForm) {
  ASSERT_TRUE(store_->SaveSyncProfile(vault_, CompleteProfile()));
  auto records = store_->List(vault_);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(testing::DataText((*records)[0]),
            R"({"serverUrl":"https://sync.example.test","userId":"user-1","deviceId":"sync-device-1",)"
            R"("deviceName":"Laptop","devicePrivate":"ERERERERERERERERERERERERERERERERERERERERERE=",)"
            R"("devicePublic":"IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiI=","remoteVaultId":"remote-vault-1",)"
            R"("accessToken":"access","refreshToken":"refresh","accessExpires":1800000000})");
}

// Each case spoils one field of a complete profile, so only that field can cause the refusal. The
// key cases cover one byte too few (31), one too many (33) and none at all.
TEST_F(SyncProfileTest, SaveRefusesIncompleteProfilesAndWritesNothing) {
  const std::vector<std::pair<const char*, std::function<void(SyncProfile&)>>> cases = {
      {"server url", [](SyncProfile& p) { p.ServerURL.clear(); }},
      {"user id", [](SyncProfile& p) { p.UserID.clear(); }},
      {"device id", [](SyncProfile& p) { p.DeviceID.clear(); }},
      {"remote vault id", [](SyncProfile& p) { p.RemoteVaultID.clear(); }},
      {"refresh token", [](SyncProfile& p) { p.RefreshToken.clear(); }},
      {"short private key", [](SyncProfile& p) { p.DevicePrivate.resize(31); }},
      {"long public key", [](SyncProfile& p) { p.DevicePublic.resize(33); }},
      {"no public key", [](SyncProfile& p) { p.DevicePublic.clear(); }},
  };
  for (const auto& [name, spoil] : cases) {
    SCOPED_TRACE(name);
    auto p = CompleteProfile();
    spoil(p);
    auto st = store_->SaveSyncProfile(vault_, p);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "vault: incomplete sync profile");
  }
  // Neither the record nor its private mark may remain after the eight refusals.
  EXPECT_EQ(count("SELECT count(*) FROM records"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM sync_private_objects"), 0);
}

// Reading is laxer than saving: a profile whose session was dropped still
// names its vault at the service.
TEST_F(SyncProfileTest, ReadingChecksOnlyTheVaultIdentity) {
  // Saving would refuse these profiles, so the JSON goes in through Put and the record is then
  // marked private by hand. Older marks are removed first, which leaves the new record as the only
  // one the lookup can find.
  auto stored = [&](const std::string& json) {
    auto rec = store_->Put(vault_, MakeRecord(std::string(kSyncProfileType), json));
    ASSERT_TRUE(rec);
    RawDB(dir_.db()).exec("DELETE FROM sync_private_objects; INSERT INTO sync_private_objects VALUES ('" + vault_ +
                          "','" + rec->UUID + "')");
  };
  const std::string key = "ERERERERERERERERERERERERERERERERERERERERERE=";
  struct Case {
    const char* name;
    std::string json;
    std::string error;  // empty: readable
  };
  // The cases separate two failures. Text that does not decode, such as broken JSON, a number for
  // a string or "%%%" as base64, gives the decode error. Text that decodes but lacks part of the
  // identity gives the incomplete error: "AAAA" is valid base64 but yields only 3 bytes, not 32.
  const Case cases[] = {
      {"no user or tokens", R"({"serverUrl":"s","deviceId":"d","remoteVaultId":"r","devicePrivate":")" + key + R"("})",
       ""},
      {"no server", R"({"deviceId":"d","remoteVaultId":"r","devicePrivate":")" + key + R"("})",
       "vault: incomplete sync profile"},
      {"no remote vault", R"({"serverUrl":"s","deviceId":"d","devicePrivate":")" + key + R"("})",
       "vault: incomplete sync profile"},
      {"short private key", R"({"serverUrl":"s","deviceId":"d","remoteVaultId":"r","devicePrivate":"AAAA"})",
       "vault: incomplete sync profile"},
      {"not json", "{serverUrl", "vault: decode sync profile: "},
      {"wrong member type", R"({"serverUrl":5})", "vault: decode sync profile: "},
      {"bad base64", R"({"serverUrl":"s","devicePrivate":"%%%"})", "vault: decode sync profile: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's record outright, without the tombstone that Delete would leave.
    RawDB(dir_.db()).exec("DELETE FROM records");
    stored(c.json);
    auto got = store_->SyncProfile(vault_);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(got->UserID.empty());
      // What was read cannot be saved back as it is, because saving also asks for the user id,
      // refresh token and public key.
      auto st = store_->SaveSyncProfile(vault_, *got);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "vault: incomplete sync profile");
    } else {
      ASSERT_FALSE(got);
      // Only the start is compared, since a decode error ends with the text of the exception that
      // was caught.
      EXPECT_EQ(got.error().message().rfind(c.error, 0), 0u) << got.error().message();
    }
  }
}

// Put stores the type but sets no private mark, so the lookup finds nothing. The false record is
// also written before the real one, and a search by type with the oldest first could pick it.
TEST_F(SyncProfileTest, ARecordThatOnlyClaimsTheProfileTypeIsNoProfile) {
  ASSERT_TRUE(store_->Put(vault_, MakeRecord(std::string(kSyncProfileType), R"({"serverUrl":"https://evil"})")));
  auto got = store_->SyncProfile(vault_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(ErrNotFound));

  // Saving makes a profile of its own, and only that one is read.
  ASSERT_TRUE(store_->SaveSyncProfile(vault_, CompleteProfile()));
  got = store_->SyncProfile(vault_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ServerURL, "https://sync.example.test");
}

// The trigger makes the private mark fail, not the record. No record may be left behind, because
// without its mark it would be treated like any other record.
TEST_F(SyncProfileTest, SavingIsOneTransaction) {
  RawDB(dir_.db()).exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON sync_private_objects BEGIN SELECT RAISE(ABORT, 'refused'); END");
  ASSERT_FALSE(store_->SaveSyncProfile(vault_, CompleteProfile()));
  EXPECT_EQ(count("SELECT count(*) FROM records"), 0);
}

// The tombstone takes the version after the record's, 2, and is written under this device's id.
// The private mark has to outlive the record, since it is what still identifies the tombstone as
// private.
TEST_F(SyncProfileTest, DeletingLeavesAPrivateTombstone) {
  EXPECT_TRUE(store_->DeleteSyncProfile(vault_)) << "no profile is no error";
  ASSERT_TRUE(store_->SaveSyncProfile(vault_, CompleteProfile()));
  auto uuid = RawDB(dir_.db()).scalar("SELECT object_id FROM sync_private_objects");
  ASSERT_TRUE(store_->DeleteSyncProfile(vault_));

  auto got = store_->SyncProfile(vault_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(ErrNotFound));
  auto tombs = store_->Tombstones(vault_);
  ASSERT_TRUE(tombs);
  ASSERT_EQ(tombs->size(), 1u);
  EXPECT_EQ((*tombs)[0].UUID, uuid);
  EXPECT_EQ((*tombs)[0].Version, 2u);
  EXPECT_EQ((*tombs)[0].DeviceID, store_->DeviceID());
  EXPECT_EQ(count("SELECT count(*) FROM sync_private_objects WHERE object_id = '" + uuid + "'"), 1);
}

// Changes from elsewhere can never plant, replace or delete what this
// device keeps private, nor a download catalog off the catalog's path.
TEST_F(SyncProfileTest, MergesRefusePrivateObjects) {
  ASSERT_TRUE(store_->SaveSyncProfile(vault_, CompleteProfile()));
  auto privateID = RawDB(dir_.db()).scalar("SELECT object_id FROM sync_private_objects");
  auto other = store_->CreateVault("Other");
  ASSERT_TRUE(other);
  const WallTime when = WallTime(1'900'000'000s);
  // Version 99 is far above the stored profile's version 1, so a refusal cannot be explained by
  // the incoming record being the older one.
  auto record = [&](std::string uuid, std::string type) {
    Record r = MakeRecord(std::move(type), "{}", std::move(uuid));
    r.Version = 99;
    r.UpdatedAt = when;
    r.DeviceID = "remote-device";
    return r;
  };
  const std::string fresh = "0b0e1f5c-7d43-4c52-9d6c-0f2c1a7e5b10";
  struct Case {
    const char* name;
    std::string vault;
    Record rec;
  };
  // The "host" case has a harmless type and can fail only on its id; the cases with a fresh id can
  // fail only on their type. The second vault has no private objects, which shows that the type
  // rule does not depend on the vault.
  const Case records[] = {
      {"profile over the private id", vault_, record(privateID, std::string(kSyncProfileType))},
      {"host over the private id", vault_, record(privateID, "host")},
      {"new profile", vault_, record(fresh, std::string(kSyncProfileType))},
      {"new profile in another vault", other->ID, record(fresh, std::string(kSyncProfileType))},
      {"download catalog", vault_, record(fresh, std::string(kDownloadCatalogType))},
  };
  for (const auto& c : records) {
    SCOPED_TRACE(c.name);
    auto merged = store_->MergeRecord(c.vault, c.rec);
    ASSERT_FALSE(merged);
    EXPECT_TRUE(base::Is(merged.error(), ErrPrivateSyncObject)) << merged.error().message();
  }
  // The tombstone is refused by its id. Had it been merged, a remote device could have deleted the
  // local profile.
  auto tomb = store_->MergeTombstone(vault_, Tombstone{privateID, "", 99, when, "remote-device"});
  ASSERT_FALSE(tomb);
  EXPECT_TRUE(base::Is(tomb.error(), ErrPrivateSyncObject));

  auto kept = store_->SyncProfile(vault_);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->ServerURL, "https://sync.example.test");
  // Counts both vaults together: the saved profile is the only record, so none of the refused ones
  // was written.
  EXPECT_EQ(count("SELECT count(*) FROM records"), 1);
}

// Goes through the conditions of CanBootstrapSync one at a time. Each obstacle is removed before
// the next is added, so each false answer has a single cause.
TEST_F(SyncProfileTest, FreshUntilSomethingOfItsOwnExists) {
  auto fresh = [&] {
    auto f = store_->CanBootstrapSync(vault_);
    EXPECT_TRUE(f) << f.error().message();
    return f && *f;
  };
  EXPECT_TRUE(fresh()) << "new vault";
  ASSERT_TRUE(store_->SaveSyncProfile(vault_, CompleteProfile()));
  EXPECT_TRUE(fresh()) << "only its profile";
  RawDB raw(dir_.db());
  // A cursor row alone does not count. Only a server revision above 0 shows that something has
  // already been taken from the service.
  raw.exec("INSERT INTO sync_cursors VALUES ('" + vault_ + "', 0, 1)");
  EXPECT_TRUE(fresh()) << "cursor at 0";
  raw.exec("UPDATE sync_cursors SET server_revision = 3");
  EXPECT_FALSE(fresh()) << "cursor above 0";
  raw.exec("DELETE FROM sync_cursors");
  raw.exec("INSERT INTO sync_outbox (change_id, vault_id, remote_vault_id, object_id, object_version, "
           "base_revision, device_id, object_type, nonce, ciphertext, deleted, client_time) VALUES "
           "('c', '" + vault_ + "', 'r', 'o', 1, 0, 'd', 'record', x'00', x'00', 0, 1)");
  EXPECT_FALSE(fresh()) << "outbox row";
  raw.exec("DELETE FROM sync_outbox");
  auto rec = store_->Put(vault_, MakeRecord("host", "{}"));
  ASSERT_TRUE(rec);
  EXPECT_FALSE(fresh()) << "a record";
  // Deleting swaps the record for a tombstone, so the vault is still not fresh, though the cause
  // is now another clause of the query.
  ASSERT_TRUE(store_->Delete(vault_, rec->UUID));
  EXPECT_FALSE(fresh()) << "a tombstone";
  // Clearing the table by hand makes the vault fresh again, so the next false can come only from
  // the profile's tombstone.
  raw.exec("DELETE FROM tombstones");
  EXPECT_TRUE(fresh());
  ASSERT_TRUE(store_->DeleteSyncProfile(vault_));
  EXPECT_FALSE(fresh()) << "the profile's own tombstone";
}

// The profile is saved before locking, so the calls have something to find and must still answer
// ErrLocked.
TEST_F(SyncProfileTest, LockedVaultRefusesEveryKeyedCall) {
  ASSERT_TRUE(store_->SaveSyncProfile(vault_, CompleteProfile()));
  store_->Lock(vault_);
  std::vector<std::pair<const char*, base::Status>> calls;
  // The calls return results of different types; dropping the value and keeping the error lets
  // them share one list.
  auto asStatus = [](auto r) -> base::Status {
    if (r) return base::Ok();
    return base::Fail(r.error());
  };
  calls.emplace_back("read", asStatus(store_->SyncProfile(vault_)));
  // The profile has to be complete, because saving checks that before it asks for the key and
  // would otherwise give a different error.
  calls.emplace_back("save", store_->SaveSyncProfile(vault_, CompleteProfile()));
  calls.emplace_back("delete", store_->DeleteSyncProfile(vault_));
  calls.emplace_back("fresh", asStatus(store_->CanBootstrapSync(vault_)));
  calls.emplace_back("export", asStatus(store_->ExportVaultKey(vault_)));
  for (const auto& [name, st] : calls) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrLocked));
  }
}

// Goes through the refusals in the order they are checked, then makes the vault and shows that it
// holds exactly the given key.
TEST_F(SyncProfileTest, VaultFromReceivedKey) {
  auto exported = store_->ExportVaultKey(vault_);
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->size(), 32u);

  const Blob key(32, 0x5a);
  // Also locks the master. The empty name is tried in this state, so two checks would fail and the
  // message tells which comes first.
  store_->LockAll();
  auto noName = store_->CreateVaultFromKey("", key);
  ASSERT_FALSE(noName);
  EXPECT_EQ(noName.error().message(), "vault: name must not be empty") << "checked before the master";
  auto locked = store_->CreateVaultFromKey("Imported", key);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().SameAs(ErrMasterLocked));

  ASSERT_TRUE(store_->UnlockMaster(Secret(kMaster)));
  // Tried only after the master is unlocked, because the key's size is checked after the master.
  auto shortKey = store_->CreateVaultFromKey("Imported", Blob(31, 1));
  ASSERT_FALSE(shortKey);
  EXPECT_EQ(shortKey.error().message(), "vault: data key is 31 bytes, want 32");

  auto made = store_->CreateVaultFromKey("Imported", key);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->Name, "Imported");
  // The new vault is usable at once, with no separate unlock, and exports the same 32 bytes it was
  // given.
  EXPECT_TRUE(store_->IsUnlocked(made->ID));
  auto again = store_->ExportVaultKey(made->ID);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, key);
  ASSERT_TRUE(store_->Put(made->ID, MakeRecord("host", R"({"host":"a"})")));

  // The key was wrapped under the master: the vault opens after a restart.
  Reopen();
  auto vaults = store_->Vaults();
  ASSERT_TRUE(vaults);
  // The fixture's vault and the imported one; the three refused attempts left nothing behind.
  ASSERT_EQ(vaults->size(), 2u);
  EXPECT_EQ((*vaults)[1].ID, made->ID);
  auto listed = store_->List(made->ID);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
}

// The first callback fails, and the lock has to be released on that path as well, or the second
// call could not get as far as its callback. The flag proves that the callback ran and that
// success was not simply reported without it.
TEST_F(SyncProfileTest, ProfileLockReturnsTheCallbacksResultAndIsFreedAfterwards) {
  auto st = store_->WithSyncProfileLock([] { return base::Status(base::Fail(base::Error("inner"))); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "inner");
  bool ran = false;
  EXPECT_TRUE(store_->WithSyncProfileLock([&] {
    ran = true;
    return base::Ok();
  }));
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace velmorane::vault
