#pragma once
// One running instance per instance id and user. A later start hands its
// arguments and working folder to the running one and ends.
//
// The lock is an flock on "<id>.lock" and the hand-over a Unix socket
// "<id>.sock", both in a folder only this user can enter. Both ends check
// that the peer runs as this user, so another account can neither inject a
// launch request nor receive one. A hand-over takes at most a few seconds
// whatever the running instance does: a stopped or hung one makes the later
// start fail with "did not answer", and clients that connect and say
// nothing delay no one behind them.

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "platform/shell.hpp"

namespace velmorane::platform {

// $XDG_RUNTIME_DIR/velmorane, else a per-user folder under /tmp.
[[nodiscard]] std::filesystem::path DefaultInstanceDir();

class SingleInstance {
 public:
  using Handler = std::function<void(const SecondInstanceData&)>;

  // Either this process now holds the lock for `id` (and `onSecond` is
  // called for every later start, on a thread of its own), or another
  // process of this user holds it and has been handed `mine`
  // (`handedOver` set, no lock).
  struct Outcome {
    std::unique_ptr<SingleInstance> lock;
    bool handedOver = false;
  };
  [[nodiscard]] static base::Result<Outcome> Acquire(std::string_view id,
                                                     const SecondInstanceData& mine,
                                                     Handler onSecond,
                                                     const std::filesystem::path& dir);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  struct Impl;

 private:
  explicit SingleInstance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Upper bound of one hand-over message; a longer one is dropped.
inline constexpr std::size_t kMaxHandOverBytes = 256 * 1024;

}  // namespace velmorane::platform
