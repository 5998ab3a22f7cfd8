#pragma once
// A viewer's side of a shared terminal: the relay socket in the role viewer
// as the byte stream of an ordinary terminal session. The owner's output
// arrives as reads; keystrokes leave as "input" only while the owner has
// granted control and is not typing, and are swallowed otherwise.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "session/chunk.hpp"
#include "session/stream.hpp"
#include "sessioncollab/frame.hpp"
#include "sessioncollab/invitation.hpp"
#include "sessioncollab/relay.hpp"

namespace velmorane::sessioncollab {

class ViewerStream final : public session::ByteStream {
  struct Private {};

 public:
  // Starts reading the socket at once. `emit` hears of the owner's
  // decisions and activity; `clock` times the owner's window.
  [[nodiscard]] static std::shared_ptr<ViewerStream> Start(const base::Context& appCtx,
                                                          std::unique_ptr<RelaySocket> socket, Cipher cipher,
                                                          std::string shareID, std::string participant,
                                                          EventSink emit, const base::Clock& clock);
  ViewerStream(Private, const base::Context& appCtx, std::unique_ptr<RelaySocket> socket, Cipher cipher,
               std::string shareID, std::string participant, EventSink emit, const base::Clock& clock);
  ~ViewerStream() override;

  [[nodiscard]] base::Result<std::size_t> Read(std::span<std::byte> buf) override;
  // Reports every byte as written; sends them only with control granted
  // and the owner idle.
  [[nodiscard]] base::Status Write(std::span<const std::byte> p) override;
  // Ends reading and closes the socket as "closed".
  base::Status Close() override;

  // One message to the owner, under this viewer's next counter.
  [[nodiscard]] base::Status Send(const Message& m);

  // The share id as the invitation wrote it.
  [[nodiscard]] const std::string& ShareID() const { return shareID_; }
  [[nodiscard]] const std::string& Participant() const { return participant_; }

 private:
  void readLoop();

  std::unique_ptr<RelaySocket> socket_;
  const Cipher cipher_;
  const std::string shareID_;
  const std::string participant_;
  const EventSink emit_;
  const base::Clock& clock_;
  base::Context ctx_;
  base::CancelFunc cancel_;

  std::mutex writes_;
  std::uint64_t sent_ = 0;

  std::mutex mu_;  // the three below
  std::optional<session::Chunk> pending_;
  std::size_t pendingAt_ = 0;
  bool allowed_ = false;
  base::WallTime ownerActiveUntil_{};

  // The socket's reader to Read; a full queue stops reading the socket.
  session::ChunkQueue chunks_{64};
  RisingCounter fromOwner_;  // the reader's alone
  std::thread reader_;
  std::once_flag closeOnce_;
  base::Status closeErr_;
};

// Joins the share of `invitation` as a viewer named `displayName`: opens
// the relay socket with `service` and says hello. The stream's terminal
// session is the caller's to open.
[[nodiscard]] base::Result<std::shared_ptr<ViewerStream>> Join(const base::Context& appCtx,
                                                              const Invitation& invitation, ShareService& service,
                                                              const std::string& displayName, EventSink emit,
                                                              const base::Clock& clock);

}  // namespace velmorane::sessioncollab
