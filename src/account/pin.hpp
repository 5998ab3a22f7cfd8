#pragma once
// The interface PIN: only its salted Argon2id hash is kept, inside the
// profile's lock. Wrong PINs are counted in the profile, and each further
// try waits longer, so that a short PIN cannot be guessed in minutes.

#include <chrono>
#include <functional>
#include <string>

#include "account/profile.hpp"
#include "account/store.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace velmorane::account {

// "account: invalid interface PIN"
extern const base::Error ErrInvalidPIN;

// A new enabled lock for the PIN (at least 4 code points), with a fresh
// salt and no device unlock.
[[nodiscard]] base::Result<Lock> NewLock(const std::string& pin);

// The wait before the next try after `failures` wrong PINs in a row:
// none, then 1 s, doubling per wrong PIN, at most kMaxPINWait.
inline constexpr std::chrono::seconds kMaxPINWait{300};
[[nodiscard]] std::chrono::seconds PINWait(std::int64_t failures);
// What is left of that wait at `now` (Unix seconds) after the lock's last
// wrong PIN: never more than the whole wait, so that a clock set back does
// not stretch it; zero once it has passed.
[[nodiscard]] std::chrono::seconds PINWaitLeft(const Lock& lock, std::int64_t now);

// Checks PINs against the stored lock one at a time, waiting out the delay
// the wrong PINs before it earned.
class PINGate {
 public:
  // Sleeps until `ctx` is done or the duration has passed; true when done.
  using Wait = std::function<bool(const base::Context&, std::chrono::nanoseconds)>;

  PINGate(Store& store, const base::Clock& clock = base::SystemClock(), Wait wait = {});

  // The profile when the PIN opens its lock; ErrInvalidPIN otherwise (also
  // for a lock without a PIN). Load and save failures, and the context's
  // end while waiting, are returned.
  [[nodiscard]] base::Result<Profile> Check(const base::Context& ctx, const std::string& pin);

 private:
  Store& store_;
  const base::Clock& clock_;
  Wait wait_;
  // Concurrent tries would each wait once and then guess in parallel.
  std::mutex mu_;
};

}  // namespace velmorane::account
