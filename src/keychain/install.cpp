#include "keychain/install.hpp"

#include <chrono>

#include "base/context.hpp"
#include "base/strings.hpp"
#include "keychain/keys.hpp"
#include "sshkey/sshkey.hpp"
#include "transport/sshx/sshx.hpp"

namespace velmorane::keychain {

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

base::Result<std::string> authorizedKeyLine(const StoredKey& key) {
  std::string line(base::TrimSpace(key.PublicKey));
  auto pub = sshkey::ParseAuthorizedKey(line);
  if (!pub || !pub->Options.empty() || line.find_first_of("\r\n") != std::string::npos) {
    return base::Fail("oeffentlicher Schluessel ist ungueltig");
  }
  return pub->Line();
}

base::Result<std::string> installAuthorizedKey(const base::Context& parent, sshx::Client& client,
                                               const std::string& line) {
  auto [ctx, cancel] = base::WithTimeout(parent, std::chrono::seconds(20));
  auto out = client.Run(ctx, kInstallKeyCommand, line + "\n");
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

}  // namespace velmorane::keychain
