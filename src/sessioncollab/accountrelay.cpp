/*
 * Adapts the cloud sync client to the share service and relay socket interfaces. One service
 * object holds a client and an access token, and passes that token with every register, dial and
 * revoke call. Dialling wraps the client's WebSocket in a relay socket that owns it, so messages
 * then pass through that wrapper without the service. Errors from the client are handed back
 * unchanged.
 */
#include "sessioncollab/accountrelay.hpp"

#include "cloudsync/client.hpp"
#include "cloudsync/websocket.hpp"

namespace velmorane::sessioncollab {

namespace {

class RelayWebSocket final : public RelaySocket {
 public:
  explicit RelayWebSocket(std::unique_ptr<cloudsync::WebSocket> ws) : ws_(std::move(ws)) {}
  base::Result<Message> Read(const base::Context& ctx) override {
    auto m = ws_->Read(ctx);
    if (!m) return base::Fail(m.error());
    // The message kind is reduced to one flag, true for binary, so the caller can still tell
    // binary messages from others.
    return Message{m->Type == cloudsync::WebSocket::MessageType::Binary, std::move(m->Data)};
  }
  base::Status Write(const base::Context& ctx, std::span<const std::uint8_t> frame) override {
    // Frames go out as binary because they hold raw bytes, while a WebSocket text message must be
    // valid UTF-8.
    return ws_->Write(ctx, cloudsync::WebSocket::MessageType::Binary, frame);
  }
  void Close(std::uint16_t code, std::string_view reason) override { ws_->Close(code, reason); }

 private:
  std::unique_ptr<cloudsync::WebSocket> ws_;
};

class AccountShareService final : public ShareService {
 public:
  AccountShareService(cloudsync::Client client, std::string accessToken)
      : client_(std::move(client)), token_(std::move(accessToken)) {}

  base::Result<base::WallTime> Register(const base::Context& ctx, const std::string& shareID,
                                        std::span<const std::uint8_t> relayToken,
                                        std::chrono::seconds lifetime) override {
    auto share = client_.CreateSessionShare(ctx, token_, shareID, relayToken, lifetime);
    if (!share) return base::Fail(share.error());
    return share->ExpiresAt;
  }
  base::Result<std::unique_ptr<RelaySocket>> Dial(const base::Context& ctx, const std::string& shareID,
                                                  const std::string& role,
                                                  std::span<const std::uint8_t> relayToken) override {
    auto ws = client_.DialSessionShare(ctx, token_, shareID, role, relayToken);
    if (!ws) return base::Fail(ws.error());
    return std::unique_ptr<RelaySocket>(std::make_unique<RelayWebSocket>(std::move(*ws)));
  }
  base::Status Revoke(const base::Context& ctx, const std::string& shareID) override {
    return client_.RevokeSessionShare(ctx, token_, shareID);
  }

 private:
  cloudsync::Client client_;
  std::string token_;
};

}  // namespace

std::unique_ptr<ShareService> NewAccountShareService(const cloudsync::Client& client, std::string accessToken) {
  // The constructor takes the client by value, so the service keeps its own copy and not a
  // reference to the caller's object.
  return std::make_unique<AccountShareService>(client, std::move(accessToken));
}

}  // namespace velmorane::sessioncollab
