/*
 * Speaks the agent protocol over a Unix stream socket and hands out methods that let the SSH layer
 * use the agent's keys. Client::Open connects and wraps the descriptor in a shared Agent; List and
 * Sign build a request body, pass it through Call and parse the reply with the wire helpers. Call
 * holds one mutex for the whole exchange, since replies carry no identifier and are matched to
 * requests by order alone. Closing the client closes the shared Agent, so methods and filters made
 * from it then fail.
 */
#include "transport/sshagent/sshagent.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "base/strings.hpp"
#include "transport/sshagent/wire.hpp"

namespace velmorane::sshagent {

const base::Error ErrAgentUnavailable("ssh agent is unavailable");

using base::Fail;

namespace wire {

// Big-endian, high byte first whatever the host's byte order: 258 goes out as 0, 0, 1, 2.
void putU32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void putString(std::string& out, std::string_view s) {
  putU32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

// Reads through unsigned char because plain char may be signed, and a byte such as 0xff would then
// spread ones over the higher bits. With fewer than 4 bytes the view is left as it was.
std::optional<uint32_t> getU32(std::string_view& in) {
  if (in.size() < 4) return std::nullopt;
  uint32_t v = (uint32_t{static_cast<unsigned char>(in[0])} << 24) |
               (uint32_t{static_cast<unsigned char>(in[1])} << 16) |
               (uint32_t{static_cast<unsigned char>(in[2])} << 8) |
               uint32_t{static_cast<unsigned char>(in[3])};
  in.remove_prefix(4);
  return v;
}

// The result points into the caller's buffer, which must outlive it. When the length exceeds what
// is left, its 4 bytes are already consumed, so a caller has to give up on the message.
std::optional<std::string_view> getString(std::string_view& in) {
  auto len = getU32(in);
  if (!len || *len > in.size()) return std::nullopt;
  auto s = in.substr(0, *len);
  in.remove_prefix(*len);
  return s;
}

namespace {

base::Error sysError(std::string_view what, int err) {
  return base::Errorf("ssh agent: {}: {}", what, std::strerror(err));
}

base::Status writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE and by default end
    // the process; this way it comes back as EPIPE.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError("write", errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return base::Ok();
}

base::Status readAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError("read", errno));
    }
    if (r == 0) return Fail("ssh agent: connection closed");
    p += r;
    n -= static_cast<size_t>(r);
  }
  return base::Ok();
}

}  // namespace

base::Status writeMessage(int fd, std::string_view body) {
  std::string frame;
  frame.reserve(body.size() + 4);
  putU32(frame, static_cast<uint32_t>(body.size()));
  frame.append(body);
  return writeAll(fd, frame.data(), frame.size());
}

base::Result<std::string> readMessage(int fd) {
  char head[4];
  if (auto st = readAll(fd, head, sizeof head); !st) return Fail(st.error());
  std::string_view hv(head, sizeof head);
  uint32_t len = *getU32(hv);
  // The lower bound lets callers look at the type byte in [0] without checking for an empty body;
  // the upper one is tested before the body is allocated.
  if (len == 0 || len > kMaxMessage) {
    return Fail(base::Errorf("ssh agent: message of {} bytes refused", len));
  }
  std::string body(len, '\0');
  if (auto st = readAll(fd, body.data(), len); !st) return Fail(st.error());
  return body;
}

}  // namespace wire

std::string Identity::Type() const {
  std::string_view in = Blob;
  auto t = wire::getString(in);
  return t ? std::string(*t) : std::string();
}

std::string Identity::Fingerprint() const {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  unsigned int len = 0;
  EVP_Digest(Blob.data(), Blob.size(), digest, &len, EVP_sha256(), nullptr);
  // For the 32-byte digest this is 4 * 11 + 1 = 45: 44 base64 characters and the NUL that
  // EVP_EncodeBlock appends. The resize drops the NUL and the loop the single '=', leaving 43
  // characters.
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len));
  b64.resize(static_cast<size_t>(n));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

Agent::Agent(int fd) : fd_(fd) {}

Agent::~Agent() { Close(); }

void Agent::Close() {
  // Only the first call closes. It shuts the socket down without the lock,
  // which a request blocked on the socket holds, so that the request
  // returns and frees it; the descriptor is closed under the lock.
  if (closing_.exchange(true)) return;
  if (int fd = fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  std::lock_guard lock(mu_);
  // Leaves -1 behind, so a Call that was waiting for the lock fails instead of using a descriptor
  // number the system may since have given out again.
  if (int fd = fd_.exchange(-1); fd >= 0) ::close(fd);
}

base::Result<std::string> Agent::Call(std::string_view request) {
  if (request.empty() || request.size() > kMaxMessage) {
    return Fail(base::Errorf("ssh agent: message of {} bytes refused", request.size()));
  }
  std::lock_guard lock(mu_);
  int fd = fd_.load();
  if (fd < 0) return Fail(ErrAgentUnavailable);
  if (auto st = wire::writeMessage(fd, request); !st) return Fail(st.error());
  return wire::readMessage(fd);
}

base::Result<std::vector<Identity>> Agent::List() {
  auto reply = Call(std::string(1, static_cast<char>(wire::kRequestIdentities)));
  if (!reply) return Fail(reply.error());
  std::string_view in = *reply;
  if (static_cast<uint8_t>(in[0]) == wire::kFailure) return Fail("ssh agent: agent refused to list keys");
  if (static_cast<uint8_t>(in[0]) != wire::kIdentitiesAnswer) {
    return Fail(base::Errorf("ssh agent: unexpected reply {} to identities request",
                             static_cast<int>(static_cast<uint8_t>(in[0]))));
  }
  in.remove_prefix(1);
  auto count = wire::getU32(in);
  if (!count) return Fail("ssh agent: malformed identities answer");
  std::vector<Identity> out;
  // Each identity takes at least 8 bytes; a larger count is a lie.
  if (*count > in.size() / 8) return Fail("ssh agent: malformed identities answer");
  out.reserve(*count);
  for (uint32_t i = 0; i < *count; ++i) {
    auto blob = wire::getString(in);
    auto comment = blob ? wire::getString(in) : std::nullopt;
    if (!blob || !comment) return Fail("ssh agent: malformed identities answer");
    out.push_back(Identity{std::string(*blob), std::string(*comment)});
  }
  return out;
}

// The body is the type byte, two length-prefixed strings and the flags: a 51-byte key and 32 bytes
// of data make 1 + 55 + 36 + 4 = 96 bytes. A body over kMaxMessage fails in Call before anything
// is sent.
base::Result<std::string> Agent::Sign(std::string_view keyBlob, std::string_view data, uint32_t flags) {
  std::string req(1, static_cast<char>(wire::kSignRequest));
  wire::putString(req, keyBlob);
  wire::putString(req, data);
  wire::putU32(req, flags);
  auto reply = Call(req);
  if (!reply) return Fail(reply.error());
  std::string_view in = *reply;
  auto type = static_cast<uint8_t>(in[0]);
  if (type == wire::kFailure) return Fail("ssh agent: agent refused to sign");
  if (type != wire::kSignResponse) {
    return Fail(base::Errorf("ssh agent: unexpected reply {} to sign request", static_cast<int>(type)));
  }
  in.remove_prefix(1);
  auto sig = wire::getString(in);
  if (!sig) return Fail("ssh agent: malformed sign response");
  return std::string(*sig);
}

AuthMethod::AuthMethod(std::shared_ptr<sshagent::Agent> agent, std::string selectedBlob)
    : agent_(std::move(agent)), selected_(std::move(selectedBlob)) {}

// fds[0] becomes the end the filter's thread serves and fds[1] the one TakeSocket gives away; the
// FilterAgent closes both unless the second has been taken.
base::Result<std::unique_ptr<FilterAgent>> AuthMethod::Serve() const {
  if (!agent_) return Fail(ErrAgentUnavailable);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return Fail(base::Errorf("ssh agent: socketpair: {}", std::strerror(errno)));
  }
  return std::make_unique<FilterAgent>(agent_, selected_, fds[0], fds[1]);
}

base::Result<std::unique_ptr<Client>> Client::Open(const base::Context& ctx) {
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  const char* env = std::getenv("SSH_AUTH_SOCK");
  std::string path(base::TrimSpace(env != nullptr ? env : ""));
  if (path.empty()) return Fail("SSH_AUTH_SOCK is not set");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that fills sun_path exactly is refused too, as it leaves no room for the terminating
  // NUL; the zeroed struct supplies that NUL after the memcpy.
  if (path.size() >= sizeof addr.sun_path) {
    return Fail(base::Errorf("dial unix {}: socket path too long", path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(base::Errorf("dial unix {}: socket: {}", path, std::strerror(errno)));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Fail(base::Errorf("dial unix {}: connect: {}", path, std::strerror(err)));
  }
  return std::make_unique<Client>(std::make_shared<sshagent::Agent>(fd));
}

Client::Client(std::shared_ptr<sshagent::Agent> agent) : agent_(std::move(agent)) {}

// Closes explicitly, because AuthMethod and FilterAgent objects may still share the Agent and keep
// it alive.
Client::~Client() {
  if (agent_) agent_->Close();
}

base::Status Client::Close() {
  if (agent_) agent_->Close();
  return base::Ok();
}

base::Result<AuthMethod> Client::AuthMethod() const { return AuthMethodForFingerprint(""); }

// Hashes each listed key and compares the text, case included; the first match wins. Empty text
// returns before the agent is asked, so a closed connection shows up only when a filter passes a
// request on.
base::Result<AuthMethod> Client::AuthMethodForFingerprint(std::string_view fingerprint) const {
  if (!agent_) return Fail(ErrAgentUnavailable);
  auto fp = base::TrimSpace(fingerprint);
  if (fp.empty()) return sshagent::AuthMethod(agent_, "");
  auto ids = agent_->List();
  if (!ids) return Fail(base::Wrap("list SSH agent signers: ", ids.error()));
  for (auto& id : *ids) {
    if (id.Fingerprint() == fp) return sshagent::AuthMethod(agent_, std::move(id.Blob));
  }
  return Fail(base::Errorf("selected SSH agent key {} is no longer available", fp));
}

}  // namespace velmorane::sshagent
