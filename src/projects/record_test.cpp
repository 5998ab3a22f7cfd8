/*
 * Checks the record's JSON round trip, the exact text of the view, and the name and mode rules on
 * fixed inputs, then the choice of a folder on a real temporary directory tree. Member order is
 * part of what is compared, so moving an assignment in the encoders fails these tests even if the
 * content stays the same. The folder test needs a file system that tells upper from lower case and
 * allows links.
 */
#include "projects/record.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include <nlohmann/json.hpp>

namespace velmorane::projects {
namespace {

namespace fs = std::filesystem;

TEST(ProjectRecord, KeepsMembersItDoesNotKnowAndTheAutomationLink) {
  // An unknown member stands between known ones and another at the end, so the key list below
  // shows that the known ones move to the front.
  const std::string body =
      R"({"name":"Web","provider":"codex","paths":{"dev-a":"/w/web"},"repository":true,"futureFlag":{"x":[1,2]},)"
      R"("remote":"git@host:web.git","velmAI":{"id":"a1","extra":true},"lastSnapshotSize":12,"zNote":"keep"})";
  auto p = decodeProject(body);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Paths.at("dev-a"), "/w/web");
  p->Name = "Web 2";
  // Parsed with the ordered type, because plain json sorts its keys and would hide the order being
  // tested.
  auto again = nlohmann::ordered_json::parse(encodeProject(*p));
  EXPECT_EQ(again["name"], "Web 2");
  EXPECT_EQ(again["futureFlag"], nlohmann::json::parse(R"({"x":[1,2]})"));
  EXPECT_EQ(again["zNote"], "keep");
  // Compared as text, so the order inside the member is checked as well as its values.
  EXPECT_EQ(again["velmAI"].dump(), R"({"id":"a1","extra":true})");
  EXPECT_EQ(again["lastSnapshotSize"], 12);
  // Empty members are left out; known ones come first, in their order.
  EXPECT_FALSE(again.contains("branch"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : again.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "provider", "paths", "repository", "remote", "velmAI",
                                            "lastSnapshotSize", "futureFlag", "zNote"}));

  // The first is no object, the second does not parse, and the rest give a known member the wrong
  // type, once inside the paths map. All must end in the same message.
  for (const char* bad : {"[]", "not json", R"({"name":5})", R"({"paths":{"a":1}})", R"({"repository":"yes"})"}) {
    auto r = decodeProject(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "project: invalid project record");
  }
}

TEST(ProjectRecord, ViewShowsOnlyThisDevice) {
  // The blanks and capitals are deliberate: the view must show "/w/p" and "fetch".
  StoredProject p{.Name = "P", .Provider = "claude", .Paths = {{"me", "  /w/p  "}, {"other", "/secret/elsewhere"}},
                  .SyncMode = " FETCH "};
  auto text = encodeSavedProject(savedProject("v1", "u1", "/w/p", "me", p));
  // The whole text is compared, which also proves that the other device's folder appears nowhere
  // and that the empty branch and remote are left out.
  EXPECT_EQ(text, R"({"uuid":"u1","vaultId":"v1","name":"P","path":"/w/p","provider":"claude","repository":false,)"
                  R"("syncMode":"fetch","devices":[{"deviceId":"me","path":"/w/p","current":true,"prepared":true}]})");
  // "new-device" has no entry in Paths, yet the view still lists it, as not prepared.
  auto none = savedProject("v1", "u1", "", "new-device", p);
  EXPECT_FALSE(none.Devices.at(0).Prepared);
}

TEST(ProjectRecord, NamesAndModes) {
  struct Case {
    std::string name;
    bool ok;
  };
  // Several cases sit on either side of a limit: 120 and 121 bytes, COM0 and COM1, "CONSOLE" and a
  // bare device name. The two-byte letter shows that bytes above 0x7f pass, while 0x7f itself does
  // not.
  for (const Case& c : std::vector<Case>{{"con.txt", false}, {"Aux", false}, {"lpt9.log", false}, {"COM1", false},
                                         {"COM0", true}, {"CONSOLE", true}, {"a.b", true}, {"name.", false},
                                         {"a\tb", false}, {"a/b", false}, {"  ok  ", true}, {"..", false},
                                         {"", false}, {std::string(120, 'x'), true}, {std::string(121, 'x'), false},
                                         {"caf\xc3\xa9", true}, {"bad\x7f", false}}) {
    EXPECT_EQ(validProjectName(c.name), c.ok) << c.name;
  }
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"", "ff"}, {"pull", "ff"}, {" FETCH ", "fetch"}, {"MANUAL", "manual"}, {"ff", "ff"}}) {
    EXPECT_EQ(projectSyncMode(in), out) << in;
  }
}

TEST(ProjectRecord, FolderOfThisDeviceAndAdoption) {
  // mkdtemp writes the chosen name over the X characters, so the pattern must be a modifiable
  // string and holds the real path afterwards.
  std::string pattern = (fs::temp_directory_path() / "projects-path-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  fs::path root = pattern;
  fs::path managed = root / "data" / "projects";
  fs::create_directories(managed / "Web");
  fs::create_directories(root / "elsewhere" / "Web");
  // These two need a case-sensitive file system; elsewhere they would be one folder and the last
  // choice below would come out differently.
  fs::create_directories(root / "Case");
  fs::create_directories(root / "case");
  fs::create_directory_symlink(root / "elsewhere" / "Web", root / "link");
  const std::string inManaged = (managed / "Web").string();
  const std::string outside = (root / "elsewhere" / "Web").string();

  // This device's own folder, cleaned.
  auto own = existingProjectPath({{"me", " " + inManaged + "//./ "}}, "me", managed, "");
  // The entry had blanks around it, a doubled slash and a "./" at the end; all are gone from the
  // result.
  EXPECT_EQ(own.Path, inManaged);
  EXPECT_FALSE(own.Adopted);
  // Another device's folder in this device's managed folder is adopted.
  auto adopted = existingProjectPath({{"me", "/gone"}, {"b", inManaged}}, "me", managed, "");
  // This device's entry "/gone" does not exist, so the search falls through to device b.
  EXPECT_EQ(adopted.Path, inManaged);
  EXPECT_TRUE(adopted.Adopted);
  // One outside it waits for the user's confirmation, and is used after it;
  // two spellings of one folder (a link) are still one folder.
  auto pending = existingProjectPath({{"b", outside}, {"c", (root / "link").string()}}, "me", managed, "");
  EXPECT_EQ(pending.Path, "");
  // Device b sorts before c, so its spelling is reported and not the link's.
  EXPECT_EQ(pending.Unconfirmed, outside);
  auto confirmed = existingProjectPath({{"b", outside}}, "me", managed, outside);
  EXPECT_EQ(confirmed.Path, outside);
  EXPECT_TRUE(confirmed.Adopted);
  // Folders that differ in case are two folders here: nothing is chosen.
  auto twoCases = existingProjectPath({{"b", (root / "Case").string()}, {"c", (root / "case").string()}}, "me",
                                      root, "");
  // The managed folder is `root` here, so either folder alone would have been adopted. The empty
  // result comes only from there being two.
  EXPECT_EQ(twoCases.Path, "");
  EXPECT_EQ(twoCases.Unconfirmed, "");
  // A relative path from a record names no folder.
  EXPECT_EQ(existingProjectPath({{"b", "."}}, "me", fs::current_path(), "").Path, "");
  // Removes the link itself without following it.
  fs::remove_all(root);
}

}  // namespace
}  // namespace velmorane::projects
