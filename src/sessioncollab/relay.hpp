#pragma once
// What a shared terminal needs of the world around it: the account service
// that registers shares and opens the relay, the relay's socket, and where
// its events go. The bridge builds them over the service client; tests may
// stand in their own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace velmorane::sessioncollab {

// One WebSocket to the relay. One task reads while others write and close.
class RelaySocket {
 public:
  struct Message {
    bool Binary = true;
    std::vector<std::uint8_t> Data;
  };
  virtual ~RelaySocket() = default;
  // The next whole message; fails once the connection has ended or `ctx`
  // is done.
  [[nodiscard]] virtual base::Result<Message> Read(const base::Context& ctx) = 0;
  // One binary message. Writers are serialised by the caller.
  [[nodiscard]] virtual base::Status Write(const base::Context& ctx, std::span<const std::uint8_t> frame) = 0;
  // Starts the closing handshake with this status and reason, which also
  // ends a pending Read. Only the first call counts; safe from any task.
  virtual void Close(std::uint16_t code, std::string_view reason) = 0;
};

// The account service as one share uses it, signed in as the account that
// registered the share (or joins it).
class ShareService {
 public:
  virtual ~ShareService() = default;
  // Registers the share for `lifetime`; the expiry the service set.
  [[nodiscard]] virtual base::Result<base::WallTime> Register(const base::Context& ctx, const std::string& shareID,
                                                              std::span<const std::uint8_t> relayToken,
                                                              std::chrono::seconds lifetime) = 0;
  // The relay socket of the share as "owner" (no token) or "viewer".
  [[nodiscard]] virtual base::Result<std::unique_ptr<RelaySocket>> Dial(const base::Context& ctx,
                                                                        const std::string& shareID,
                                                                        const std::string& role,
                                                                        std::span<const std::uint8_t> relayToken) = 0;
  [[nodiscard]] virtual base::Status Revoke(const base::Context& ctx, const std::string& shareID) = 0;
};

// What the page hears of shared terminals ("shared-session:event").
struct Event {
  std::string ShareID;
  std::string Participant;  // the viewer id on the owner's side, the own participant id on a viewer's
  std::string Name;
  std::string Kind;  // "joined", "control-request", "ended", "owner-active", "control-decision"
  bool Allowed = false;
  std::int64_t WaitMillis = 0;
};
using EventSink = std::function<void(const Event&)>;

// WebSocket close statuses toward the relay.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseGoingAway = 1001;
inline constexpr std::uint16_t kCloseInternalError = 1011;

// How long the owner's own typing keeps priority over granted viewers.
inline constexpr std::chrono::milliseconds kOwnerWindow{5000};

}  // namespace velmorane::sessioncollab
