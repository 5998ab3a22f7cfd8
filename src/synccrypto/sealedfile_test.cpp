/*
 * Checks passphrase-sealed files from both ends. Fixtures and round trips show that good files
 * open with their values intact; tables of bad input then pin which check refuses a file and with
 * what message. To reach a given check, a test seals chosen content with sealContent under cheap
 * parameters, or edits one envelope member of a good file, so that everything before that check
 * passes. ExpectOutcome compares a result with the start of the expected message, and an empty
 * expectation means success. The tests share constants and helpers but no changing state, so they
 * can run in any order.
 */
#include "synccrypto/sealedfile.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "synccrypto/sealedfile_internal.hpp"
#include "synccrypto/testutil.hpp"
#include "vault/errors.hpp"
#include "vault/json.hpp"
#include "vault/labels.hpp"

namespace velmorane::synccrypto {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Bytes;
using testing::ExpectOutcome;
using testing::Text;

ByteView Pass(std::string_view text) { return vault::AsBytes(text); }
// Written once by testdata/make_fixtures.py, an implementation of the format
// independent of ours; every build must go on opening them.
Blob Fixture(const std::string& name) {
  // The path is relative, so the tests have to be started from the directory that holds src/.
  auto bytes = base::ReadFile("src/synccrypto/testdata/" + name);
  // GoogleTest evaluates the streamed text only on failure, so error() is asked only of a result
  // that holds one. EXPECT is used because ASSERT cannot return from a function with a value;
  // after a failure the caller gets an empty file, which opening refuses by its size.
  EXPECT_TRUE(bytes) << name << ": " << bytes.error().message();
  return bytes ? Bytes(*bytes) : Blob();
}

// Dereferences the parse result unchecked, so pass only valid RFC 3339 literals.
vault::WallTime Time(std::string_view text) { return *vault::ParseRFC3339(text); }

// A 32-byte key of consecutive values: Range(100) holds 100 to 131. Different starts give keys
// that differ in each byte, so a test notices when two key versions are swapped.
Blob Range(std::uint8_t first) {
  Blob b(32);
  for (std::size_t i = 0; i < 32; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

// Files with chosen content or envelope members are sealed under the
// cheapest parameters, so that each costs a millisecond, not a second.
const vault::KDFParams kCheap{1, 64, 1, Blob(16, 0x5a)};

// Calls sealContent directly and so skips what SealRecoveryKit and syncpkg::Seal check: the
// content may be incomplete or no JSON at all. The label decides which of the two open functions
// can unseal it.
Blob SealWith(std::string_view passphrase, std::string_view content, std::string_view label) {
  auto file = sealContent(Pass(passphrase), vault::AsBytes(content), label, kCheap);
  EXPECT_TRUE(file) << file.error().message();
  return file ? *file : Blob();
}

// The file with one envelope member changed.
Blob Edit(const Blob& file, const std::function<void(json&)>& change) {
  // The parser throws on invalid JSON, so the file must be a well-formed envelope. This json type
  // sorts members by name, so an edited file has "kdf" before "schema", unlike a freshly sealed
  // one; opening must not depend on that order.
  json j = json::parse(file);
  change(j);
  return Bytes(j.dump());
}

// A kit that seals as it stands: each text is filled in and the current key version, 2, is in the
// ring. CreatedAt stays zero, so sealing supplies it. Tests of refusals start from this kit and
// break one thing.
RecoveryKit SampleKit() {
  RecoveryKit kit;
  kit.ServerURL = "https://sync.example.test";
  kit.UserID = "user-1";
  kit.RemoteVaultID = "remote-1";
  kit.VaultName = "Büro";
  kit.Keyring.Current = 2;
  kit.Keyring.Keys["1"] = SecretBytes(Range(0));
  kit.Keyring.Keys["2"] = SecretBytes(Range(100));
  return kit;
}

TEST(SealedFile, RecoveryKitFixtureOpens) {
  const Blob file = Fixture("kit.velmrecovery");
  auto kit = OpenRecoveryKit(file, Pass("correct horse battery staple"));
  ASSERT_TRUE(kit) << kit.error().message();
  EXPECT_EQ(kit->Schema, 1);
  EXPECT_EQ(kit->ServerURL, "https://sync.example.test/");
  EXPECT_EQ(kit->UserID, "user-7f3a");
  EXPECT_EQ(kit->RemoteVaultID, "rv-0b52");
  EXPECT_EQ(kit->VaultName, "Persönlich");
  EXPECT_EQ(kit->CreatedAt, Time("2025-03-14T09:26:53Z"));
  EXPECT_EQ(kit->Keyring.Current, 3);
  // Versions need not be consecutive: the ring holds 1 and 3 and no 2. Checking both keys shows
  // that each is filed under its own version and not by position.
  ASSERT_EQ(kit->Keyring.Keys.size(), 2u);
  EXPECT_TRUE(kit->Keyring.Key(1).Equal(Range(0)));
  EXPECT_TRUE(kit->Keyring.Key(3).Equal(Range(64)));

  // One letter appended to the right passphrase: a derivation that ignored the end of its input
  // would open the file here.
  auto wrong = OpenRecoveryKit(file, Pass("correct horse battery stapler"));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().SameAs(vault::ErrDecryptionFailed));
  // The right passphrase unwraps the data key, and the content's label
  // keeps a kit from opening as a package.
  auto crossed = syncpkg::Open(file, Pass("correct horse battery staple"));
  ASSERT_FALSE(crossed);
  EXPECT_TRUE(crossed.error().SameAs(vault::ErrDecryptionFailed));
}

TEST(SealedFile, SyncPackageFixtureOpens) {
  const Blob file = Fixture("package.velmsync");
  // The umlauts make both implementations agree on the passphrase's bytes, not just on ASCII text.
  const std::string passphrase = "Pässwort-Übung-2025";
  auto p = syncpkg::Open(file, Pass(passphrase));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Schema, 1);
  EXPECT_EQ(p->SourceDevice, "5b0c9a3e-7d1f-4e2a-9c61-0f8e2d4b7a13");
  EXPECT_EQ(p->VaultName, "Team Ops");
  // The fraction of a second must survive parsing; cut to whole seconds, this comparison fails.
  EXPECT_EQ(p->ExportedAt, Time("2025-03-14T10:00:00Z") + 500ms);
  ASSERT_EQ(p->Records.size(), 2u);
  const auto& host = p->Records[0];
  EXPECT_EQ(host.UUID, "3f1e0c2a-0000-4000-8000-000000000001");
  EXPECT_EQ(host.VaultID, "v-src");
  EXPECT_EQ(host.Version, 4u);
  EXPECT_EQ(host.UpdatedAt, Time("2025-03-13T08:00:00Z"));
  EXPECT_EQ(host.DeviceID, "5b0c9a3e-7d1f-4e2a-9c61-0f8e2d4b7a13");
  EXPECT_EQ(host.Type, "host");
  // The data must come back byte for byte. Its members are not in alphabetical order, so passing
  // it through a JSON tree that sorts names would change the text and fail here.
  EXPECT_EQ(Text(host.Data), R"({"label":"db","host":"10.0.0.5","port":22})");
  EXPECT_EQ(p->Records[1].UpdatedAt, Time("2025-03-13T07:30:00Z"));
  EXPECT_EQ(p->Records[1].DeviceID, "other-device");
  ASSERT_EQ(p->Tombstones.size(), 1u);
  EXPECT_EQ(p->Tombstones[0].UUID, "3f1e0c2a-0000-4000-8000-000000000003");
  EXPECT_EQ(p->Tombstones[0].Version, 7u);
  EXPECT_EQ(p->Tombstones[0].DeletedAt, Time("2025-03-12T23:59:59Z"));

  // Only the first "ä" has become "a". If the passphrase were folded to base letters before
  // derivation, this one would open the file too.
  auto wrong = syncpkg::Open(file, Pass("Passwort-Übung-2025"));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().SameAs(vault::ErrDecryptionFailed));
  // The reverse of the crossing in the kit test: the passphrase is right, so only the content's
  // label stands between a package and the kit reader.
  auto crossed = OpenRecoveryKit(file, Pass(passphrase));
  ASSERT_FALSE(crossed);
  EXPECT_TRUE(crossed.error().SameAs(vault::ErrDecryptionFailed));
}

TEST(SealedFile, RecoveryKitRoundTrip) {
  RecoveryKit kit = SampleKit();
  // The two clock readings bracket the creation time that sealing fills in. The comparison at the
  // end also needs that time stored at the clock's full resolution: cut to whole seconds, it would
  // usually fall before this reading.
  const auto before = std::chrono::system_clock::now();
  auto file = SealRecoveryKit(Pass("ääääää"), kit);  // 6 characters, 12 bytes
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(file) << file.error().message();

  // The envelope as stored: standard parameters, a 72-byte wrapped key.
  auto env = nlohmann::ordered_json::parse(Text(*file));
  // ordered_json keeps members as they stand in the file, where plain json would sort them, so the
  // comparison below covers their order as well as their names.
  std::vector<std::string> members;
  for (const auto& item : env.items()) members.push_back(item.key());
  EXPECT_EQ(members, (std::vector<std::string>{"schema", "kdf", "wrappedDek", "sealed"}));
  EXPECT_EQ(env["schema"], 1);
  // Three passes, 65536 KiB (64 MiB) and 4 lanes lie within what opening accepts: 10 passes, 256
  // MiB and 16 lanes. Raising the defaults past those limits would make new files that cannot be
  // opened.
  EXPECT_EQ(env["kdf"]["time"], 3);
  EXPECT_EQ(env["kdf"]["memoryKiB"], 65536);
  EXPECT_EQ(env["kdf"]["threads"], 4);
  EXPECT_EQ(vault::decodeBase64(env["kdf"]["salt"].get<std::string>())->size(), 16u);
  EXPECT_EQ(vault::decodeBase64(env["wrappedDek"].get<std::string>())->size(), 72u);

  auto back = OpenRecoveryKit(*file, Pass("ääääää"));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->ServerURL, kit.ServerURL);
  EXPECT_EQ(back->UserID, kit.UserID);
  EXPECT_EQ(back->RemoteVaultID, kit.RemoteVaultID);
  EXPECT_EQ(back->VaultName, kit.VaultName);
  EXPECT_EQ(back->Keyring.Current, 2);
  EXPECT_TRUE(back->Keyring.Key(1).Equal(Range(0)));
  EXPECT_TRUE(back->Keyring.Key(2).Equal(Range(100)));
  // No creation time: the time of sealing.
  EXPECT_GE(back->CreatedAt, before);
  EXPECT_LE(back->CreatedAt, after);

  // A creation time that is set must be kept, not replaced by the time of sealing. The new
  // passphrase is exactly 12 bytes of ASCII, the shortest allowed.
  kit.CreatedAt = Time("2024-02-29T12:00:00Z") + 250ms;
  file = SealRecoveryKit(Pass("twelve bytes"), kit);
  ASSERT_TRUE(file);
  back = OpenRecoveryKit(*file, Pass("twelve bytes"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->CreatedAt, kit.CreatedAt);

  // An empty passphrase gets the vault's own message, neither the 12-byte rule of sealing nor
  // ErrDecryptionFailed.
  auto empty = OpenRecoveryKit(*file, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "vault: empty master password");
}

TEST(SealedFile, SyncPackageRoundTrip) {
  syncpkg::Payload p;
  p.SourceDevice = "device-a";
  p.VaultName = "Persönlich";
  // The version is the largest 64-bit unsigned value; read as a signed number or a double it would
  // change. The data holds zero bytes and 0xff, which is not UTF-8, so it survives only if it is
  // encoded and its length is kept.
  p.Records.push_back({"u1", "v1", 18446744073709551615u, Time("2025-01-01T00:00:00Z"), "device-a", "host",
                       Blob{0, 1, 2, 0xff, 0}});
  // Empty data must come back as empty data, not as a failure.
  p.Records.push_back({"u2", "v1", 1, Time("2025-01-02T00:00:00Z"), "device-b", "note", Blob()});
  p.Tombstones.push_back({"u3", "v1", 9, Time("2025-01-03T00:00:00Z"), "device-b"});
  // One nanosecond over the second: rounding to micro- or milliseconds anywhere on the way would
  // lose it.
  p.ExportedAt = Time("2025-01-04T00:00:00Z") + 1ns;

  auto file = syncpkg::Seal(Pass("long enough pass"), p);
  ASSERT_TRUE(file) << file.error().message();
  auto back = syncpkg::Open(*file, Pass("long enough pass"));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->SourceDevice, "device-a");
  EXPECT_EQ(back->VaultName, "Persönlich");
  EXPECT_EQ(back->ExportedAt, p.ExportedAt);
  ASSERT_EQ(back->Records.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto &a = p.Records[i], &b = back->Records[i];
    // Fields are compared by name, so a field added to Record must be added to both lists, or its
    // loss in a round trip goes unnoticed.
    EXPECT_EQ(std::tie(a.UUID, a.VaultID, a.Version, a.UpdatedAt, a.DeviceID, a.Type, a.Data),
              std::tie(b.UUID, b.VaultID, b.Version, b.UpdatedAt, b.DeviceID, b.Type, b.Data))
        << i;
  }
  ASSERT_EQ(back->Tombstones.size(), 1u);
  const auto &a = p.Tombstones[0], &b = back->Tombstones[0];
  EXPECT_EQ(std::tie(a.UUID, a.VaultID, a.Version, a.DeletedAt, a.DeviceID),
            std::tie(b.UUID, b.VaultID, b.Version, b.DeletedAt, b.DeviceID));

  // A changed byte in "sealed" fails in opening the content.
  Blob damaged = Edit(*file, [](json& j) {
    // The flip is made on the decoded bytes, which are then encoded again, so the JSON and the
    // base64 stay valid. The wrapped key is untouched and the passphrase still unwraps it; only
    // the authentication of the content can notice the change.
    auto sealed = *vault::decodeBase64(j["sealed"].get<std::string>());
    sealed[sealed.size() / 2] ^= 1;
    j["sealed"] = vault::encodeBase64(sealed);
  });
  auto r = syncpkg::Open(damaged, Pass("long enough pass"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(vault::ErrDecryptionFailed));

  // No export time: the time of sealing.
  p.ExportedAt = {};
  const auto before = std::chrono::system_clock::now();
  file = syncpkg::Seal(Pass("long enough pass"), p);
  ASSERT_TRUE(file);
  back = syncpkg::Open(*file, Pass("long enough pass"));
  ASSERT_TRUE(back);
  EXPECT_GE(back->ExportedAt, before);
  EXPECT_LE(back->ExportedAt, std::chrono::system_clock::now());
}

TEST(SealedFile, SealingRefusals) {
  // Breaks a fresh copy of the sample each time, so a refusal can come only from the one change.
  auto kitWith = [](const std::function<void(RecoveryKit&)>& change) {
    RecoveryKit kit = SampleKit();
    change(kit);
    return kit;
  };
  // "eleven byte" is 11 bytes and "äöüäö" is 10. Together with the round trip's "ääääää", accepted
  // at 12, they pin the limit from both sides and show that bytes count, not characters. The
  // invalid keyring names version 3 as current but holds only 1 and 2, and its message comes
  // through without the "recovery: " prefix. The name "\xff" is not empty, so it passes the
  // completeness check and fails only when encoded as JSON.
  struct KitCase {
    std::string name, passphrase;
    RecoveryKit kit;
    std::string error;
  } kits[] = {
      {"11 bytes", "eleven byte", SampleKit(), "recovery: passphrase must contain at least 12 characters"},
      {"5 two-byte characters", "äöüäö", SampleKit(), "recovery: passphrase must contain at least 12 characters"},
      {"no server", "long enough pass", kitWith([](auto& k) { k.ServerURL.clear(); }),
       "recovery: incomplete recovery material"},
      {"no user", "long enough pass", kitWith([](auto& k) { k.UserID.clear(); }),
       "recovery: incomplete recovery material"},
      {"no remote vault", "long enough pass", kitWith([](auto& k) { k.RemoteVaultID.clear(); }),
       "recovery: incomplete recovery material"},
      {"no vault name", "long enough pass", kitWith([](auto& k) { k.VaultName.clear(); }),
       "recovery: incomplete recovery material"},
      {"invalid keyring", "long enough pass", kitWith([](auto& k) { k.Keyring.Current = 3; }),
       "sync: current Vault key is missing"},
      {"text not UTF-8", "long enough pass", kitWith([](auto& k) { k.VaultName = "\xff"; }),
       "recovery: encode payload: "},
  };
  // Messages that end in ": " are followed by a cause, whose wording is left open here.
  for (const auto& c : kits) ExpectOutcome(SealRecoveryKit(Pass(c.passphrase), c.kit), c.error, c.name);

  syncpkg::Payload p;
  auto shortPass = syncpkg::Seal(Pass("eleven byte"), p);
  ASSERT_FALSE(shortPass);
  EXPECT_EQ(shortPass.error().message(), "sync package: passphrase must contain at least 12 characters");
  // 0xc3 starts a two-byte UTF-8 character that never comes, so the text cannot be written as
  // JSON.
  p.Records.push_back({"u1", "v1", 1, {}, "d", "type\xc3", Blob()});
  ExpectOutcome(syncpkg::Seal(Pass("long enough pass"), p), "sync package: encode payload: ", "not UTF-8");
  // Content above 64 MiB is refused before any key is derived.
  p.Records.assign(1, {"u1", "v1", 1, {}, "d", "blob", Blob((48 << 20) + 1)});
  // Base64 turns 3 bytes into 4 characters, so 48 MiB of data becomes exactly 64 MiB, and the
  // extra byte adds 4 characters more. The data alone thus exceeds the limit, whatever the JSON
  // around it takes. The record replaced the one with the broken type, so encoding no longer fails
  // first.
  auto tooLarge = syncpkg::Seal(Pass("long enough pass"), p);
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().message(), "sync package: payload is too large");
}

// Both kinds check the envelope in the same order: size, format, then the
// cost it asks for, before any key is derived.
TEST(SealedFile, EnvelopeRefusals) {
  // The content "{}" is no valid kit or package, but no case below should get that far. If an
  // envelope check let a case through, the error would come from a later step and not match.
  const Blob kit = SealWith("long enough pass", "{}", vault::kRecoveryKitLabel);
  const Blob package = SealWith("long enough pass", "{}", vault::kSyncPackageLabel);
  // Captures by value because the returned change outlives this call.
  auto kdf = [](const char* member, json value) {
    return [member, value](json& j) { j["kdf"][member] = value; };
  };
  // Also used to build an overlong wrapped key: it is simply n bytes in base64.
  auto salt = [](std::size_t n) { return vault::encodeBase64(Blob(n, 1)); };

  struct Case {
    std::string name;
    // Each kind has its own file because the size limits differ, 1 MiB against 64 MiB. A file
    // exactly at its limit passes the size check and fails as JSON; one byte more is refused by
    // size.
    Blob kitFile, packageFile;
    // Kits report bad JSON and a wrong schema alike, while packages name the schema, with a
    // missing one read as 0. 256 threads do not fit the 8-bit field and fail as format, whereas 17
    // is read and then refused for its cost. A missing "kdf" also reads as unusable parameters.
    // 4194304 KiB is 2^32 bytes, which would wrap to 0 in a 32-bit byte count. Only packages have
    // a message of their own for an overlong wrapped key; for kits it counts as a failed
    // decryption.
    std::string kitError, packageError;  // prefixes
  } cases[] = {
      {"empty file", {}, {}, "recovery: invalid recovery-kit size", "sync package: invalid package size"},
      {"one byte over the limit", Blob((1 << 20) + 1, 'x'), Blob((64 << 20) + 1, 'x'),
       "recovery: invalid recovery-kit size", "sync package: invalid package size"},
      {"at the limit", Blob(1 << 20, 'x'), Blob(64 << 20, 'x'), "recovery: invalid recovery-kit format",
       "sync package: decode envelope: "},
      {"not an object", Bytes("[1]"), Bytes("[1]"), "recovery: invalid recovery-kit format",
       "sync package: decode envelope: "},
      {"threads past 8 bits", Edit(kit, kdf("threads", 256)), Edit(package, kdf("threads", 256)),
       "recovery: invalid recovery-kit format", "sync package: decode envelope: "},
      {"schema 2", Edit(kit, [](json& j) { j["schema"] = 2; }), Edit(package, [](json& j) { j["schema"] = 2; }),
       "recovery: invalid recovery-kit format", "sync package: unsupported schema 2"},
      {"no schema", Edit(kit, [](json& j) { j.erase("schema"); }), Edit(package, [](json& j) { j.erase("schema"); }),
       "recovery: invalid recovery-kit format", "sync package: unsupported schema 0"},
      {"time 11", Edit(kit, kdf("time", 11)), Edit(package, kdf("time", 11)), "recovery: unsafe KDF parameters",
       "sync package: unsafe KDF parameters"},
      {"time 0", Edit(kit, kdf("time", 0)), Edit(package, kdf("time", 0)), "recovery: unsafe KDF parameters",
       "sync package: unsafe KDF parameters"},
      {"memory 262145 KiB", Edit(kit, kdf("memoryKiB", 262145)), Edit(package, kdf("memoryKiB", 262145)),
       "recovery: unsafe KDF parameters", "sync package: unsafe KDF parameters"},
      {"memory 4 GiB", Edit(kit, kdf("memoryKiB", 4194304)), Edit(package, kdf("memoryKiB", 4194304)),
       "recovery: unsafe KDF parameters", "sync package: unsafe KDF parameters"},
      {"threads 0", Edit(kit, kdf("threads", 0)), Edit(package, kdf("threads", 0)),
       "recovery: unsafe KDF parameters", "sync package: unsafe KDF parameters"},
      {"threads 17", Edit(kit, kdf("threads", 17)), Edit(package, kdf("threads", 17)),
       "recovery: unsafe KDF parameters", "sync package: unsafe KDF parameters"},
      {"salt 15 bytes", Edit(kit, kdf("salt", salt(15))), Edit(package, kdf("salt", salt(15))),
       "recovery: unsafe KDF parameters", "sync package: unsafe KDF parameters"},
      {"salt 65 bytes", Edit(kit, kdf("salt", salt(65))), Edit(package, kdf("salt", salt(65))),
       "recovery: unsafe KDF parameters", "sync package: unsafe KDF parameters"},
      {"no kdf", Edit(kit, [](json& j) { j.erase("kdf"); }), Edit(package, [](json& j) { j.erase("kdf"); }),
       "recovery: unsafe KDF parameters", "sync package: unsafe KDF parameters"},
      {"wrapped key over 1024 bytes", Edit(kit, [&](json& j) { j["wrappedDek"] = salt(1025); }),
       Edit(package, [&](json& j) { j["wrappedDek"] = salt(1025); }),
       "vault: decryption failed (wrong key or altered data)", "sync package: invalid envelope limits"},
  };
  for (const auto& c : cases) {
    ExpectOutcome(OpenRecoveryKit(c.kitFile, Pass("long enough pass")), c.kitError, c.name);
    ExpectOutcome(syncpkg::Open(c.packageFile, Pass("long enough pass")), c.packageError, c.name);
  }
}

// A file's structure is measured before a JSON tree is built: a tree costs
// tens of bytes a value, so files of nested lists or of padding at the size
// limit would otherwise cost gigabytes before any check.
TEST(SealedFile, HostileEnvelopesCostLittleMemory) {
  // Fills a file with as many whole units as fit between head and tail. The division rounds down,
  // so the result never exceeds `size` and the size check lets it through. For a kit of many
  // members that is (1048576 - 11 - 1) / 5 = 209712 units, 4 bytes short of the limit. `size` must
  // be at least head plus tail, or the unsigned subtraction wraps.
  auto padded = [](std::size_t size, std::string_view head, std::string_view unit, std::string_view tail) {
    // Appended a block at a time: one unit at a time costs seconds under
    // the sanitizers for files this size.
    std::size_t count = (size - head.size() - tail.size()) / unit.size();
    std::string block;
    for (std::size_t i = 0; i < 4096; ++i) block.append(unit);
    std::string text(head);
    text.reserve(size);
    // Whole blocks first, then the rest singly: 209712 units are 51 blocks and 816 single units.
    for (; count >= 4096; count -= 4096) text.append(block);
    for (; count > 0; --count) text.append(unit);
    return Bytes(text.append(tail));
  };
  // The nested lists are never closed, one level per byte, so a parser that recursed would also
  // exhaust its stack. The other two are well-formed objects with a valid schema, so only
  // measuring their structure can turn them away.
  const std::vector<std::pair<std::string, std::function<Blob(std::size_t)>>> shapes = {
      {"nested lists", [&](std::size_t n) { return padded(n, "", "[", ""); }},
      {"a long list", [&](std::size_t n) { return padded(n, R"({"schema":1,"pad":[0)", ",0", "]}"); }},
      {"many members", [&](std::size_t n) { return padded(n, R"({"schema":1)", R"(,"":0)", "}"); }},
  };
  // Linux gives ru_maxrss in KiB, hence the factor. It is the process's highest use so far and
  // never falls, so the difference of two readings cannot go below zero.
  auto peak = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
  };
  for (const auto& [name, make] : shapes) {
    const Blob kit = make(kMaxRecoveryKitFile);
    const Blob package = make(syncpkg::kMaxPackageFile);
    // Read after both files are built, so that their own memory is already in the baseline and
    // only growth during opening counts. Taken earlier, the 64 MiB package alone would break the
    // 16 MiB bound.
    const std::size_t before = peak();
    auto k = OpenRecoveryKit(kit, Pass("long enough pass"));
    ASSERT_FALSE(k) << name;
    EXPECT_EQ(k.error().message(), "recovery: invalid recovery-kit format") << name;
    auto p = syncpkg::Open(package, Pass("long enough pass"));
    ASSERT_FALSE(p) << name;
    EXPECT_EQ(p.error().message(), "sync package: decode envelope: not a JSON envelope") << name;
    EXPECT_LT(peak() - before, std::size_t{16} << 20) << name;
  }
}

TEST(SealedFile, RecoveryKitContentRefusals) {
  // Content members around a keyring; the keyring's own rules are Validate's.
  auto kit = [](std::string_view members, std::string_view ring = R"({"current":1,"keys":{"1":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="}})") {
    // Doubled braces print as one. "keyring" follows the members directly, so a non-empty
    // `members` has to end in a comma.
    return fmt::format(R"({{{}"keyring":{}}})", members, ring);
  };
  // Has no "createdAt", so the case that opens also shows that a kit may lack one. Cases that
  // alter a member spell the list out again instead of adding the same name twice.
  const std::string complete = R"("schema":1,"serverUrl":"https://s","userId":"u","remoteVaultId":"r","vaultName":"n",)";
  // The cases follow the order of the checks: decoding, then schema and required texts, then the
  // keyring. The numeric vault name stands in a kit that lacks other members too, yet the decoding
  // error wins. A null keyring decodes as an empty one and is refused by the keyring's own rule.
  struct Case {
    std::string name, content, error;  // empty error: opens
  } cases[] = {
      {"complete", kit(complete), ""},
      {"not JSON", "{", "recovery: decode payload: "},
      {"vault name not text", kit(R"("schema":1,"vaultName":5,)"), "recovery: decode payload: "},
      {"creation time not RFC 3339", kit(complete + R"("createdAt":"yesterday",)"), "recovery: decode payload: "},
      {"schema 2", kit(R"("schema":2,"serverUrl":"https://s","userId":"u","remoteVaultId":"r","vaultName":"n",)"),
       "recovery: incomplete recovery material"},
      {"empty vault name", kit(R"("schema":1,"serverUrl":"https://s","userId":"u","remoteVaultId":"r","vaultName":"",)"),
       "recovery: incomplete recovery material"},
      {"no user", kit(R"("schema":1,"serverUrl":"https://s","remoteVaultId":"r","vaultName":"n",)"),
       "recovery: incomplete recovery material"},
      {"no keyring", kit(complete, "null"), "sync: empty Vault keyring"},
      {"keyring without its current key",
       kit(complete, R"({"current":2,"keys":{"1":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="}})"),
       "sync: current Vault key is missing"},
  };
  for (const auto& c : cases) {
    // Label and passphrase are right, so the file always unseals and the content alone decides the
    // outcome.
    ExpectOutcome(OpenRecoveryKit(SealWith("long enough pass", c.content, vault::kRecoveryKitLabel),
                                  Pass("long enough pass")),
                  c.error, c.name);
  }
}

TEST(SealedFile, SyncPackageContentLimits) {
  // Builds lists of a chosen length from minimal entries. Members left out, such as the vault id
  // and the times, must not stop a package from opening, since the first case expects success.
  auto content = [](int schema, std::size_t records, std::size_t tombstones) {
    json j = {{"schema", schema}, {"records", json::array()}, {"tombstones", json::array()}};
    for (std::size_t i = 0; i < records; ++i) {
      j["records"].push_back({{"UUID", std::to_string(i)}, {"Version", 1}, {"Type", "t"}, {"Data", "AA=="}});
    }
    for (std::size_t i = 0; i < tombstones; ++i) j["tombstones"].push_back({{"UUID", std::to_string(i)}});
    return j.dump();
  };
  // The limit counts each list by itself and includes 10000: 20000 entries in two full lists open,
  // one more in either list does not. Null lists read as empty, but a missing schema is refused.
  // Versions are unsigned, so -1 fails in decoding. Times carry nanoseconds, and 64 bits of those
  // reach back from 1970 only to 1677, so year 1 is refused rather than wrapped to another date.
  struct Case {
    std::string name, content, error;  // empty error: opens
  } cases[] = {
      {"10000 records and tombstones", content(1, 10000, 10000), ""},
      {"lists null", R"({"schema":1,"records":null,"tombstones":null})", ""},
      {"10001 records", content(1, 10001, 0), "sync package: invalid payload limits"},
      {"10001 tombstones", content(1, 0, 10001), "sync package: invalid payload limits"},
      {"schema 2", content(2, 0, 0), "sync package: invalid payload limits"},
      {"no schema", R"({"records":[]})", "sync package: invalid payload limits"},
      {"not JSON", "records", "sync package: decode payload: "},
      {"negative version", R"({"schema":1,"records":[{"Version":-1}]})", "sync package: decode payload: "},
      {"data not base64", R"({"schema":1,"records":[{"Data":"***"}]})", "sync package: decode payload: "},
      {"time out of range", R"({"schema":1,"tombstones":[{"DeletedAt":"0001-01-01T00:00:00Z"}]})",
       "sync package: decode payload: "},
      {"records not a list", R"({"schema":1,"records":{}})", "sync package: decode payload: "},
  };
  for (const auto& c : cases) {
    ExpectOutcome(syncpkg::Open(SealWith("long enough pass", c.content, vault::kSyncPackageLabel),
                                Pass("long enough pass")),
                  c.error, c.name);
  }
}

}  // namespace
}  // namespace velmorane::synccrypto
