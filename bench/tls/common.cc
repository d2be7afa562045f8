/*
 * Supplies the handshake benchmarks with temporary keys, loopback sockets, a plain GnuTLS session
 * and process counters. The first request for a certificate or key path creates the key folder
 * through a function-local static, and later requests reuse it until exit. A caller opens the
 * listener first and passes the port it reports to the connecting side. The cost figures are
 * differences between two readings of running totals, one at construction and one in the report.
 */
#include "common.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tls_bench {

gnutls_session_t bare_session(int fd, unsigned flags, gnutls_priority_t prio,
                              gnutls_certificate_credentials_t cred) {
  gnutls_session_t s;
  // Without tickets the server sends no resumption data after the handshake, so none of that work
  // enters the figures.
  gnutls_init(&s, flags | GNUTLS_NO_TICKETS);
  gnutls_priority_set(s, prio);
  gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
  gnutls_transport_set_int(s, fd);
  return s;
}

int bare_handshake(gnutls_session_t s) {
  int r;
  // Non-fatal results, such as an interrupted call or a warning alert, mean the handshake can go
  // on, so it is called again until it succeeds or fails for good.
  do r = gnutls_handshake(s);
  while (r < 0 && !gnutls_error_is_fatal(r));
  return r < 0 ? r : 0;
}

// The keys' folder, in the temporary folder the environment names, removed
// when the benchmark program exits (by the process that made it, not a
// forked child).
namespace {
struct PkiDir {
  std::string path;
  pid_t owner = ::getpid();
  PkiDir() {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zul-tls-bench-XXXXXX";
    // mkdtemp replaces the trailing X's in place, so the string holds the real folder name only
    // after this call.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder for the benchmark keys");
    path = pattern;
    std::string cmd = std::string("sh ") + ZUL_TLS_MAKE_PKI + " " + path;
    if (std::system(cmd.c_str()) != 0) {
      // A constructor that throws gets no destructor call, so the half-filled folder is deleted
      // here.
      remove();
      throw std::runtime_error("cannot make the benchmark keys");
    }
  }
  PkiDir(const PkiDir &) = delete;
  PkiDir &operator=(const PkiDir &) = delete;
  ~PkiDir() {
    if (owner == ::getpid()) remove();
  }
  void remove() {
    // The error_code overload keeps a failed deletion from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};
}  // namespace

const std::string &pki_dir() {
  // Initialised once even with concurrent first callers; if the constructor throws, the next call
  // tries again.
  static const PkiDir dir;
  return dir.path;
}

std::string cert_file(int kind) { return pki_dir() + (kind == 0 ? "/server.pem" : "/rsa.pem"); }
std::string key_file(int kind) { return pki_dir() + (kind == 0 ? "/server.key" : "/rsa.key"); }
const char *kind_name(int kind) { return kind == 0 ? "ECDSA-P256" : "RSA-2048"; }

int listen_loopback(std::uint16_t *port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  ::listen(fd, 512);
  // The bind address leaves the port at 0, so the kernel picks a free one and getsockname reads it
  // back.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    ::close(fd);
    // The descriptor is already closed here, so the caller has nothing to release.
    return -1;
  }
  return fd;
}

long context_switches(bool voluntary_only) {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw + (voluntary_only ? 0 : u.ru_nivcsw);
}

double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double process_sys_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_stime.tv_sec) + static_cast<double>(u.ru_stime.tv_usec) * 1e-6;
}

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

PerHandshake::PerHandshake()
    : cpu_(process_cpu_seconds()), thread_cpu_(thread_cpu_seconds()), cs_(context_switches()),
      vcs_(context_switches(true)) {}

void PerHandshake::report(benchmark::State &state, std::int64_t handshakes) const {
  // A count of zero divides by 1. For example, 0.032 s of CPU over 16 handshakes gives 0.032 * 1e6
  // / 16 = 2000 microseconds each.
  const double n = static_cast<double>(handshakes > 0 ? handshakes : 1);
  state.counters["cpu_us_per_op"] = (process_cpu_seconds() - cpu_) * 1e6 / n;
  state.counters["thread_cpu_us_per_op"] = (thread_cpu_seconds() - thread_cpu_) * 1e6 / n;
  state.counters["cs_per_op"] = static_cast<double>(context_switches() - cs_) / n;
  state.counters["vcs_per_op"] = static_cast<double>(context_switches(true) - vcs_) / n;
}

}  // namespace tls_bench
