#pragma once
// A program running in a POSIX pseudo-terminal, seen as a terminal Stream.
//
// The program gets the terminal as its controlling terminal in a session
// and process group of its own. Output is read until the terminal reports
// that every writer is gone, so the last words of an exiting program reach
// the session; Close hangs up the program's process group and reaps it.

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "session/stream.hpp"

namespace velmorane::localterm {

// Reads and writes after Close fail with this.
extern const base::Error ErrStreamClosed;

// What to start: `path` is executed as given (no search), with `argv`
// (argv[0] included) and exactly `env` ("NAME=value" items).
struct PtyCommand {
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string dir;
  int cols = 0;
  int rows = 0;
};

class PtyStream final : public session::Stream, public session::Pollable {
  struct Private {};

 public:
  // Starts the program. The context bounds its life: when it ends, the
  // stream is closed.
  [[nodiscard]] static base::Result<std::shared_ptr<PtyStream>> Start(const base::Context& ctx,
                                                                      const PtyCommand& cmd);

  PtyStream(Private, int master, pid_t pid, int pidfd);
  // Closes and waits for the program to be reaped.
  ~PtyStream() override;
  PtyStream(const PtyStream&) = delete;
  PtyStream& operator=(const PtyStream&) = delete;

  [[nodiscard]] base::Result<std::size_t> Read(std::span<std::byte> buf) override;
  [[nodiscard]] base::Status Write(std::span<const std::byte> p) override;
  // Each value is taken as a 16-bit number, as the terminal's window size is.
  [[nodiscard]] base::Status Resize(int cols, int rows) override;
  base::Status Close() override;

  [[nodiscard]] session::Pollable* AsPollable() noexcept override { return this; }
  [[nodiscard]] int PollFd() const noexcept override { return poll_; }
  [[nodiscard]] base::Result<std::size_t> ReadSome(std::span<std::byte> buf) override;
  [[nodiscard]] base::Result<std::size_t> WriteSome(std::span<const std::byte> p) override;

  [[nodiscard]] pid_t Pid() const noexcept { return pid_; }
  // The program's wait status once it has been reaped.
  [[nodiscard]] std::optional<int> ExitStatus() const;

 private:
  void watch(const base::Context& ctx);
  void markExited(int status);

  const int master_;
  const pid_t pid_;
  const int pidfd_;
  const int wake_;   // readable once Close has been called
  const int quiet_;  // a timer: expires once output has been quiet since the exit
  // Readable when the terminal has output, the stream is closed or the
  // quiet timer expired: one descriptor for a loop to watch.
  const int poll_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> exited_{false};
  std::atomic<bool> ended_{false};
  std::once_flag closeOnce_;

  mutable std::mutex mu_;
  std::optional<int> status_;
  std::jthread watcher_;
};

}  // namespace velmorane::localterm
