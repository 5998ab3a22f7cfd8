#pragma once
// Who may synchronise right now: at most one run per vault, and the account
// vault import alone against every vault run. Also the wake-up of the
// background sync task, and the count of background runs shut-down waits
// for.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/waitgroup.hpp"

namespace velmorane::bridge {

// The account import's slot key. It begins with a NUL byte, which no vault
// id does, so it never collides with a vault's slot.
inline constexpr std::string_view kAccountImportKey{"\0account-vault-import", 21};

class SyncSlots {
 public:
  // Claims the slot of `key`; true when the caller now holds it. Refused
  // after shut-down began, while the slot is held, for a vault while the
  // import holds its slot, and for the import while any slot is held.
  [[nodiscard]] bool beginSync(std::string_view key);
  // Like beginSync; a successful claim also counts one background task,
  // which the holder ends with backgroundDone after endSync.
  [[nodiscard]] bool beginBackgroundSync(std::string_view key);
  // Frees the slot; a key that is not held is ignored.
  void endSync(std::string_view key);
  // Marks one counted background task finished.
  void backgroundDone();
  // Counts one more long-lived background task (the sync task itself).
  void addBackground();
  // Retries beginSync every 50 ms until it succeeds, `ctx` ends (its error)
  // or shut-down begins (the cancellation error).
  [[nodiscard]] base::Status waitForSync(const base::Context& ctx, std::string_view key);
  // Like waitForSync; the claim is counted as beginBackgroundSync counts it.
  [[nodiscard]] base::Status waitForBackgroundSync(const base::Context& ctx, std::string_view key);

  // Gives the background sync task its wake queue (room for one signal);
  // false when one is in place already.
  [[nodiscard]] bool openWake();
  // Takes the queue away: requests are dropped from here on.
  void closeWake();
  // Offers one wake signal without waiting; a signal already pending
  // absorbs it. Nothing without a queue.
  void requestCloudSync();
  // Blocks until a wake signal arrives (and takes it) or `ctx` is done, or
  // `timeout` passes; true when a signal was taken.
  bool waitWake(const base::Context& ctx, std::chrono::steady_clock::duration timeout);

  // The first step of shut-down: no slot can be claimed from here on.
  void beginShutdown();
  [[nodiscard]] bool shuttingDown() const { return shuttingDown_.load(); }
  // Blocks until every counted background task has finished.
  void waitBackground() { syncWG_.Wait(); }

 private:
  [[nodiscard]] bool claimLocked(std::string_view key);
  [[nodiscard]] base::Status waitFor(const base::Context& ctx, std::string_view key, bool counted);

  std::mutex syncMu_;  // guards syncing_ only; never held across a run
  std::set<std::string, std::less<>> syncing_;
  base::WaitGroup syncWG_;
  std::atomic<bool> shuttingDown_{false};

  std::mutex wakeMu_;  // guards the wake queue
  std::condition_variable_any wakeCv_;
  bool wakeOpen_ = false;
  bool wakePending_ = false;
};

}  // namespace velmorane::bridge
