// A TLS peer process on loopback (openssl s_server/s_client, gnutls-serv),
// killed when the test is done, and a log capture for the transport's events.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "wuk/transport/log.h"

namespace zul_tls_test {

// A loopback port nobody listens on, kept from other processes' binds (the
// test programs run side by side) while the reservation lives: its socket
// stays bound, without listening, with SO_REUSEADDR, so that a peer that
// sets it too (openssl s_server, gnutls-serv) can still bind the port.
class PortReservation {
 public:
  PortReservation();
  ~PortReservation();
  PortReservation(const PortReservation &) = delete;
  PortReservation &operator=(const PortReservation &) = delete;
  operator std::uint16_t() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};
PortReservation free_port();

class Peer {
 public:
  // Starts the command; when wait_port is not 0, waits until it listens
  // there itself (a listener of another process on that port is not taken
  // for it).
  Peer(std::vector<std::string> argv, std::uint16_t wait_port);
  ~Peer();
  Peer(const Peer &) = delete;
  bool running() const { return pid_ > 0; }
  std::string output() const;  // what it wrote so far (stdout and stderr)
  // Waits for the process to exit (at most the given seconds); its status.
  int wait(int seconds);

 private:
  pid_t pid_ = -1;
  std::string out_path_;
};

// Collects the transport's log events while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;  // "LEVEL message"
  bool has(const std::string &substring) const;
  std::size_t count(const std::string &substring) const;
  void clear();

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
};

}  // namespace zul_tls_test
