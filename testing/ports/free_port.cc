#include "zul/testing/free_port.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace zul::testing {

namespace {

// The first port the kernel hands out for port 0 and outgoing connections.
unsigned ephemeral_low() {
  unsigned low = 32768, high = 60999;
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  if (!(f >> low >> high)) low = 32768;
  return low;
}

bool bindable(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::uint16_t kernel_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

std::uint16_t free_port() {
  constexpr unsigned kLowest = 10000;
  const unsigned low = ephemeral_low();
  if (low > kLowest + 1000) {
    thread_local std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<unsigned> in_range(kLowest, low - 1);
    for (int tries = 0; tries < 200; ++tries) {
      const auto port = static_cast<std::uint16_t>(in_range(pick));
      if (bindable(port)) return port;
    }
  }
  // A machine whose ephemeral range starts low: the kernel's choice.
  return kernel_port();
}

}  // namespace zul::testing
