#pragma once
// Waiting for what another thread or process brings about (a file, a log
// line, a state): polls the condition until it holds. The limit only ends
// a test that would otherwise hang; it lies far beyond what a sanitized
// build on a busy two-core machine needs, so no test depends on how fast
// the machine is.

#include <chrono>
#include <thread>

namespace velmorane::testsupport {

inline constexpr std::chrono::seconds kWaitLimit{60};

// True once `done()` holds; false when it still does not after `limit`.
template <class Done>
bool WaitUntil(Done&& done, std::chrono::milliseconds limit = kWaitLimit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace velmorane::testsupport
