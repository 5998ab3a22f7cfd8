// Dialling one hop, or a target through its jump hosts: our own TCP dial,
// the SSH handshake over the socket, the host-key check against our
// known_hosts before any credential is sent, and the login.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <libssh/libssh.h>
#include <openssl/evp.h>

#include "base/clock.hpp"
#include "base/resolve.hpp"
#include "transport/knownhosts/knownhosts.hpp"
#include "transport/sshx/auth.hpp"
#include "transport/sshx/connection.hpp"
#include "transport/sshx/sshx.hpp"

namespace velmorane::sshx {

using base::Fail;

// Each is passed to base::Wrapf twice, as the wrapped cause and as the text of the message. A hop
// fails with ErrHostKeyRejected both when the user says no and when there is no prompt to ask
// with.
const base::Error ErrTooManyAuthMethods("sshx: too many auth methods configured");
const base::Error ErrHostKeyRejected("sshx: host key rejected by user");
const base::Error ErrHostKeyMismatch("sshx: host key does not match known_hosts entry");
const base::Error ErrHostKeyTimeout("sshx: host key confirmation timed out");

namespace {

// Does nothing when no callback is set. The callback runs on the dialling thread, so the dial
// waits until it returns.
void report(const Config& cfg, std::string_view stage, const std::string& target, std::string_view detail = "") {
  if (cfg.Progress) cfg.Progress(ProgressEvent{std::string(stage), target, std::string(detail)});
}

// Looks only at the config and touches no network, so it can run before a hop spends a socket.
base::Status validateConfig(const Config& cfg) {
  auto n = static_cast<int>(cfg.Auth.size());
  if (n > kMaxAuthMethods) {
    return Fail(base::Wrapf(ErrTooManyAuthMethods, "{}: {} configured, at most {} allowed", ErrTooManyAuthMethods,
                            n, kMaxAuthMethods));
  }
  if (n == 0) return Fail("sshx: no auth methods configured");
  if (cfg.Host.empty() || cfg.User.empty()) return Fail("sshx: host and user are required");
  return base::Ok();
}

std::string sockaddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return HostAddress(host, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return HostAddress(host, ntohs(in6->sin6_port));
  }
  return "";
}

// Empty when the descriptor has no peer or its peer is not an IP address, which a descriptor from
// DialContext may bring about. Dial turns the empty string into "no remote address" for the
// host-key check.
std::string peerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

// Wakes a poll when the context ends.
class ContextWaker {
 public:
  explicit ContextWaker(const base::Context& ctx) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // If the context has already ended, the callback runs right here, so the eventfd must exist
    // first. Nothing reads the count back, so the descriptor stays readable and a later poll
    // cannot miss the end.
    cb_.emplace(ctx.StopToken(), [this] {
      uint64_t one = 1;
      (void)!::write(fd_, &one, sizeof one);
    });
  }
  ~ContextWaker() {
    // Resetting waits for a callback that is running on another thread. Closing first could let
    // its write reach a closed descriptor, or an unrelated one that got the same number.
    cb_.reset();
    ::close(fd_);
  }
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
  // Optional so that the destructor can end the registration before it closes fd_.
  std::optional<std::stop_callback<std::function<void()>>> cb_;
};

// Tries every resolved address in turn within `timeout`.
// The name lookup counts inside the limit: a silent name server would
// otherwise hold the dial for the resolver's own waits, past any limit.
base::Result<int> dialTCP(const base::Context& ctx, const Config& cfg, const std::string& addr, Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto found = base::LookupTCP(ctx, cfg.Host, std::to_string(cfg.Port), deadline);
  if (!found) return Fail(base::Wrapf(found.error(), "lookup {}: {}", cfg.Host, found.error()));
  addrinfo* list = found->get();
  ContextWaker waker(ctx);
  base::Error last("connect: no address");
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    std::string attempt = sockaddrText(ai->ai_addr);
    report(cfg, "connecting", addr, attempt);
    // Non-blocking, so that connect returns at once and the wait happens in poll, where the
    // deadline and the context can end it.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = base::Errorf("socket: {}", std::strerror(errno));
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      for (;;) {
        // Worked out anew each round, so an interrupted poll does not extend the wait. The cast
        // drops fractions: with 0.6 ms left it yields 0 and the attempt counts as timed out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          err = ETIMEDOUT;
          break;
        }
        pollfd p[2] = {{fd, POLLOUT, 0}, {waker.fd(), POLLIN, 0}};
        int n = ::poll(p, 2, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        // Checked before the socket's events, so a cancelled dial fails even if the connection was
        // made in the same moment. It also returns instead of moving on to the next address.
        if (ctx.Done()) {
          ::close(fd);
          return Fail(base::Wrap("connect: ", ctx.Err().error()));
        }
        if (n > 0 && (p[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
          // Poll only tells that the attempt is over. SO_ERROR replaces the EINPROGRESS in err
          // with the outcome: 0 when connected, otherwise the reason, such as ECONNREFUSED.
          socklen_t len = sizeof err;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
          break;
        }
      }
    }
    if (err == 0) {
      // Non-blocking mode served only the bounded connect; the other flags are kept.
      int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      // libssh leaves Nagle on; small packets would wait for delayed ACKs.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    ::close(fd);
    last = err == ETIMEDOUT ? base::Error("connect: i/o timeout") : base::Errorf("connect: {}", std::strerror(err));
    // A further address would get no time at all, and its timeout would hide the error just
    // recorded.
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  return Fail(last);
}

// The key's wire encoding; libssh 0.10 hands it out only as base64.
std::string keyBlob(ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) return "";
  std::string text(b64);
  ssh_string_free_char(b64);
  // Base64 turns 4 characters into 3 bytes, and EVP_DecodeBlock writes the padding out as zero
  // bytes too, so the buffer must hold the unpadded size. The extra 3 bytes are slack.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return "";
  // The decoder counts padding as data. Eight characters ending in "==" give n = 6 and pad = 2, so
  // 4 bytes remain; without the cut, the blob would carry extra zeros and not match the same key
  // stored without them.
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace

// An IPv6 literal needs brackets to keep its own colons apart from the port's: "::1" and 22 give
// "[::1]:22". A hop's result is also the name under which its key is looked up and stored in
// known_hosts, so a change of format would orphan existing entries.
std::string HostAddress(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace {

// Borrows the dialer and the config, so it must not outlive the dial call that made it.
struct Hop {
  const Dialer& dialer;
  const Config& cfg;
  std::string addr;

  // Asks the user about an unknown key within the prompt's time limit.
  base::Result<bool> ask(const base::Context& ctx, const std::string& fingerprint) const {
    // With nobody to ask, an unknown key is refused.
    if (!dialer.Prompt) return Fail(ErrHostKeyRejected);
    Duration limit = dialer.PromptTimeout.count() > 0 ? dialer.PromptTimeout : kDefaultPromptTimeout;
    auto [pctx, cancel] = base::WithTimeout(ctx, limit);
    // Shared by the prompt's thread, the stop callback and the waiting thread; value is set and
    // read under mu while they run side by side.
    struct Answer {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<base::Result<bool>> value;
    };
    auto answer = std::make_shared<Answer>();
    // The prompt runs on its own thread so that this one can wait for the answer and the time
    // limit together.
    std::thread task([prompt = dialer.Prompt, pctx = pctx, host = addr, fingerprint, answer] {
      auto r = prompt(pctx, host, fingerprint);
      std::lock_guard lock(answer->mu);
      answer->value = std::move(r);
      answer->cv.notify_all();
    });
    {
      // Taking mu keeps the wake-up from falling between the waiter's check and its sleep. The
      // order of declarations matters: if the context has already ended, the callback runs inside
      // this constructor and would deadlock were the lock below already held. On leaving the block
      // the lock goes first, so a callback still waiting for mu can finish before its destructor
      // waits for it.
      std::stop_callback wake(pctx.StopToken(), [answer] {
        std::lock_guard lock(answer->mu);
        answer->cv.notify_all();
      });
      std::unique_lock lock(answer->mu);
      answer->cv.wait(lock, [&answer, &waitCtx = pctx] { return answer->value.has_value() || waitCtx.Done(); });
    }
    cancel();
    // The prompt returns promptly once its context is done. What it
    // decided counts, also when the limit passed meanwhile, so that the
    // user's answer and the outcome never disagree.
    task.join();
    // The join guarantees that the thread has stored a value, so it can be read without the lock.
    base::Result<bool> got = *answer->value;
    // Here got tells whether the prompt gave an answer at all. A "no" is an answer too and goes
    // back as false, which verify turns into a rejection.
    if (got || !pctx.Done()) return got;
    if (ctx.Done()) return Fail(base::Wrap("sshx: host key confirmation aborted: ", ctx.Err().error()));
    return Fail(base::Wrapf(ErrHostKeyTimeout, "{} after {}", ErrHostKeyTimeout, base::FormatDuration(limit)));
  }

  base::Status verify(const base::Context& ctx, const std::optional<std::string>& remote,
                      const std::string& blob, const std::string& fingerprint) const {
    if (!dialer.KnownHosts) return Fail("sshx: no known_hosts store");
    std::optional<std::string_view> remoteView;
    if (remote) remoteView = *remote;
    // The view points into the caller's string, which outlives this call.
    auto result = dialer.KnownHosts->Check(addr, remoteView, blob);
    if (!result) return Fail(base::Wrap("check known_hosts: ", result.error()));
    switch (*result) {
      case knownhosts::Result::Trusted: return base::Ok();
      // A changed key fails outright; the user is asked only about unknown ones.
      case knownhosts::Result::Mismatch:
        return Fail(base::Wrapf(ErrHostKeyMismatch, "{} (host {}, offered {})", ErrHostKeyMismatch, addr,
                                fingerprint));
      case knownhosts::Result::Unknown: {
        auto accepted = ask(ctx, fingerprint);
        if (!accepted) return Fail(accepted.error());
        if (!*accepted) return Fail(ErrHostKeyRejected);
        // The accepted key is stored before the login, so it stays known even if authentication
        // then fails. If it cannot be stored, the hop fails.
        if (auto st = dialer.KnownHosts->Add(addr, remoteView, blob); !st) {
          return Fail(base::Wrap("persist host key: ", st.error()));
        }
        return base::Ok();
      }
    }
    // Reached only by a value outside the three cases.
    return Fail(base::Errorf("sshx: unexpected known_hosts result {}", knownhosts::String(*result)));
  }

  // The SSH handshake, host-key check and login over `fd`, which it owns.
  base::Result<std::shared_ptr<Client>> handshake(const base::Context& ctx, int fd,
                                                  const std::optional<std::string>& remote) const {
    report(cfg, "ssh_handshake", addr);
    ssh_session s = ssh_new();
    // The fail helper below needs a session, so the descriptor is closed by hand here.
    if (s == nullptr) {
      ::close(fd);
      return Fail(base::Errorf("ssh handshake with {}: out of memory", addr));
    }
    int off = 0, on = 1;
    // libssh takes whole seconds here, so 1500 ms becomes 1. Zero or a negative value selects the
    // default.
    long timeout = std::chrono::duration_cast<std::chrono::seconds>(
                       cfg.Timeout.count() > 0 ? cfg.Timeout : kDefaultTimeout)
                       .count();
    int port = cfg.Port;
    socket_t sock = fd;
    // Keeps ssh_connect from reading the OpenSSH config files, which could override the options
    // set here.
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &off);
    ssh_options_set(s, SSH_OPTIONS_HOST, cfg.Host.c_str());
    ssh_options_set(s, SSH_OPTIONS_PORT, &port);
    ssh_options_set(s, SSH_OPTIONS_USER, cfg.User.c_str());
    ssh_options_set(s, SSH_OPTIONS_NODELAY, &on);
    // Bounds each blocking step of the handshake and login, so that a peer
    // that accepts TCP and then says nothing cannot hold a connect forever.
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
    // libssh orders host-key algorithms by the keys a known_hosts file
    // already holds for the host: ours, never the user's OpenSSH files.
    std::string known = dialer.KnownHosts ? dialer.KnownHosts->Path().string() : "/dev/null";
    ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, known.c_str());
    ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    // Makes libssh talk over this socket instead of opening its own; the host and port above then
    // serve as names.
    ssh_options_set(s, SSH_OPTIONS_FD, &sock);

    // Ends the hop on an error. The disconnect comes first because it may still send a message
    // over the socket, which therefore closes last.
    auto fail = [&](base::Error e) -> base::Result<std::shared_ptr<Client>> {
      ssh_disconnect(s);
      ssh_free(s);
      // libssh never closes a socket it was handed.
      ::close(fd);
      return Fail(std::move(e));
    };
    // After a cancel, libssh would only report the broken socket, so the context's error is given
    // instead. It reads the session's error text and so must run before fail frees the session; as
    // an argument of fail, it does.
    auto sshError = [&](std::string_view what) {
      if (ctx.Done()) return base::Wrapf(ctx.Err().error(), "ssh handshake with {}: {}", addr, ctx.Err().error());
      return base::Errorf("ssh handshake with {}: {}{}", addr, what, ssh_get_error(s));
    };

    {
      // A dial abandoned mid-handshake shuts the socket so libssh returns.
      std::stop_callback abort(ctx.StopToken(), [fd] { ::shutdown(fd, SHUT_RDWR); });
      if (ssh_connect(s) != SSH_OK) return fail(sshError(""));
    }

    ssh_key key = nullptr;
    if (ssh_get_server_publickey(s, &key) != SSH_OK || key == nullptr) return fail(sshError("host key: "));
    std::string blob = keyBlob(key);
    ssh_key_free(key);
    std::string fingerprint = knownhosts::FingerprintSHA256(blob);
    report(cfg, "host_key", addr, fingerprint);
    if (auto st = verify(ctx, remote, blob, fingerprint); !st) return fail(st.error());
    report(cfg, "authenticating", addr);

    {
      std::stop_callback abort(ctx.StopToken(), [fd] { ::shutdown(fd, SHUT_RDWR); });
      if (auto st = AuthAccess::Authenticate(s, cfg.Auth); !st) {
        // A login cut off by the shutdown is reported as the cancel that caused it.
        if (ctx.Done()) return fail(sshError(""));
        return fail(base::Wrapf(st.error(), "ssh handshake with {}: {}", addr, st.error()));
      }
    }
    report(cfg, "authenticated", addr);
    // The connection now owns both the session and the socket, and its reactor thread is running.
    // Nothing here may use or close either after this, so it has to be the last step.
    return std::make_shared<Client>(Connection::Start(s, fd), addr);
  }
};

}  // namespace

// Dials a hop directly. A DialContext replaces both the name lookup and the TCP dial. The timeout
// covers getting the socket; the handshake then applies the same value to its own blocking steps.
base::Result<std::shared_ptr<Client>> Dialer::Dial(const base::Context& ctx, const Config& cfg) const {
  if (auto st = validateConfig(cfg); !st) return Fail(st.error());
  Hop hop{*this, cfg, HostAddress(cfg.Host, cfg.Port)};
  report(cfg, "resolving", hop.addr);
  Duration timeout = cfg.Timeout.count() > 0 ? cfg.Timeout : kDefaultTimeout;
  int fd = -1;
  if (cfg.DialContext) {
    auto [dctx, cancel] = base::WithTimeout(ctx, timeout);
    // The address is not resolved here, so the hop's name stands in for it as the detail.
    report(cfg, "connecting", hop.addr, hop.addr);
    auto r = cfg.DialContext(dctx, "tcp", hop.addr);
    cancel();
    if (!r) return Fail(base::Wrapf(r.error(), "dial {}: {}", hop.addr, r.error()));
    fd = *r;
  } else {
    auto r = dialTCP(ctx, cfg, hop.addr, timeout);
    if (!r) return Fail(base::Wrapf(r.error(), "dial {}: {}", hop.addr, r.error()));
    fd = *r;
  }
  std::string remote = peerAddress(fd);
  report(cfg, "tcp_connected", hop.addr, remote);
  return hop.handshake(ctx, fd, remote.empty() ? std::nullopt : std::optional<std::string>(remote));
}

namespace {

// A later hop, reached through a direct-tcpip channel of the one before.
base::Result<std::shared_ptr<Client>> dialThrough(const Dialer& d, const base::Context& ctx, Client& via,
                                                  const Config& cfg) {
  // A jump host after the first has its config checked only here, when its turn comes; DialChain
  // checks the target up front.
  if (auto st = validateConfig(cfg); !st) return Fail(st.error());
  Hop hop{d, cfg, HostAddress(cfg.Host, cfg.Port)};
  report(cfg, "connecting", hop.addr, "via jump host");
  auto fd = via.DialTCP(ctx, cfg.Host, cfg.Port);
  if (!fd) return Fail(base::Wrapf(fd.error(), "dial to {}: {}", hop.addr, fd.error()));
  // A forwarded connection has no address of its own: nothing but the
  // hop's name goes into known_hosts.
  report(cfg, "tcp_connected", hop.addr, hop.addr);
  return hop.handshake(ctx, *fd, std::nullopt);
}

// Each later client runs over a channel of the one before it, so the last closes first, while its
// carrier is still up.
void closeClientsReverse(std::vector<std::shared_ptr<Client>>& clients) {
  for (auto it = clients.rbegin(); it != clients.rend(); ++it) (void)(*it)->Close();
  clients.clear();
}

}  // namespace

base::Result<Chain> Dialer::DialChain(const base::Context& ctx, const Config& target,
                                      const std::vector<Config>& jumps) const {
  // A bad target config fails before any jump host is contacted.
  if (auto st = validateConfig(target); !st) return Fail(st.error());
  if (jumps.empty()) {
    auto c = Dial(ctx, target);
    if (!c) return Fail(c.error());
    return Chain{*c, {}};
  }
  if (static_cast<int>(jumps.size()) > kMaxJumpHosts) return Fail("sshx: at most five jump hosts are supported");
  // Only the first hop opens a socket of its own. Later ones go through dialThrough, which would
  // silently ignore a DialContext, so one set there is refused. With jumps A and B, A may have
  // one; B and the target may not.
  bool laterDial = static_cast<bool>(target.DialContext);
  for (std::size_t i = 1; i < jumps.size(); ++i) laterDial = laterDial || static_cast<bool>(jumps[i].DialContext);
  if (laterDial) return Fail("sshx: WireGuard must be set on the first host in a jump chain");

  // In dial order, so the back is the hop that carries the next one. For jumps A and B and target
  // T: A is dialled directly, B through A, T through B.
  std::vector<std::shared_ptr<Client>> clients;
  auto first = Dial(ctx, jumps[0]);
  if (!first) {
    auto addr = HostAddress(jumps[0].Host, jumps[0].Port);
    return Fail(base::Wrapf(first.error(), "jump host {}: {}", addr, first.error()));
  }
  clients.push_back(*first);
  for (std::size_t i = 1; i < jumps.size(); ++i) {
    auto next = dialThrough(*this, ctx, *clients.back(), jumps[i]);
    if (!next) {
      closeClientsReverse(clients);
      auto addr = HostAddress(jumps[i].Host, jumps[i].Port);
      return Fail(base::Wrapf(next.error(), "jump host {}: {}", addr, next.error()));
    }
    clients.push_back(*next);
  }
  auto t = dialThrough(*this, ctx, *clients.back(), target);
  if (!t) {
    closeClientsReverse(clients);
    return Fail(base::Wrap("target through jump chain: ", t.error()));
  }
  // The chain lists the jump nearest the target first, [B, A] in the example above, which is the
  // order in which closeClientsReverse closes them.
  std::reverse(clients.begin(), clients.end());
  return Chain{*t, std::move(clients)};
}

// A chain of one jump, with the same checks and error texts as DialChain.
base::Result<Chain> Dialer::DialVia(const base::Context& ctx, const Config& target, const Config& jump) const {
  return DialChain(ctx, target, {jump});
}

}  // namespace velmorane::sshx
