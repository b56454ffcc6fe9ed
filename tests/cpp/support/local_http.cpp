/*
 * Talks to loopback over plain IPv4 sockets. One function has the kernel pick an unused TCP port
 * and reports its number; the other sends a single GET and turns the status line of the answer
 * into ok or an Http error. They share no state, and each closes the socket it opened before it
 * returns.
 */
#include "support/local_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace quarn_test {

using quarn_optimizer_platform::OptimizerError;
using quarn_optimizer_platform::Status;

std::uint16_t free_local_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets bind choose an unused port, which getsockname then writes back into address.
  address.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

Status local_http_get(const std::string& base_url, const std::string& path) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (base_url.rfind(kPrefix, 0) != 0) return OptimizerError::http("unsupported address " + base_url);
  const int port = std::stoi(base_url.substr(kPrefix.size()));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return OptimizerError::http(std::strerror(errno));
  // Two seconds for each single recv or send, not for the whole exchange.
  timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Kept before close, which may overwrite errno.
    const int code = errno;
    ::close(fd);
    return OptimizerError::http(fmt::format("connect: {}", std::strerror(code)));
  }
  const std::string request =
      fmt::format("GET {} HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", path);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[1024];
  for (;;) {
    const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero means the server closed, a negative count an error or a timeout; what came so far is
    // judged either way.
    if (count <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  // "HTTP/1.0 200 OK"
  if (answer.size() >= 12 && answer.compare(0, 5, "HTTP/") == 0) {
    // In "HTTP/1.0 200 OK" the space is at index 8, so index 9 holds '2'; a 404 has '4' there and
    // fails.
    const std::size_t space = answer.find(' ');
    if (space != std::string::npos && answer[space + 1] == '2') return {};
  }
  return OptimizerError::http("no 2xx answer: " + answer.substr(0, 40));
}

}  // namespace quarn_test
