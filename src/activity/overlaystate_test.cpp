/*
 * Runs the payload check over a table of texts, then Publish and Snapshot on a real file in a
 * temporary folder made anew for each test. The builders `item` and `list` produce valid JSON in
 * which one entry can be spoiled, so a case fails for the one reason it names. The file tests
 * write some contents past Publish, because it would refuse them.
 */
#include "activity/overlaystate.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/files.hpp"

namespace velmorane::activity {
namespace {

namespace fs = std::filesystem;

// `fields` goes after the valid ones, and the JSON library keeps the last of two equal keys. So
// item(R"("kind":"x")") has the kind "x" while its other fields stay valid.
std::string item(const std::string& fields = "") {
  std::string base = R"("id":"t1","kind":"terminal","title":"web","detail":"ssh","state":"running","startedAt":1,"updatedAt":2)";
  return "{" + base + (fields.empty() ? "" : "," + fields) + "}";
}

// With the default `badAt` of -1 no index matches and all `n` items are valid. list(3, bad, 2)
// spoils only the last, the one errors call item 2.
std::string list(int n, const std::string& bad = "", int badAt = -1) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ",";
    out += i == badAt ? item(bad) : item();
  }
  return out + "]";
}

class OverlayStateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velmorane-activity-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, so `tmpl` holds the real folder name only
    // after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST(OverlayPayload, Validation) {
  struct Case {
    std::string name, text, err;
  };
  std::string longest(65536, ' ');
  // Blanks after the list are harmless to the parser, so the total of 65537 bytes alone decides
  // this case; its sibling in the table ends at exactly 65536 and passes.
  std::string over = list(1) + std::string(65537 - list(1).size(), ' ');
  // An empty `err` means the text must pass; otherwise it is the start of the expected message.
  // The text limits are each hit one byte past the end, such as 161 for an id of at most 160.
  // "first bad item wins" spoils both kind and state, which pins down that kind is checked first.
  const Case cases[] = {
      {"32 items", list(32), ""},
      {"33 items", list(33), "too many items"},
      {"padding up to the limit", list(1) + longest.substr(list(1).size()), ""},
      {"one byte past the limit", over, "state is too large"},
      {"only the first value counts", list(1) + " {not json", ""},
      {"not JSON", "[{", "invalid state: "},
      {"not a list", R"({"id":"x"})", "invalid state: "},
      {"unknown key", list(3, R"("colour":"red")", 2), "invalid state: unknown field \"colour\""},
      {"number as text", R"([{"id":"a","startedAt":"1"}])", "invalid state: "},
      {"fraction", R"([{"id":"a","startedAt":1.5}])", "invalid state: "},
      {"empty id", list(2, R"("id":"")", 1), "item 1 has invalid text fields"},
      {"id of 161 bytes", list(1, R"("id":")" + std::string(161, 'i') + "\"", 0), "item 0 has invalid text fields"},
      {"title of 201 bytes", list(1, R"("title":")" + std::string(201, 't') + "\"", 0), "item 0 has invalid text fields"},
      {"detail of 301 bytes", list(1, R"("detail":")" + std::string(301, 'd') + "\"", 0), "item 0 has invalid text fields"},
      {"bad kind", list(4, R"("kind":"window")", 3), "item 3 has invalid kind"},
      {"bad state", list(2, R"("state":"paused")", 1), "item 1 has invalid state"},
      {"negative start", list(2, R"("startedAt":-1)", 0), "item 0 has invalid timestamps"},
      {"negative update", list(2, R"("updatedAt":-5)", 1), "item 1 has invalid timestamps"},
      {"blank tab", list(2, R"("target":"tab:   ")", 1), "item 1 has invalid target"},
      {"unknown target", list(1, R"("target":"window:1")", 0), "item 0 has invalid target"},
      {"target with newline", list(1, R"("target":"tab:a\nb")", 0), "item 0 has invalid target"},
      {"first bad item wins", list(3, R"("kind":"x","state":"y")", 1), "item 1 has invalid kind"},
      {"good targets", "[" + item(R"("target":" vaults ")") + "," + item(R"("target":"project:p-1")") + "]", ""},
      {"null is no list", "null", ""},
  };
  for (const auto& c : cases) {
    auto got = ValidPayload(c.text);
    if (c.err.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << (got ? "" : got.error().message());
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      // Comparing only the start keeps the JSON library's own wording out of the table.
      EXPECT_TRUE(got.error().message().starts_with(c.err)) << c.name << ": " << got.error().message();
    }
  }
}

TEST(OverlayPayload, TargetsTrimTheWholeTarget) {
  EXPECT_TRUE(ValidTarget("  tab:t3 "));
  EXPECT_FALSE(ValidUntrimmedTarget(" vaults"));
  // 202 bytes as given, over the limit of 200, but six once trimmed.
  EXPECT_TRUE(ValidTarget(std::string(196, ' ') + "vaults"));
  // The NUL is appended as a string of its own, because a literal passed as a C string would end
  // at it.
  EXPECT_FALSE(ValidTarget("tab:a" + std::string(1, '\0')));
  // "tab:" and 196 letters make exactly 200 bytes; one letter more makes 201 and fails.
  EXPECT_TRUE(ValidTarget("tab:" + std::string(196, 'k')));
  EXPECT_FALSE(ValidTarget("tab:" + std::string(197, 'k')));
}

TEST_F(OverlayStateFile, PublishStoresOwnEncodingAndWritesOnce) {
  // The folder "sub" does not exist yet, so Publish has to create it.
  OverlayState state(dir_ / "sub" / "activity-overlay.json");
  // Keys in another order, blanks, and an empty target: stored in the
  // back end's own form.
  std::string page = R"([ {"target":"","state":"success","kind":"agent","id":"a","title":"Ä","detail":"","startedAt":5,"updatedAt":9} ])";
  ASSERT_TRUE(state.Publish(page));
  std::string want = R"([{"id":"a","kind":"agent","title":"Ä","detail":"","state":"success","startedAt":5,"updatedAt":9}])";
  EXPECT_EQ(testsupport::ReadText(state.path()), want);
  struct stat first {};
  ASSERT_EQ(::stat(state.path().c_str(), &first), 0);
  EXPECT_EQ(first.st_mode & 0777, 0600u);

  // The same list again: the file is not replaced (a replacement gets a new
  // inode).
  ASSERT_TRUE(state.Publish(want));
  // `want` differs from `page` in key order and blanks but encodes to the same bytes, and it is
  // the encoded form that Publish compares with the file.
  struct stat second {};
  ASSERT_EQ(::stat(state.path().c_str(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino);

  ASSERT_TRUE(state.Publish("[]"));
  EXPECT_EQ(testsupport::ReadText(state.path()), "[]");
  // Nothing temporary is left beside it.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(state.path().parent_path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(OverlayStateFile, PublishRefusesBadListsAndKeepsTheFile) {
  OverlayState state(dir_ / "activity-overlay.json");
  ASSERT_TRUE(state.Publish(list(1)));
  // The 33 short items stay far below 65536 bytes, so the count is what fails here, not the size.
  auto bad = state.Publish(list(33));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "activity overlay: too many items");
  // Had the refused list reached the file, Snapshot would return an error instead of its text.
  EXPECT_EQ(*state.Snapshot(), testsupport::ReadText(state.path()));
}

TEST_F(OverlayStateFile, PublishFailsWhereTheFolderCannotBeMade) {
  // A plain file where the folder should be makes the creation fail even for root, whom permission
  // bits would not stop.
  testsupport::WritePrivate(dir_ / "file", "x");
  OverlayState state(dir_ / "file" / "activity-overlay.json");
  auto st = state.Publish("[]");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("activity overlay: create data directory: ")) << st.error().message();
}

TEST_F(OverlayStateFile, Snapshot) {
  OverlayState state(dir_ / "activity-overlay.json");
  EXPECT_EQ(*state.Snapshot(), "[]");

  // The stored text comes back as stored.
  std::string stored = list(2) + "\n";
  testsupport::WritePrivate(state.path(), stored);
  // The final newline is not part of Encode's form, so it would be lost if Snapshot encoded the
  // list again.
  EXPECT_EQ(*state.Snapshot(), stored);

  struct Case {
    std::string text, err;
  };
  const Case bad[] = {
      {"{broken", "activity overlay: stored state: invalid state: "},
      {list(1) + std::string(70000, ' '), "activity overlay: stored state: state is too large"},
      {list(1, R"("kind":"x")", 0), "activity overlay: stored state: item 0 has invalid kind"},
  };
  for (const auto& c : bad) {
    testsupport::WritePrivate(state.path(), c.text);
    auto got = state.Snapshot();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with(c.err)) << got.error().message();
  }

  fs::remove(state.path());
  // On Linux a folder can be opened for reading, but read then fails. That takes the path for real
  // read errors, not the one that answers "[]" for a missing file.
  fs::create_directory(state.path());
  auto unreadable = state.Snapshot();
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message().starts_with("activity overlay: read state: ")) << unreadable.error().message();
}

}  // namespace
}  // namespace velmorane::activity
