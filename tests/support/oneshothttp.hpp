/*
 * The constructor binds and listens before it starts a thread, so a client may connect once the
 * object exists. That thread accepts one connection, reads up to the end of the header and sends
 * the response. The request line reaches the test only after a join.
 */
#pragma once
// A loopback HTTP server for one request: it answers with a canned
// response, whatever was asked, and keeps the request line.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <thread>

namespace velmorane::testsupport {

class OneShotServer {
 public:
  explicit OneShotServer(std::string response) : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays 0 from the zeroed address, so the kernel picks a free one, read back below.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      requestLine_ = req.substr(0, req.find("\r\n"));
      std::string_view out = response_;
      while (!out.empty()) {
        ssize_t n = ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        out.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(c);
    });
  }
  // The shutdown wakes a thread still blocked in accept, so the join ends even if no client came.
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string origin(std::string_view suffix = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(suffix);
  }
  // Blocks until the exchange is over. The empty replacement thread keeps thread_ joinable for the
  // destructor or a repeated call.
  std::string requestLine() {
    thread_.join();
    thread_ = std::thread([] {});
    return requestLine_;
  }

 private:
  std::string response_;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
  std::string requestLine_;
};

}  // namespace velmorane::testsupport
