// The local SSH agent's state, for the host dialog, the settings and the
// automatic login; and the installer that puts a keychain key's public half
// into the remote account of an open terminal.

#include "bridge/common/appcontext.hpp"
#include "bridge/common/vaultaccess.hpp"
#include "bridge/keychain/keychainapi.hpp"
#include "bridge/services.hpp"
#include "keychain/agent.hpp"
#include "keychain/install.hpp"
#include "keychain/keys.hpp"
#include "session/manager.hpp"
#include "session/session.hpp"
#include "sshkey/sshkey.hpp"
#include "transport/sshx/sshx.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {

keychain::SSHAgentState KeychainAPI::SSHAgentStatus() { return keychain::agentStatus(app_.context()); }

base::Result<std::string> KeychainAPI::InstallPublicKey(std::string sessionID, std::string vaultID,
                                                        std::string keyUUID) {
  auto store = vaults_.vaultStore();
  if (!store) return base::Fail(store.error());
  auto key = keychain::loadKey(**store, vaultID, keyUUID);
  if (!key) return base::Fail(key.error());
  sshkey::Wipe(key->second.PrivatePEM);
  auto line = keychain::authorizedKeyLine(key->second);
  if (!line) return base::Fail(line.error());
  auto s = services_.mgr ? services_.mgr->Get(sessionID) : nullptr;
  auto client = s ? std::dynamic_pointer_cast<sshx::Client>(s->Client()) : nullptr;
  if (!client) return base::Fail("SSH-Verbindung ist nicht mehr aktiv");
  return keychain::installAuthorizedKey(app_.context(), *client, *line);
}

}  // namespace velmorane::bridge
