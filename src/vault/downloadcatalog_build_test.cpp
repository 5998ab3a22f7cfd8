// Building the download catalog from a vault's records and bookkeeping. The
// vault is put "in step" by writing the bookkeeping rows a pushed and pulled
// vault would have, so each case changes one thing.

#include <functional>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "vault/downloadcatalog.hpp"
#include "vault/sync_impl.hpp"
#include "vault/testutil.hpp"

namespace velmorane::vault {
namespace {

using testing::MakeRecord;
using testing::RawDB;

// The vault id the catalog is named for and sealed to; the local copy goes by vault_, and the
// builder is given both.
const std::string kRemoteVault = "4f0c8b8e-0a57-4f6f-8d9e-2b7c3e4d5a61";
// Revisions given to sent() must lie between 1 and this head for a build to succeed, and the
// cursor must equal it.
constexpr std::int64_t kHead = 40;
// One key for both directions: the builder seals the change with it and build() opens the change
// again with it.
const Blob kSyncKey(32, 0x5a);

// Each test stores records with put(), writes the rows of an accepted push with sent(), sets the
// pull position with cursor() and then calls build(). A record left without its rows is enough to
// hold the catalog back.
class CatalogBuildTest : public testing::StoreFixture {
 protected:
  Record put(const std::string& type, const std::string& data) {
    return store_->Put(vault_, MakeRecord(type, data)).value();
  }
  // The bookkeeping of a record the service accepted at `revision`.
  void sent(const Record& r, std::int64_t revision) {
    // Two rows are needed. The sync_sent row must match the record's id, version and device, or
    // the record counts as unsent; the sync_objects row supplies the revision, which otherwise
    // reads as 0 and is refused.
    RawDB db(dir_.db());
    db.exec(fmt::format("INSERT INTO sync_sent VALUES ('{}','{}',{},'{}',{})", vault_, r.UUID,
                        r.Version, store_->DeviceID(), revision));
    db.exec(fmt::format("INSERT INTO sync_objects VALUES ('{}','{}',{})", vault_, r.UUID, revision));
  }
  void cursor(std::int64_t revision) {
    // An upsert, because a case may move a cursor that its setup has already placed.
    RawDB(dir_.db()).exec(fmt::format(
        "INSERT INTO sync_cursors VALUES ('{}',{},0) ON CONFLICT(vault_id) DO UPDATE SET "
        "server_revision=excluded.server_revision",
        vault_, revision));
  }
  // The catalog inside a built change, or none.
  std::optional<DownloadCatalog> build() {
    auto change = store_->BuildDownloadCatalog(base::Context::Background(), vault_, kRemoteVault, kHead,
                                               1, kSyncKey);
    // A build that fails with an error also ends in nullopt below, so this expectation is what
    // tells it apart from a plain "no catalog" when a test expects none.
    EXPECT_TRUE(change) << change.error().message();
    if (!change || !*change) return std::nullopt;
    EXPECT_EQ((*change)->ObjectType, "download-catalog");
    EXPECT_EQ((*change)->BaseRevision, kHead);
    EXPECT_TRUE((*change)->Validate());
    // The change carries nonce and ciphertext apart, while Open takes them as Seal returned them,
    // joined with the nonce in front.
    Blob sealed = base::DecodeBase64((*change)->Nonce).value();
    Blob ct = base::DecodeBase64((*change)->Ciphertext).value();
    sealed.insert(sealed.end(), ct.begin(), ct.end());
    // The associated data must repeat the remote vault, catalog id and schema 1 used for sealing,
    // or the opening fails.
    auto plain = DEKFromBytes(kSyncKey).value().Open(
        sealed, syncChangeAD(kRemoteVault, DownloadCatalogID(kRemoteVault), 1));
    EXPECT_TRUE(plain);
    auto payload = decodeSyncPayload(*plain).value();
    // At head 40 the record has version 41; DecodeDownloadCatalog below refuses any other.
    EXPECT_EQ(payload.record->Version, static_cast<std::uint64_t>(kHead) + 1);
    return DecodeDownloadCatalog(kRemoteVault, *payload.record).value();
  }
};

TEST_F(CatalogBuildTest, ProjectsTheirRecordsAndTombstones) {
  auto project = put("agent-project", R"({"name":"api"})");
  auto session = put("agent-project-session", R"({"projectUuid":")" + project.UUID + R"("})");
  // A chunk names no project itself. It enters the catalog only through the chunkUuids of a
  // snapshot, here of two snapshots.
  auto chunk = put("agent-project-chunk", "{}");
  auto snapA = put("agent-project-snapshot", R"({"projectUuid":")" + project.UUID +
                                                 R"(","chunkUuids":[")" + chunk.UUID + R"("]})");
  auto snapB = put("agent-project-snapshot", R"({"projectUuid":")" + project.UUID +
                                                 R"(","chunkUuids":[")" + chunk.UUID + R"("]})");
  // This session opens a draft for a project that has no definition record, so the builder drops
  // the draft and the session with it.
  auto orphan = put("agent-project-session", R"({"projectUuid":"11111111-2222-4333-8444-555555555555"})");
  auto host = put("host", R"({"label":"db"})");
  auto gone = put("host", "{}");
  ASSERT_TRUE(store_->Delete(vault_, gone.UUID));
  std::int64_t rev = 1;
  // Revisions 1 to 7, all within the head. The host is no project record, yet it must be numbered
  // too, since the builder checks every content record before it looks at the type.
  for (const auto& r : {project, session, chunk, snapA, snapB, orphan, host}) sent(r, rev++);
  // The deletion is this device's own, so its tombstone needs a sync_sent row of the same version,
  // 2, or it would count as unsent. No sync_objects row is needed, as the tombstone query reads no
  // revision.
  RawDB(dir_.db()).exec(fmt::format("INSERT INTO sync_sent VALUES ('{}','{}',2,'{}',9)", vault_,
                                    gone.UUID, store_->DeviceID()));
  cursor(kHead);

  auto catalog = build();
  ASSERT_TRUE(catalog);
  ASSERT_EQ(catalog->Projects.size(), 1u) << "the orphan's project has no definition";
  const auto& p = catalog->Projects[0];
  EXPECT_EQ(p.Definition.UUID, project.UUID);
  EXPECT_TRUE(p.Definition.VaultID.empty());
  // A multiset, since a plain set would hide a reference listed twice.
  std::multiset<std::string> refs;
  for (const auto& r : p.Records) refs.insert(r.UUID);
  EXPECT_EQ(refs, (std::multiset<std::string>{project.UUID, session.UUID, snapA.UUID, snapB.UUID,
                                              chunk.UUID}))
      << "a chunk of two snapshots is listed once";
  ASSERT_EQ(catalog->Tombstones.size(), 1u);
  EXPECT_EQ(catalog->Tombstones[0].UUID, gone.UUID);
}

TEST_F(CatalogBuildTest, NoCatalogUnlessEverythingIsInStep) {
  // One way to put a vault out of step, applied after a build that succeeded.
  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  const std::vector<Case> cases = {
      {"cursor below the head", [&] { cursor(kHead - 1); }},
      {"a record the service never numbered",
       [&] {
         // The sync_sent row gets the record past the unsent count, so the refusal comes from the
         // missing sync_objects row, whose revision reads as 0.
         auto r = put("host", "{}");
         RawDB(dir_.db()).exec(fmt::format("INSERT INTO sync_sent VALUES ('{}','{}',1,'{}',0)",
                                           vault_, r.UUID, store_->DeviceID()));
       }},
      {"a record of this device not yet sent", [&] { put("host", "{}"); }},
      {"a record above the head", [&] { sent(put("host", "{}"), kHead + 1); }},
      {"a project record without projectUuid", [&] { sent(put("agent-project-memory", "{}"), 3); }},
      {"a snapshot naming a missing chunk",
       [&] {
         // The definition has to exist: without it the draft would be skipped before its chunks
         // are looked up, and a catalog would be built.
         auto def = put("agent-project", "{}");
         sent(def, 3);
         sent(put("agent-project-snapshot", R"({"projectUuid":")" + def.UUID +
                                                R"(","chunkUuids":["99999999-2222-4333-8444-555555555555"]})"),
              4);
       }},
      {"a catalog at this head already",
       [&] {
         // The row alone stops the build: the catalog id's published revision equals the head, so
         // there is nothing new to publish.
         RawDB(dir_.db()).exec(fmt::format("INSERT INTO sync_objects VALUES ('{}','{}',{})", vault_,
                                           DownloadCatalogID(kRemoteVault), kHead));
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawDB db(dir_.db());
    // Rows left by the case before would hold this one back for the wrong reason.
    for (const char* table : {"sync_sent", "sync_objects", "sync_cursors", "records", "tombstones"}) {
      db.exec(fmt::format("DELETE FROM {}", table));
    }
    sent(put("host", R"({"label":"db"})"), 2);
    cursor(kHead);
    // The control build: it shows that the refusal after spoil() comes from the case's one change.
    ASSERT_TRUE(build()) << "in step, a vault without projects still gets a catalog";
    tc.spoil();
    EXPECT_FALSE(build());
  }
}

TEST_F(CatalogBuildTest, ACatalogOfAnEarlierRemoteCopyHoldsNothingBack) {
  // Reconnected to a new remote copy: the old copy's catalog, published by
  // this device, stays as a record that the new copy never numbered.
  DownloadCatalog old;
  old.Head = 7;
  // No sync_sent or sync_objects row follows. Only the builder's exclusion of this record type
  // keeps the record from counting as unsent and unnumbered.
  auto own = store_->Put(vault_, MakeRecord(std::string(kDownloadCatalogType), EncodeDownloadCatalog(old)));
  ASSERT_TRUE(own) << own.error().message();
  auto project = put("agent-project", R"({"name":"api"})");
  sent(project, 3);
  cursor(kHead);

  auto catalog = build();
  ASSERT_TRUE(catalog) << "the old copy's catalog held the new one back";
  ASSERT_EQ(catalog->Projects.size(), 1u);
  // The one reference is the definition's own.
  EXPECT_EQ(catalog->Projects[0].Records.size(), 1u);
}

}  // namespace
}  // namespace velmorane::vault
