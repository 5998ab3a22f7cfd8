#pragma once
// The parts of login methods that only the dialer sees.

#include <libssh/libssh.h>

#include <memory>
#include <string>
#include <vector>

#include "transport/sshx/sshx.hpp"

namespace velmorane::sshx {

struct KeySet {
  std::vector<ssh_key> keys;
  KeySet() = default;
  KeySet(const KeySet&) = delete;
  KeySet& operator=(const KeySet&) = delete;
  ~KeySet();
};

struct AuthAccess {
  [[nodiscard]] static AuthMethod Make(AuthMethod::Kind kind, std::string password,
                                       std::shared_ptr<const KeySet> keys,
                                       std::shared_ptr<const sshagent::AuthMethod> agent);
  // Logs in with `methods` in order, skipping those the server does not
  // offer.
  [[nodiscard]] static base::Status Authenticate(ssh_session s, const std::vector<AuthMethod>& methods);
};

}  // namespace velmorane::sshx
