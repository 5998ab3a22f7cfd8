// Offline sync packages between two machines without the service, and the
// file names kits and packages propose.

#include "cloudsync/offline.hpp"

#include <gtest/gtest.h>

#include "cloudsync/syncer_fixture.hpp"
#include "syncwire/change.hpp"
#include "vault/downloadcatalog.hpp"
#include "vault/errors.hpp"
#include "vault/sync_types.hpp"

namespace velmorane::cloudsync {
namespace {

using namespace synctest;
using synctest::Device;
using synccrypto::syncpkg::Payload;

const std::string kPackagePassphrase = "package passphrase";

// A device with a local vault of its own and no service behind it, so between two of these a
// package is the one way for data to travel.
struct OfflineMachine : Device {
  explicit OfflineMachine(const std::string& name) : Device(name) {
    vault = store->CreateVault("Work").value().ID;
  }
  // As if the vault were connected: a private profile record, and the
  // private tombstone of an earlier one.
  std::set<std::string> connect() {
    vault::SyncProfile p;
    p.ServerURL = "https://sync.example";
    p.UserID = "user";
    p.DeviceID = "sync-device";
    p.DeviceName = "Laptop";
    p.DevicePrivate = keys.Private.copy();
    p.DevicePublic = keys.Public;
    p.RemoteVaultID = "remote";
    p.AccessToken = "access";
    p.RefreshToken = "refresh";
    p.AccessExpires = 1'800'000'000;
    EXPECT_TRUE(store->SaveSyncProfile(vault, p));
    // Deleting between the two saves leaves a tombstone, and the second save puts a live profile
    // back. The returned set thus covers both kinds of private object.
    EXPECT_TRUE(store->DeleteSyncProfile(vault));
    EXPECT_TRUE(store->SaveSyncProfile(vault, p));
    return store->SyncPrivateObjects(vault).value();
  }
  Payload exported() {
    auto payload = BuildSyncPackage(*store, vault, base::SystemClock().Now());
    EXPECT_TRUE(payload) << payload.error().message();
    // Through the file format, as a real package travels.
    auto file = synccrypto::syncpkg::Seal(synctest::bytes(kPackagePassphrase), *payload).value();
    return synccrypto::syncpkg::Open(file, synctest::bytes(kPackagePassphrase)).value();
  }
  // For merges that must succeed. Tests of a refusal call MergeSyncPackage directly, so that they
  // can look at its Status.
  SyncResult imported(const Payload& payload) {
    auto out = MergeSyncPackage(*store, vault, payload);
    EXPECT_TRUE(out.Status) << out.Status.error().message();
    return out.Result;
  }
};

// Leaves the id to the caller, who can aim the deletion at a private object or at an id the vault
// has not seen.
vault::Tombstone tombstone(const std::string& uuid) {
  return vault::Tombstone{uuid, "", 3, base::SystemClock().Now(), "other-device"};
}

// Sends one record and one deletion from A to B, repeats the import, then carries an edit back to
// A.
TEST(OfflinePackageTest, RoundTripBetweenTwoMachines) {
  OfflineMachine a("pkg-a"), b("pkg-b");
  // Gives A a profile and a private tombstone before the export, so there is something for the
  // package to leave out.
  auto hidden = a.connect();
  auto host = a.put("host", R"({"label":"db"})");
  auto gone = a.put("snippet", R"({"name":"old"})");
  ASSERT_TRUE(a.store->Delete(a.vault, gone.UUID));

  Payload payload = a.exported();
  EXPECT_EQ(payload.SourceDevice, a.store->DeviceID());
  EXPECT_EQ(payload.VaultName, "Work");
  ASSERT_EQ(payload.Records.size(), 1u) << "the sync profile stays home";
  EXPECT_EQ(payload.Records[0].Type, "host");
  ASSERT_EQ(payload.Tombstones.size(), 1u) << "so does its tombstone";
  EXPECT_EQ(payload.Tombstones[0].UUID, gone.UUID);
  EXPECT_FALSE(hidden.contains(payload.Tombstones[0].UUID));

  SyncResult first = b.imported(payload);
  // One record and one tombstone. The deletion counts as applied although B never held the
  // snippet.
  EXPECT_EQ(first.applied, 2);
  EXPECT_EQ(first.skipped, 0);
  EXPECT_EQ(first.records, 1);
  EXPECT_EQ(first.tombstones, 1);
  EXPECT_EQ(first.sourceDevice, a.store->DeviceID());
  // The time comes from the clock, so the length is compared: it rules out a fraction of a second
  // or an offset in place of "Z".
  EXPECT_EQ(first.exportedAt.size(), std::string("2026-01-01T00:00:00Z").size()) << first.exportedAt;
  auto arrived = b.store->Get(b.vault, host.UUID).value();
  EXPECT_EQ(dataText(arrived), R"({"label":"db"})");
  EXPECT_EQ(arrived.DeviceID, a.store->DeviceID()) << "the writer stays the writer";

  SyncResult again = b.imported(payload);
  // B already holds both objects in the same state, so importing the package twice changes
  // nothing.
  EXPECT_EQ(again.applied, 0);
  EXPECT_EQ(again.skipped, 2);

  // Edits travel back the same way.
  b.put("host", R"({"label":"db2"})", host.UUID);
  // The edited host is the one object newer than A's. The deletion B took over travels back as
  // well and is skipped.
  EXPECT_EQ(a.imported(b.exported()).applied, 1);
  EXPECT_EQ(dataText(a.store->Get(a.vault, host.UUID).value()), R"({"label":"db2"})");
}

// A vault that synced between two devices, with edits and deletions made
// on both, holds the download catalog too. Its package carries every record
// and deletion and no catalog, and imports on another machine; back into
// the vault it came from it applies nothing. A package of an earlier build
// that still carries the catalog imports all the rest.
class SyncedPackageTest : public SyncerTest {};

TEST_F(SyncedPackageTest, PackageOfASyncedVaultImportsEverywhere) {
  Device a("a"), b("b");
  publish(a);
  auto host = a.put("host", R"({"label":"db"})");
  auto key = a.put("key", R"({"name":"deploy"})");
  auto gone = a.put("snippet", R"({"name":"old"})");
  sync(a);
  join(a, b, "B");
  sync(b);
  b.put("host", R"({"label":"db-b"})", host.UUID);
  ASSERT_TRUE(b.store->Delete(b.vault, key.UUID));
  sync(b);
  ASSERT_TRUE(a.store->Delete(a.vault, gone.UUID));
  a.put("host", R"({"label":"web"})");
  // These three runs level the two devices: A takes B's changes and sends its own, B fetches them,
  // and A syncs once more. The package built from A then covers the work of both.
  sync(a);
  sync(b);
  sync(a);
  const std::string catalogID = vault::DownloadCatalogID(a.profile().RemoteVaultID);
  ASSERT_TRUE(a.store->Get(a.vault, catalogID)) << "the synced vault holds its catalog";

  auto payload = BuildSyncPackage(*a.store, a.vault, base::SystemClock().Now()).value();
  // Lists the types this test writes, which gives a count that does not pass through the package's
  // own filter.
  const auto records = a.store->ListTypes(a.vault, {"host", "key", "snippet"}).value();
  EXPECT_EQ(payload.Records.size(), records.size());
  for (const auto& r : payload.Records) EXPECT_NE(r.UUID, catalogID);
  // One deletion from each side: the key on B and the snippet on A.
  EXPECT_EQ(payload.Tombstones.size(), 2u);

  OfflineMachine c("pkg-c");
  SyncResult first = c.imported(payload);
  // C starts with an empty vault, so nothing is skipped: the two hosts and the two deletions make
  // 4.
  EXPECT_EQ(first.applied, static_cast<int>(payload.Records.size() + payload.Tombstones.size()));
  EXPECT_EQ(dataText(c.store->Get(c.vault, host.UUID).value()), R"({"label":"db-b"})");
  EXPECT_EQ(c.store->Tombstones(c.vault).value().size(), 2u);

  auto home = MergeSyncPackage(*a.store, a.vault, payload);
  ASSERT_TRUE(home.Status) << home.Status.error().message();
  // A holds everything in its own package already, so all of it must be skipped and nothing
  // written again.
  EXPECT_EQ(home.Result.applied, 0);
  EXPECT_EQ(home.Result.skipped, first.applied);

  // Added by hand, because BuildSyncPackage leaves the catalog out.
  payload.Records.push_back(a.store->Get(a.vault, catalogID).value());
  OfflineMachine d("pkg-d");
  SyncResult older = d.imported(payload);
  EXPECT_EQ(older.applied, first.applied);
  // The catalog alone is skipped, without failing the import, and the next check shows that it was
  // not stored.
  EXPECT_EQ(older.skipped, 1);
  EXPECT_TRUE(base::Is(d.store->Get(d.vault, catalogID).error(), vault::ErrNotFound));
}

// A foreign profile record is harmless enough to skip, but a deletion of a private object stops
// the whole package. B is connected first so that it has such objects.
TEST(OfflinePackageTest, ImportRefusesWhatWouldTouchThisDevicesPrivateObjects) {
  OfflineMachine a("pkg-a"), b("pkg-b");
  auto hidden = b.connect();
  auto host = a.put("host", R"({"label":"db"})");
  Payload payload = a.exported();

  // A stray sync profile is passed over; everything else merges.
  vault::Record profile = payload.Records[0];
  // With a new id the record is not among B's private objects, so its type is the sole reason to
  // skip it.
  profile.UUID = syncwire::NewUUID().value();
  profile.Type = std::string(vault::kSyncProfileType);
  payload.Records.push_back(profile);
  SyncResult r = b.imported(payload);
  EXPECT_EQ(r.applied, 1);
  EXPECT_EQ(r.skipped, 1);
  // The same ids as before the import: the stray profile neither replaced B's own nor joined it.
  EXPECT_EQ(b.store->SyncPrivateObjects(b.vault).value(), hidden);

  // A deletion of B's own profile or its old tombstone: refused whole.
  for (const std::string& id : hidden) {
    Payload hostile = a.exported();
    // Version 9 would beat the copy B holds at version 1. If the record were merged ahead of the
    // refusal, the version check below would show it.
    hostile.Records[0].Version = 9;
    hostile.Tombstones.push_back(tombstone(id));
    auto out = MergeSyncPackage(*b.store, b.vault, hostile);
    ASSERT_FALSE(out.Status);
    EXPECT_EQ(out.Status.error().message(), "sync package: the package deletes an object this device keeps private");
    EXPECT_EQ(out.Result.applied, 0);
    EXPECT_EQ(b.store->Get(b.vault, host.UUID).value().Version, 1u) << "nothing merged";
  }
  // B is still connected after a refusal for each of its private ids.
  EXPECT_TRUE(b.store->SyncProfile(b.vault));
}

TEST(OfflinePackageTest, VaultWithMoreTombstonesThanAPackageHoldsIsRefusedAtExport) {
  OfflineMachine a("pkg-a");
  a.connect();  // its private tombstone does not count
  // Fills the vault exactly to the limit. Random ids are enough, since the store keeps a deletion
  // even for an object it never had.
  for (std::size_t i = 0; i < synccrypto::syncpkg::kMaxPackageObjects; ++i) {
    ASSERT_TRUE(a.store->MergeTombstone(a.vault, tombstone(syncwire::NewUUID().value())));
  }
  auto full = BuildSyncPackage(*a.store, a.vault, base::SystemClock().Now());
  ASSERT_TRUE(full) << full.error().message();
  // The full count passes, because the export refuses more than the limit, not the limit itself.
  EXPECT_EQ(full->Tombstones.size(), synccrypto::syncpkg::kMaxPackageObjects);

  // One deletion more makes 10001, and the export fails instead of dropping the surplus.
  ASSERT_TRUE(a.store->MergeTombstone(a.vault, tombstone(syncwire::NewUUID().value())));
  auto over = BuildSyncPackage(*a.store, a.vault, base::SystemClock().Now());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "sync package: the Vault holds 10001 deletions, more than the 10000 a package can carry; export after "
            "they have been pruned");
}

TEST(OfflineFilesTest, NamesAndExtensions) {
  // `recovery` is what safeRecoveryFilename must give and `package` what safeFilename must give,
  // which neither trims nor falls back to "Vault".
  struct Case {
    std::string name, recovery, package;
  };
  // In the third row seven forbidden characters stand between two spaces. Both functions turn them
  // into seven dashes, but the recovery name loses the spaces.
  const Case names[] = {
      {"Work", "Work", "Work"},
      {"a/b:c", "a-b-c", "a-b-c"},
      {R"( \*?"<>| )", "-------", R"( ------- )"},
      {"   ", "Vault", "   "},
      {"", "Vault", ""},
  };
  for (const auto& c : names) {
    EXPECT_EQ(safeRecoveryFilename(c.name), c.recovery) << c.name;
    EXPECT_EQ(safeFilename(c.name), c.package) << c.name;
  }
  struct Path {
    std::string chosen, written;
  };
  // The rows cover a bare name, a dot in the folder only, an extension of the user's own,
  // backslashes as separators, and a leading dot, which counts as a dot in the name and so
  // prevents the addition.
  const Path paths[] = {
      {"/home/u/kit", "/home/u/kit.velmsync"},
      {"/home/u.d/kit", "/home/u.d/kit.velmsync"},
      {"/home/u/kit.txt", "/home/u/kit.txt"},
      {R"(C:\u.d\kit)", R"(C:\u.d\kit.velmsync)"},
      {"/home/u/.kit", "/home/u/.kit"},
  };
  for (const auto& p : paths) EXPECT_EQ(withDefaultExtension(p.chosen, ".velmsync"), p.written) << p.chosen;
}

}  // namespace
}  // namespace velmorane::cloudsync
