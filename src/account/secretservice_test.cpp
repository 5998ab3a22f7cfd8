// The profile key in a real Secret Service (a keyring daemon on a private
// D-Bus session), and the key file used when none is reachable.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "account/store.hpp"
#include "base/log.hpp"
#include "tests/support/process.hpp"

namespace velmorane::account {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Child;

// Gives each test an empty directory tree and a captured log. The process id in the directory name
// keeps two runs of this binary apart, but the tests of one run share the name, so both SetUp and
// TearDown clear it.
class KeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "run");
    // Mode 0700, as the XDG rules ask of a runtime directory.
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    base::SetLogSink([this](std::string_view line) { log_.emplace_back(line); });
  }
  void TearDown() override {
    // The sink holds a pointer to this fixture, so it is taken out before log_ goes away.
    base::SetLogSink({});
    fs::remove_all(dir_);
  }

  Profile sample() {
    Profile p;
    p.ServerURL = "https://sync.example";
    p.MasterSecret = SecretBytes(Blob(32, 3));
    return p;
  }
  std::string keyFile() const { return (dir_ / "config" / "velmorane" / "account.key").string(); }
  std::string profileFile() const { return (dir_ / "data" / "account.dat").string(); }
  // A store as a new process builds it: nothing cached.
  Store freshStore() { return Store(profileFile(), SealWith(SecretServiceKey(keyFile()))); }

  fs::path dir_ = fs::temp_directory_path() / ("account-keys-" + std::to_string(::getpid()));
  std::vector<std::string> log_;
};

TEST_F(KeyTest, KeyLivesInTheSecretService) {
  std::vector<std::string> env = {"HOME=" + dir_.string(), "XDG_DATA_HOME=" + (dir_ / "data-home").string(),
                                  "XDG_RUNTIME_DIR=" + (dir_ / "run").string()};
  // Without forking, the daemon stays this test's child; it prints its address to descriptor 1,
  // where firstLine picks it up.
  Child bus("/usr/bin/dbus-daemon", {"--session", "--nofork", "--print-address=1"}, env);
  auto address = bus.firstLine(10s);
  ASSERT_TRUE(address) << bus.err();
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + *address);
  // Started only once env holds the bus address. With --unlock the daemon reads the password from
  // standard input up to its end, so the input must be closed after the write.
  Child keyring("/usr/bin/gnome-keyring-daemon", {"--foreground", "--unlock", "--components=secrets"}, env);
  keyring.write("test-password");
  keyring.closeStdin();

  ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
  // The bus goes away before this process does.
  GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(conn, nullptr);
  // GIO ends the process by default when a shared bus connection closes, which would kill the
  // whole test run once the bus child stops.
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  // The keyring takes its name on the bus a moment after it starts.
  for (int i = 0; i < 200; ++i) {
    GVariant* owner = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", "org.freedesktop.secrets"), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    bool has = false;
    if (owner != nullptr) {
      g_variant_get(owner, "(b)", &has);
      g_variant_unref(owner);
    }
    if (has) break;
    // 200 rounds of 50 ms allow about ten seconds of sleep, besides the time the calls take.
    std::this_thread::sleep_for(50ms);
  }

  Store store = freshStore();
  ASSERT_TRUE(store.Save(sample()));
  // No key file and no warning together show that the key went to the keyring and not to the
  // fallback.
  EXPECT_FALSE(fs::exists(keyFile()));
  EXPECT_TRUE(log_.empty());
  // A second store has no cached key, so this load succeeds only if the key can be read back from
  // the keyring.
  auto loaded = freshStore().Load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->ServerURL, "https://sync.example");
  g_object_unref(conn);
}

TEST_F(KeyTest, WithoutASecretServiceTheKeyFileIsPrivateAndWarnedOnce) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir_ / "no-bus").string()).c_str(), 1);
  Store store = freshStore();
  ASSERT_TRUE(store.Save(sample()));
  // The second save needs the key again; the single log line below shows that it brings no second
  // warning.
  ASSERT_TRUE(store.Save(sample()));
  ASSERT_TRUE(fs::exists(keyFile()));
  // Exactly 0600: a bit for group or others would fail the comparison.
  EXPECT_EQ(fs::status(keyFile()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::file_size(keyFile()), 32u);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_NE(log_[0].find("no Secret Service is reachable"), std::string::npos);

  auto loaded = freshStore().Load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->MasterSecret.copy(), Blob(32, 3));

  // With the key gone, a new key would orphan the profile: no save.
  fs::remove(keyFile());
  // The earlier store may still hold the key in memory; a fresh one has to look for the file.
  Store orphan = freshStore();
  auto saved = orphan.Save(sample());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "account: protect local profile: no profile key is stored for this user");
  // The refused save must not leave a new key behind either.
  EXPECT_FALSE(fs::exists(keyFile()));
}

// Programs of one user started side by side each make the key: all of them
// must end with the one key that stays in the file.
TEST_F(KeyTest, ProgramsStartedTogetherKeepOneKey) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir_ / "no-bus").string()).c_str(), 1);
  // The race depends on timing, so it is run 20 times, each from a state without a key.
  for (int round = 0; round < 20; ++round) {
    fs::remove_all(dir_ / "config");
    std::vector<std::shared_ptr<KeySource>> sources;
    for (int i = 0; i < 6; ++i) sources.push_back(SecretServiceKey(keyFile()));
    // One slot per thread, so the writes need no lock. A failed call leaves its slot empty, which
    // the comparison below reports.
    std::vector<Blob> keys(sources.size());
    std::vector<std::thread> starts;
    for (std::size_t i = 0; i < sources.size(); ++i) {
      starts.emplace_back([&, i] {
        auto key = sources[i]->Key(true);
        if (key) keys[i] = key->copy();
      });
    }
    for (auto& t : starts) t.join();
    // With create unset, this seventh source can only return the key that stayed on disk.
    auto kept = SecretServiceKey(keyFile())->Key(false);
    ASSERT_TRUE(kept) << kept.error().message();
    for (const auto& k : keys) ASSERT_EQ(k, kept->copy()) << "round " << round;
    // Files used on the way to the final key must be gone, whichever program won.
    for (const auto& e : fs::directory_iterator(dir_ / "config" / "velmorane")) EXPECT_EQ(e.path().filename(), "account.key");
  }
}

}  // namespace
}  // namespace velmorane::account
