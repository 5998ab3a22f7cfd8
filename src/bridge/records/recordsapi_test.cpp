// Portable records, the connection history and the session log against a
// real vault store.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bridge/app.hpp"
#include "bridge/bindings.hpp"
#include "bridge/common/vaultaccess.hpp"
#include "bridge/json.hpp"
#include "bridge/records/recordsapi.hpp"
#include "bridge/records/recordsapi_json.hpp"
#include "bridge/testing_shell.hpp"
#include "bridge/testing_vaults.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testfakes::NewBareApp;
using testing::record;
using testing::text;
using testing::VaultAPITest;

// First asks an app without an open store, where both calls must fail with the same message, then
// a started one with a store on disk.
TEST(ShellAPI, SessionLogsThroughTheVaultStore) {
  auto app = NewBareApp();
  EXPECT_EQ(app->records().SessionLogs().error().message(), "bridge: vault storage is unavailable");
  EXPECT_EQ(app->records().ClearSessionLogs().error().message(), "bridge: vault storage is unavailable");

  // The process id in the name keeps test processes that run at the same time out of each other's
  // folder.
  fs::path dir = fs::temp_directory_path() / ("velmorane-logs-" + std::to_string(::getpid()));
  ::setenv("VELMORANE_DATA_DIR", dir.c_str(), 1);
  App started(DefaultServices(), dir.string());
  started.Startup(base::Context::Background());
  auto store = started.vaultAccess().vaultStore().value();
  // The empty time and result at the end describe a session that is still running.
  vault::SessionLog open{"s1", "example.org", 22, "alice", base::WallTime(std::chrono::milliseconds(1700000000123)), {}, ""};
  ASSERT_TRUE(store->BeginSessionLog(open));
  Bindings bindings(started);
  // Listed through the bindings because the check is about the JSON: an end that is not set must
  // be left out, not written as null or zero.
  auto listed = json::parse(bindings.Invoke(base::Context::Background(), "SessionLogs", "[]").value());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["sessionId"], "s1");
  EXPECT_EQ(listed[0]["port"], 22);
  EXPECT_FALSE(listed[0].contains("endedAt")) << "an open session has no end";
  ASSERT_TRUE(started.records().ClearSessionLogs());
  EXPECT_TRUE(started.records().SessionLogs().value().empty());
  started.Shutdown(base::Context::Background());
  ::unsetenv("VELMORANE_DATA_DIR");
  fs::remove_all(dir);
}

class PortableTest : public VaultAPITest {
 protected:
  // The order matters: the base prepares the fixture, Start brings up the app with its store, and
  // only then can a vault be created in it.
  void SetUp() override {
    VaultAPITest::SetUp();
    Start();
    vault_ = NewVault();
  }
  // Reads the texts straight from the store, past RecordsAPI, so it also shows records that
  // PortableRecords would skip. The type is "portable:" followed by the kind.
  std::vector<std::string> Stored(const std::string& type = "portable:snippet") {
    std::vector<std::string> out;
    auto records = store().ListTypes(vault_, {type}).value();
    for (const auto& r : records) out.push_back(text(r));
    return out;
  }
  std::string vault_;
};

// Each row breaks one rule, and its message shows which check refused it. The two rows at the end
// must succeed, and what they store is compared after the loop.
TEST_F(PortableTest, SaveChecksKindPayloadAndID) {
  // A payload of exactly the limit: {"id":"a","p":"xxx…"}.
  std::string prefix = R"({"id":"a","p":")";
  // The prefix has 15 characters and the closing quote and brace 2, so 262127 times "x" gives
  // exactly 262144. The text over the limit has one "x" more, 262145 in all.
  std::string atLimit = prefix + std::string(262144 - prefix.size() - 2, 'x') + "\"}";
  ASSERT_EQ(atLimit.size(), 262144u);
  std::string overLimit = prefix + std::string(262144 - prefix.size() - 1, 'x') + "\"}";

  struct Case {
    std::string name, kind, id, payload, want;
  };
  // Where the id itself is at fault, the itemID argument is chosen to agree with it, so the
  // refusal comes from the id check and not from a mismatch. In the line break row the raw payload
  // holds a JSON escape and the argument a real line break, which are the same id. Only the "other
  // id" row has two valid ids that differ.
  for (const auto& c : std::vector<Case>{
           {"unknown kind", "macro", "a", R"({"id":"a"})", "portable data: unsupported kind"},
           {"empty payload", "snippet", "a", "", "portable data: invalid JSON payload"},
           {"not JSON", "snippet", "a", "{", "portable data: invalid JSON payload"},
           {"not an object", "snippet", "a", R"(["a"])", "portable data: invalid JSON payload"},
           {"over the limit", "snippet", "a", overLimit, "portable data: invalid JSON payload"},
           {"no id", "snippet", "a", R"({"name":"x"})", "portable data: invalid item id"},
           {"numeric id", "snippet", "1", R"({"id":1})", "portable data: invalid item id"},
           {"blank id", "snippet", "", R"({"id":"  "})", "portable data: invalid item id"},
           {"id too long", "snippet", std::string(121, 'i'), R"({"id":")" + std::string(121, 'i') + "\"}",
            "portable data: invalid item id"},
           {"id with a line break", "snippet", "a\nb", R"({"id":"a\nb"})", "portable data: invalid item id"},
           {"other id", "snippet", "b", R"({"id":"a"})", "portable data: item id does not match payload"},
           {"at the limit", " snippet ", "a", atLimit, ""},
           {"blanks around the id", "workspace", "w1", R"({"id":" w1 ","hosts":[]})", ""},
       }) {
    SCOPED_TRACE(c.name);
    auto st = app_->records().SavePortableRecord(vault_, c.kind, c.id, c.payload);
    // An empty expected text stands for success.
    EXPECT_EQ(st ? "" : st.error().message(), c.want);
  }
  // Just the accepted payloads are there, character for character: the blanks around "w1" are
  // ignored when ids are compared but kept in the stored text.
  EXPECT_EQ(Stored(), std::vector<std::string>{atLimit});
  EXPECT_EQ(Stored("portable:workspace"), std::vector<std::string>{R"({"id":" w1 ","hosts":[]})"});
  EXPECT_EQ(app_->records().PortableRecords(vault_, "other").error().message(), "portable data: unsupported kind");
}

TEST_F(PortableTest, SavingAnItemTwiceUpdatesItsRecord) {
  ASSERT_TRUE(app_->records().SavePortableRecord(vault_, "snippet", "s1", R"({"id":"s1","command":"ls"})"));
  // The blanks around the id do not count, so this replaces the first text and adds no second
  // record.
  ASSERT_TRUE(app_->records().SavePortableRecord(vault_, "snippet", " s1 ", R"({"id":"s1","command":"ls -l"})"));
  // Put straight into the store, because SavePortableRecord would refuse text that is not JSON.
  ASSERT_TRUE(store().Put(vault_, record("portable:snippet", "broken")));
  // One record for "s1", saved twice, and the broken one.
  EXPECT_EQ(Stored().size(), 2u);

  auto listed = app_->records().PortableRecords(vault_, "snippet");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);  // the broken record is skipped
  // The item's JSON travels as a string inside the record, so its quotes are escaped and the page
  // has to parse it itself.
  EXPECT_EQ(json(listed->at(0)), json::parse(R"({"id":"s1","data":"{\"id\":\"s1\",\"command\":\"ls -l\"}"})"));
  // One sync for each save; the direct Put and the listing add none.
  EXPECT_EQ(link_->syncs, (std::vector<std::string>{vault_, vault_}));
}

// Two devices that create the same item before they sync leave two records
// with one id; deleting the item must remove both.
TEST_F(PortableTest, DeleteRemovesEveryCopy) {
  ASSERT_TRUE(store().Put(vault_, record("portable:snippet", R"({"id":"s1","command":"a"})")));
  // This copy has a blank before its id and must still count as "s1".
  ASSERT_TRUE(store().Put(vault_, record("portable:snippet", R"({"id":" s1","command":"b"})")));
  ASSERT_TRUE(store().Put(vault_, record("portable:snippet", R"({"id":"s2","command":"c"})")));

  // An unknown id is no error, and with nothing removed no sync follows.
  ASSERT_TRUE(app_->records().DeletePortableRecord(vault_, "snippet", "nope"));
  EXPECT_TRUE(link_->syncs.empty());
  ASSERT_TRUE(app_->records().DeletePortableRecord(vault_, "snippet", " s1 "));
  EXPECT_EQ(Stored(), std::vector<std::string>{R"({"id":"s2","command":"c"})"});
  // Each removed copy leaves its own tombstone, so there are two, while the single delete call
  // asks for one sync.
  EXPECT_EQ(store().Tombstones(vault_).value().size(), 2u);
  EXPECT_EQ(link_->syncs, std::vector<std::string>{vault_});
}

// With nothing recorded the page gets null and not an empty list.
TEST_F(PortableTest, ConnectHistoryListsAndForgetsTargets) {
  auto none = Call("ConnectHistory", json::array());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());

  auto add = [&](std::string host, std::string user, int port) {
    vault::HistoryEntry e;
    e.Host = std::move(host);
    e.User = std::move(user);
    e.Port = port;
    e.AuthType = "password";
    // All entries share one time, so the order checked below comes from the order of recording,
    // latest first.
    e.LastUsed = base::WallTime(std::chrono::seconds(1'700'000'000));
    ASSERT_TRUE(store().RecordHistory(e));
  };
  add("db1.example", "root", 22);
  // Differs from the first entry only in the case of the user name, and the next one only in the
  // port; both count as targets of their own, which makes four.
  add("db1.example", "Root", 22);
  add("db1.example", "root", 2222);
  add("web", "www", 22);

  auto listed = Call("ConnectHistory", json::array());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 4u);
  EXPECT_EQ((*listed)[0]["host"], "web");
  // 1,700,000,000 seconds after the start of 1970, written in UTC; whole seconds carry no
  // fraction.
  EXPECT_EQ((*listed)[0]["lastUsed"], "2023-11-14T22:13:20Z");
  EXPECT_FALSE((*listed)[0].contains("keyPath"));

  // The host matches despite its capitals and the trailing blank, while the user name must match
  // exactly: "root" on port 22 goes, "Root" on the same port stays.
  ASSERT_TRUE(app_->records().DeleteHistoryEntry("DB1.Example ", "root", 22));
  auto left = app_->records().ConnectHistory().value().value();
  std::vector<std::string> targets;
  for (const auto& e : left) targets.push_back(e.Host + " " + e.User + " " + std::to_string(e.Port));
  // The three others keep their order, newest first.
  EXPECT_EQ(targets, (std::vector<std::string>{"web www 22", "db1.example root 2222", "db1.example Root 22"}));
}

}  // namespace
}  // namespace velmorane::bridge
