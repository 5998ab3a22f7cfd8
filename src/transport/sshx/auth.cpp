// Login methods and the login itself, run on the dialling thread while the
// session is still in blocking mode.

#include "transport/sshx/auth.hpp"

#include <libssh/libssh.h>

#include "base/strings.hpp"
#include "sshkey/sshkey.hpp"
#include "transport/sshagent/sshagent.hpp"

namespace velmorane::sshx {

using base::Fail;

namespace {

// More keys than a server's MaxAuthTries would ever let through.
constexpr std::size_t kMaxKeys = 32;

// Every key file is read by our own parser, never by the SSH layer's
// importer: ours bounds the bcrypt rounds of an OpenSSH key (2^31 rounds
// would run for months, past any cancel) and never lets OpenSSL ask for a
// passphrase on the terminal the program was started from. The SSH layer
// gets the key unencrypted, in the one form it signs with for every type.
base::Result<ssh_key> parseKey(std::string_view pem, std::string_view passphrase) {
  auto parsed = sshkey::ParsePrivateKey(pem, passphrase);
  if (!parsed) return Fail(base::Wrap("parse private key: ", parsed.error()));
  auto plain = parsed->OpenSSHPEM("");
  if (!plain) return Fail(base::Wrap("parse private key: ", plain.error()));
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_base64(plain->c_str(), nullptr, nullptr, nullptr, &key);
  sshkey::Wipe(*plain);
  if (rc != SSH_OK || key == nullptr) return Fail(base::Error("parse private key: the SSH layer cannot use this key"));
  return key;
}

bool asksForPassword(std::string_view question) {
  std::string q = base::ToLower(question);
  return q.find("password") != std::string::npos || q.find("passwort") != std::string::npos;
}

// One keyboard-interactive login; an unknown question ends the login.
base::Result<int> keyboardInteractive(ssh_session s, const std::string& password) {
  int rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  while (rc == SSH_AUTH_INFO) {
    int n = ssh_userauth_kbdint_getnprompts(s);
    for (int i = 0; i < n; ++i) {
      char echo = 0;
      const char* q = ssh_userauth_kbdint_getprompt(s, static_cast<unsigned>(i), &echo);
      std::string question = q != nullptr ? q : "";
      if (!asksForPassword(question)) {
        return Fail(base::Errorf("unsupported keyboard-interactive prompt {}", base::Quote(question)));
      }
      if (ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), password.c_str()) < 0) {
        return Fail(base::Errorf("keyboard-interactive: {}", ssh_get_error(s)));
      }
    }
    rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  }
  return rc;
}

}  // namespace

KeySet::~KeySet() {
  for (ssh_key k : keys) ssh_key_free(k);
}

std::string_view AuthMethod::name() const {
  switch (kind_) {
    case Kind::Password: return "password";
    case Kind::KeyboardInteractive: return "keyboard-interactive";
    case Kind::PublicKeys: return "publickey";
    case Kind::Agent: return "agent";
  }
  return "unknown";
}

base::Result<AuthMethod> PrivateKeyAuth(std::string_view pem, std::string_view passphrase) {
  auto key = parseKey(pem, passphrase);
  if (!key) return Fail(key.error());
  auto set = std::make_shared<KeySet>();
  set->keys.push_back(*key);
  return AuthAccess::Make(AuthMethod::Kind::PublicKeys, "", std::move(set), nullptr);
}

base::Result<AuthMethod> PrivateKeysAuth(const std::vector<std::string>& pems) {
  if (pems.empty()) return Fail("parse private keys: no keys provided");
  auto set = std::make_shared<KeySet>();
  for (std::size_t i = 0; i < pems.size() && i < kMaxKeys; ++i) {
    auto key = parseKey(pems[i], "");
    if (!key) return Fail(key.error());
    set->keys.push_back(*key);
  }
  return AuthAccess::Make(AuthMethod::Kind::PublicKeys, "", std::move(set), nullptr);
}

AuthMethod PasswordAuth(std::string password) {
  return AuthAccess::Make(AuthMethod::Kind::Password, std::move(password), nullptr, nullptr);
}

AuthMethod KeyboardInteractivePassword(std::string password) {
  return AuthAccess::Make(AuthMethod::Kind::KeyboardInteractive, std::move(password), nullptr, nullptr);
}

AuthMethod AgentAuth(sshagent::AuthMethod method) {
  return AuthAccess::Make(AuthMethod::Kind::Agent, "", nullptr,
                          std::make_shared<const sshagent::AuthMethod>(std::move(method)));
}

AuthMethod AuthAccess::Make(AuthMethod::Kind kind, std::string password, std::shared_ptr<const KeySet> keys,
                            std::shared_ptr<const sshagent::AuthMethod> agent) {
  AuthMethod m;
  m.kind_ = kind;
  m.password_ = std::move(password);
  m.keys_ = std::move(keys);
  m.agent_ = std::move(agent);
  return m;
}

base::Status AuthAccess::Authenticate(ssh_session s, const std::vector<AuthMethod>& methods) {
  int rc = ssh_userauth_none(s, nullptr);
  if (rc == SSH_AUTH_SUCCESS) return base::Ok();
  if (rc == SSH_AUTH_ERROR) return Fail(base::Errorf("ssh: {}", ssh_get_error(s)));
  std::vector<std::string_view> attempted{"none"};
  for (const auto& m : methods) {
    int offered = ssh_userauth_list(s, nullptr);
    switch (m.kind_) {
      case AuthMethod::Kind::Password:
        if ((offered & SSH_AUTH_METHOD_PASSWORD) == 0) continue;
        rc = ssh_userauth_password(s, nullptr, m.password_.c_str());
        break;
      case AuthMethod::Kind::KeyboardInteractive: {
        if ((offered & SSH_AUTH_METHOD_INTERACTIVE) == 0) continue;
        auto r = keyboardInteractive(s, m.password_);
        if (!r) return Fail(r.error());
        rc = *r;
        break;
      }
      case AuthMethod::Kind::PublicKeys:
        if ((offered & SSH_AUTH_METHOD_PUBLICKEY) == 0) continue;
        rc = SSH_AUTH_DENIED;
        for (ssh_key k : m.keys_->keys) {
          rc = ssh_userauth_publickey(s, nullptr, k);
          if (rc != SSH_AUTH_DENIED) break;
        }
        break;
      case AuthMethod::Kind::Agent: {
        if ((offered & SSH_AUTH_METHOD_PUBLICKEY) == 0) continue;
        auto filter = m.agent_->Serve();
        if (!filter) return Fail(filter.error());
        // libssh keeps this end and closes it when the session is freed;
        // the filter stops serving once the login is over.
        if (ssh_set_agent_socket(s, (*filter)->TakeSocket()) != SSH_OK) {
          return Fail(base::Errorf("ssh: agent socket: {}", ssh_get_error(s)));
        }
        rc = ssh_userauth_agent(s, nullptr);
        break;
      }
    }
    attempted.push_back(m.name());
    if (rc == SSH_AUTH_SUCCESS) return base::Ok();
    if (rc == SSH_AUTH_ERROR) return Fail(base::Errorf("ssh: {}", ssh_get_error(s)));
  }
  std::string names;
  for (auto n : attempted) {
    if (!names.empty()) names += ' ';
    names += n;
  }
  return Fail(base::Errorf("ssh: unable to authenticate, attempted methods [{}], no supported methods remain",
                           names));
}

}  // namespace velmorane::sshx
