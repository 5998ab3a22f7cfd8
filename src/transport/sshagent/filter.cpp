#include <sys/socket.h>
#include <unistd.h>

#include "transport/sshagent/sshagent.hpp"
#include "transport/sshagent/wire.hpp"

namespace velmorane::sshagent {

FilterAgent::FilterAgent(std::shared_ptr<Agent> agent, std::string selectedBlob, int serveFd, int peerFd)
    : agent_(std::move(agent)), selected_(std::move(selectedBlob)), serveFd_(serveFd), peerFd_(peerFd) {
  thread_ = std::thread([this] { serve(); });
}

FilterAgent::~FilterAgent() {
  // Wakes the serving thread's read; it then sees the end of the stream.
  ::shutdown(serveFd_, SHUT_RDWR);
  thread_.join();
  ::close(serveFd_);
  if (peerFd_ >= 0) ::close(peerFd_);
}

int FilterAgent::TakeSocket() {
  int fd = peerFd_;
  peerFd_ = -1;
  return fd;
}

void FilterAgent::serve() {
  for (;;) {
    // A short read, an oversized message or a closed peer ends the
    // conversation, as the agent itself would end it.
    auto request = wire::readMessage(serveFd_);
    if (!request || !wire::writeMessage(serveFd_, answer(*request))) break;
  }
  // The SSH layer must not wait for a reply that will never come.
  ::shutdown(serveFd_, SHUT_RDWR);
}

std::string FilterAgent::answer(std::string_view request) {
  const std::string failure(1, static_cast<char>(wire::kFailure));
  const auto type = static_cast<uint8_t>(request[0]);
  if (type == wire::kRequestIdentities) {
    if (selected_.empty()) {
      auto reply = agent_->Call(request);
      return reply ? *reply : failure;
    }
    auto ids = agent_->List();
    if (!ids) return failure;
    std::string out(1, static_cast<char>(wire::kIdentitiesAnswer));
    uint32_t n = 0;
    std::string body;
    for (const auto& id : *ids) {
      if (id.Blob != selected_) continue;
      wire::putString(body, id.Blob);
      wire::putString(body, id.Comment);
      ++n;
    }
    wire::putU32(out, n);
    return out + body;
  }
  if (type == wire::kSignRequest) {
    std::string_view in = request.substr(1);
    auto blob = wire::getString(in);
    if (!blob) return failure;
    if (!selected_.empty() && *blob != selected_) return failure;
    auto reply = agent_->Call(request);
    return reply ? *reply : failure;
  }
  // Adding, removing, locking and extensions are not the SSH layer's
  // business: it only needs to list and sign.
  return failure;
}

void RelayForwarded(Agent& agent, int fd) {
  const std::string failure(1, static_cast<char>(wire::kFailure));
  for (;;) {
    auto request = wire::readMessage(fd);
    if (!request) return;
    auto reply = agent.Call(*request);
    if (!wire::writeMessage(fd, reply ? *reply : failure)) return;
  }
}

}  // namespace velmorane::sshagent
