/*
 * Pins down the rules of a change record, its JSON form and the UUID functions. The validation
 * table edits a fresh valid change per case and compares the exact error text, which also shows
 * the order of the checks. The JSON tests compare whole dumped strings where member order and
 * omission matter, and the UUID tests combine fixed vectors with round trips through ParseUUID and
 * FormatUUID.
 */
#include "syncwire/change.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/base64.hpp"
#include "syncwire/json.hpp"

namespace velmorane::syncwire {
namespace {

using namespace std::chrono;
using nlohmann::json;
using nlohmann::ordered_json;

std::string base64Of(std::size_t n) {
  return base::EncodeBase64(std::vector<std::uint8_t>(n, 0xa5));
}

Change validChange() {
  // Fields that Validate ignores stay empty, and KeyVersion and BaseRevision keep 0, the lowest
  // value that passes.
  Change c;
  c.ChangeID = "6f1c1e7a-3f55-4b5b-9d2c-2f0a3c1e9b01";
  c.ObjectID = "0b9d7a52-1c3e-4d8f-a6b4-5e7c9d2f1a30";
  c.ObjectType = "record";
  c.Schema = 1;
  c.Nonce = base64Of(24);
  c.Ciphertext = base64Of(100);
  c.ClientTime = sys_days{2026y / 3 / 1} + 12h;
  return c;
}

TEST(ChangeTest, ValidateChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(Change&)> edit;
    std::string want;  // empty: passes
  };
  // The cases at the upper nonce and ciphertext limits differ by one decoded byte but not in text
  // length: 64 and 65 nonce bytes both give 88 characters, 4,194,304 and 4,194,305 ciphertext
  // bytes both 5,592,408. The larger ones thus pass the length test and must fail on the decoded
  // size. The moved hyphen likewise keeps 36 characters, so only the position check can catch it.
  const Case cases[] = {
      {"valid", [](Change&) {}, ""},
      {"braced ids", [](Change& c) { c.ChangeID = "{" + c.ChangeID + "}"; }, ""},
      {"urn id", [](Change& c) { c.ObjectID = "URN:UUID:" + c.ObjectID; }, ""},
      {"bare hex id", [](Change& c) { c.ChangeID = "6F1C1E7A3F554B5B9D2C2F0A3C1E9B01"; }, ""},
      {"short id", [](Change& c) { c.ChangeID.pop_back(); }, "changeId must be a UUID"},
      {"hyphen moved", [](Change& c) { std::swap(c.ChangeID[8], c.ChangeID[9]); },
       "changeId must be a UUID"},
      {"not hex", [](Change& c) { c.ObjectID[0] = 'g'; }, "objectId must be a UUID"},
      {"schema 2", [](Change& c) { c.Schema = 2; }, "unsupported schemaVersion"},
      {"schema 0", [](Change& c) { c.Schema = 0; }, "unsupported schemaVersion"},
      {"key version 1000000", [](Change& c) { c.KeyVersion = 1'000'000; }, ""},
      {"key version 1000001", [](Change& c) { c.KeyVersion = 1'000'001; }, "invalid keyVersion"},
      {"key version -1", [](Change& c) { c.KeyVersion = -1; }, "invalid keyVersion"},
      {"base revision -1", [](Change& c) { c.BaseRevision = -1; },
       "baseRevision must not be negative"},
      {"type of 48 bytes", [](Change& c) { c.ObjectType = std::string(48, 't'); }, ""},
      {"type of 49 bytes", [](Change& c) { c.ObjectType = std::string(49, 't'); },
       "invalid objectType"},
      {"empty type", [](Change& c) { c.ObjectType.clear(); }, "invalid objectType"},
      {"leading blank", [](Change& c) { c.ObjectType = " record"; }, "invalid objectType"},
      {"trailing tab", [](Change& c) { c.ObjectType = "record\t"; }, "invalid objectType"},
      {"nonce of 11", [](Change& c) { c.Nonce = base64Of(11); }, "invalid nonce"},
      {"nonce of 12", [](Change& c) { c.Nonce = base64Of(12); }, ""},
      {"nonce of 64", [](Change& c) { c.Nonce = base64Of(64); }, ""},
      {"nonce of 65", [](Change& c) { c.Nonce = base64Of(65); }, "invalid nonce"},
      {"nonce unpadded", [](Change& c) { c.Nonce = base::EncodeBase64URL(std::vector<std::uint8_t>(16, 0xfb)); },
       "invalid nonce"},
      {"empty ciphertext", [](Change& c) { c.Ciphertext.clear(); }, "invalid ciphertext"},
      {"ciphertext of 4 MiB", [](Change& c) { c.Ciphertext = base64Of(4'194'304); }, ""},
      {"ciphertext of 4 MiB + 1", [](Change& c) { c.Ciphertext = base64Of(4'194'305); },
       "invalid ciphertext"},
      {"base64url ciphertext", [](Change& c) { c.Ciphertext = "-_-_"; }, "invalid ciphertext"},
      {"no client time", [](Change& c) { c.ClientTime = {}; }, "clientTime is required"},
      // Only the first failure counts.
      {"bad id and schema", [](Change& c) { c.ChangeID = "x"; c.Schema = 2; },
       "changeId must be a UUID"},
      {"schema and nonce", [](Change& c) { c.Schema = 2; c.Nonce = ""; }, "unsupported schemaVersion"},
      {"nonce and time", [](Change& c) { c.Nonce = ""; c.ClientTime = {}; }, "invalid nonce"},
      // Neither the ids of vault and device nor the service's fields count.
      {"service fields", [](Change& c) { c.VaultID = "not a uuid"; c.Revision = -5; c.Conflict = true; }, ""},
  };
  for (const auto& c : cases) {
    Change ch = validChange();
    c.edit(ch);
    auto st = ch.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << (st ? "" : st.error().message());
    } else {
      // ASSERT ends the test here, as error() below needs a failed status.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
  }
}

TEST(ChangeTest, EffectiveKeyVersion) {
  // A version of -3 could not pass Validate, but the method answers for unvalidated changes too.
  for (auto [given, want] : {std::pair<std::int64_t, std::int64_t>{0, 1}, {-3, 1}, {1, 1}, {7, 7}}) {
    Change c;
    c.KeyVersion = given;
    EXPECT_EQ(c.EffectiveKeyVersion(), want) << given;
  }
}

TEST(ChangeTest, DevicePushLeavesServiceMembersOut) {
  Change c = validChange();
  c.Nonce = "AAAAAAAAAAAAAAAA";
  c.Ciphertext = "AQ==";
  // ordered_json keeps the order in which to_json writes members; plain json would sort them by
  // key and the text below would not match.
  ordered_json j = c;
  // vaultId, deviceId, revision, keyVersion and conflict are absent because they hold their empty
  // value, while deleted and createdAt are written even so, the latter as year 1.
  EXPECT_EQ(j.dump(),
            R"({"changeId":"6f1c1e7a-3f55-4b5b-9d2c-2f0a3c1e9b01",)"
            R"("objectId":"0b9d7a52-1c3e-4d8f-a6b4-5e7c9d2f1a30","objectType":"record",)"
            R"("baseRevision":0,"schemaVersion":1,"nonce":"AAAAAAAAAAAAAAAA","ciphertext":"AQ==",)"
            R"("deleted":false,"clientTime":"2026-03-01T12:00:00Z","createdAt":"0001-01-01T00:00:00Z"})");
}

TEST(ChangeTest, ServiceChangeRoundTrips) {
  const std::string text =
      R"({"changeId":"6f1c1e7a-3f55-4b5b-9d2c-2f0a3c1e9b01","vaultId":"v","deviceId":"d",)"
      R"("objectId":"0b9d7a52-1c3e-4d8f-a6b4-5e7c9d2f1a30","objectType":"tombstone",)"
      R"("baseRevision":4,"revision":9,"schemaVersion":1,"keyVersion":3,"nonce":"AAAA",)"
      R"("ciphertext":"AQ==","deleted":true,"conflict":true,"clientTime":"2026-03-01T12:00:00Z",)"
      R"("createdAt":"2026-03-01T12:00:01.5Z"})";
  // Reading does not validate: the 4-character nonce holds at most 3 bytes, below the 12 Validate
  // asks for, yet it parses.
  Change c = ordered_json::parse(text).get<Change>();
  EXPECT_EQ(c.Revision, 9);
  EXPECT_TRUE(c.Conflict);
  EXPECT_EQ(c.CreatedAt, sys_days{2026y / 3 / 1} + 12h + 1500ms);
  // The text matches only because it lists members in to_json's order and gives each optional one
  // a non-empty value; a keyVersion of 0 would be dropped on writing.
  EXPECT_EQ(ordered_json(c).dump(), text);
}

TEST(ChangeTest, ReadingIsLenientOnlyWhereTheServiceMayBe) {
  // Unknown members are ignored, missing ones and null lists read as empty.
  auto pull = json::parse(R"({"changes":null,"headRevision":5,"next":"x"})").get<PullResult>();
  EXPECT_TRUE(pull.Changes.empty());
  EXPECT_EQ(pull.HeadRevision, 5);
  auto boot = json::parse(R"({"changes":[{"changeId":"a","extra":[1]}]})").get<BootstrapResult>();
  ASSERT_EQ(boot.Changes.size(), 1u);
  EXPECT_EQ(boot.Changes[0].ChangeID, "a");
  EXPECT_EQ(boot.Changes[0].ClientTime, WallTime{});
  EXPECT_FALSE(boot.Complete);
  // A member of the wrong type or a record that is no object fails.
  EXPECT_ANY_THROW(json::parse(R"({"headRevision":"5"})").get<PullResult>());
  // The inner [] reaches beginRecord, which throws std::invalid_argument; the string head revision
  // above fails inside nlohmann-json with its own exception type, so these checks accept any
  // throw.
  EXPECT_ANY_THROW(json::parse(R"({"changes":[[]]})").get<PullResult>());
  EXPECT_ANY_THROW(json::parse(R"({"changes":[{"clientTime":"yesterday"}]})").get<PullResult>());
}

TEST(UUIDTest, FormsAndRandomIds) {
  const UUID want = ParseUUID("6f1c1e7a-3f55-4b5b-9d2c-2f0a3c1e9b01").value();
  for (const char* text : {"{6F1C1E7A-3F55-4B5B-9D2C-2F0A3C1E9B01}",
                           "urn:uuid:6f1c1e7a-3f55-4b5b-9d2c-2f0a3c1e9b01",
                           "6f1c1e7a3f554b5b9d2c2f0a3c1e9b01"}) {
    auto id = ParseUUID(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(*id, want) << text;
  }
  EXPECT_EQ(FormatUUID(want), "6f1c1e7a-3f55-4b5b-9d2c-2f0a3c1e9b01");
  // The wrong prefix still has 9 characters, so the total of 45 selects the urn branch and the
  // error names the prefix, not the length.
  EXPECT_EQ(ParseUUID("urn:uuxd:6f1c1e7a-3f55-4b5b-9d2c-2f0a3c1e9b01").error().message(),
            "invalid urn prefix: \"urn:uuxd:\"");
  EXPECT_EQ(ParseUUID("6f1c").error().message(), "invalid UUID length: 4");
  auto a = NewUUID().value();
  auto b = NewUUID().value();
  EXPECT_NE(a, b);
  // Index 14 opens the third group (8 + 1 + 4 + 1) and is the high half of byte 6, where NewUUID
  // puts the version.
  EXPECT_EQ(a[14], '4');
  EXPECT_EQ(FormatUUID(ParseUUID(a).value()), a);
}

// Vectors from Python's uuid.uuid5, an independent implementation.
TEST(UUIDTest, NameBasedIdsMatchAnIndependentImplementation) {
  constexpr UUID kDNS = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                         0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  EXPECT_EQ(NameUUID(kDNS, "www.example.com"), "2ed6657d-e927-568b-95e1-2665a8aea6a2");
  using namespace std::string_view_literals;
  // The sv suffix keeps the zero bytes, where a plain char pointer would end the name at the
  // first. The literal is split before the 7 because \07 would read as one octal escape.
  EXPECT_EQ(NameUUID(kURLNamespace, "vault-a\0obj\0" "7\0dev"sv), "0068dbe0-aaa1-59a6-aac1-525dc0e0bfe1");
}

}  // namespace
}  // namespace velmorane::syncwire
