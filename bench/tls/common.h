// Shared by the handshake benchmarks: the keys (made once by the test PKI
// script), loopback sockets and the key kinds.
#pragma once

#include <benchmark/benchmark.h>
#include <gnutls/gnutls.h>

#include <cstdint>
#include <string>

namespace tls_bench {

// A directory holding ca.pem, server.pem/key (ECDSA P-256), rsa.pem/key.
const std::string &pki_dir();
std::string cert_file(int kind);  // 0: ECDSA P-256, 1: RSA-2048
std::string key_file(int kind);
const char *kind_name(int kind);

int listen_loopback(std::uint16_t *port);
int connect_loopback(std::uint16_t port);

// The bare GnuTLS ends the benchmarks compare against: a session on a
// connected socket (tickets off; `flags` GNUTLS_CLIENT or GNUTLS_SERVER)
// with the given priorities and certificate credentials, and its handshake
// run to the end with blocking calls (0 or GnuTLS's error).
gnutls_session_t bare_session(int fd, unsigned flags, gnutls_priority_t prio,
                              gnutls_certificate_credentials_t cred);
int bare_handshake(gnutls_session_t s);

// Context switches of the whole process so far (every thread): the
// hand-offs between threads that a benchmark step costs. The voluntary ones
// (a thread waiting) are the hand-offs themselves; the others are the
// machine's load preempting us.
long context_switches(bool voluntary_only = false);

// CPU time of the whole process so far (every thread), in seconds: what both
// sides of a handshake cost together, whichever threads they ran on.
double process_cpu_seconds();
// The kernel's part of it (system time, all threads).
double process_sys_seconds();

// CPU time of the calling thread so far, in seconds.
double thread_cpu_seconds();

// Per handshake: the process's CPU time over all threads, in microseconds
// (cpu_us_per_op), the benchmark thread's own (thread_cpu_us_per_op: the
// client's, on the rows where the client runs on that thread; the rest is
// the server's and the runtime's), and the process's context switches
// (cs_per_op, the voluntary ones vcs_per_op), from construction to report()
// (both on the benchmark thread).
class PerHandshake {
 public:
  PerHandshake();
  void report(benchmark::State &state, std::int64_t handshakes) const;

 private:
  double cpu_;
  double thread_cpu_;
  long cs_;
  long vcs_;
};

}  // namespace tls_bench
