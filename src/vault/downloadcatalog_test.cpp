/*
 * Checks the catalog's id, its JSON encoding and the rules of its decoder, with no store and no
 * encryption involved. sample() gives a small valid catalog and catalogRecord() wraps it in the
 * record a device would receive, which DecodeDownloadCatalog then takes apart. The refusal cases
 * spoil one thing in that pair and compare the exact error text, so a case fails when a different
 * kind of refusal answers. The last test builds its own large catalog to reach the bound on
 * references.
 */
#include "vault/downloadcatalog.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "vault/sync_types.hpp"

namespace velmorane::vault {
namespace {

using namespace std::chrono_literals;

const std::string kRemote = "0f4a7c2e-5b7d-4d1e-9a55-3c2b1d0e9f11";
const std::string kProject = "1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed";
const std::string kSession = "6ec0bd7f-11c0-43da-975e-2a8ad9ebae0b";
const std::string kGone = "9a1c3e5f-7b2d-4c6e-8f0a-1b3d5f7a9c2e";
// Whole seconds, so the time can be compared for equality after a trip through the JSON.
const WallTime kWhen = WallTime(std::chrono::seconds(1'760'000'000));

Blob bytes(std::string_view s) { return Blob(s.begin(), s.end()); }

// Valid in every respect, because the refusal cases start from it. The definition's version 3 is
// repeated in its own reference, and both revisions lie within head 12.
DownloadCatalog sample() {
  DownloadCatalog c;
  c.Head = 12;
  CatalogProject p;
  p.Definition = Record{kProject, "", 3, kWhen, "dev-a", "agent-project", bytes(R"({"name":"api"})")};
  // The second revision equals the head, the highest value allowed.
  p.Records = {{kProject, 3, "dev-a", 7}, {kSession, 1, "dev-b", 12}};
  c.Projects.push_back(p);
  c.Tombstones.push_back(Tombstone{kGone, "", 2, kWhen, "dev-b"});
  return c;
}

// Wraps a catalog as its record: the id follows from the remote vault and the version is head + 1,
// so 13 for the sample. Changing the head afterwards without the version breaks that rule.
Record catalogRecord(const DownloadCatalog& c, std::string_view remote = kRemote) {
  return Record{DownloadCatalogID(remote), "", static_cast<std::uint64_t>(c.Head) + 1, kWhen,
                "dev-a", std::string(kDownloadCatalogType), bytes(EncodeDownloadCatalog(c))};
}

TEST(DownloadCatalogTest, IdIsNameBasedAndPerRemoteVault) {
  std::string id = DownloadCatalogID(kRemote);
  EXPECT_EQ(id, DownloadCatalogID(kRemote));
  EXPECT_NE(id, DownloadCatalogID("another-vault"));
  ASSERT_EQ(id.size(), 36u);
  // In the text form of a UUID, index 14 holds the version digit, after eight digits, a hyphen,
  // four digits and a hyphen. A 5 marks a name-based id, which is why equal names give equal ids.
  EXPECT_EQ(id[14], '5');
}

TEST(DownloadCatalogTest, RoundTripKeepsProjectsReferencesAndTombstones) {
  auto decoded = DecodeDownloadCatalog(kRemote, catalogRecord(sample()));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->Head, 12);
  ASSERT_EQ(decoded->Projects.size(), 1u);
  const auto& p = decoded->Projects[0];
  EXPECT_EQ(p.Definition.UUID, kProject);
  EXPECT_EQ(p.Definition.Data, bytes(R"({"name":"api"})"));
  EXPECT_EQ(p.Definition.UpdatedAt, kWhen);
  ASSERT_EQ(p.Records.size(), 2u);
  EXPECT_EQ(p.Records[1].UUID, kSession);
  // Also shows that a revision equal to the head is accepted.
  EXPECT_EQ(p.Records[1].Revision, 12);
  ASSERT_EQ(decoded->Tombstones.size(), 1u);
  EXPECT_EQ(decoded->Tombstones[0].Version, 2u);

  // No project and no tombstone: projects is null, tombstones left out.
  DownloadCatalog empty;
  // Any head from 1 up would do; 0 is refused even for an empty catalog.
  empty.Head = 4;
  // The exact text is pinned, and the decoding below shows that a null project list is read as an
  // empty one.
  EXPECT_EQ(EncodeDownloadCatalog(empty), R"({"head":4,"projects":null})");
  auto none = DecodeDownloadCatalog(kRemote, catalogRecord(empty));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Projects.empty());
}

TEST(DownloadCatalogTest, RefusesWhatBreaksItsRules) {
  struct Case {
    const char* name;
    // Gets both halves: a change to the record takes effect at once, a change to the catalog only
    // after reencode.
    std::function<void(DownloadCatalog&, Record&)> spoil;
    const char* want;
  };
  // Replaces the data alone; the record keeps the sample's id and version 13. That is why the
  // "head 0" case sets version 1 itself, so that only the head is wrong.
  auto reencode = [](DownloadCatalog& c, Record& r) { r.Data = bytes(EncodeDownloadCatalog(c)); };
  // Each case tries to break a single rule. "Too large" pads with spaces, which JSON allows at the
  // end, so only the size is at fault. "Revision above head" uses 13 against head 12, and
  // "definition reference of another version" lists version 2 for a definition at version 3. The
  // id "p1" brings up the UUID parser's own text.
  const std::vector<Case> cases = {
      {"record type", [](auto&, Record& r) { r.Type = "agent-project"; }, "vault: invalid download catalog"},
      {"another vault's id", [](auto&, Record& r) { r.UUID = DownloadCatalogID("x"); }, "vault: invalid download catalog"},
      {"not JSON", [](auto&, Record& r) { r.Data = bytes("{"); }, "vault: invalid download catalog"},
      {"head of wrong type", [](auto&, Record& r) { r.Data = bytes(R"({"head":"12"})"); }, "vault: invalid download catalog"},
      {"too large", [](auto&, Record& r) { r.Data.resize(kMaxCatalogBytes + 1, ' '); }, "vault: invalid download catalog"},
      {"version not head + 1", [](auto&, Record& r) { r.Version = 12; }, "vault: invalid download catalog"},
      {"head 0", [&](DownloadCatalog& c, Record& r) { c.Head = 0; r.Version = 1; c.Projects.clear(); reencode(c, r); }, "vault: invalid download catalog"},
      {"definition type", [&](DownloadCatalog& c, Record& r) { c.Projects[0].Definition.Type = "agent-project-session"; reencode(c, r); }, "vault: invalid catalog project"},
      {"definition data not JSON", [&](DownloadCatalog& c, Record& r) { c.Projects[0].Definition.Data = bytes("nope"); reencode(c, r); }, "vault: invalid catalog project"},
      {"definition twice", [&](DownloadCatalog& c, Record& r) { c.Projects.push_back(c.Projects[0]); reencode(c, r); }, "vault: invalid catalog project"},
      {"definition uuid", [&](DownloadCatalog& c, Record& r) { c.Projects[0].Definition.UUID = "p1"; reencode(c, r); }, "invalid UUID length: 2"},
      {"revision 0", [&](DownloadCatalog& c, Record& r) { c.Projects[0].Records[1].Revision = 0; reencode(c, r); }, "vault: invalid catalog reference"},
      {"revision above head", [&](DownloadCatalog& c, Record& r) { c.Projects[0].Records[1].Revision = 13; reencode(c, r); }, "vault: invalid catalog reference"},
      {"reference repeated", [&](DownloadCatalog& c, Record& r) { c.Projects[0].Records.push_back(c.Projects[0].Records[1]); reencode(c, r); }, "vault: invalid catalog reference"},
      {"reference to the catalog", [&](DownloadCatalog& c, Record& r) { c.Projects[0].Records[1].UUID = DownloadCatalogID(kRemote); reencode(c, r); }, "vault: invalid catalog reference"},
      {"definition reference of another version", [&](DownloadCatalog& c, Record& r) { c.Projects[0].Records[0].Version = 2; reencode(c, r); }, "vault: catalog definition missing"},
      {"no definition reference", [&](DownloadCatalog& c, Record& r) { c.Projects[0].Records.erase(c.Projects[0].Records.begin()); reencode(c, r); }, "vault: catalog definition missing"},
      {"tombstone version 0", [&](DownloadCatalog& c, Record& r) { c.Tombstones[0].Version = 0; reencode(c, r); }, "vault: invalid catalog tombstone"},
      {"tombstone of the catalog", [&](DownloadCatalog& c, Record& r) { c.Tombstones[0].UUID = DownloadCatalogID(kRemote); reencode(c, r); }, "vault: invalid catalog tombstone"},
      {"tombstone without time", [&](DownloadCatalog& c, Record& r) { c.Tombstones[0].DeletedAt = WallTime{}; reencode(c, r); }, "vault: invalid catalog tombstone"},
  };
  for (const auto& tc : cases) {
    // A fresh pair for each case, so no damage carries over to the next.
    DownloadCatalog c = sample();
    Record r = catalogRecord(c);
    tc.spoil(c, r);
    auto got = DecodeDownloadCatalog(kRemote, r);
    // Must stop the test here, since the next line reads an error that a successful result does
    // not have.
    ASSERT_FALSE(got) << tc.name;
    EXPECT_EQ(got.error().message(), tc.want) << tc.name;
  }
}

TEST(DownloadCatalogTest, ReferencesAreBoundedAcrossProjects) {
  // Two projects with 5,000 references each pass; one more fails.
  DownloadCatalog c;
  // Well above the highest revision used below, 5,000, so that no reference fails on its revision.
  c.Head = 20'000;
  // Makes a project of count references with consecutive ids from offset on. The first one, at i =
  // 0, has the definition's own id and version 1, which the decoder requires.
  auto makeProject = [&](int offset, int count) {
    CatalogProject p;
    // 36 characters of UUID text, 24 fixed and 12 padded digits, plus the terminating zero.
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", offset);
    p.Definition = Record{id, "", 1, kWhen, "dev-a", "agent-project", bytes("{}")};
    for (int i = 0; i < count; ++i) {
      std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", offset + i);
      p.Records.push_back({id, 1, "dev-a", 1 + i});
    }
    return p;
  };
  // The offsets keep the ids apart, 0 to 4,999 and 5,000 to 9,999, because a repeated reference
  // would be refused with the same text as one too many. Together they make exactly
  // kMaxCatalogEntries.
  c.Projects = {makeProject(0, 5'000), makeProject(5'000, 5'000)};
  ASSERT_TRUE(DecodeDownloadCatalog(kRemote, catalogRecord(c)));
  // Valid by itself, with an unused id and revision 1, so only the total of 10,001 can be the
  // reason for the refusal. Its project holds just 5,001, which shows that the count runs across
  // projects.
  c.Projects[1].Records.push_back({"00000000-0000-4000-8000-999999999999", 1, "dev-a", 1});
  auto got = DecodeDownloadCatalog(kRemote, catalogRecord(c));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "vault: invalid catalog reference");
}

}  // namespace
}  // namespace velmorane::vault
