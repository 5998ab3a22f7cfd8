#pragma once
// Device unlock: the system's own check that the user at the keyboard is
// present, through polkit (its authentication agent asks, polkitd on the
// system bus answers). The authenticator answers two questions only: can
// the check be used here, and did the user just pass it. It stores and
// unlocks nothing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <optional>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace velmorane::deviceauth {

struct Status {
  std::string Provider;  // kept in the profile lock: "polkit"
  std::string Label;     // shown to the user
  bool Available = false;
  std::string Reason;    // why not, in German; empty when available
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // Never waits: the answer is cached and refreshed in the background.
  [[nodiscard]] virtual Status status() = 0;
  // Asks the user to verify with `message`; no error means verified.
  [[nodiscard]] virtual base::Status Verify(const std::string& message) = 0;
};

// The polkit action the check asks for; its policy is installed with the
// program and asks the active user for their own password every time.
inline constexpr const char* kAction = "net.velmorane.unlock";
inline constexpr const char* kProvider = "polkit";
inline constexpr const char* kLabel = "Polkit";

// Runs a program with an argument vector and gives its exit status (any
// value of 0..255), or fails when it cannot be run.
using Runner = std::function<base::Result<int>(const std::vector<std::string>& argv)>;

struct Options {
  // How pkcheck is run; the real program through the child-process runner
  // when empty.
  Runner run;
  // Whether this session can show an agent's dialog at all (a graphical
  // display); read from the environment when empty.
  std::function<bool()> graphicalSession;
  std::chrono::steady_clock::duration statusLifetime = std::chrono::seconds(30);
};

class PolkitAuthenticator final : public Authenticator {
 public:
  explicit PolkitAuthenticator(Options options = {});
  // Waits for a status query still running.
  ~PolkitAuthenticator() override;

  Status status() override;
  base::Status Verify(const std::string& message) override;

  // The status as a fresh query finds it; blocks on pkcheck.
  [[nodiscard]] Status query();

 private:
  void startRefresh();

  Options options_;
  std::mutex mu_;
  Status status_;
  std::optional<std::chrono::steady_clock::time_point> statusAt_;
  bool querying_ = false;
  bool verifying_ = false;
  // Set when the last check found no agent: pkcheck cannot tell beforehand.
  bool agentMissing_ = false;
  // Counts finished prompts: a query that began before one ended must not
  // leave its answer marked fresh.
  std::uint64_t prompts_ = 0;
  std::jthread task_;
};

// The process's authenticator.
[[nodiscard]] std::shared_ptr<Authenticator> New();

}  // namespace velmorane::deviceauth
