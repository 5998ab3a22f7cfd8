// A real bash and small sh programs in a pseudo-terminal, through the
// session layer where the terminal view would use it.

#include "localterm/pty.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

#include "localterm/localterm.hpp"
#include "localterm/testing_env.hpp"
#include "session/session.hpp"
#include "tests/support/wait.hpp"

namespace velmorane::localterm {
namespace {

using namespace std::chrono_literals;

// True while the process exists, zombie or not.
bool processExists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

bool waitGone(pid_t pid) {
  return testsupport::WaitUntil([&] { return !processExists(pid); });
}

// Reads the session's view queue until `needle` shows up.
bool waitOutput(session::Session& s, std::string& seen, std::string_view needle) {
  auto deadline = std::chrono::steady_clock::now() + testsupport::kWaitLimit;
  while (seen.find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    auto c = s.Output().PopFor(200ms);
    if (c) seen.append(c->text());
    if (!c && s.Output().Closed()) return seen.find(needle) != std::string::npos;
  }
  return true;
}

// Reads a stream to its end; the end's error is returned beside the text.
std::pair<std::string, base::Error> readAll(PtyStream& s) {
  std::string out;
  std::array<std::byte, 4096> buf;
  for (;;) {
    auto n = s.Read(buf);
    if (!n) return {out, n.error()};
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

std::shared_ptr<PtyStream> startSh(const base::Context& ctx, std::string script) {
  std::vector<std::string> args = {"-c", std::move(script)};
  auto s = StartProgramAt(ctx, "/bin/sh", args, "/", 80, 24);
  EXPECT_TRUE(s) << s.error().message();
  return s ? s->stream : nullptr;
}

TEST(PtyTest, BashThroughSession) {
  testing::ScopedEnv shell("VELMORANE_LOCAL_SHELL", "/bin/bash");
  // No personal start-up files: what runs there is the tester's business
  // and can take its time.
  testing::ScopedEnv home("HOME", "/nonexistent/velmorane-test-home");
  auto started = StartShellAt(base::Context::Background(), "", "/", 80, 24);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->displayName, "bash");
  auto stream = started->stream;
  pid_t pid = stream->Pid();
  auto opened = session::OpenStream(base::Context::Background(), stream, 80, 24,
                                    [stream](int c, int r) { return stream->Resize(c, r); });
  ASSERT_TRUE(opened) << opened.error().message();
  auto s = *opened;
  std::string seen;

  ASSERT_TRUE(s->Write("echo round-$((40+2))-trip\r"));
  EXPECT_TRUE(waitOutput(*s, seen, "round-42-trip")) << seen;

  ASSERT_TRUE(s->Resize(101, 33));
  ASSERT_TRUE(s->Write("stty size; echo $TERM\r"));
  EXPECT_TRUE(waitOutput(*s, seen, "33 101")) << seen;
  EXPECT_TRUE(waitOutput(*s, seen, "xterm-256color")) << seen;

  // Job control needs the terminal to be the controlling one.
  ASSERT_TRUE(s->Write("exec 3</dev/tty && echo ctty-ok\r"));
  EXPECT_TRUE(waitOutput(*s, seen, "ctty-ok")) << seen;

  seen.clear();
  ASSERT_TRUE(s->Write("printf bye; exit\r"));
  ASSERT_TRUE(s->Done().WaitFor(testsupport::kWaitLimit));
  std::string rest;
  while (auto c = s->Output().TryPop()) rest.append(c->text());
  // The echo of the typed line holds "printf bye"; the program's own
  // output follows it.
  std::string all = seen + rest;
  auto typed = all.find("printf bye");
  ASSERT_NE(typed, std::string::npos) << all;
  EXPECT_NE(all.find("bye", typed + 10), std::string::npos) << all;
  ASSERT_TRUE(s->Err());
  EXPECT_TRUE(base::Is(*s->Err(), session::ErrRemoteClosed)) << s->Err()->message();

  (void)s->Close();
  EXPECT_TRUE(waitGone(pid)) << "bash left as a zombie";
}

TEST(PtyTest, LastWordsOfAnExitingProgramAreRead) {
  auto s = startSh(base::Context::Background(),
                   "head -c 200000 /dev/zero | tr '\\0' x; printf END; exit 3");
  ASSERT_TRUE(s);
  auto [out, end] = readAll(*s);
  EXPECT_TRUE(base::Is(end, session::ErrEOF)) << end.message();
  EXPECT_EQ(out.size(), 200003u);
  EXPECT_TRUE(out.ends_with("END"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return s->ExitStatus().has_value(); }));
  EXPECT_EQ(WEXITSTATUS(*s->ExitStatus()), 3);
}

TEST(PtyTest, BackgroundJobHoldingTheTerminalDoesNotKeepItOpen) {
  // The job ignores the hang-up and keeps the terminal open after the
  // program has exited.
  auto s = startSh(base::Context::Background(), "trap '' HUP; sleep 60 & echo started $!");
  ASSERT_TRUE(s);
  auto t0 = std::chrono::steady_clock::now();
  auto [out, end] = readAll(*s);
  EXPECT_TRUE(base::Is(end, session::ErrEOF)) << end.message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s) << "waited for the job";
  auto at = out.find("started ");
  ASSERT_NE(at, std::string::npos) << out;
  ::kill(std::stoi(out.substr(at + 8)), SIGKILL);
}

TEST(PtyTest, CloseEndsTheProgramAndWakesAReader) {
  struct Case {
    const char* name;
    const char* script;
  } cases[] = {
      {"plain", "echo ready; sleep 100"},
      {"ignores hang-up", "trap '' HUP; echo ready; sleep 100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = startSh(base::Context::Background(), c.script);
    ASSERT_TRUE(s);
    pid_t pid = s->Pid();
    std::array<std::byte, 64> buf;
    ASSERT_TRUE(s->Read(buf));
    std::thread reader([&] {
      for (;;) {
        if (!s->Read(buf)) break;
      }
    });
    (void)s->Close();
    reader.join();
    EXPECT_FALSE(s->Write(std::as_bytes(std::span("x", 1))));
    s.reset();  // the destructor waits for the program to be reaped
    EXPECT_FALSE(processExists(pid));
  }
}

TEST(PtyTest, EndOfContextClosesTheTerminal) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto s = startSh(ctx, "sleep 100");
  ASSERT_TRUE(s);
  pid_t pid = s->Pid();
  std::thread reader([&] {
    std::array<std::byte, 64> buf;
    while (s->Read(buf)) {
    }
  });
  cancel();
  reader.join();
  EXPECT_TRUE(waitGone(pid));
}

}  // namespace
}  // namespace velmorane::localterm
