#pragma once
// The host-key question the SSH dialer asks the page about an unknown key:
// one question at a time ("hostkey:confirm"), answered by AnswerHostKey.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.hpp"

namespace velmorane::base {
class Context;
}

namespace velmorane::bridge {

class AppContext;

// The payload of "hostkey:confirm".
struct HostKeyConfirmEvent {
  std::string ID;
  std::string HostPort;
  std::string Fingerprint;
};

class HostKeyPrompt {
 public:
  explicit HostKeyPrompt(const AppContext& app);
  ~HostKeyPrompt();

  // Asks the page, one question at a time, until it answers or `ctx` ends.
  [[nodiscard]] base::Result<bool> confirmHostKey(const base::Context& ctx, const std::string& hostport,
                                                  const std::string& fingerprint);
  // The page's answer to the pending question; stale ids are ignored.
  void answer(const std::string& id, bool accept);

  // 32 hexadecimal digits.
  [[nodiscard]] static base::Result<std::string> randomHostKeyID();

 private:
  // One host-key dialog at a time: waits for the dialog or the end of
  // `ctx`.
  [[nodiscard]] base::Status acquireDialog(const base::Context& ctx);
  void releaseDialog();

  const AppContext& app_;
  std::mutex dialogMu_;
  std::condition_variable_any dialogCv_;
  bool dialogBusy_ = false;
  struct HostKeyRequest;
  std::mutex hostKeyMu_;
  std::shared_ptr<HostKeyRequest> hostKeyPending_;
};

}  // namespace velmorane::bridge
