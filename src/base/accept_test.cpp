#include "base/accept.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
