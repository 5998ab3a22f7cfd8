/*
 * Checks which way cancellation travels, which reason is reported and that sleepers wake. The
 * contexts use the real steady clock and the real timer thread, so short delays stand for events
 * and 1 h stands for a limit that should not be reached.
 */
#include "base/context.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace velmorane::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenNotParents) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithTimeout(child, 1h);

  cancelChild();
  cancelChild();  // harmless twice
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  // The grandchild has its own timeout, yet reports the reason copied from the child that stopped
  // it.
  EXPECT_TRUE(Is(grandchild.Err().error(), ErrCanceled));
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(parent.Err());
  EXPECT_TRUE(child.StopToken().stop_requested());
  cancelParent();
  cancelGrandchild();
}

TEST(ContextTest, DeadlineWakesWaitersAndIsInherited) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto [child, cancelChild] = WithTimeout(ctx, 1h);
  EXPECT_EQ(child.Deadline(), ctx.Deadline());  // the earlier deadline wins
  // Nobody cancels here: the timer thread ends ctx after about 20 ms and the link to the parent
  // ends the child.
  child.Wait();
  EXPECT_TRUE(Is(child.Err().error(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(ctx.Err().error(), ErrDeadlineExceeded));
  cancel();  // after the deadline the reason stays
  EXPECT_TRUE(Is(ctx.Err().error(), ErrDeadlineExceeded));
  cancelChild();
}

TEST(ContextTest, ChildOfDoneParentIsDoneAtOnce) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, cancelChild] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  // A negative timeout puts the deadline in the past, so WithDeadline cancels before returning and
  // no wait is needed.
  auto [expired, cancelExpired] = WithTimeout(Context::Background(), -1s);
  EXPECT_TRUE(Is(expired.Err().error(), ErrDeadlineExceeded));
  cancelChild();
  cancelExpired();
}

TEST(ContextTest, WaitForReturnsOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Nothing has cancelled yet, so this covers the timeout result before the thread starts.
  EXPECT_FALSE(ctx.WaitFor(1ms));
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  EXPECT_TRUE(ctx.WaitFor(1h));
  EXPECT_FALSE(Context::Background().Done());
}

}  // namespace
}  // namespace velmorane::base
