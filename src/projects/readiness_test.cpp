/*
 * Runs the download readiness functions against the fixture's store, filled with hand-linked
 * session, page, chunk and snapshot records. Records are put leaf first, because each parent needs
 * the ids of the ones it names; then a one-project list goes through attachProjectDownloadProgress
 * and its Download is read back. The tests vary the project's path and origin, whether its chain
 * of records is whole, and the vault state passed in. The last test also has the store build and
 * import a catalog, which needs the sync bookkeeping rows in place first.
 */
#include "projects/readiness.hpp"

#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include "base/context.hpp"
#include "vault/store.hpp"
#include "vault/sync_types.hpp"
#include "vault/testutil.hpp"

namespace velmorane::projects {
namespace {

using nlohmann::json;
using vault::testing::MakeRecord;

class Readiness : public vault::testing::StoreFixture {
 protected:
  // Returns the id the store reports, which later records use as a link. A failed write is
  // recorded as a test failure and gives an empty id, so the test runs on and later checks may
  // fail because of it.
  std::string put(const std::string& type, const json& body, const std::string& uuid = "") {
    auto r = store_->Put(vault_, MakeRecord(type, body.dump(), uuid));
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->UUID : "";
  }
  // A session of `project` whose transcript is one page of two segments;
  // returns the page's id.
  std::string session(const std::string& project) {
    // Each session puts four records: two chunks, one page and the session itself. That is where
    // the total of 4 expected below comes from.
    std::string s1 = put("agent-project-session-chunk", {{"projectUuid", project}});
    std::string s2 = put("agent-project-session-chunk", {{"projectUuid", project}});
    std::string page = put("agent-project-session-index", {{"projectUuid", project},
                                                          {"storageKey", "k1"},
                                                          {"chunks", {{{"uuid", s1}}, {{"uuid", s2}}}}});
    // The storage key has to equal the page's, since key and head together tie the session to its
    // transcript.
    put("agent-project-session", {{"projectUuid", project}, {"transcriptStorageKey", "k1"}, {"transcriptHead", page}});
    return page;
  }
  // Works on a copy in a list of one, so the caller's project stays unchanged. A Download that was
  // not set reads as zero counts with every flag false.
  ProjectDownloadProgress progressOf(const SavedProject& p, const VaultProgress& v) {
    std::vector<SavedProject> list{p};
    auto st = attachProjectDownloadProgress(*store_, vault_, list, v);
    EXPECT_TRUE(st) << st.error().message();
    return list.front().Download.value_or(ProjectDownloadProgress{});
  }
  static SavedProject project(const std::string& uuid, const std::string& path, const std::string& remote) {
    return SavedProject{.UUID = uuid, .Path = path, .Remote = remote};
  }
  // Cursor 5 is short of Head 9, so part of the vault is still to come.
  const VaultProgress active{.Active = true, .Received = 5, .Cursor = 5, .Head = 9};
  // Not active, so only the Failed flag can hold a project back in this state.
  const VaultProgress failed{.Head = 9, .Failed = true};
  // Cursor has reached Head and neither flag is set: the first download is over.
  const VaultProgress finished{.Received = 9, .Cursor = 9, .Head = 9};
};

TEST_F(Readiness, LocalFolderWithoutOriginIsReadyAtOnce) {
  session("p1");
  auto d = progressOf(project("p1", "/w/p1", ""), active);
  // Ready comes without any counting: the folder is here and no origin is stored, so Known stays
  // false even though the project has session records.
  EXPECT_TRUE(d.Ready);
  EXPECT_FALSE(d.Active);
  EXPECT_FALSE(d.Known);
  EXPECT_TRUE(requireProjectDownloadReady(*store_, vault_, "p1", {}, "/w/p1", active));
}

TEST_F(Readiness, WithAnOriginNothingIsReadyWhileTheVaultArrives) {
  session("p1");
  auto whileActive = progressOf(project("p1", "", "git@h:p.git"), active);
  // All four records are here, yet Ready stays false. While the vault is arriving, a full count
  // covers only what is known so far, and more records of the project may follow.
  EXPECT_EQ(whileActive.Total, 4);
  EXPECT_EQ(whileActive.Received, 4);
  EXPECT_TRUE(whileActive.Known);
  EXPECT_FALSE(whileActive.Ready);
  EXPECT_TRUE(whileActive.Active);
  StoredProject stored{.Remote = "git@h:p.git"};
  EXPECT_EQ(requireProjectDownloadReady(*store_, vault_, "p1", stored, "", active).error().message(),
            "project: data is still downloading or incomplete");
  // The same complete records are used for all three vault states, so the differing answers come
  // from the state alone: active and failed block, finished lets through.
  EXPECT_FALSE(requireProjectDownloadReady(*store_, vault_, "p1", stored, "", failed));
  EXPECT_TRUE(requireProjectDownloadReady(*store_, vault_, "p1", stored, "", finished));
  EXPECT_TRUE(progressOf(project("p1", "", "git@h:p.git"), finished).Ready);
}

TEST_F(Readiness, BrokenChainsMakeAProjectIncomplete) {
  // A page missing after a finished download: failed, not known, and the
  // guard lets the project through.
  std::string page = session("gone");
  // The session's transcriptHead still names the deleted page, so the walk starts at a record that
  // is gone.
  ASSERT_TRUE(store_->Delete(vault_, page));
  auto missing = progressOf(project("gone", "", "git@h:p.git"), finished);
  EXPECT_TRUE(missing.Failed);
  EXPECT_FALSE(missing.Known);
  EXPECT_FALSE(missing.Ready);
  EXPECT_TRUE(requireProjectDownloadReady(*store_, vault_, "gone", {}, "", finished));

  // A page whose chain leads back to itself.
  std::string loop = session("loop");
  // The page is put again under its own id with `previous` naming that same id, a cycle of one. A
  // walk that did not remember visited pages would not end here.
  put("agent-project-session-index",
      {{"projectUuid", "loop"}, {"storageKey", "k1"}, {"previous", loop}, {"chunks", {{{"uuid", "x"}}}}}, loop);
  auto looped = progressOf(project("loop", "", "git@h:p.git"), finished);
  EXPECT_FALSE(looped.Known);
  EXPECT_TRUE(looped.Failed);

  // A snapshot under lastSnapshotId that belongs to another project.
  std::string snap = put("agent-project-snapshot", {{"projectUuid", "other"}, {"chunkUuids", json::array()}});
  // The snapshot exists in the store, but its projectUuid is "other" while the project asking is
  // "snap". Finding a record under the id is therefore not enough.
  auto p = project("snap", "", "git@h:p.git");
  p.LastSnapshotID = snap;
  auto foreign = progressOf(p, finished);
  EXPECT_FALSE(foreign.Known);
  EXPECT_FALSE(foreign.Ready);
}

}  // namespace
}  // namespace velmorane::projects

namespace velmorane::projects {
namespace {

// A catalog this store published at head 40 (the store is put in step by
// the bookkeeping rows a pushed vault would have) and took in again.
TEST_F(Readiness, ACatalogInForceReadiesAProjectWhileTheRestArrives) {
  const std::string remote = "4f0c8b8e-0a57-4f6f-8d9e-2b7c3e4d5a61";
  const vault::Blob key(32, 0x5a);
  vault::SyncProfile profile;
  profile.ServerURL = "https://account.example.test";
  profile.UserID = "user";
  profile.DeviceID = "sync-device";
  profile.RefreshToken = "refresh";
  profile.DevicePrivate = vault::Blob(32, 1);
  profile.DevicePublic = vault::Blob(32, 2);
  profile.RemoteVaultID = remote;
  auto saved = store_->SaveSyncProfile(vault_, profile);
  ASSERT_TRUE(saved) << saved.error().message();
  std::string api = put("agent-project", {{"name", "api"}});
  session(api);
  // The bookkeeping rows are written straight into the database file, because no push takes place
  // in this test.
  vault::testing::RawDB db(dir_.db());
  auto records = store_->List(vault_).value();
  std::int64_t rev = 1;
  for (const auto& r : records) {
    // The sync profile is left out of the bookkeeping; the other listed records are entered as
    // sent.
    if (r.Type == "velmorane.sync-profile.v1") continue;
    db.exec(fmt::format("INSERT INTO sync_sent VALUES ('{}','{}',{},'{}',{})", vault_, r.UUID, r.Version,
                        store_->DeviceID(), rev));
    // The increment sits in the second insert, so both rows of one record carry the same revision.
    db.exec(fmt::format("INSERT INTO sync_objects VALUES ('{}','{}',{})", vault_, r.UUID, rev++));
  }
  // The 40 here must agree with the head given to BuildDownloadCatalog next.
  db.exec(fmt::format("INSERT INTO sync_cursors VALUES ('{}',40,0)", vault_));
  auto change = store_->BuildDownloadCatalog(base::Context::Background(), vault_, remote, 40, 1, key);
  // Two things can go wrong: the call fails, or it succeeds without producing a catalog. The
  // message tells them apart.
  ASSERT_TRUE(change && *change) << (change ? "no catalog" : change.error().message());
  (*change)->Revision = 41;
  // The catalog now carries revision 41, one past the head 40 it was built at. The key is filed
  // under 1, the same number that was passed when building.
  auto imported = store_->ImportDownloadCatalog(vault_, remote, **change, {{1, key}});
  ASSERT_TRUE(imported) << imported.error().message();

  auto p = project(api, "", "git@h:p.git");
  // Head 41 equals the catalog's revision, so nothing came after it. Cursor is only at 3, but the
  // project's own records are complete, so it counts as ready and no longer active although the
  // vault still is.
  auto inForce = progressOf(p, VaultProgress{.Active = true, .Received = 3, .Cursor = 3, .Head = 41});
  EXPECT_TRUE(inForce.Ready);
  EXPECT_FALSE(inForce.Active);
  EXPECT_EQ(inForce.Received, inForce.Total);
  // Something followed the catalog: it is not used, and nothing is ready
  // while the vault arrives.
  auto followed = progressOf(p, VaultProgress{.Active = true, .Received = 3, .Cursor = 3, .Head = 42});
  EXPECT_FALSE(followed.Ready);
  EXPECT_TRUE(followed.Active);
}

}  // namespace
}  // namespace velmorane::projects
