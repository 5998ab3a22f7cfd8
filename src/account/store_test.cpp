/*
 * Tests Store on a real file in a temporary folder, with fixed keys where sealing has to work.
 * Some tests open the same path through a second Store, to act as another writer or with another
 * key; mutex and cached lock state belong to one object, so the file is what the two share. Others
 * swap the protector or its key source for one that records, refuses or counts.
 */
#include "account/store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "account/testing.hpp"
#include "base/files.hpp"

namespace velmorane::account {
namespace {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("account-store-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    // The data folder does not exist yet, so the first save has to create it too.
    path_ = (dir_ / "data" / "account.dat").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  Profile sample() {
    Profile p;
    p.ServerURL = "https://sync.example";
    p.UserID = "u1";
    p.DeviceID = "d1";
    p.RefreshToken = "rt";
    p.AccessToken = "at";
    p.MasterSecret = SecretBytes(Blob(32, 9));
    return p;
  }

  std::vector<std::string> folderNames() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(fs::path(path_).parent_path())) out.push_back(e.path().filename());
    return out;
  }

  fs::path dir_;
  std::string path_;
};

// A key source that counts how often the file is opened.
class CountingKey final : public KeySource {
 public:
  base::Result<SecretBytes> Key(bool) override {
    ++calls;
    return SecretBytes(Blob(32, 3));
  }
  int calls = 0;
};

// The lock's state is asked for every keystroke while the vaults are
// locked: it follows every change of the file, by this store or another
// one, and opens the file only when it changed.
TEST_F(StoreTest, LockActiveFollowsTheFileAndOpensItOnlyWhenChanged) {
  auto keys = std::make_shared<CountingKey>();
  Store store(path_, SealWith(keys));
  Store other(path_, SealWith(keys));
  EXPECT_EQ(store.LockActive(), false) << "no profile";
  Profile p = sample();
  ASSERT_TRUE(store.Save(p));
  // The steps build on each other, each starting from the file the last one left. A PIN saved by
  // the other store costs one open: the identity differs, the first ask loads the file and the
  // next two are answered from memory. A save by the store itself costs none, as saving notes the
  // lock state, and a removed file is recognised without opening anything.
  struct Step {
    const char* name;
    std::function<void()> change;
    bool active;
    int opens;  // by the first of three asks; the others open nothing
  } steps[] = {
      {"own save", [] {}, false, 0},
      {"PIN set by another store", [&] { p.Lock.Enabled = true; ASSERT_TRUE(other.Save(p)); }, true, 1},
      {"device unlock only", [&] { p.Lock = {}; p.Lock.DeviceAuth = "polkit"; ASSERT_TRUE(other.Save(p)); }, true, 1},
      {"own save without a lock", [&] { p.Lock = {}; ASSERT_TRUE(store.Save(p)); }, false, 0},
      {"file removed", [&] { fs::remove(path_); }, false, 0},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    // Read after the change, since saving may ask for the key as well and must not be counted.
    int before = keys->calls;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(store.LockActive(), s.active);
    EXPECT_EQ(keys->calls - before, s.opens);
  }
  ASSERT_TRUE(base::WriteFileAtomic(path_, "not sealed", 0600));
  EXPECT_FALSE(store.LockActive()) << "an unreadable profile is an error, not an open lock";
}

TEST_F(StoreTest, MissingFileIsNotConfigured) {
  Store store(path_, testing::FixedProtector());
  auto loaded = store.Load();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(base::Is(loaded.error(), ErrNotConfigured));
  EXPECT_EQ(loaded.error().message(), "account: not configured");
}

TEST_F(StoreTest, SavedProfileIsSealedPrivateAndLoadsAgain) {
  Store store(path_, testing::FixedProtector());
  ASSERT_TRUE(store.Save(sample()));
  std::string raw = base::ReadFile(path_).value();
  EXPECT_EQ(raw.find("sync.example"), std::string::npos);
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(fs::path(path_).parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  auto loaded = store.Load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->ServerURL, "https://sync.example");
  EXPECT_EQ(loaded->MasterSecret.copy(), Blob(32, 9));
}

TEST_F(StoreTest, UnreadableFilesNameTheirFailure) {
  Store mine(path_, testing::FixedProtector(1));
  ASSERT_TRUE(mine.Save(sample()));
  std::string sealed = base::ReadFile(path_).value();
  struct Case {
    const char* name;
    std::string bytes;
    std::shared_ptr<Protector> protector;
    std::string prefix;
  };
  std::string flipped = sealed;
  flipped.back() ^= 1;
  std::vector<Case> cases = {
      {"another user's key", sealed, testing::FixedProtector(2), "account: open local profile: "},
      {"damaged", flipped, testing::FixedProtector(1), "account: open local profile: "},
      {"empty", "", testing::FixedProtector(1), "account: open local profile: "},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(path_, c.bytes));
    Store store(path_, c.protector);
    auto loaded = store.Load();
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().message().rfind(c.prefix, 0), 0u) << c.name << ": " << loaded.error().message();
    // Update treats ErrNotConfigured as leave to start from an empty profile, so reporting a
    // damaged file that way would get it overwritten.
    EXPECT_FALSE(base::Is(loaded.error(), ErrNotConfigured)) << c.name;
  }

  // Sealed under the same key that mine uses, so opening succeeds and only the decoding can fail.
  // That tells the second prefix from the first.
  auto notJSON = testing::FixedProtector(1)->Protect(synccrypto::ByteView(
      reinterpret_cast<const std::uint8_t*>("not json"), 8), true);
  ASSERT_TRUE(notJSON);
  ASSERT_TRUE(base::WriteFileAtomic(path_, std::string(notJSON->begin(), notJSON->end())));
  auto loaded = mine.Load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message().rfind("account: decode profile: ", 0), 0u) << loaded.error().message();
}

TEST_F(StoreTest, FailedWriteKeepsTheOldProfileAndNoTemporaryFile) {
  Store store(path_, testing::FixedProtector());
  ASSERT_TRUE(store.Save(sample()));

  // A full disk, as the file system reports it to the writer.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit tiny = old;
  // Writing past this limit fails with an error instead of ending the process, because SIGXFSZ is
  // ignored. Only the soft limit is lowered, so it can be raised again without privileges, and the
  // 4096 characters of the name take the sealed text far beyond 16 bytes.
  tiny.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  Profile bigger = sample();
  bigger.Name = std::string(4096, 'x');
  auto saved = store.Save(bigger);
  // Restored before the checks, because the limit holds for the whole process and would break
  // later writes.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);

  EXPECT_FALSE(saved);
  EXPECT_EQ(folderNames(), std::vector<std::string>{"account.dat"});
  auto loaded = store.Load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  // sample() leaves Name empty, so an empty name shows that the old profile is the one still
  // there.
  EXPECT_TRUE(loaded->Name.empty());
}

// Sealing comes before the folder and file are touched, so a refusal leaves nothing behind.
TEST_F(StoreTest, ProtectFailureWritesNothing) {
  struct Refusing final : Protector {
    base::Result<Blob> Protect(ByteView, bool) override { return base::Fail("no key"); }
    base::Result<SecretBytes> Unprotect(ByteView) override { return base::Fail("no key"); }
  };
  Store store(path_, std::make_shared<Refusing>());
  auto saved = store.Save(sample());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "account: protect local profile: no key");
  EXPECT_FALSE(fs::exists(path_));
}

// The first save finds no file and passes true, the second finds one and passes false. The
// recorder hands the sealing on to a working protector, since the second save needs the file the
// first one made.
TEST_F(StoreTest, KeyMayBeMadeOnlyForTheFirstFile) {
  struct Recording final : Protector {
    std::vector<bool> asked;
    std::shared_ptr<Protector> inner = testing::FixedProtector();
    base::Result<Blob> Protect(ByteView plain, bool mayCreate) override {
      asked.push_back(mayCreate);
      return inner->Protect(plain, mayCreate);
    }
    base::Result<SecretBytes> Unprotect(ByteView sealed) override { return inner->Unprotect(sealed); }
  };
  auto recording = std::make_shared<Recording>();
  Store store(path_, recording);
  ASSERT_TRUE(store.Save(sample()));
  ASSERT_TRUE(store.Save(sample()));
  EXPECT_EQ(recording->asked, (std::vector<bool>{true, false}));
}

TEST_F(StoreTest, UpdateChangesOnlyItsOwnFields) {
  Store store(path_, testing::FixedProtector());
  ASSERT_TRUE(store.Save(sample()));

  // A renewal that read the profile before the PIN was set must not undo
  // the PIN when it stores its tokens.
  auto renewal = store.Load().value();
  ASSERT_TRUE(store.Update([](Profile& p) {
    p.Lock.Enabled = true;
    p.Lock.Salt = Blob(16, 1);
    p.Lock.Hash = Blob(32, 2);
    return base::Ok();
  }));
  ASSERT_TRUE(store.Update([&](Profile& p) {
    p.AccessToken = renewal.AccessToken + "-new";
    return base::Ok();
  }));
  auto loaded = store.Load().value();
  EXPECT_TRUE(loaded.Lock.Enabled);
  EXPECT_EQ(loaded.Lock.Hash, Blob(32, 2));
  EXPECT_EQ(loaded.AccessToken, "at-new");

  auto refused = store.Update([](Profile& p) {
    // Changes the loaded copy and then fails, so the test would notice if Update saved despite the
    // error.
    p.UserID = "changed";
    return base::Fail("no");
  });
  EXPECT_FALSE(refused);
  EXPECT_EQ(store.Load().value().UserID, "u1");
}

TEST_F(StoreTest, UpdateStartsFromEmptyWithoutAFileButNotOverADamagedOne) {
  Store store(path_, testing::FixedProtector());
  auto made = store.Update([](Profile& p) {
    p.ServerURL = "https://a.example";
    return base::Ok();
  });
  ASSERT_TRUE(made);
  EXPECT_EQ(store.Load().value().ServerURL, "https://a.example");

  // Opens the same file under another key. The load fails with something other than
  // ErrNotConfigured, so Update returns before calling change, and the first store can still read
  // its profile.
  Store foreign(path_, testing::FixedProtector(99));
  EXPECT_FALSE(foreign.Update([](Profile&) { return base::Ok(); }));
  EXPECT_EQ(store.Load().value().ServerURL, "https://a.example");
}

}  // namespace
}  // namespace velmorane::account
