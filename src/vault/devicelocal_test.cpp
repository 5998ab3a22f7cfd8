/*
 * Drives the vault store through its public calls and checks what comes back for connection
 * history, last-used times, key and WireGuard paths, the probe flag, session logs and RFC 3339
 * text. To reach states those calls would not leave behind, a test writes rows through a RawDB
 * opened on the same database file, in a scope that closes it before the store reads again. Steps
 * within a store test build on each other, so later counts depend on earlier calls. The session
 * log test opens its own store on a fake clock, which lets it compare default times exactly.
 */
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "vault/json.hpp"
#include "vault/store.hpp"
#include "vault/testutil.hpp"

namespace velmorane::vault {
namespace {

using namespace std::chrono_literals;
using testing::MakeRecord;
using testing::MustOpen;
using testing::RawDB;
using testing::StoreFixture;
using testing::TempDir;

// The time is whole seconds since 1970, and AuthType is fixed because no test here varies it.
HistoryEntry Entry(std::string host, std::string user, int port, std::int64_t when) {
  HistoryEntry e;
  e.Host = std::move(host);
  e.User = std::move(user);
  e.Port = port;
  e.AuthType = "key";
  e.LastUsed = WallTime(std::chrono::seconds(when));
  return e;
}

TEST_F(StoreFixture, ConnectionHistory) {
  EXPECT_TRUE(store_->History()->empty());
  ASSERT_TRUE(store_->RecordHistory(Entry("Server.example", "root", 22, 100)));
  // Host matching ignores letter case and outer spaces, so this replaces the entry recorded at 100
  // instead of adding one.
  ASSERT_TRUE(store_->RecordHistory(Entry("server.example ", "root", 22, 200)));  // same target
  ASSERT_TRUE(store_->RecordHistory(Entry("server.example", "Root", 22, 300)));   // user differs
  ASSERT_TRUE(store_->RecordHistory(Entry("\xC3\x84rger.example", "u", 22, 310)));
  // The two spellings differ outside ASCII, so byte-wise lowercasing of A to Z would leave them as
  // separate targets.
  ASSERT_TRUE(store_->RecordHistory(Entry("\xC3\xA4RGER.example", "u", 22, 320)));  // Ä vs ä
  auto h = store_->History();
  ASSERT_TRUE(h);
  // Five calls leave three entries, newest first: 320 replaced 310, 300 stands alone because user
  // names are case sensitive, and 200 replaced 100.
  ASSERT_EQ(h->size(), 3u);
  EXPECT_EQ((*h)[0].Host, "\xC3\xA4RGER.example");
  EXPECT_EQ((*h)[1].User, "Root");
  EXPECT_EQ((*h)[2].Host, "server.example ");  // stored as given, newest of its target

  // Deleting a target that is not there succeeds and changes nothing.
  ASSERT_TRUE(store_->DeleteHistory("nowhere", "root", 22));
  EXPECT_EQ(store_->History()->size(), 3u);
  // The host matches in any case but the user must match exactly, so the "root" entry survives.
  ASSERT_TRUE(store_->DeleteHistory("SERVER.EXAMPLE", "Root", 22));
  EXPECT_EQ(store_->History()->size(), 2u);

  // With the two entries left over, 21 new hosts make 23 targets. The cap of 20 keeps h20 down to
  // h1 and drops h0 and both older ones.
  for (int i = 0; i < 21; ++i) {
    ASSERT_TRUE(store_->RecordHistory(Entry("h" + std::to_string(i), "u", 22, 1000 + i)));
  }
  h = store_->History();
  ASSERT_EQ(h->size(), 20u);
  EXPECT_EQ((*h)[0].Host, "h20");
  EXPECT_EQ((*h)[19].Host, "h1");

  // A longer stored list reads back as its first 20; damage reads as empty.
  nlohmann::json many = nlohmann::json::array();
  // Times rise with i, so x0 is the oldest. Finding it first after the read shows that the stored
  // order is kept, not sorted again.
  for (int i = 0; i < 25; ++i) many.push_back(Entry("x" + std::to_string(i), "u", 22, i));
  {
    RawDB raw(dir_.db());
    // An UPDATE is enough because the earlier RecordHistory calls created the row. The cast turns
    // the bound blob into text.
    raw.execBlob("UPDATE meta SET value=CAST(? AS TEXT) WHERE key='connect_history'", many.dump());
  }
  h = store_->History();
  ASSERT_EQ(h->size(), 20u);
  EXPECT_EQ((*h)[0].Host, "x0");
  {
    RawDB raw(dir_.db());
    raw.exec("UPDATE meta SET value='{broken' WHERE key='connect_history'");
  }
  EXPECT_TRUE(store_->History()->empty());
  // Recording over a damaged value starts a new list instead of failing.
  ASSERT_TRUE(store_->RecordHistory(Entry("after", "u", 22, 1)));
  EXPECT_EQ(store_->History()->size(), 1u);

  // nlohmann::json sorts object keys, so the whole text can be compared exactly.
  nlohmann::json j = Entry("h", "u", 22, 1700000000);
  EXPECT_EQ(j.dump(),
            R"({"authType":"key","host":"h","lastUsed":"2023-11-14T22:13:20Z","port":22,"user":"u"})");
}

TEST_F(StoreFixture, HostLastUsedKeepsTheNewestTenThousand) {
  EXPECT_TRUE(store_->HostLastUsed()->empty());
  nlohmann::ordered_json stored = nlohmann::ordered_json::object();
  // Fills the map to exactly 10000 hosts, with host-0 the oldest at second 1000 and host-9999 the
  // newest at 10999.
  for (int i = 0; i < 10000; ++i) {
    stored["host-" + std::to_string(i)] = FormatRFC3339(WallTime(std::chrono::seconds(1000 + i)));
  }
  {
    RawDB raw(dir_.db());
    raw.execBlob("INSERT INTO meta (key, value) VALUES ('host_last_used', CAST(? AS TEXT))",
                 stored.dump());
  }
  // This is the 10001st host and later than the others, so the one entry that has to go is host-0.
  ASSERT_TRUE(store_->TouchHostUsed("new-host", WallTime(5000000s)));
  auto times = store_->HostLastUsed();
  ASSERT_TRUE(times);
  EXPECT_EQ(times->size(), 10000u);
  EXPECT_FALSE(times->contains("host-0"));
  EXPECT_TRUE(times->contains("host-1"));
  EXPECT_EQ((*times)["new-host"], WallTime(5000000s));
  {
    RawDB raw(dir_.db());
    // A JSON null parses without error but is no object, and it too must read as an empty map.
    raw.exec("UPDATE meta SET value='null' WHERE key='host_last_used'");
  }
  EXPECT_TRUE(store_->HostLastUsed()->empty());
}

TEST_F(StoreFixture, LocalPathsAndSettings) {
  ASSERT_TRUE(store_->SetHostLocalKeyPath(" host-1 ", " /home/u/.ssh/id "));
  ASSERT_TRUE(store_->SetHostLocalKeyPath("host-2", "/k2"));
  auto paths = store_->HostLocalKeyPaths();
  ASSERT_TRUE(paths);
  EXPECT_EQ((*paths)["host-1"], "/home/u/.ssh/id");
  // A blank path removes the mapping, whereas a blank host id is an error.
  ASSERT_TRUE(store_->SetHostLocalKeyPath("host-2", "   "));
  EXPECT_FALSE(store_->HostLocalKeyPaths()->contains("host-2"));
  EXPECT_EQ(store_->SetHostLocalKeyPath("  ", "/k").error().message(),
            "vault: host uuid is required for local key path");
  {
    RawDB raw(dir_.db());
    // Rows written by other means get the same cleaning on read: "a" has a blank path and goes,
    // the blank key goes, and "b" is trimmed, which leaves one.
    raw.exec(R"(UPDATE meta SET value='{"a":"  ","b":" /p ","  ":"/q"}' WHERE key='host_local_key_paths')");
  }
  paths = store_->HostLocalKeyPaths();
  ASSERT_EQ(paths->size(), 1u);
  EXPECT_EQ((*paths)["b"], "/p");

  // WireGuard profile paths travel with their host record.
  auto host = store_->PutWithHostWireGuardPath(vault_, MakeRecord("host", "h"), "/etc/wg/a.conf");
  ASSERT_TRUE(host);
  EXPECT_EQ(*store_->HostWireGuardPath(host->UUID), "/etc/wg/a.conf");
  EXPECT_EQ(*store_->HostWireGuardPath("unknown"), "");
  // Passing the existing UUID updates the same host, and the empty path clears the stored one.
  ASSERT_TRUE(store_->PutWithHostWireGuardPath(vault_, MakeRecord("host", "h", host->UUID), ""));
  EXPECT_EQ(*store_->HostWireGuardPath(host->UUID), "");
  // Sets a path again so that the delete below has one to remove along with the host.
  ASSERT_TRUE(store_->PutWithHostWireGuardPath(vault_, MakeRecord("host", "h", host->UUID), "/b"));
  ASSERT_TRUE(store_->Delete(vault_, host->UUID));
  EXPECT_EQ(*store_->HostWireGuardPath(host->UUID), "");

  // With nothing stored the flag is on and no error is reported.
  auto probe = store_->ProbeRemote();
  EXPECT_TRUE(probe.value);
  EXPECT_FALSE(probe.error);
  ASSERT_TRUE(store_->SetProbeRemote(false));
  EXPECT_FALSE(store_->ProbeRemote().value);
  {
    RawDB raw(dir_.db());
    // A value such as "yes" reads as off; it does not fall back to the default of on.
    raw.exec("UPDATE meta SET value='yes' WHERE key='probe_remote'");
  }
  EXPECT_FALSE(store_->ProbeRemote().value);

  auto profiles = store_->GlobalWireGuardProfiles();
  ASSERT_TRUE(profiles);
  EXPECT_EQ(nlohmann::json(*profiles).dump(), R"({"defaultPath":"","paths":[]})");
  ASSERT_TRUE(store_->SetGlobalWireGuardProfiles({{"/a.conf", "/b.conf"}, "/a.conf"}));
  profiles = store_->GlobalWireGuardProfiles();
  EXPECT_EQ(profiles->Paths.size(), 2u);
  EXPECT_EQ(profiles->DefaultPath, "/a.conf");
  {
    RawDB raw(dir_.db());
    raw.exec("UPDATE meta SET value='[' WHERE key='wireguard_profiles'");
  }
  // Damaged profiles are reported as an error, unlike damaged history. Just the prefix is
  // compared, since the rest is the parser's own wording.
  EXPECT_EQ(store_->GlobalWireGuardProfiles().error().message().rfind(
                "vault: decode global WireGuard profiles: ", 0),
            0u);

  auto rules = store_->WireGuardRules(vault_);
  ASSERT_TRUE(rules);
  EXPECT_EQ(nlohmann::json(*rules).dump(), R"({"defaultDirect":false,"defaultPath":""})");
  ASSERT_TRUE(store_->SetWireGuardRules(vault_, {"/v.conf", false, {"/v.conf"}}));
  EXPECT_EQ(store_->WireGuardRules(vault_)->ProfilePaths.size(), 1u);
  // Locking comes last because the rules of a locked vault can be neither read nor written.
  store_->Lock(vault_);
  EXPECT_TRUE(base::Is(store_->WireGuardRules(vault_).error(), ErrLocked));
  EXPECT_TRUE(base::Is(store_->SetWireGuardRules(vault_, {}).error(), ErrLocked));
}

TEST(SessionLog, BeginEndListAndPrune) {
  TempDir dir;
  base::FakeClock clock(WallTime(1700000000s));
  auto store = MustOpen(dir.db(), {&clock, {}});
  ASSERT_TRUE(store);
  // Each entry lacks one required field; port 0 counts as missing.
  for (SessionLog bad : {SessionLog{"", "h", 22, "u"}, SessionLog{"s", "", 22, "u"},
                         SessionLog{"s", "h", 22, ""}, SessionLog{"s", "h", 0, "u"}}) {
    EXPECT_EQ(store->BeginSessionLog(bad).error().message(), "vault: incomplete session log");
  }
  SessionLog first{"s1", "example.org", 22, "root"};
  first.StartedAt = WallTime(1700000000123ms);
  ASSERT_TRUE(store->BeginSessionLog(first));
  // An empty result becomes "closed" and an empty end time becomes the clock's current time.
  ASSERT_TRUE(store->EndSessionLog("s1", "", {}));
  // Ending an unknown session succeeds and adds no row, as the count of one below confirms.
  ASSERT_TRUE(store->EndSessionLog("unknown", "closed", {}));
  auto logs = store->SessionLogs();
  ASSERT_TRUE(logs);
  ASSERT_EQ(logs->size(), 1u);
  EXPECT_EQ((*logs)[0].Result, "closed");
  EXPECT_EQ((*logs)[0].EndedAt, clock.Now());
  nlohmann::json ended = (*logs)[0];
  EXPECT_EQ(ended.dump(),
            R"({"endedAt":"2023-11-14T22:13:20Z","host":"example.org","port":22,"result":"closed",)"
            R"("sessionId":"s1","startedAt":"2023-11-14T22:13:20.123Z","user":"root"})");

  // Beginning the same id again reopens it with the new start.
  first.StartedAt = {};
  // Moves the clock so that the new default start differs from the earlier end time.
  clock.Advance(5s);
  ASSERT_TRUE(store->BeginSessionLog(first));
  logs = store->SessionLogs();
  ASSERT_EQ(logs->size(), 1u);
  EXPECT_EQ((*logs)[0].Result, "connected");
  EXPECT_EQ((*logs)[0].StartedAt, clock.Now());
  EXPECT_FALSE(nlohmann::json((*logs)[0]).contains("endedAt"));

  {
    RawDB raw(dir.db());
    // Adds old-1 to old-999 with start values 1 to 999, all far before s1. Together with s1 that
    // makes exactly 1000 rows.
    raw.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 999) "
             "INSERT INTO session_logs SELECT 'old-' || i, 'h', 22, 'u', i, NULL, 'connected' FROM n");
  }
  ASSERT_TRUE(store->BeginSessionLog(SessionLog{"newest", "h", 22, "u"}));
  logs = store->SessionLogs();
  ASSERT_EQ(logs->size(), 1000u);
  // The clock has not moved since s1 was reopened, so both share a start time and this also pins
  // which of the two is listed first.
  EXPECT_EQ(logs->front().SessionID, "newest");
  EXPECT_EQ(logs->back().SessionID, "old-2");  // old-1, the oldest, was pruned
  ASSERT_TRUE(store->ClearSessionLogs());
  EXPECT_TRUE(store->SessionLogs()->empty());
}

TEST(RFC3339, FormatAndParse) {
  EXPECT_EQ(FormatRFC3339(WallTime(1700000000s)), "2023-11-14T22:13:20Z");
  // Trailing zeros of the fraction are dropped, so 120 ms prints as .12.
  EXPECT_EQ(FormatRFC3339(WallTime(1700000000s + 120ms)), "2023-11-14T22:13:20.12Z");
  // Three spellings of one instant: 23:13:20 at +01:00 is 22:13:20 in UTC, and a zero fraction
  // changes nothing.
  for (const char* text : {"2023-11-14T22:13:20Z", "2023-11-14T23:13:20+01:00",
                           "2023-11-14T22:13:20.000Z"}) {
    auto t = ParseRFC3339(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(*t, WallTime(1700000000s)) << text;
  }
  // The T separator and a zone are both required.
  EXPECT_FALSE(ParseRFC3339("2023-11-14 22:13:20"));
  EXPECT_FALSE(ParseRFC3339("2023-11-14T22:13:20"));
  // Outside what 64 bits of nanoseconds hold.
  EXPECT_FALSE(ParseRFC3339("0001-01-01T00:00:00Z"));
  EXPECT_FALSE(ParseRFC3339("9999-12-31T23:59:59Z"));
}

}  // namespace
}  // namespace velmorane::vault
