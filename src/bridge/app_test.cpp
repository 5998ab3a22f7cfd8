/*
 * Runs App through start, bound page calls and shutdown with faked services and a real vault store
 * in a temporary folder. The fixture builds a Services bundle around the fakes, and the event sink
 * and fatal handler write to the same journal as they do, so one list shows the order across
 * services and page events. Idle time comes from a fake clock that the tests push forward, while
 * the lock ticker runs in real milliseconds beside the test thread. The failure flags take effect
 * during Startup, so a test sets them before calling it.
 */
#include "bridge/app.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "base/log.hpp"
#include "base/random.hpp"
#include "bridge/bindings.hpp"
#include "bridge/common/hostkeyprompt.hpp"
#include "bridge/common/terminalregistrar.hpp"
#include "bridge/common/vaultaccess.hpp"
#include "bridge/platform/platformapi.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Every fake writes what happened to it into one journal, so a test can
// read the order in which App drove them.
class Journal {
 public:
  // Takes the lock because entries also come from outside the test thread, such as the lock
  // ticker's events and the caller threads of the concurrency test.
  void add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  // Returns a copy made under the lock, so a matcher can walk it while other threads go on adding.
  std::vector<std::string> entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // Matches a whole entry, not a part of it: an event that gained a payload would no longer equal
  // "emit vaults:changed". Both iterators must come from the one local copy, since a second
  // entries() call would return another vector.
  bool has(const std::string& entry) {
    auto e = entries();
    return std::find(e.begin(), e.end(), entry) != e.end();
  }
  void clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

struct FakeSessions : SessionRegistry {
  explicit FakeSessions(Journal& journal) : j(journal) {}
  int ActiveLen() override { return active.load(); }
  void CloseAll() override { j.add("sessions.CloseAll"); }
  Journal& j;
  // Atomic because bound calls may read the count from several threads at once.
  std::atomic<int> active{0};
};

// Keeps the hook App installs, so a test can call it as the data plane would for a keystroke; true
// means the input may reach the terminal.
struct FakeDataPlane : DataPlane {
  explicit FakeDataPlane(Journal& journal) : j(journal) {}
  base::Status Start() override {
    j.add("dataplane.Start");
    // The start is journaled before this check, so a failed start still leaves "dataplane.Start"
    // in the journal.
    if (fail) return base::Fail("port in use");
    return base::Ok();
  }
  base::Status Close() override {
    j.add("dataplane.Close");
    return base::Ok();
  }
  void SetPageOrigin(std::string o) override { origin = std::move(o); }
  void SetActivityHook(std::function<bool(std::string_view)> h) override { hook = std::move(h); }
  Journal& j;
  bool fail = false;
  std::string origin;
  std::function<bool(std::string_view)> hook;
};

struct FakeToolServer : ToolServer {
  explicit FakeToolServer(Journal& journal) : j(journal) {}
  base::Status Start() override {
    j.add("tools.Start");
    return base::Ok();
  }
  void Close(const base::Context& ctx) override {
    // Records whether the context carried a time limit. The order test shuts down with a
    // background context and still expects "(deadline)", so App has to set a limit of its own
    // here.
    j.add(ctx.Deadline() ? "tools.Close(deadline)" : "tools.Close");
  }
  Journal& j;
};

struct FakeForwards : ForwardManager {
  explicit FakeForwards(Journal& journal) : j(journal) {}
  void Close() override { j.add("forwards.Close"); }
  Journal& j;
};

struct FakeLocalAgents : LocalAgentManager {
  explicit FakeLocalAgents(Journal& journal) : j(journal) {}
  // A fixed 2, which the bindings test adds to the terminal count.
  int ActiveLen() override { return 2; }
  void Close() override { j.add("agents.Close"); }
  Journal& j;
};

struct FakeShared : SharedSessions {
  explicit FakeShared(Journal& journal) : j(journal) {}
  void CloseAll() override { j.add("shared.CloseAll"); }
  // This entry is the tests' evidence that a keystroke was accepted and counted as the owner's
  // input.
  void NoteOwnerInput(std::string_view id) override { j.add("shared.Note " + std::string(id)); }
  Journal& j;
};

struct FakeKnowledge : Knowledge {
  explicit FakeKnowledge(Journal& journal) : j(journal) {}
  void ApplyDefaults() override { j.add("knowledge.Defaults"); }
  base::Status Load(const std::string&) override {
    j.add("knowledge.Load");
    return base::Ok();
  }
  Journal& j;
};

// With a profile set, Load returns it; without one it returns loadError. The default error means
// that no account exists, which is an ordinary start; a test puts another error there to stand for
// a profile that cannot be read.
struct FakeAccounts : AccountStore {
  base::Result<AccountProfile> Load() override {
    if (!profile) return base::Fail(loadError);
    return *profile;
  }
  base::Status Save(const AccountProfile& p) override {
    profile = p;
    return base::Ok();
  }
  std::optional<AccountProfile> profile;
  base::Error loadError = ErrAccountNotConfigured;
};

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the name is chosen here. The folder is not created, so App has to make it during
    // Startup, and the order test can check the permissions it was given.
    dir_ = fs::temp_directory_path() / ("velmorane-app-" + base::RandomHex(8).value());
    ::setenv("VELMORANE_DATA_DIR", dir_.c_str(), 1);
    // Log lines may arrive from App's other threads, hence the separate mutex around logs_.
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(logMu_);
      logs_.emplace_back(line);
    });
  }
  void TearDown() override {
    // The sink captures the fixture, so it must be gone before the fixture's members are
    // destroyed.
    base::SetLogSink(nullptr);
    ::unsetenv("VELMORANE_DATA_DIR");
    fs::remove_all(dir_);
  }

  // Sessions, data plane and accounts are the fixture's own objects, which tests can reach and
  // change. The other fakes are new on each call and are seen only through the journal. The
  // lambdas capture the fixture, so an App built from this must not outlive it.
  Services services() {
    Services s;
    s.sessions = sessions;
    s.dataPlane = dataPlane;
    s.toolServer = std::make_shared<FakeToolServer>(j);
    s.forwards = std::make_shared<FakeForwards>(j);
    s.localAgents = std::make_shared<FakeLocalAgents>(j);
    s.sharedSessions = std::make_shared<FakeShared>(j);
    s.knowledge = std::make_shared<FakeKnowledge>(j);
    s.openVaultStore = [this](const std::string& path) -> base::Result<std::shared_ptr<vault::Store>> {
      j.add("vault.Open");
      // The path is recorded before the failure check, so dbPaths also holds attempts that failed.
      dbPaths.push_back(path);
      if (vaultFails) return base::Fail("disk I/O error");
      auto opened = vault::OpenStore(path, vault::StoreOptions{&clock, {}});
      // Keeps the store App is using, so tests can lock or inspect it directly. With several
      // starts in one test, this is the latest one opened.
      if (opened) store = *opened;
      return opened;
    };
    // Opening the account store leaves no journal entry, so the exact order lists do not show it.
    s.openAccountStore = [this](const std::string&) { return accounts; };
    s.clock = &clock;
    // The tick is real time while idleness is measured on the fake clock: a test advances the
    // clock, then sleeps a few milliseconds for a tick to notice.
    s.lockTickInterval = 5ms;
    return s;
  }

  std::unique_ptr<App> makeApp() {
    auto app = std::make_unique<App>(services(), dir_.string());
    app->SetEventSink([this](const base::Context&, std::string_view name, std::string payload) {
      // An empty payload adds no trailing space, so such an event is journaled as just "emit
      // vaults:changed".
      j.add("emit " + std::string(name) + (payload.empty() ? "" : " " + payload));
    });
    // Only journals the message, so a fatal start can be checked and the test goes on.
    app->SetFatal([this](const std::string& message) { j.add("fatal " + message); });
    return app;
  }

  std::vector<std::string> logs() {
    std::lock_guard lock(logMu_);
    return logs_;
  }

  // Declared before the fakes that hold a reference to it, so it is built first and destroyed
  // last.
  Journal j;
  std::shared_ptr<FakeSessions> sessions = std::make_shared<FakeSessions>(j);
  std::shared_ptr<FakeDataPlane> dataPlane = std::make_shared<FakeDataPlane>(j);
  std::shared_ptr<FakeAccounts> accounts = std::make_shared<FakeAccounts>();
  // Null until a vault store has opened; a start that fails earlier leaves it that way.
  std::shared_ptr<vault::Store> store;
  base::FakeClock clock{base::WallTime(std::chrono::hours(480000))};
  bool vaultFails = false;
  std::vector<std::string> dbPaths;
  fs::path dir_;
  std::mutex logMu_;
  std::vector<std::string> logs_;
};

TEST_F(AppTest, StartsAndStopsServicesInOrder) {
  auto app = makeApp();
  app->Startup(base::Context::Background());
  app->Shutdown(base::Context::Background());

  // ElementsAre demands exactly this list, so an extra or missing call fails as well as a swapped
  // one. The data plane is the first service to start and the last of the journaled ones to close.
  EXPECT_THAT(j.entries(),
              ElementsAre("knowledge.Defaults", "dataplane.Start", "tools.Start", "knowledge.Load", "vault.Open",
                          "emit vaults:changed", "shared.CloseAll", "agents.Close", "tools.Close(deadline)",
                          "forwards.Close", "sessions.CloseAll", "dataplane.Close"));
  // HasMaster returns a Result, so false here means that the call failed because the store is
  // closed, not that there is no master.
  EXPECT_FALSE(store->HasMaster()) << "the vault store closes last";
  // The mask leaves the owner, group and other bits, so this holds only if group and others have
  // no access at all.
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(dbPaths, std::vector<std::string>{(dir_ / "vaults.db").string()});
  EXPECT_EQ(app->vaultAccess().vaultStore().error().message(), "bridge: vault storage is unavailable");
}

// A keystroke reaches a terminal only while the interface is unlocked:
// behind a PIN or device unlock, with the master locked or the idle lock
// due, the data plane drops it, whatever the page sends. Without a lock,
// vaults locked by hand do not stop the terminals.
TEST_F(AppTest, KeystrokesAreDroppedWhileTheInterfaceIsLocked) {
  // Startup uses this secret to create the master and then locks it again, which is why
  // UnlockMaster with the same bytes succeeds in the second case.
  const std::vector<std::uint8_t> secret(32, 7);
  accounts->profile = AccountProfile{.masterSecret = secret, .masterReady = true, .lockEnabled = true};
  auto app = makeApp();
  app->Startup(base::Context::Background());
  ASSERT_TRUE(dataPlane->hook);
  ASSERT_FALSE(store->MasterUnlocked()) << "a start behind the lock opens nothing";
  // The cases run in order on one App and each builds on the state left by the one before, so they
  // cannot be reordered or run alone. The idle case advances 301 seconds, one past the five-minute
  // delay of 300; the input must be dropped whether or not a tick has locked the store by then.
  // The last case leaves the store locked by LockAll and removes only the interface lock.
  struct Case {
    const char* name;
    std::function<void()> set;
    bool delivered;
  } cases[] = {
      {"PIN, master locked at start", [] {}, false},
      {"PIN, unlocked", [&] { ASSERT_TRUE(store->UnlockMaster(secret)); }, true},
      {"PIN, idle past the lock delay", [&] { clock.Advance(std::chrono::seconds(301)); }, false},
      {"PIN, locked", [&] { store->LockAll(); }, false},
      {"device unlock only", [&] { accounts->profile->lockEnabled = false; accounts->profile->deviceAuth = "polkit"; }, false},
      {"profile unreadable", [&] { accounts->profile.reset(); accounts->loadError = base::Error("account: open local profile: no key"); }, false},
      {"no lock, vaults locked by hand", [&] { accounts->loadError = ErrAccountNotConfigured; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.set();
    // Cleared after set(), so a note found below can only come from this case's keystroke.
    j.clear();
    EXPECT_EQ(dataPlane->hook("s1"), c.delivered);
    EXPECT_EQ(j.has("shared.Note s1"), c.delivered);
  }
  app->Shutdown(base::Context::Background());
}

// On the fake clock, input arrives at minute 4. At minute 8 only 4 minutes have been idle, so the
// vaults stay open; at minute 10 it is 6 minutes, past the limit of 5, and they lock. Without the
// input, minute 8 would already be too late.
TEST_F(AppTest, AutoLockTickerLocksAfterInactivityAndInputPostponesIt) {
  auto app = makeApp();
  app->Startup(base::Context::Background());
  // There is no account in this test, so the start creates no master and the test sets one itself.
  ASSERT_TRUE(store->SetMaster(std::vector<std::uint8_t>(32, 1)));
  ASSERT_TRUE(store->MasterUnlocked());
  // The default policy locks after five idle minutes.
  clock.Advance(4min);
  ASSERT_TRUE(dataPlane->hook);
  EXPECT_TRUE(dataPlane->hook("s1"));
  clock.Advance(4min);
  std::this_thread::sleep_for(50ms);  // several ticks
  EXPECT_TRUE(store->MasterUnlocked());
  EXPECT_TRUE(j.has("shared.Note s1"));
  // Removes any earlier "vaults:changed", which would end the wait below before the lock has
  // happened.
  j.clear();
  clock.Advance(2min);
  // Polls for at most 400 times 5 ms, about two seconds, and leaves as soon as the event appears.
  for (int i = 0; i < 400 && !j.has("emit vaults:changed"); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(store->MasterUnlocked());
  EXPECT_TRUE(j.has("emit vaults:changed")) << "the page learns of the lock at once";
  app->Shutdown(base::Context::Background());
  EXPECT_THAT(logs(), testing::Contains(HasSubstr("bridge: vaults locked after inactivity")));
}

TEST_F(AppTest, FailingVaultStoreStopsStartupBeforeAutoLockAndSync) {
  vaultFails = true;
  auto app = makeApp();
  app->Startup(base::Context::Background());
  auto unavailable = app->vaultAccess().vaultStore();
  ASSERT_FALSE(unavailable);
  EXPECT_TRUE(base::Is(unavailable.error(), ErrVaultUnavailable));
  // The exact text matters: the caller gets this general message, while the cause, "disk I/O
  // error", appears in the log.
  EXPECT_EQ(unavailable.error().message(), "bridge: vault storage is unavailable");
  EXPECT_THAT(logs(), testing::Contains(HasSubstr("bridge: vault unavailable: disk I/O error")));
  app->Shutdown(base::Context::Background());
  auto e = j.entries();
  // Checked after Shutdown, so it covers the whole run and not just the start.
  EXPECT_THAT(e, testing::Not(testing::Contains("emit vaults:changed")));
}

TEST_F(AppTest, FatalWhenTheDataPlaneCannotStart) {
  dataPlane->fail = true;
  auto app = makeApp();
  app->Startup(base::Context::Background());
  // The list ends at the fatal entry: tools, knowledge loading and the vault must not be touched
  // after the data plane has failed.
  EXPECT_THAT(j.entries(), ElementsAre("knowledge.Defaults", "dataplane.Start", "fatal start data plane: port in use"));
  // Shutdown must also cope with a start that broke off halfway.
  app->Shutdown(base::Context::Background());
}

TEST_F(AppTest, AccountProfileDecidesTheAutomaticUnlock) {
  // The master opens by itself only for a ready 32-byte secret with neither PIN nor device unlock,
  // and the idle lock is then switched off. The profile values are, in order, masterSecret,
  // masterReady, lockEnabled and deviceAuth.
  struct Case {
    const char* name;
    std::optional<AccountProfile> profile;
    bool masterBefore;  // a master exists in the store before the start
    bool unlockedAfter;
    bool neverLocks;    // the lock policy became 0
  };
  std::vector<std::uint8_t> secret32(32, 7), secret31(31, 7);
  const std::vector<Case> cases = {
      {"no account", std::nullopt, false, false, false},
      {"secret not ready", AccountProfile{secret32, false, false, ""}, false, false, false},
      {"31-byte secret", AccountProfile{secret31, true, false, ""}, false, false, false},
      {"creates the master", AccountProfile{secret32, true, false, ""}, false, true, true},
      {"unlocks the master", AccountProfile{secret32, true, false, ""}, true, true, true},
      {"PIN lock keeps the vaults locked", AccountProfile{secret32, true, true, ""}, true, false, false},
      {"device unlock keeps the vaults locked", AccountProfile{secret32, true, false, "device"}, true, false, false},
      // A master created behind the interface lock must not stay open.
      {"new master behind the PIN is locked", AccountProfile{secret32, true, true, ""}, false, false, false},
  };
  int run = 0;
  for (const auto& c : cases) {
    ::setenv("VELMORANE_DATA_DIR", (dir_ / std::to_string(run++)).c_str(), 1);
    // run was already advanced when the variable was set, so run - 1 is this case's folder: 0 for
    // the first case, 1 for the second.
    if (c.masterBefore) {
      fs::create_directories(dir_ / std::to_string(run - 1));
      auto seed = vault::OpenStore(dir_ / std::to_string(run - 1) / "vaults.db").value();
      ASSERT_TRUE(seed->SetMaster(secret32));
      // Closed before App opens the same file, so the start finds a master already on disk rather
      // than a second open store.
      ASSERT_TRUE(seed->Close());
    }
    accounts->profile = c.profile;
    auto s = services();
    App app(std::move(s), dir_.string());
    app.Startup(base::Context::Background());
    // These checks must come before Shutdown, because the closed store no longer answers.
    EXPECT_EQ(store->MasterUnlocked(), c.unlockedAfter) << c.name;
    EXPECT_EQ(store->LockAfter().value == std::chrono::seconds(0), c.neverLocks) << c.name;
    // A master is expected if it was seeded, if the start opened it, or in the case that creates
    // one and locks it again. That last case is recognised by its name beginning with "new
    // master", so renaming it breaks this check.
    EXPECT_EQ(store->HasMaster().value(), c.masterBefore || c.unlockedAfter || std::string(c.name).find("new master") == 0)
        << c.name;
    app.Shutdown(base::Context::Background());
  }
}

// A load error other than "not configured" costs only the automatic unlock: it is logged, and the
// vault store opens all the same.
TEST_F(AppTest, AccountLoadErrorIsLoggedAndStartContinues) {
  accounts->loadError = base::Error("decode profile: bad json");
  auto app = makeApp();
  app->Startup(base::Context::Background());
  EXPECT_TRUE(app->vaultAccess().vaultStore());
  EXPECT_THAT(logs(), testing::Contains(HasSubstr("bridge: account unavailable: decode profile: bad json")));
  app->Shutdown(base::Context::Background());
}

TEST_F(AppTest, DataDirectoryIsAlwaysAbsolute) {
  // The working directory belongs to the whole process, so it is put back at the end for the tests
  // that follow.
  auto cwd = fs::current_path();
  fs::current_path(fs::temp_directory_path());
  ::setenv("VELMORANE_DATA_DIR", "  rel/dir/../data  ", 1);
  // The spaces are trimmed, the relative path is joined to the working directory, and "dir/.."
  // cancels out, leaving "rel/data" under the temporary folder.
  EXPECT_EQ(velmoraneDataDir().value(), (fs::temp_directory_path() / "rel/data").string());
  ::setenv("VELMORANE_DATA_DIR", "   ", 1);
  ::setenv("HOME", "/home/someone", 1);
  // A variable of nothing but spaces counts as unset, so the folder falls back to the home
  // directory.
  EXPECT_EQ(velmoraneDataDir().value(), "/home/someone/.velmorane");
  ::setenv("HOME", "relative-home", 1);
  // A relative home is refused rather than resolved, since the data folder would then depend on
  // where the program was started.
  EXPECT_THAT(velmoraneDataDir().error().message(), HasSubstr("locate home directory: "));
  fs::current_path(cwd);
}

TEST_F(AppTest, QADownloadStartsEveryRunWithAFreshDatabase) {
  for (int run = 0; run < 2; ++run) {
    auto app = App::NewQADownloadApp(dir_.string(), services()).value();
    // Download mode includes the other two, so all three flags must be set.
    EXPECT_TRUE(app->qaMode() && app->qaLiveAccount() && app->qaDownload());
    app->Startup(base::Context::Background());
    app->Shutdown(base::Context::Background());
  }
  ASSERT_EQ(dbPaths.size(), 2u);
  EXPECT_NE(dbPaths[0], dbPaths[1]);
  for (const fs::path p : dbPaths) {
    EXPECT_EQ(p.filename(), "vaults.db");
    // Each database lies at download-runs/run-…/vaults.db under the data folder; two parent steps
    // lead from the file to download-runs.
    EXPECT_EQ(p.parent_path().parent_path(), dir_ / "download-runs");
    EXPECT_EQ(p.parent_path().filename().string().rfind("run-", 0), 0u);
  }
}

TEST_F(AppTest, PlainQAModeKeepsItsDataFolder) {
  auto app = App::NewQAApp(dir_.string() + "/./", services()).value();
  // The path is normalised, "/./" becoming "/", but stays the same folder, without a subfolder for
  // the run.
  EXPECT_EQ(app->qaDataDir(), dir_.string() + "/");
  app->Startup(base::Context::Background());
  app->Shutdown(base::Context::Background());
  EXPECT_TRUE(j.has("vault.Open"));
}

TEST_F(AppTest, LaunchQueueEmitsOnlyAfterStartupAndDrainsOnce) {
  auto app = makeApp();
  Bindings bindings(*app);
  // Queued before the start, so no event goes out yet, but the folder stays in the queue and comes
  // back first below.
  app->platform().QueueLocalShellLaunch("/first");
  EXPECT_FALSE(j.has("emit app:open-local-shell"));
  app->Startup(base::Context::Background());
  app->platform().QueueLocalShellLaunch("");
  EXPECT_TRUE(j.has("emit app:open-local-shell"));
  auto ctx = base::Context::Background();
  // Both launches return in the order they were queued, the empty folder included. The method is
  // refused while the interface is locked; with no account here there is no lock.
  EXPECT_EQ(bindings.Invoke(ctx, "TakeLocalShellLaunches", "[]").value(), R"(["/first",""])");
  // The first call emptied the queue, and an empty queue is answered as null, not as [].
  EXPECT_EQ(bindings.Invoke(ctx, "TakeLocalShellLaunches", "[]").value(), "null");
  app->Shutdown(ctx);
}

TEST_F(AppTest, RandomHostKeyIDIsThirtyTwoHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto id = HostKeyPrompt::randomHostKeyID().value();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(id);
  }
  // The set drops duplicates, so 20 entries mean that all 20 ids differed.
  EXPECT_EQ(seen.size(), 20u);
}

TEST_F(AppTest, BindingsServeOnlyTheTableAndOnlyAfterStartup) {
  auto app = makeApp();
  Bindings bindings(*app);
  // QueueLocalShellLaunch is a member of the same class as the bound TakeLocalShellLaunches: being
  // callable in C++ exposes nothing, only an entry in the table does.
  for (const char* hidden : {"Startup", "Shutdown", "touchVaults", "vaultStore", "QueueLocalShellLaunch"}) {
    EXPECT_FALSE(bindings.Has(hidden)) << hidden;
  }
  EXPECT_TRUE(bindings.Has("ActiveSessionCount"));

  // Before Startup a known method waits for the start instead of failing at once, so the call ends
  // when these 20 ms run out and reports the context's error.
  auto [early, cancel] = base::WithTimeout(base::Context::Background(), 20ms);
  auto refused = bindings.Invoke(early, "ActiveSessionCount", "[]");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "bridge: context deadline exceeded");
  cancel();

  app->Startup(base::Context::Background());
  auto ctx = base::Context::Background();
  sessions->active = 3;
  EXPECT_EQ(bindings.Invoke(ctx, "ActiveSessionCount", "[]").value(), "5");  // 3 terminals + 2 agents
  // Three refusals at different stages: the name is checked first, "[1]" parses but has one
  // argument where none is expected, and "{" is not valid JSON.
  EXPECT_THAT(bindings.Invoke(ctx, "Startup", "[]").error().message(), HasSubstr("unknown method"));
  EXPECT_THAT(bindings.Invoke(ctx, "ActiveSessionCount", "[1]").error().message(), HasSubstr("expected 0 arguments"));
  EXPECT_THAT(bindings.Invoke(ctx, "ActiveSessionCount", "{").error().message(), HasSubstr("invalid arguments"));
  app->Shutdown(ctx);
}

TEST_F(AppTest, ShutdownRefusesNewWatchersAndWaitsForRunningOnes) {
  auto app = makeApp();
  app->Startup(base::Context::Background());
  // This watcher stays open until the end of the test and is what Shutdown has to wait for.
  ASSERT_TRUE(app->terminalRegistrar().beginWatcher());
  std::atomic<bool> shutDown{false};
  std::jthread stopper([&] {
    app->Shutdown(base::Context::Background());
    shutDown = true;
  });
  // The running watcher holds shut-down; once shut-down reaches the watchers,
  // a new one is refused. Until then a probe may still get in, so it leaves again.
  while (app->terminalRegistrar().beginWatcher()) {
    app->terminalRegistrar().endWatcher();
    std::this_thread::sleep_for(1ms);
  }
  // A refused watcher shows that Shutdown has got as far as the watchers, and by then the data
  // plane must already be closed.
  EXPECT_TRUE(j.has("dataplane.Close"));
  EXPECT_FALSE(shutDown.load());
  // Must come before the join: Shutdown returns only once this watcher has left, so joining first
  // would hang.
  app->terminalRegistrar().endWatcher();
  stopper.join();
  EXPECT_TRUE(shutDown.load());
}

// Four threads keep queueing, invoking and touching the vaults while App shuts down under them.
// The results are ignored, since any call may meet a running or a stopped App; what counts is that
// nothing crashes or hangs.
TEST_F(AppTest, ConcurrentBoundCallsWhileShuttingDown) {
  auto app = makeApp();
  Bindings bindings(*app);
  app->Startup(base::Context::Background());
  std::atomic<bool> stop{false};
  std::vector<std::jthread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      auto ctx = base::Context::Background();
      while (!stop.load()) {
        app->platform().QueueLocalShellLaunch("/w" + std::to_string(t));
        (void)bindings.Invoke(ctx, "TakeLocalShellLaunches", "[]");
        (void)bindings.Invoke(ctx, "ActiveSessionCount", "[]");
        app->vaultAccess().touchVaults();
        if (app->terminalRegistrar().beginWatcher()) app->terminalRegistrar().endWatcher();
        (void)app->vaultAccess().vaultStore();
      }
    });
  }
  std::this_thread::sleep_for(20ms);
  app->Shutdown(base::Context::Background());
  // The callers go on for a moment after Shutdown, so calls to an App that has already stopped are
  // covered too.
  std::this_thread::sleep_for(5ms);
  stop = true;
  // Destroying the threads joins them, which can finish only because stop is already set: the
  // loops do not watch the jthread's own stop token.
  callers.clear();
  EXPECT_FALSE(app->vaultAccess().vaultStore());
}

}  // namespace
}  // namespace velmorane::bridge
