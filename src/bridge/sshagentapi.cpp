// The local SSH agent's state, for the host dialog, the settings and the
// automatic login; and the installer that puts a keychain key's public half
// into the remote account of an open terminal.

#include <chrono>

#include "base/strings.hpp"
#include "bridge/app.hpp"
#include "session/manager.hpp"
#include "session/session.hpp"
#include "sshkey/sshkey.hpp"
#include "transport/sshagent/sshagent.hpp"
#include "transport/sshx/sshx.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {

SSHAgentState App::SSHAgentStatus() {
  // A missing or hung agent must not hold up the dialogs that ask.
  auto [ctx, cancel] = base::WithTimeout(context(), std::chrono::milliseconds(1500));
  SSHAgentState state;
  auto client = sshagent::Client::Open(ctx);
  if (!client) {
    cancel();
    state.Message = "Kein lokaler SSH-Agent erreichbar. Starte Bitwarden Desktop und aktiviere dort den SSH-Agent.";
    return state;
  }
  auto keys = (*client)->Agent()->List();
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

namespace {

// Reads the key from standard input so that nothing of it is part of the
// command line. A key counts as present when some line holds its type and
// base64 text as neighbouring fields (with or without options or comment);
// a mere substring does not count.
constexpr const char* kInstallKeyCommand =
    "umask 077 && mkdir -p .ssh && chmod 700 .ssh && touch .ssh/authorized_keys && "
    "chmod 600 .ssh/authorized_keys && IFS= read -r key && "
    "if awk -v k=\"$key\" 'BEGIN{split(k,p,\" \")} "
    "{for(i=1;i<NF;i++) if($i==p[1] && $(i+1)==p[2]) f=1} END{exit !f}' .ssh/authorized_keys; "
    "then echo already; else printf '\\n%s\\n' \"$key\" >> .ssh/authorized_keys && echo added; fi";

}  // namespace

base::Result<std::string> App::InstallPublicKey(std::string sessionID, std::string vaultID, std::string keyUUID) {
  auto store = vaultStore();
  if (!store) return base::Fail(store.error());
  auto key = loadKey(**store, vaultID, keyUUID);
  if (!key) return base::Fail(key.error());
  sshkey::Wipe(key->second.PrivatePEM);
  std::string line(base::TrimSpace(key->second.PublicKey));
  auto pub = sshkey::ParseAuthorizedKey(line);
  if (!pub || !pub->Options.empty() || line.find_first_of("\r\n") != std::string::npos) {
    return base::Fail("oeffentlicher Schluessel ist ungueltig");
  }
  auto s = services_.mgr ? services_.mgr->Get(sessionID) : nullptr;
  auto client = s ? std::dynamic_pointer_cast<sshx::Client>(s->Client()) : nullptr;
  if (!client) return base::Fail("SSH-Verbindung ist nicht mehr aktiv");

  auto [ctx, cancel] = base::WithTimeout(context(), std::chrono::seconds(20));
  auto out = client->Run(ctx, kInstallKeyCommand, pub->Line() + "\n");
  cancel();
  if (!out) {
    if (base::Is(out.error(), sshx::ErrChannelOpen)) {
      return base::Fail(base::Wrap("SSH-Kanal fuer Schluessel konnte nicht geoeffnet werden: ", out.error()));
    }
    return base::Fail(base::Wrap("Schluessel konnte auf dem Server nicht hinterlegt werden: ", out.error()));
  }
  auto answer = base::TrimSpace(*out);
  if (answer == "added" || answer == "already") return std::string(answer);
  return base::Fail("Server hat die Schluesselhinterlegung nicht bestaetigt");
}

}  // namespace velmorane::bridge
