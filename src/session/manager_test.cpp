/*
 * Drives the session registry with real sessions over socket pairs, so that a test can end one
 * from outside by closing its peer. The tests fill a Manager through Add, wait on Done where a
 * session has to be finished, and then check which ids are still held. The order matters: a
 * finished session keeps its slot until a later Add needs it, and after CloseAll new sessions are
 * refused.
 */
#include "session/manager.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "session/testing_fdstream.hpp"
#include "tests/support/wait.hpp"

namespace velmorane::session {
namespace {

using namespace std::chrono_literals;
using testing::FdStream;
using testing::SocketPair;

struct Live {
  std::shared_ptr<FdStream> peer;
  std::shared_ptr<Session> session;
};

Live NewSession() {
  auto [a, b] = SocketPair();
  auto s = OpenStream(base::Context::Background(), std::make_shared<FdStream>(a), 80, 24);
  EXPECT_TRUE(s);
  return {std::make_shared<FdStream>(b), *s};
}

TEST(ManagerTest, LimitCountsLiveSessionsAndReapsFinishedOnes) {
  Manager m(50);
  std::vector<Live> all;
  for (int i = 0; i < 50; ++i) {
    all.push_back(NewSession());
    // Ids count from 1 and the vector from 0, so below all[4] is s5 and all[1] is s2.
    ASSERT_TRUE(m.Add("s" + std::to_string(i + 1), all.back().session));
  }
  auto extra = NewSession();
  auto full = m.Add("s51", extra.session);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "session: session limit reached (50 of 50 in use)");
  EXPECT_TRUE(base::Is(full.error(), ErrSessionLimit));
  // A duplicate id is reported as such even when full.
  auto dup = m.Add("s1", extra.session);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "session: id \"s1\" already registered");

  // One session ends by itself: still listed by Get and Len until reaped.
  ASSERT_TRUE(all[4].peer->Close());
  // The session's own threads notice the closed peer, so its end has to be awaited before Add can
  // reap it.
  ASSERT_TRUE(all[4].session->Done().WaitFor(testsupport::kWaitLimit));
  EXPECT_EQ(m.Get("s5"), all[4].session);
  EXPECT_EQ(m.Len(), 50);
  ASSERT_TRUE(m.Add("s51", extra.session));
  EXPECT_EQ(m.Get("s5"), nullptr);
  EXPECT_EQ(m.ActiveLen(), 50);
  EXPECT_EQ(m.Snapshot().size(), 50u);

  // Remove never closes; removing an unknown id is harmless.
  m.Remove("s2");
  m.Remove("nope");
  EXPECT_FALSE(all[1].session->Done().Closed());
  // 50 after the reaping, less the removed s2.
  EXPECT_EQ(m.Len(), 49);

  m.CloseAll();
  EXPECT_EQ(m.Len(), 0);
  for (int i = 0; i < 50; ++i) {
    // s2 left the registry before CloseAll, so it stays open and is closed by hand at the end.
    if (i != 1) {
      EXPECT_TRUE(all[static_cast<std::size_t>(i)].session->Done().Closed()) << i;
    }
  }
  // Shut-down has begun: nothing new is registered.
  auto late = NewSession();
  auto refused = m.Add("s52", late.session);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrRegistryClosed));
  (void)all[1].session->Close();
}

TEST(ManagerTest, FinishedSessionWithSameIdIsReplaced) {
  Manager m(2);
  auto a = NewSession();
  ASSERT_TRUE(m.Add("s1", a.session));
  ASSERT_TRUE(a.peer->Close());
  ASSERT_TRUE(a.session->Done().WaitFor(testsupport::kWaitLimit));
  auto b = NewSession();
  ASSERT_TRUE(m.Add("s1", b.session));
  EXPECT_EQ(m.Get("s1"), b.session);
  // A limit of zero admits nothing.
  Manager none(0);
  EXPECT_FALSE(none.Add("s1", b.session));
  m.CloseAll();
}

}  // namespace
}  // namespace velmorane::session
