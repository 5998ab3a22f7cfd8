/*
 * Decides which sync runs may start by keeping the held keys in a set under one mutex, and passes
 * a single wake flag to a sleeping task under a second mutex. The begin calls both go through
 * claimLocked, and the waiting calls repeat them until a claim succeeds, shut-down shows or the
 * context ends. Shut-down waits on the wait group, not on the set, so freeing a slot alone does
 * not release it.
 */
#include "bridge/common/syncslots.hpp"

#include <chrono>

namespace velmorane::bridge {

namespace {
// A claim refused now is retried this often: short enough that a waiting
// import starts soon after the last vault run ends.
constexpr auto kSyncRetryInterval = std::chrono::milliseconds(50);
}  // namespace

// The caller must hold syncMu_: check and insertion have to be one step, or two callers could both
// find a slot free. With "v1" held, "v2" passes while the import fails on the non-empty set.
bool SyncSlots::claimLocked(std::string_view key) {
  if (shuttingDown_.load()) return false;
  if (key == kAccountImportKey) {
    if (!syncing_.empty()) return false;
  } else if (syncing_.contains(kAccountImportKey)) {
    return false;
  }
  if (syncing_.contains(key)) return false;
  syncing_.emplace(key);
  return true;
}

bool SyncSlots::beginSync(std::string_view key) {
  std::lock_guard lock(syncMu_);
  return claimLocked(key);
}

bool SyncSlots::beginBackgroundSync(std::string_view key) {
  std::lock_guard lock(syncMu_);
  if (!claimLocked(key)) return false;
  // Counted before the lock is released, so a shut-down that begins now
  // still waits for a run that has been admitted but not started.
  syncWG_.Add();
  return true;
}

void SyncSlots::endSync(std::string_view key) {
  std::lock_guard lock(syncMu_);
  if (auto it = syncing_.find(key); it != syncing_.end()) syncing_.erase(it);
}

void SyncSlots::backgroundDone() { syncWG_.Done(); }

void SyncSlots::addBackground() { syncWG_.Add(); }

base::Status SyncSlots::waitForSync(const base::Context& ctx, std::string_view key) {
  return waitFor(ctx, key, false);
}

base::Status SyncSlots::waitForBackgroundSync(const base::Context& ctx, std::string_view key) {
  return waitFor(ctx, key, true);
}

base::Status SyncSlots::waitFor(const base::Context& ctx, std::string_view key, bool counted) {
  for (;;) {
    if (counted ? beginBackgroundSync(key) : beginSync(key)) return {};
    // A refused claim does not say why. The shut-down flag is never cleared, so retrying past this
    // point could not succeed.
    if (shuttingDown_.load()) return base::Fail(base::ErrCanceled);
    if (ctx.WaitFor(kSyncRetryInterval)) return ctx.Err();
  }
}

bool SyncSlots::openWake() {
  std::lock_guard lock(wakeMu_);
  if (wakeOpen_) return false;
  wakeOpen_ = true;
  wakePending_ = false;
  return true;
}

void SyncSlots::closeWake() {
  {
    std::lock_guard lock(wakeMu_);
    wakeOpen_ = false;
    wakePending_ = false;
  }
  wakeCv_.notify_all();
}

void SyncSlots::requestCloudSync() {
  {
    std::lock_guard lock(wakeMu_);
    if (!wakeOpen_) return;
    wakePending_ = true;
  }
  wakeCv_.notify_all();
}

bool SyncSlots::waitWake(const base::Context& ctx, std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(wakeMu_);
  std::stop_token stop = ctx.StopToken();
  // A closed queue also ends the wait, so closeWake frees a waiter before its timeout; the flag is
  // cleared by then and the result is false.
  wakeCv_.wait_for(lock, stop, timeout, [&] { return wakePending_ || !wakeOpen_; });
  if (!wakePending_) return false;
  wakePending_ = false;
  return true;
}

void SyncSlots::beginShutdown() {
  // The flag is atomic, but the lock orders it against claims: a counted claim has either done its
  // Add already or sees the flag and is refused.
  std::lock_guard lock(syncMu_);
  shuttingDown_.store(true);
}

}  // namespace velmorane::bridge
