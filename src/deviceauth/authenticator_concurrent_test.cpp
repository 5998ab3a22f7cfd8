// Status and Verify from several tasks at once; also run under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "deviceauth/authenticator.hpp"
#include "tests/support/wait.hpp"

namespace velmorane::deviceauth {
namespace {

using namespace std::chrono_literals;

TEST(PolkitConcurrency, OneQueryForManyStaleCallsAndOnePromptAtATime) {
  std::atomic<int> queries{0};
  std::atomic<int> queriesEnded{0};
  std::atomic<int> prompts{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  PolkitAuthenticator auth({.run =
                                [&](const std::vector<std::string>& argv) -> base::Result<int> {
                                  if (argv.back() == "--allow-user-interaction") {
                                    ++prompts;
                                    released.wait();
                                    return 0;
                                  }
                                  ++queries;
                                  std::this_thread::sleep_for(30ms);
                                  ++queriesEnded;
                                  return 2;
                                },
                            .graphicalSession = [] { return true; }});

  std::vector<std::thread> askers;
  for (int i = 0; i < 8; ++i) askers.emplace_back([&] { (void)auth.status(); });
  for (auto& t : askers) t.join();

  auto first = std::async(std::launch::async, [&] { return auth.Verify("Velmorane entsperren"); });
  while (prompts.load() == 0) std::this_thread::sleep_for(1ms);
  auto second = auth.Verify("Velmorane entsperren");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Die Geräteprüfung wird bereits angezeigt");
  release.set_value();
  EXPECT_TRUE(first.get());
  EXPECT_EQ(prompts.load(), 1);

  // One query for the eight askers, once it has ended.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return queriesEnded.load() == 1; }));
  EXPECT_EQ(queries.load(), 1);
  // A finished prompt makes the next status ask afresh, as soon as the
  // query in flight (if it outlasted the prompt) has cleared.
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    (void)auth.status();
    return queries.load() == 2;
  }));
}

}  // namespace
}  // namespace velmorane::deviceauth
