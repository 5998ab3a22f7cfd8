#pragma once
// Raw TCP on the loopback interface, for tests that act as a stranger to a
// loopback server: sockets that connect and say nothing, or send a request
// by hand.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace velmorane::testsupport {

// A TCP socket, not yet connected.
inline int LoopbackSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

// Connects `fd` to 127.0.0.1:`port`.
inline bool ConnectLoopback(int fd, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// A connected socket, -1 when that failed.
inline int ConnectLoopback(std::uint16_t port) {
  int fd = LoopbackSocket();
  if (fd >= 0 && !ConnectLoopback(fd, port)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server ends the connection within `wait`.
inline bool EndedWithin(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// Sends `text` and returns what comes back up to the end of the HTTP
// header (empty when the server hangs up or stays silent for 5 s).
inline std::string HttpExchange(int fd, const std::string& text) {
  if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return "";
  std::string got;
  char c;
  pollfd p{fd, POLLIN, 0};
  while (got.find("\r\n\r\n") == std::string::npos && ::poll(&p, 1, 5000) > 0 && ::recv(fd, &c, 1, 0) == 1) got += c;
  return got;
}

}  // namespace velmorane::testsupport
