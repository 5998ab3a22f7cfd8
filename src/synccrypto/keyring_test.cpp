/*
 * Checks which keyrings are accepted, how the two plaintext forms decode and encode, and that
 * nothing handed out by a ring can change it. Tables of named cases run in loops and compare exact
 * error texts, so a reworded message fails here just as a changed rule does. Small helpers build
 * rings and plaintexts, valid or not. Keys are one repeated byte, usually the version number, so a
 * test can tell from the bytes which version it got.
 */
#include "synccrypto/keyring.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "synccrypto/testutil.hpp"

namespace velmorane::synccrypto {
namespace {

using testing::Bytes;
using testing::Text;

// The fill byte marks the key: KeyOf(2) equals Blob(32, 2). Another `n` builds keys of a forbidden
// length, such as the 31 and 33 byte cases below.
SecretBytes KeyOf(std::uint8_t fill, std::size_t n = 32) { return SecretBytes(Blob(n, fill)); }

// Fills the fields directly and checks nothing, so that rings breaking the rules can be built. If
// a name were listed twice, the later key would win.
Keyring Ring(std::int64_t current, std::initializer_list<std::pair<std::string, SecretBytes>> keys) {
  Keyring r;
  r.Current = current;
  // The elements of an initializer list are const, so each key is copied into the map, not moved.
  for (const auto& [name, key] : keys) r.Keys[name] = key;
  return r;
}

// A keyring plaintext with the given ring JSON.
Blob Plaintext(std::string_view ring, std::string_view format = "velmorane-sync-keyring-v1") {
  return Bytes(fmt::format(R"({{"format":"{}","ring":{}}})", format, ring));
}

// 32 bytes of 0x01 and of 0x02 in standard base64.
const std::string kOnes = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
const std::string kTwos = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";

// Each invalid ring breaks one rule, or has its bad entry next to a valid current key, so the
// expected text shows which check fired. A Current below 1 and a ring without keys share one
// message, which is why "current zero" still holds a key.
TEST(Keyring, Validate) {
  struct Case {
    std::string name;
    Keyring ring;
    std::string error;  // empty: valid
  } cases[] = {
      {"two versions", Ring(2, {{"1", KeyOf(1)}, {"2", KeyOf(2)}}), ""},
      {"older version missing", Ring(3, {{"3", KeyOf(3)}}), ""},
      {"current missing", Ring(2, {{"1", KeyOf(1)}}), "sync: current Vault key is missing"},
      {"version above current", Ring(2, {{"2", KeyOf(2)}, {"3", KeyOf(3)}}),
       R"(sync: invalid Vault keyring entry "3")"},
      {"short key", Ring(2, {{"1", KeyOf(1, 31)}, {"2", KeyOf(2)}}), R"(sync: invalid Vault keyring entry "1")"},
      {"long key", Ring(1, {{"1", KeyOf(1, 33)}}), R"(sync: invalid Vault keyring entry "1")"},
      {"current zero", Ring(0, {{"1", KeyOf(1)}}), "sync: empty Vault keyring"},
      {"current negative", Ring(-1, {{"1", KeyOf(1)}}), "sync: empty Vault keyring"},
      {"no keys", Ring(1, {}), "sync: empty Vault keyring"},
      {"version zero", Ring(1, {{"0", KeyOf(0)}, {"1", KeyOf(1)}}), R"(sync: invalid Vault keyring entry "0")"},
      {"not a number", Ring(1, {{"1", KeyOf(1)}, {"one", KeyOf(1)}}),
       R"(sync: invalid Vault keyring entry "one")"},
      // Only the canonical decimal names a version: otherwise "01" and "1"
      // would both be version 1.
      {"leading zero", Ring(2, {{"01", KeyOf(1)}, {"2", KeyOf(2)}}), R"(sync: invalid Vault keyring entry "01")"},
      {"plus sign", Ring(2, {{"+1", KeyOf(1)}, {"2", KeyOf(2)}}), R"(sync: invalid Vault keyring entry "+1")"},
      {"minus sign", Ring(2, {{"-1", KeyOf(1)}, {"2", KeyOf(2)}}), R"(sync: invalid Vault keyring entry "-1")"},
      {"space", Ring(2, {{" 1", KeyOf(1)}, {"2", KeyOf(2)}}), R"(sync: invalid Vault keyring entry " 1")"},
      {"past 64 bits", Ring(2, {{"2", KeyOf(2)}, {"99999999999999999999", KeyOf(1)}}),
       R"(sync: invalid Vault keyring entry "99999999999999999999")"},
      {"control character quoted", Ring(1, {{"1", KeyOf(1)}, {"1\n", KeyOf(1)}}),
       R"(sync: invalid Vault keyring entry "1\n")"},
  };
  // The loop reports through c.name, since the line of a failure is the same for every row.
  for (const auto& c : cases) {
    auto st = c.ring.Validate();
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      // Must stop here on failure: the next line reads error(), which is only meaningful when
      // Validate refused the ring.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
  }
}

// A bare key carries no version, so the reported one names it: 3 gives a ring with Current 3 and
// the key under "3", while 0 and -1 both fall back to version 1.
TEST(Keyring, DecodeLegacyBareKey) {
  struct Case {
    std::int64_t reported, current;
  } cases[] = {{3, 3}, {1, 1}, {0, 1}, {-1, 1}};
  for (const auto& c : cases) {
    auto ring = DecodeKeyring(Blob(32, 7), c.reported);
    ASSERT_TRUE(ring) << c.reported;
    EXPECT_EQ(ring->Current, c.current);
    ASSERT_EQ(ring->Keys.size(), 1u);
    EXPECT_TRUE(ring->Keys.at(std::to_string(c.current)).Equal(Blob(32, 7)));
  }
}

// Covers three layers in turn: the check against the reported version, the outer envelope, and the
// ring's own rules. Wrong types, bad base64 and bytes that are not JSON share the envelope
// message; a ring that parses but breaks a rule gives the same text as Validate.
TEST(Keyring, DecodeJSON) {
  // Doubled braces are fmt's escape for a literal brace; only the single pairs take kOnes and
  // kTwos.
  const std::string two = fmt::format(R"({{"current":2,"keys":{{"1":"{}","2":"{}"}}}})", kOnes, kTwos);
  struct Case {
    std::string name;
    Blob plaintext;
    std::int64_t reported;
    std::string error;  // empty: decodes to current 2 with keys 1 and 2
  } cases[] = {
      {"reported matches", Plaintext(two), 2, ""},
      {"reported zero skips the check", Plaintext(two), 0, ""},
      {"reported negative skips the check", Plaintext(two), -5, ""},
      {"reported differs", Plaintext(two), 3, "sync: keyring version does not match server envelope"},
      {"other format", Plaintext(two, "velmorane-sync-keyring-v2"), 2, "sync: invalid Vault keyring envelope"},
      {"empty format", Plaintext(two, ""), 2, "sync: invalid Vault keyring envelope"},
      {"no format", Bytes(fmt::format(R"({{"ring":{}}})", two)), 2, "sync: invalid Vault keyring envelope"},
      {"not JSON", Blob(33, 'x'), 0, "sync: invalid Vault keyring envelope"},
      {"31 bytes", Blob(31, 7), 0, "sync: invalid Vault keyring envelope"},
      {"JSON list", Bytes("[]"), 0, "sync: invalid Vault keyring envelope"},
      {"key not base64", Plaintext(R"({"current":1,"keys":{"1":"***"}})"), 1, "sync: invalid Vault keyring envelope"},
      {"current not a number", Plaintext(R"({"current":"1","keys":{}})"), 0, "sync: invalid Vault keyring envelope"},
      {"current fractional", Plaintext(R"({"current":1.5,"keys":{}})"), 0, "sync: invalid Vault keyring envelope"},
      {"no ring", Plaintext("null"), 0, "sync: empty Vault keyring"},
      {"empty ring", Plaintext(R"({"current":1,"keys":{}})"), 0, "sync: empty Vault keyring"},
      {"invalid entry", Plaintext(fmt::format(R"({{"current":1,"keys":{{"1":"{}","01":"{}"}}}})", kOnes, kOnes)),
       0, R"(sync: invalid Vault keyring entry "01")"},
      {"current missing", Plaintext(fmt::format(R"({{"current":2,"keys":{{"1":"{}"}}}})", kOnes)), 0,
       "sync: current Vault key is missing"},
  };
  for (const auto& c : cases) {
    auto ring = DecodeKeyring(c.plaintext, c.reported);
    // A row expecting an error ends here; the checks below suit only the two-key ring.
    if (!c.error.empty()) {
      ASSERT_FALSE(ring) << c.name;
      EXPECT_EQ(ring.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(ring) << c.name << ": " << ring.error().message();
    EXPECT_EQ(ring->Current, 2);
    // Each version must come back with its own bytes, which catches keys swapped while decoding.
    EXPECT_TRUE(ring->Key(1).Equal(Blob(32, 1)));
    EXPECT_TRUE(ring->Key(2).Equal(Blob(32, 2)));
  }
}

// Version 10 is there because names are map keys sorted as text: "1", "10", "2". The last entry is
// therefore not the current one, and code relying on map order would fail here.
TEST(Keyring, EncodeRoundTrip) {
  Keyring ring = Ring(10, {{"1", KeyOf(1)}, {"2", KeyOf(2)}, {"10", KeyOf(10)}});
  auto plain = ring.Encode();
  ASSERT_TRUE(plain) << plain.error().message();
  // A plaintext of exactly 32 bytes would be decoded as a legacy bare key.
  EXPECT_NE(plain->size(), 32u);

  // ordered_json keeps members in the order of the text, so begin() is the member written first.
  // Plain json sorts by name and would put "format" and "current" first whatever was written.
  auto j = nlohmann::ordered_json::parse(Text(plain->view()));
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j.begin().key(), "format");
  EXPECT_EQ(j["format"], "velmorane-sync-keyring-v1");
  EXPECT_EQ(j["ring"].begin().key(), "current");
  EXPECT_EQ(j["ring"]["current"], 10);
  EXPECT_EQ(j["ring"]["keys"]["2"], kTwos);

  auto back = DecodeKeyring(plain->view(), 10);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Current, 10);
  ASSERT_EQ(back->Keys.size(), 3u);
  for (const auto& [name, key] : ring.Keys) EXPECT_TRUE(back->Keys.at(name).Equal(key.view())) << name;

  // An invalid ring writes nothing.
  auto invalid = Ring(2, {{"1", KeyOf(1)}}).Encode();
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "sync: current Vault key is missing");
}

// Versions 0 and -3 both read key 1, while version 3, which the ring lacks, gives an empty key and
// no error.
TEST(Keyring, AccessorsHandOutCopies) {
  Keyring ring = Ring(2, {{"1", KeyOf(1)}, {"2", KeyOf(2)}});
  EXPECT_TRUE(ring.Key(0).Equal(Blob(32, 1)));
  EXPECT_TRUE(ring.Key(-3).Equal(Blob(32, 1)));
  EXPECT_TRUE(ring.Key(2).Equal(Blob(32, 2)));
  EXPECT_TRUE(ring.Key(3).empty());
  EXPECT_TRUE(ring.CurrentKey().Equal(Blob(32, 2)));
  // The ring has Current 3 but holds only key 1, so it is invalid; the accessor still answers,
  // with an empty key.
  EXPECT_TRUE(Ring(3, {{"1", KeyOf(1)}}).CurrentKey().empty());

  // Changes a handed-out key and a clone in every way open to a caller: bytes, a new entry and
  // Current. The original must show none of it.
  SecretBytes key = ring.CurrentKey();
  key.data()[0] = 0xff;
  Keyring clone = ring.Clone();
  clone.Keys["1"].data()[0] = 0xee;
  clone.Keys["3"] = KeyOf(3);
  clone.Current = 3;
  EXPECT_TRUE(ring.CurrentKey().Equal(Blob(32, 2)));
  EXPECT_TRUE(ring.Key(1).Equal(Blob(32, 1)));
  EXPECT_EQ(ring.Current, 2);
  EXPECT_EQ(ring.Keys.size(), 2u);
}

}  // namespace
}  // namespace velmorane::synccrypto
