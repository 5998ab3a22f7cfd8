/*
 * Starts a real `sh` through Run and lets the child report on itself: its arguments, input,
 * environment and session. The last test covers the errors.
 */
#include "childprocess/run.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>

namespace velmorane::childprocess {
namespace {

TEST(ChildProcess, PassesArgumentsInputAndEnvironmentWithoutAShell) {
  // mergeErrors stays off, so "err" must not show up in the output. `cat` ends only because Run
  // closes the input once it is sent.
  Options o{.env = {"CHILD_TEST=v"}, .input = std::string("line one\n"), .captureOutput = true};
  auto r = childprocess::Run(base::Context::Background(), "sh",
               {"-c", "printf '%s|' \"$1\" \"$CHILD_TEST\"; cat; echo err >&2; exit 3", "sh", "$(not run) ; x"}, o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_EQ(r->output, "$(not run) ; x|v|line one\n");
}

TEST(ChildProcess, MergesErrorsInOrderAndDropsNamedVariables) {
  ::setenv("CHILD_DROP_ME", "1", 1);
  ::setenv("CHILD_PREFIX_A", "1", 1);
  ::setenv("CHILD_KEEP", "kept", 1);
  Options o{.captureOutput = true, .mergeErrors = true, .dropEnv = {"CHILD_DROP_ME", "CHILD_PREFIX_*"}};
  // "${NAME-none}" gives "none" only for an unset variable, so the two dropped ones are truly
  // absent and not just empty.
  auto r = childprocess::Run(base::Context::Background(), "sh",
                             {"-c", "echo out1; echo err >&2; echo \"${CHILD_DROP_ME-none}${CHILD_PREFIX_A-none}$CHILD_KEEP\""}, o);
  ::unsetenv("CHILD_DROP_ME");
  ::unsetenv("CHILD_PREFIX_A");
  ::unsetenv("CHILD_KEEP");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->output, "out1\nerr\nnonenonekept\n");
}

TEST(ChildProcess, HasNoTerminalAndReadsNothingByDefault) {
  // `cat` finishes because standard input is /dev/null, opening /dev/tty fails without a
  // controlling terminal, and a session id equal to the shell's own pid shows it leads the
  // session.
  auto r = childprocess::Run(base::Context::Background(), "sh", {"-c", "cat; (: </dev/tty) 2>/dev/null || echo detached; [ \"$(ps -o sid= -p $$ | tr -d ' ')\" = $$ ] && echo leader"},
               {.captureOutput = true});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "detached\nleader\n");
}

TEST(ChildProcess, ToldApartFailures) {
  auto missing = childprocess::Run(base::Context::Background(), "velmorane-no-such-program", {}, {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  // Both sleeps hold the output pipe for 30 s, so ending within 10 s shows that the timeout breaks
  // off the reading.
  auto slow = childprocess::Run(ctx, "sh", {"-c", "sleep 30 & sleep 30"}, {.captureOutput = true});
  cancel();
  ASSERT_FALSE(slow);
  EXPECT_TRUE(base::Is(slow.error(), ErrStopped));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace velmorane::childprocess
