/*
 * Checks the launch parsing and the close question through tables of inputs and expected results.
 * Each test walks its table and calls the real functions, with a lambda standing in for the
 * message dialog, so no window is needed. Most expectations carry the row's input as a label,
 * because one loop covers many rows.
 */
#include "app/launch.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/close_confirmation.hpp"

namespace velmorane::app {
namespace {

// Spelled out here instead of taken from kBaseInstanceID, so that a changed constant fails these
// tests.
const std::string kBase = "6f850686-ff77-4ba5-b08d-d44f8efcfc52";

TEST(LaunchTest, ResolveLaunchConfiguration) {
  struct Case {
    std::vector<std::string> args;
    std::string env;
    std::string home;
    bool elevated;
    // Filled by position in the rows: title, id, folder, then QA, QALive, QADownload, Overlay and
    // Elevated. Reordering the struct's fields would silently shift the flags.
    launchConfiguration want;
  };
  // The rows cover flag order, padding and case (" --QA "), a blank environment value falling back
  // to home, and --qa-download being ignored on its own. The last row combines overlay, QA and
  // elevation, where the id ends in "-elevated-qa-overlay" while the title names the overlay
  // before the administrator.
  const std::vector<Case> cases = {
      {{}, "", "/home/u", false, {"Velmorane", kBase, "", false, false, false, false, false}},
      {{" --QA "}, "", "/home/u", false, {"Velmorane QA", kBase + "-qa", "/home/u/.velmorane-qa", true, false, false, false, false}},
      {{"--qa"}, "  /data/x  ", "/home/u", false, {"Velmorane QA", kBase + "-qa", "/data/x", true, false, false, false, false}},
      {{"--qa"}, "   ", "/home/u", false, {"Velmorane QA", kBase + "-qa", "/home/u/.velmorane-qa", true, false, false, false, false}},
      {{"--qa"}, "", "", false, {"Velmorane QA", kBase + "-qa", ".velmorane-qa", true, false, false, false, false}},
      {{"--qa-live", "--qa"}, "", "/home/u", false,
       {"Velmorane QA - Live account", kBase + "-qa-live", "/home/u/.velmorane-qa-live", true, true, false, false, false}},
      {{"--qa-download"}, "", "/home/u", false, {"Velmorane", kBase, "", false, false, false, false, false}},
      {{"--qa-download", "--qa-live"}, "", "/home/u", false,
       {"Velmorane QA - Server download", kBase + "-qa-live", "/home/u/.velmorane-qa-live", true, true, true, false, false}},
      {{"--activity-overlay", "--qa-live"}, "", "/home/u", false,
       {"Velmorane QA - Live account Activity Overlay", kBase + "-overlay-qa-live", "/home/u/.velmorane-qa-live", true, true,
        false, true, false}},
      {{"--activity-overlay"}, "", "/home/u", false, {"Velmorane Activity Overlay", kBase + "-overlay", "", false, false, false, true, false}},
      {{}, "", "/home/u", true, {"Velmorane \u2014 Administrator", kBase + "-elevated", "", false, false, false, false, true}},
      {{"--activity-overlay", "--qa"}, "", "/home/u", true,
       {"Velmorane QA Activity Overlay \u2014 Administrator", kBase + "-elevated-qa-overlay", "/home/u/.velmorane-qa", true,
        false, false, true, true}},
  };
  for (const auto& c : cases) {
    launchConfiguration got = resolveLaunchConfiguration(c.args, c.env, c.home);
    // Applied after resolving, in the same order as main, because elevation reads the QA and
    // overlay flags.
    if (c.elevated) applyElevation(got);
    std::string label = ::testing::PrintToString(c.args) + " env=" + c.env + " elevated=" + std::to_string(c.elevated);
    EXPECT_EQ(got.Title, c.want.Title) << label;
    EXPECT_EQ(got.InstanceID, c.want.InstanceID) << label;
    EXPECT_EQ(got.DataDir, c.want.DataDir) << label;
    EXPECT_EQ(got.QA, c.want.QA) << label;
    EXPECT_EQ(got.QALive, c.want.QALive) << label;
    EXPECT_EQ(got.QADownload, c.want.QADownload) << label;
    EXPECT_EQ(got.Overlay, c.want.Overlay) << label;
    EXPECT_EQ(got.Elevated, c.want.Elevated) << label;
  }
}

TEST(LaunchTest, RequestedLocalShell) {
  // Read at run time for the row with an empty working folder, where "rel" is resolved against the
  // test process's own current folder.
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::vector<std::string> args;
    std::string workingDir;
    std::string folder;
    bool requested;
  };
  // A --cwd without --local-shell yields no request and no folder. "/a/./b/../c" shows the path
  // being cleaned to "/a/c", " sub/dir/ " loses its spaces and trailing slash, and "/last" shows
  // the last folder winning. A --cwd with no value still leaves the shell requested.
  const std::vector<Case> cases = {
      {{}, "/w", "", false},
      {{"--cwd=/tmp/x"}, "/w", "", false},
      {{"--local-shell"}, "/w", "", true},
      {{" --LOCAL-SHELL ", "--cwd", " sub/dir/ "}, "/w", "/w/sub/dir", true},
      {{"--local-shell", "--cwd", "rel"}, "", cwd + "/rel", true},
      {{"--local-shell", "--CWD=/a/./b/../c"}, "/w", "/a/c", true},
      {{"--local-shell", "--cwd", "/first", "--cwd=/last"}, "/w", "/last", true},
      {{"--local-shell", "--cwd"}, "/w", "", true},
  };
  for (const auto& c : cases) {
    auto [folder, requested] = requestedLocalShell(c.args, c.workingDir);
    EXPECT_EQ(requested, c.requested) << ::testing::PrintToString(c.args);
    EXPECT_EQ(folder, c.folder) << ::testing::PrintToString(c.args);
  }
}

TEST(LaunchTest, ActivityTargets) {
  struct Case {
    std::vector<std::string> args;
    std::string target;
    bool valid;
  };
  // Four characters of prefix plus 196 make 200, the longest target accepted; the row with one
  // more "k" has 201 and is rejected.
  const std::string longest = "tab:" + std::string(196, 'k');
  // Rejected targets are still returned, so both halves of the pair are checked. "tab:   " is
  // trimmed to "tab:" first and then fails for having nothing after the colon.
  const std::vector<Case> cases = {
      {{"--activity-target", "vaults"}, "vaults", true},
      {{"--ACTIVITY-TARGET", " tab:t3 "}, "tab:t3", true},
      {{"--activity-target", "project:p-1"}, "project:p-1", true},
      {{"--activity-target", "tab:   "}, "tab:", false},
      {{"--activity-target", "project:"}, "project:", false},
      {{"--activity-target", "tab:a\nb"}, "tab:a\nb", false},
      {{"--activity-target", "window:x"}, "window:x", false},
      {{"--activity-target", longest}, longest, true},
      {{"--activity-target", longest + "k"}, longest + "k", false},
      {{"x", "--activity-target"}, "", false},
      {{}, "", false},
  };
  for (const auto& c : cases) {
    auto [target, valid] = requestedActivityTarget(c.args);
    EXPECT_EQ(target, c.target) << ::testing::PrintToString(c.args);
    EXPECT_EQ(valid, c.valid) << ::testing::PrintToString(c.args);
  }
  // The explicit length of 7 keeps the zero byte and the "b" behind it; without it the string
  // would end at "tab:a" and the test would miss the embedded zero.
  EXPECT_FALSE(validLaunchActivityTarget(std::string("tab:a\0b", 7)));
}

TEST(CloseConfirmationTest, AsksOnlyWithOpenSessions) {
  struct Case {
    int sessions;
    base::Result<std::string> answer;
    bool keepOpen;
    bool asked;
  };
  // With 0 or -1 sessions the answer is never read, because the dialog is not called. "YES" shows
  // that case is ignored, the padded German label that spaces are trimmed, and the failed result
  // that an error keeps the window open.
  const std::vector<Case> cases = {
      {0, std::string("No"), false, false},
      {-1, std::string("No"), false, false},
      {2, std::string("Cancel"), true, true},
      {2, std::string("Close sessions and quit"), false, true},
      {2, std::string("YES"), false, true},
      {2, std::string(" Sessions schließen und beenden "), false, true},
      {2, std::string("Abbrechen"), true, true},
      {2, base::Fail("no display"), true, true},
  };
  for (const auto& c : cases) {
    bool asked = false;
    // The locale stays "en" for all rows, so the German close label is accepted here although the
    // box showed English ones.
    bool keep = preventCloseWithOpenSessions(c.sessions, "en", [&](const platform::MessageDialogOptions&) {
      asked = true;
      return c.answer;
    });
    EXPECT_EQ(keep, c.keepOpen) << c.sessions;
    EXPECT_EQ(asked, c.asked) << c.sessions;
  }
}

// The box speaks the page's language, counts right, and names its answers.
TEST(CloseConfirmationTest, SpeaksThePagesLanguage) {
  struct Case {
    std::string locale;
    int sessions;
    std::string title, message, cancel, close;
  };
  // The empty locale stands for anything other than "de" and gets English. Counts of 1 and above 1
  // are both present because singular and plural are separate sentences.
  const std::vector<Case> cases = {
      {"en", 1, "Quit Velmorane?", "1 session is still open. Quitting closes its connection.", "Cancel",
       "Close sessions and quit"},
      {"", 3, "Quit Velmorane?", "3 sessions are still open. Quitting closes all connections.", "Cancel",
       "Close sessions and quit"},
      {"de", 1, "Velmorane beenden?", "Es ist noch 1 Session geöffnet. Beim Beenden wird die Verbindung getrennt.",
       "Abbrechen", "Sessions schließen und beenden"},
      {"de", 2, "Velmorane beenden?", "Es sind noch 2 Sessions geöffnet. Beim Beenden werden alle Verbindungen getrennt.",
       "Abbrechen", "Sessions schließen und beenden"},
  };
  for (const auto& c : cases) {
    platform::MessageDialogOptions shown;
    bool keep = preventCloseWithOpenSessions(c.sessions, c.locale, [&](const platform::MessageDialogOptions& o) {
      // Copied out because the options are a local of the function under test and are gone once it
      // returns.
      shown = o;
      // Answers with the expected close label, so a label that no longer matches the table's
      // English text would keep the window open and fail the check below.
      return base::Result<std::string>(c.close);
    });
    EXPECT_FALSE(keep) << c.locale;
    EXPECT_EQ(shown.type, "question");
    EXPECT_EQ(shown.title, c.title);
    EXPECT_EQ(shown.message, c.message);
    // Order matters in this comparison: cancel comes first, then close.
    EXPECT_EQ(shown.buttons, (std::vector<std::string>{c.cancel, c.close}));
    EXPECT_EQ(shown.defaultButton, c.cancel);
    EXPECT_EQ(shown.cancelButton, c.cancel);
  }
}

}  // namespace
}  // namespace velmorane::app
