/*
 * Checks shell choice, folder handling and agent start-up by running small scripts instead of real
 * shells and agents wherever the result must be predictable. A test writes its scripts into a
 * temporary folder, points PATH or VELMORANE_LOCAL_SHELL at them, and compares what the script
 * prints on its terminal with the expected text. The scripts report their own arguments, folder
 * and TERM, so the assertions cover what the started program really received. Refusals are
 * compared by message, and several table rows break two rules at once to pin down which check
 * comes first.
 */
#include "localterm/localterm.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "localterm/testing_env.hpp"
#include "tests/support/descriptors.hpp"

namespace velmorane::localterm {
namespace {

namespace fs = std::filesystem;

// A temporary folder with small executable scripts.
class ScriptDir {
 public:
  // mkdtemp replaces the XXXXXX in place, which is why it gets a writable string, and returns that
  // same buffer; path_ copies it before tmpl goes away.
  ScriptDir() {
    std::string tmpl = (fs::temp_directory_path() / "localterm-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ScriptDir() { fs::remove_all(path_); }
  // The temporary ofstream is closed at the end of its statement, so the script is complete and no
  // longer open for writing when a test runs it. Linux refuses to execute a file that is still
  // open for writing.
  std::string add(const std::string& name, const std::string& body) {
    std::string p = path_ + "/" + name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Collects output until Read fails. The end of the output also arrives as an error, so a read
// failure and a normal end look the same here and show only in the text that was collected.
std::string readAll(PtyStream& s) {
  std::string out;
  std::array<std::byte, 4096> buf;
  while (auto n = s.Read(buf)) out.append(reinterpret_cast<const char*>(buf.data()), *n);
  return out;
}

// Keys are matched after trimming and lower-casing, so "  Default " and the empty text both give
// "default".
TEST(LocalTermTest, ShellKeysAndLabels) {
  struct Case {
    const char* in;
    const char* key;  // nullptr: refused
    const char* label;
  } cases[] = {
      {"", "default", "Lokale Shell"},
      {"  Default ", "default", "Lokale Shell"},
      {" PWSH", "pwsh", "PowerShell 7"},
      {"powershell", "powershell", "Windows PowerShell"},
      {"cmd", "cmd", "Eingabeaufforderung"},
      {"wsl", "wsl", "WSL"},
      {"bash", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto k = NormalizeShell(c.in);
    if (c.key == nullptr) {
      ASSERT_FALSE(k);
      // The name in the message is fixed because "bash" is the one refused row; another refused
      // row would need its own expected text.
      EXPECT_EQ(k.error().message(), "local terminal: unsupported shell \"bash\"");
      continue;
    }
    ASSERT_TRUE(k) << c.in;
    EXPECT_EQ(*k, c.key);
    EXPECT_EQ(ShellLabel(*k), c.label);
  }
}

TEST(LocalTermTest, StartRefusals) {
  ScriptDir dir;
  std::string file = dir.add("not-a-folder", "");
  // With only the script folder on PATH, wsl and pwsh cannot be found even on a machine that has
  // them installed.
  testing::ScopedEnv path("PATH", dir.path());
  auto ctx = base::Context::Background();
  // The rows also fix the order of checks. "bogus" with -1 rows must report the size, so the size
  // is checked before the key.
  struct Case {
    const char* key;
    std::string folder;
    int cols, rows;
    const char* want;
  } cases[] = {
      {"", "/", 0, 24, "local terminal: invalid terminal size"},
      {"bogus", "/", 80, -1, "local terminal: invalid terminal size"},
      {"", file, 80, 24, "local terminal: working directory is not a directory"},
      {"bash", "/", 80, 24, "local terminal: unsupported shell \"bash\""},
      {"wsl", "/", 80, 24, "local terminal: WSL is not available"},
      {"pwsh", "/", 80, 24, "local terminal: PowerShell 7 is not available"},
  };
  for (const auto& c : cases) {
    auto s = StartShellAt(ctx, c.key, c.folder, c.cols, c.rows);
    ASSERT_FALSE(s) << c.key;
    EXPECT_EQ(s.error().message(), c.want);
  }
  // The rest of this message may vary with the system, so only its beginning is compared.
  auto missing = StartShellAt(ctx, "", dir.path() + "/missing", 80, 24);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("local terminal: open working directory: "));

  std::vector<std::string> none;
  auto p = StartProgramAt(ctx, "  ", none, "/", 80, 24);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "local terminal: executable is required");
}

TEST(LocalTermTest, ConfiguredShellHasNoFallback) {
  ScriptDir dir;
  // The path does not exist, and the error must name it. Falling back to bash or sh would make the
  // start succeed instead.
  testing::ScopedEnv shell("VELMORANE_LOCAL_SHELL", dir.path() + "/missing-shell");
  auto s = StartShellAt(base::Context::Background(), "", "/", 80, 24);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("missing-shell"), std::string::npos) << s.error().message();
}

TEST(LocalTermTest, DefaultShellStartsInTheFolderWithTheTerminalEnvironment) {
  ScriptDir dir;
  // Prints the folder, TERM and the argument count, separated by bars. The final 0 in the expected
  // text shows that the shell is started without arguments.
  std::string shell = dir.add("fakeshell", "printf '%s|%s|%s' \"$(pwd)\" \"$TERM\" \"$#\"");
  fs::create_directory(dir.path() + "/home");
  // The spaces around the path must be trimmed, or no such file would be found.
  testing::ScopedEnv env("VELMORANE_LOCAL_SHELL", " " + shell + " ");
  testing::ScopedEnv home("HOME", dir.path() + "/home");
  // A value different from the expected xterm-256color, so the test fails if the inherited TERM is
  // merely passed on.
  testing::ScopedEnv term("TERM", "dumb");
  auto ctx = base::Context::Background();

  auto s = StartShellAt(ctx, " ", "  ", 80, 24);  // blank folder: home
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->displayName, "fakeshell");
  EXPECT_EQ(readAll(*s->stream), dir.path() + "/home|xterm-256color|0");

  // The folder has to be cleaned first: "home/../home/" becomes "home", without the trailing
  // slash.
  s = StartShellAt(ctx, "default", dir.path() + "/home/../home/", 80, 24);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(readAll(*s->stream), dir.path() + "/home|xterm-256color|0");
}

TEST(LocalTermTest, DefaultShellWithoutSettingIsTheLoginShellOrBash) {
  testing::ScopedEnv env("VELMORANE_LOCAL_SHELL", std::nullopt);
  auto s = StartShellAt(base::Context::Background(), "", "/", 80, 24);
  ASSERT_TRUE(s) << s.error().message();
  // Which shell starts depends on the machine and the user, so the name is only required not to be
  // empty.
  EXPECT_FALSE(s->displayName.empty());
  (void)s->stream->Close();
}

// Short of descriptors the shells exist but cannot start: the error says
// why, not that there is no shell.
TEST(LocalTermTest, DefaultShellReportsWhyItCouldNotStart) {
  if (testsupport::StarvationConfusesSanitizer()) GTEST_SKIP() << "starving confuses the sanitizer";
  testing::ScopedEnv env("VELMORANE_LOCAL_SHELL", std::nullopt);
  // Result needs a starting value to be declared outside the block; the call below replaces it.
  base::Result<Started> s = base::Fail("not run");
  {
    // Lives only for the one call, so the assertions and their messages run after the block has
    // ended.
    testsupport::DescriptorStarvation starved;
    s = StartShellAt(base::Context::Background(), "", "/", 80, 24);
  }
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find(std::strerror(EMFILE)), std::string::npos) << s.error().message();
}

TEST(LocalTermTest, ProgramGetsItsArgumentsUnsplit) {
  ScriptDir dir;
  std::string prog = dir.add("agent", "for a in \"$@\"; do printf '<%s>' \"$a\"; done");
  // Each item would change if the arguments were joined into one shell line: the space would
  // split, $HOME would expand, the quotes would vanish and the empty item would be lost.
  std::vector<std::string> args = {"two words", "$HOME", "'q'", ""};
  auto s = StartProgramAt(base::Context::Background(), prog, args, dir.path(), 80, 24);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->displayName, "agent");
  EXPECT_EQ(readAll(*s->stream), "<two words><$HOME><'q'><>");
}

TEST(LocalTermTest, AgentProgramsAreFoundOnPath) {
  ScriptDir dir;
  std::string codex = dir.add("codex", "");
  testing::ScopedEnv path("PATH", dir.path());
  // The provider name is trimmed and lower-cased before the lookup, and the result is the full
  // path of the script.
  auto p = ResolveExecutable(" Codex ");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, codex);
  auto missing = ResolveExecutable("claude");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "local agent: claude is not installed");
  auto bad = ResolveExecutable("gemini");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "local agent: provider must be codex or claude");
}

TEST(LocalTermTest, AgentTerminal) {
  ScriptDir dir;
  dir.add("claude", "for a in \"$@\"; do printf '<%s>' \"$a\"; done; printf '@%s' \"$(pwd)\"");
  testing::ScopedEnv path("PATH", dir.path());
  auto ctx = base::Context::Background();
  // The model is trimmed too: " sonnet " reaches the program as "sonnet", a separate argument
  // after --model.
  auto s = StartLocalAgentAt(ctx, " Claude", " sonnet ", dir.path(), 80, 24);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->displayName, "claude");
  EXPECT_EQ(readAll(*s->stream), "<--model><sonnet>@" + dir.path());

  // An unknown provider is reported here with the "local terminal" prefix, whereas
  // ResolveExecutable says "local agent" for the same mistake.
  struct Case {
    const char *provider, *model, *want;
  } cases[] = {
      {"bard", "", "local terminal: provider must be codex or claude"},
      {"codex", "x\ny", "local agent: codex is not installed"},  // found before the model
      {"claude", "x\ny", "local terminal: invalid agent model"},
  };
  for (const auto& c : cases) {
    auto r = StartLocalAgentAt(ctx, c.provider, c.model, dir.path(), 80, 24);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(LocalTermTest, AgentStartupArguments) {
  // These follow the model arguments for codex and are present even when the model is empty.
  const std::vector<std::string> codexTail = {
      "-c",
      R"(tui.status_line=["branch-changes","permissions","context-remaining","five-hour-limit","weekly-limit"])",
      "-c", "tui.status_line_use_colors=true"};
  // A null err marks a row that must succeed. The limits are tested on both sides: 128 characters
  // pass and 129 fail. A newline at the end is trimmed away, but one inside the model is refused.
  // The explicit length 3 keeps the zero byte inside the string, which would otherwise end at "a".
  struct Case {
    std::string provider, model;
    std::vector<std::string> want;
    const char* err;
  } cases[] = {
      {"claude", "", {}, nullptr},
      {"CLAUDE", " opus \n", {"--model", "opus"}, nullptr},
      {"codex", "", codexTail, nullptr},
      {"codex", "gpt", {}, nullptr},
      {"claude", std::string(128, 'm'), {"--model", std::string(128, 'm')}, nullptr},
      {"claude", std::string(129, 'm'), {}, "local terminal: invalid agent model"},
      {"claude", "a\nb", {}, "local terminal: invalid agent model"},
      {"claude", std::string("a\0b", 3), {}, "local terminal: invalid agent model"},
      {"other", "", {}, "local terminal: provider must be codex or claude"},
  };
  // Index 3 is the codex row with model "gpt". Its list is built here because it joins --model
  // with codexTail; moving the rows means changing this index.
  cases[3].want = {"--model", "gpt"};
  cases[3].want.insert(cases[3].want.end(), codexTail.begin(), codexTail.end());
  for (const auto& c : cases) {
    auto a = LocalAgentStartupArguments(c.provider, c.model);
    if (c.err != nullptr) {
      ASSERT_FALSE(a) << c.provider << " " << c.model;
      EXPECT_EQ(a.error().message(), c.err);
    } else {
      ASSERT_TRUE(a) << a.error().message();
      EXPECT_EQ(*a, c.want);
    }
  }
}

}  // namespace
}  // namespace velmorane::localterm
