// Whether a loopback TCP port takes connections: the errno of a blocking
// connect to 127.0.0.1 (0 when it connected; ECONNREFUSED once nothing
// listens there).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace transport_test {

inline int loopback_connect_errno(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const int rc = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  const int e = rc == 0 ? 0 : errno;
  close(fd);
  return e;
}

}  // namespace transport_test
