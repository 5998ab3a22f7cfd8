#include "base/accept.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace velmorane::base {
namespace {

using namespace std::chrono_literals;

// Each step is a failed or a working accept at some moment; the pauses
// and the lines logged are what a starved loop does.
TEST(AcceptBackoffTest, PausesGrowAndTheLogStaysQuiet) {
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  AcceptBackoff backoff("bridge: page transport accept");
  SteadyTime t0{};
  struct Step {
    std::chrono::milliseconds at;
    bool fails;
    std::chrono::milliseconds pause;  // after a failure
    std::size_t logged;               // lines so far
  } steps[] = {
      {0ms, true, 5ms, 1},      {5ms, true, 10ms, 1},     {15ms, true, 20ms, 1},
      {35ms, true, 40ms, 1},    {75ms, true, 80ms, 1},    {155ms, true, 160ms, 1},
      {315ms, true, 320ms, 1},  {635ms, true, 640ms, 1},  {1275ms, true, 1000ms, 1},
      {2275ms, true, 1000ms, 1},
      // A working accept ends the burst and the pauses start over, but a
      // new burst within 10 s of the last line is not logged again.
      {3000ms, false, 0ms, 1},  {3001ms, true, 5ms, 1},   {3006ms, false, 0ms, 1},
      {9000ms, true, 5ms, 1},   {9005ms, false, 0ms, 1},  {10001ms, true, 5ms, 2},
  };
  for (const auto& s : steps) {
    if (s.fails) {
      EXPECT_EQ(backoff.Failed("Too many open files", t0 + s.at), s.pause) << s.at.count();
    } else {
      backoff.Succeeded();
    }
    EXPECT_EQ(lines.size(), s.logged) << s.at.count();
  }
  SetLogSink(nullptr);
  EXPECT_THAT(lines[0], testing::EndsWith("bridge: page transport accept: Too many open files (pausing accepts)\n"));
}

// A loop of bad hellos costs one line a second, each with the count of
// the refusals since the line before; the last of a burst is logged by the
// flush the server schedules, not left for a refusal that never comes.
TEST(RefusalLogTest, OneLineASecondWithTheCount) {
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  RefusalLog log("bridge: page transport");
  SteadyTime t0{};
  struct Step {
    std::chrono::milliseconds at;
    bool flush;                                   // the scheduled flush runs, else a refusal
    std::optional<std::chrono::milliseconds> due;  // the flush a refusal asks for
    const char* line;                              // logged by this step
  } steps[] = {
      {0ms, false, {}, "refused a connection: bad hello"},
      {1ms, false, 1000ms, nullptr},
      {2ms, false, {}, nullptr},
      {999ms, false, {}, nullptr},
      {1000ms, true, {}, "refused 3 more connections (last: bad hello)"},
      {1500ms, false, 2000ms, nullptr},
      // The flush is late: the next refusal logs the count itself.
      {2100ms, false, {}, "refused 2 more connections (last: bad hello)"},
      {2200ms, true, {}, nullptr},
      // Quiet for a second: the next refusal is logged at once.
      {3200ms, false, {}, "refused a connection: bad hello"},
      {4300ms, false, {}, "refused a connection: bad hello"},
  };
  for (const auto& s : steps) {
    std::size_t before = lines.size();
    if (s.flush) {
      log.Flush(t0 + s.at);
    } else {
      auto due = log.Refused("bad hello", t0 + s.at);
      EXPECT_EQ(due, s.due ? std::optional<SteadyTime>(t0 + *s.due) : std::nullopt) << s.at.count();
    }
    if (s.line == nullptr) {
      EXPECT_EQ(lines.size(), before) << s.at.count() << ": " << lines.back();
    } else {
      ASSERT_EQ(lines.size(), before + 1) << s.at.count();
      EXPECT_THAT(lines.back(), testing::EndsWith(std::string("bridge: page transport ") + s.line + "\n"));
    }
  }
  SetLogSink(nullptr);
}

TEST(UnprovenTest, KeepsTheNewestAndLetsTheOldestGo) {
  struct Conn {
    int n;
  };
  Unproven<Conn> unproven(2);
  auto a = std::make_shared<Conn>(Conn{1});
  auto b = std::make_shared<Conn>(Conn{2});
  auto c = std::make_shared<Conn>(Conn{3});
  auto d = std::make_shared<Conn>(Conn{4});
  EXPECT_EQ(unproven.Add(a), nullptr);
  EXPECT_EQ(unproven.Add(b), nullptr);
  EXPECT_EQ(unproven.Add(c), a);  // one too many: the oldest goes
  unproven.Remove(b.get());       // b proved itself
  EXPECT_EQ(unproven.Add(d), nullptr);
  EXPECT_EQ(unproven.Size(), 2u);
  c.reset();  // ended on its own before it was let go
  EXPECT_EQ(unproven.Add(std::make_shared<Conn>(Conn{5})), nullptr);
  EXPECT_EQ(unproven.Size(), 2u);
  unproven.Remove(a.get());  // no longer counted: nothing happens
  EXPECT_EQ(unproven.Size(), 2u);
}

}  // namespace
}  // namespace velmorane::base
