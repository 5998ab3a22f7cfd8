#pragma once
// The local SSH agent as the host dialog, the settings and the automatic
// login see it.

#include <string>
#include <vector>

namespace velmorane::base {
class Context;
}

namespace velmorane::keychain {

// One key the local SSH agent offers.
struct SSHAgentKey {
  std::string Type;
  std::string Fingerprint;
  std::string Comment;  // omitted when empty
};

// Whether the local SSH agent answers, and what it holds.
struct SSHAgentState {
  bool Available = false;
  int KeyCount = 0;
  std::vector<SSHAgentKey> Keys;  // an empty list, never null
  std::string Message;
};

// The agent's state within 1.5 s of `ctx`; failures are reported in it.
[[nodiscard]] SSHAgentState agentStatus(const base::Context& ctx);

}  // namespace velmorane::keychain
