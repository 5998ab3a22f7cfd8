#include "keychain/agent.hpp"

#include <chrono>
#include <stop_token>

#include "base/context.hpp"
#include "base/strings.hpp"
#include "transport/sshagent/sshagent.hpp"

namespace velmorane::keychain {

SSHAgentState agentStatus(const base::Context& parent) {
  // A missing or hung agent must not hold up the dialogs that ask.
  auto [ctx, cancel] = base::WithTimeout(parent, std::chrono::milliseconds(1500));
  SSHAgentState state;
  auto client = sshagent::Client::Open(ctx);
  if (!client) {
    cancel();
    state.Message = "Kein lokaler SSH-Agent erreichbar. Starte Bitwarden Desktop und aktiviere dort den SSH-Agent.";
    return state;
  }
  auto agent = (*client)->Agent();
  auto keys = [&] {
    // The deadline covers the key list too: an agent that accepts and then
    // never answers is cut off by closing the connection, which ends the
    // read that waits for it.
    std::stop_callback cutOff(ctx.StopToken(), [agent] { agent->Close(); });
    return agent->List();
  }();
  (void)(*client)->Close();
  cancel();
  if (!keys) {
    state.Message = "Der SSH-Agent ist erreichbar, aber gesperrt oder nicht bereit.";
    return state;
  }
  for (const auto& id : *keys) {
    state.Keys.push_back({id.Type(), id.Fingerprint(), std::string(base::TrimSpace(id.Comment))});
  }
  state.Available = true;
  state.KeyCount = static_cast<int>(state.Keys.size());
  state.Message = state.Keys.empty() ? "SSH-Agent ist erreichbar, enthält aber noch keine SSH-Schlüssel."
                                     : "SSH-Agent ist bereit. Private Schlüssel bleiben im Agent.";
  return state;
}

}  // namespace velmorane::keychain
