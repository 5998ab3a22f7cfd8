/*
 * Tests the authenticator with a fake runner in place of pkcheck, so no polkit, display or agent
 * is needed. The fake returns one exit status for silent checks and another for interactive ones,
 * and the tests compare the resulting status, error text and recorded argument vectors. Tables
 * cover the mapping of exit statuses, while the other tests follow the cache and the missing-agent
 * flag across several calls.
 */
#include "deviceauth/authenticator.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/wait.hpp"

namespace velmorane::deviceauth {
namespace {

using namespace std::chrono_literals;

// A pkcheck that answers with fixed exit statuses and records its argument
// vectors.
struct FakePkcheck {
  int statusExit = 2;
  int verifyExit = 0;
  bool missing = false;
  std::vector<std::vector<std::string>> calls;
  // Status queries call the runner from a background thread, so recording a call needs the lock.
  std::mutex mu;

  Runner runner() {
    // The lambda keeps a pointer to this fake, which must outlive the authenticator. The tests
    // declare the fake first, so it is destroyed last.
    return [this](const std::vector<std::string>& argv) -> base::Result<int> {
      std::lock_guard lock(mu);
      calls.push_back(argv);
      if (missing) return base::Fail("program not found");
      // Relies on pkcheck() adding the interaction flag as the last argument.
      bool interactive = argv.back() == "--allow-user-interaction";
      return interactive ? verifyExit : statusExit;
    };
  }
};

TEST(PolkitStatus, QueryTable) {
  struct Case {
    const char* name;
    bool graphical;
    bool missing;
    // Without effect when `missing` is set, as the fake fails first. The no-display row uses 2,
    // which alone would mean available, to show that the display is checked before pkcheck runs.
    int exit;
    bool available;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"agent would ask", true, false, 2, true, ""},
      {"allowed without asking", true, false, 0, true, ""},
      {"refused by policy", true, false, 1, false, "Die Geräteentsperrung wurde durch eine Polkit-Richtlinie deaktiviert."},
      {"action not installed or no system bus", true, false, 127, false,
       "Die Polkit-Prüfung ist momentan nicht verfügbar."},
      {"no pkcheck", true, true, 0, false, "Dieses System bietet keine Polkit-Prüfung an."},
      {"no display for an agent", false, false, 2, false, "In dieser Sitzung läuft kein Polkit-Authentifizierungsagent."},
  };
  for (const auto& c : cases) {
    FakePkcheck pk;
    pk.statusExit = c.exit;
    pk.missing = c.missing;
    PolkitAuthenticator auth({.run = pk.runner(), .graphicalSession = [&] { return c.graphical; }});
    Status s = auth.query();
    EXPECT_EQ(s.Provider, "polkit") << c.name;
    EXPECT_EQ(s.Available, c.available) << c.name;
    EXPECT_EQ(s.Reason, c.reason) << c.name;
  }
}

TEST(PolkitStatus, ChecksOurOwnProcessForOurAction) {
  FakePkcheck pk;
  PolkitAuthenticator auth({.run = pk.runner(), .graphicalSession = [] { return true; }});
  (void)auth.query();
  ASSERT_TRUE(auth.Verify("Velmorane entsperren"));
  // The silent query comes first and the prompt second; the two vectors differ only in the
  // trailing flag.
  ASSERT_EQ(pk.calls.size(), 2u);
  std::vector<std::string> want = {"pkcheck", "--action-id", "net.velmorane.unlock", "--process",
                                   std::to_string(::getpid())};
  EXPECT_EQ(pk.calls[0], want);
  want.push_back("--allow-user-interaction");
  EXPECT_EQ(pk.calls[1], want);
}

TEST(PolkitStatus, FirstAnswerIsCheckingThenTheCachedResult) {
  FakePkcheck pk;
  PolkitAuthenticator auth({.run = pk.runner(), .graphicalSession = [] { return true; }});
  Status first = auth.status();
  EXPECT_FALSE(first.Available);
  EXPECT_EQ(first.Reason, "Verfügbarkeit der Geräteentsperrung wird geprüft.");
  // The first status() started the query, so polling sees the placeholder until the background
  // thread stores its result.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return auth.status().Available; }));
  std::size_t queries = pk.calls.size();
  for (int i = 0; i < 5; ++i) (void)auth.status();
  // Gives a wrongly started query time to reach the fake. The five calls fall well within the
  // default lifetime of 30 seconds, so none is expected.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pk.calls.size(), queries);
}

TEST(PolkitVerify, OutcomeTable) {
  struct Case {
    int exit;
    std::string want;  // empty: verified
  };
  std::vector<Case> cases = {
      {0, ""},
      {1, "Die Geräteprüfung hat die Verifikation nicht bestätigt"},
      {2, "In dieser Sitzung läuft kein Polkit-Authentifizierungsagent."},
      {3, "Die Geräteprüfung wurde abgebrochen"},
      {127, "Geräteprüfung fehlgeschlagen: pkcheck endete mit Status 127"},
  };
  for (const auto& c : cases) {
    FakePkcheck pk;
    pk.verifyExit = c.exit;
    PolkitAuthenticator auth({.run = pk.runner(), .graphicalSession = [] { return true; }});
    auto st = auth.Verify("Velmorane entsperren");
    // The table's empty string stands for success, so only the other rows have an error to read.
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.exit;
    } else {
      ASSERT_FALSE(st) << c.exit;
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

TEST(PolkitVerify, NoAgentFoundMakesDeviceUnlockUnavailableUntilItWorks) {
  FakePkcheck pk;
  pk.verifyExit = 2;
  PolkitAuthenticator auth({.run = pk.runner(), .graphicalSession = [] { return true; }});
  EXPECT_FALSE(auth.Verify("x"));
  // statusExit is still 2, which would give available; the reason comes from the flag that the
  // failed prompt left behind.
  EXPECT_EQ(auth.query().Reason, "In dieser Sitzung läuft kein Polkit-Authentifizierungsagent.");
  pk.verifyExit = 0;
  // Verify() does not consult that flag, so a retry is possible, and its success clears the flag
  // for the next query.
  EXPECT_TRUE(auth.Verify("x"));
  EXPECT_TRUE(auth.query().Available);
}

}  // namespace
}  // namespace velmorane::deviceauth
