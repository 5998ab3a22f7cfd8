#pragma once
// Putting a keychain key's public half into the authorized keys of the
// remote account an open SSH connection is logged into.

#include <string>

#include "base/error.hpp"

namespace velmorane::base {
class Context;
}

namespace velmorane::sshx {
class Client;
}

namespace velmorane::keychain {

struct StoredKey;

// The key's public line as it goes into authorized_keys: one plain key
// without options or line breaks ("oeffentlicher Schluessel ist ungueltig"
// otherwise).
[[nodiscard]] base::Result<std::string> authorizedKeyLine(const StoredKey& key);

// Appends `line` to the remote account's authorized keys unless a line
// holds the same key: "added", or "already" when it is there.
[[nodiscard]] base::Result<std::string> installAuthorizedKey(const base::Context& ctx, sshx::Client& client,
                                                             const std::string& line);

}  // namespace velmorane::keychain
