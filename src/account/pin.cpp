/*
 * Turns a PIN into a salted Argon2id hash, compares later tries with it, and slows repeated wrong
 * ones. Check drives the rest: it loads the profile, waits out what PINWaitLeft computes from the
 * stored count and time, calls Verify, and writes the outcome back through the store. As the count
 * lives in the profile and not in the gate, a new gate over the same store continues it.
 */
#include "account/pin.hpp"

#include <argon2.h>
#include <sodium.h>

#include <algorithm>
#include <array>

#include "base/random.hpp"

namespace velmorane::account {

const base::Error ErrInvalidPIN("account: invalid interface PIN");

namespace {

constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kHashSize = 32;
// The costs are not stored in the lock, so changing passes, memory or lanes makes existing hashes
// stop matching.
constexpr std::uint32_t kPasses = 2;
constexpr std::uint32_t kMemoryKiB = 32 * 1024;
constexpr std::uint32_t kLanes = 2;

// Used by both NewLock and Verify, so the two hash alike. The PIN's bytes go in untrimmed.
base::Result<Blob> lockHash(const std::string& pin, ByteView salt) {
  Blob out(kHashSize);
  int rc = argon2id_hash_raw(kPasses, kMemoryKiB, kLanes, pin.data(), pin.size(), salt.data(), salt.size(),
                             out.data(), out.size());
  if (rc != ARGON2_OK) return base::Fail(base::Errorf("account: hash interface PIN: {}", argon2_error_message(rc)));
  return out;
}

// Code points of UTF-8 text: every byte that does not continue a sequence.
std::size_t codePoints(const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

base::Result<Lock> NewLock(const std::string& pin) {
  if (codePoints(pin) < 4) return base::Fail("account: interface PIN must contain at least 4 characters");
  Lock lock;
  lock.Enabled = true;
  lock.Salt.resize(kSaltSize);
  if (auto st = base::RandomBytes(lock.Salt); !st) return base::Fail(st.error());
  auto hash = lockHash(pin, lock.Salt);
  if (!hash) return base::Fail(hash.error());
  lock.Hash = std::move(*hash);
  return lock;
}

bool Lock::Verify(const std::string& pin) const {
  // A lock with device unlock alone has an empty salt and hash, so it stops here before any
  // hashing.
  if (!Enabled || Salt.size() != kSaltSize || Hash.size() != kHashSize) return false;
  auto hash = lockHash(pin, Salt);
  if (!hash) return false;
  std::uint8_t diff = 0;
  // Differences are gathered over the full length with no early exit, so the time taken does not
  // tell how many leading bytes matched.
  for (std::size_t i = 0; i < kHashSize; ++i) diff |= static_cast<std::uint8_t>((*hash)[i] ^ Hash[i]);
  sodium_memzero(hash->data(), hash->size());
  return diff == 0;
}

std::chrono::seconds PINWait(std::int64_t failures) {
  if (failures <= 0) return std::chrono::seconds(0);
  // 2^(failures-1) s; the shift is bounded before it could overflow.
  std::int64_t shift = std::min<std::int64_t>(failures - 1, 30);
  // 9 failures give 2^8 = 256 s; 10 give 512 s, cut to 300.
  return std::min(std::chrono::seconds(std::int64_t{1} << shift), kMaxPINWait);
}

std::chrono::seconds PINWaitLeft(const Lock& lock, std::int64_t now) {
  std::int64_t wait = PINWait(lock.Failures).count();
  std::int64_t left = std::min(lock.FailedAt + wait - now, wait);
  return std::chrono::seconds(std::max<std::int64_t>(left, 0));
}

PINGate::PINGate(Store& store, const base::Clock& clock, Wait wait)
    : store_(store), clock_(clock), wait_(std::move(wait)) {
  if (!wait_) wait_ = [](const base::Context& ctx, std::chrono::nanoseconds d) { return ctx.WaitFor(d); };
}

base::Result<Profile> PINGate::Check(const base::Context& ctx, const std::string& pin) {
  // Held through the wait and the save, so a second caller loads the profile only after the first
  // one's result is counted.
  std::lock_guard lock(mu_);
  auto profile = store_.Load();
  if (!profile) return base::Fail(profile.error());

  const Lock& stored = profile->Lock;
  std::chrono::seconds left = PINWaitLeft(stored, base::UnixSeconds(clock_.Now()));
  if (left.count() > 0) {
    if (wait_(ctx, left)) return base::Fail(ctx.Err().error());
  }

  if (stored.Verify(pin)) {
    if (stored.Failures == 0) return profile;
    auto cleared = store_.Update([](Profile& p) {
      p.Lock.Failures = 0;
      p.Lock.FailedAt = 0;
      return base::Ok();
    });
    if (!cleared) return base::Fail(cleared.error());
    return cleared;
  }

  Blob tried = stored.Hash;
  // Read again after the wait, so the next delay runs from this try and not from the moment Check
  // was called.
  std::int64_t failedAt = base::UnixSeconds(clock_.Now());
  auto counted = store_.Update([&](Profile& p) {
    // Only the lock that was tried counts against itself: a PIN set
    // meanwhile starts afresh.
    if (p.Lock.Hash == tried) {
      p.Lock.Failures += 1;
      p.Lock.FailedAt = failedAt;
    }
    return base::Ok();
  });
  if (!counted) return base::Fail(counted.error());
  return base::Fail(ErrInvalidPIN);
}

}  // namespace velmorane::account
