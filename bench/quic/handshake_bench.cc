// TLS 1.3 handshakes per second in memory: a client and a server session of
// the library in QUIC mode, beside two plain GnuTLS TLS 1.3 sessions over
// in-memory record queues, with the same certificate and suites.
#include <benchmark/benchmark.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "quic/tls.h"
#include "tls_support.h"

using namespace quic;
using namespace quic::tls;

namespace {

using quic::test::bytes_of;
using Queues = quic::test::QueueContext;

void move_out(Queues &from, Queues &to) { quic::test::deliver(from, to); }

// The client and server are built once, outside the timing, and each pass makes two new sessions
// from them. The client is given the same certificate that the server presents.
void BM_QuicSessions(benchmark::State &st) {
  const auto &id = test::TestIdentity::get();
  Client client = std::move(ClientBuilder().with_certificate(bytes_of(id.cert_pem)).value()).build().value();
  Server server =
      std::move(ServerBuilder().with_certificate(bytes_of(id.cert_pem), bytes_of(id.key_pem)).value()).build().value();
  const std::vector<uint8_t> params = {0x01, 0x04, 0x80, 0x00, 0x75, 0x30};
  for (auto _ : st) {
    auto c = std::move(Session::new_client_session(client, params, "localhost").value());
    auto s = std::move(Session::new_server_session(server, params).value());
    // New queues on each pass keep the bytes and completion flags of one handshake out of the
    // next.
    Queues cq, sq;
    // The client is polled first because it opens a TLS handshake. Six rounds are the limit, so a
    // stalled handshake ends in an error and not in an endless loop.
    for (int i = 0; i < 6 && !(cq.complete && sq.complete); ++i) {
      if (!c->poll(cq)) st.SkipWithError("client failed");
      move_out(cq, sq);
      if (!s->poll(sq)) st.SkipWithError("server failed");
      move_out(sq, cq);
    }
    if (!cq.complete || !sq.complete) st.SkipWithError("no handshake");
  }
  // A rate counter is divided by the elapsed time, which turns the iteration count into handshakes
  // per second.
  st.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}

// Two plain GnuTLS sessions whose records travel through byte queues.
struct Pipe {
  // Each queue is named after the side that reads it.
  std::deque<uint8_t> to_client, to_server;
};
// The context that GnuTLS hands back to push and pull. The pipe is borrowed and must outlive the
// session.
struct End {
  Pipe *pipe;
  bool client;
  gnutls_session_t session = nullptr;
};

// The queue grows as needed, so a write is accepted whole and the sender never has to wait.
ssize_t push(gnutls_transport_ptr_t p, const void *data, size_t n) {
  End *e = static_cast<End *>(p);
  auto &q = e->client ? e->pipe->to_server : e->pipe->to_client;
  q.insert(q.end(), static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + n);
  return static_cast<ssize_t>(n);
}

ssize_t pull(gnutls_transport_ptr_t p, void *data, size_t n) {
  End *e = static_cast<End *>(p);
  auto &q = e->client ? e->pipe->to_client : e->pipe->to_server;
  // An empty queue means "not yet". Returning 0 would signal the end of the stream, while -1 with
  // EAGAIN makes the handshake call return so that the other side can run.
  if (q.empty()) {
    gnutls_transport_set_errno(e->session, EAGAIN);
    return -1;
  }
  // A short read is allowed: if 5 bytes are wanted and 3 are queued, 3 are returned and GnuTLS
  // asks again for the rest.
  size_t k = std::min(n, q.size());
  std::copy_n(q.begin(), k, static_cast<uint8_t *>(data));
  q.erase(q.begin(), q.begin() + static_cast<long>(k));
  return static_cast<ssize_t>(k);
}

// Credentials are loaded once and shared by all passes, while session setup, handshake and
// teardown are timed together.
void BM_PlainGnuTls(benchmark::State &st) {
  const auto &id = test::TestIdentity::get();
  gnutls_certificate_credentials_t scred, ccred;
  gnutls_certificate_allocate_credentials(&scred);
  gnutls_certificate_allocate_credentials(&ccred);
  // The datum only points into the PEM string. The cast is needed because its data pointer is not
  // const.
  gnutls_datum_t cert{reinterpret_cast<unsigned char *>(const_cast<char *>(id.cert_pem.data())),
                      static_cast<unsigned>(id.cert_pem.size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char *>(const_cast<char *>(id.key_pem.data())),
                     static_cast<unsigned>(id.key_pem.size())};
  gnutls_certificate_set_x509_key_mem2(scred, &cert, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
  // The client trusts the server's own certificate, which lets the verification requested below
  // succeed.
  gnutls_certificate_set_x509_trust_mem(ccred, &cert, GNUTLS_X509_FMT_PEM);
  // Each "-ALL" clears a category before the wanted entries are added back, so only TLS 1.3 with
  // these three ciphers and three groups can be negotiated.
  const char *prio =
      "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
      "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";
  for (auto _ : st) {
    Pipe pipe;
    End ce{&pipe, true}, se{&pipe, false};
    gnutls_session_t c, s;
    // Non-blocking mode lets one thread drive both sides by turns, and without tickets the server
    // sends none after the handshake.
    gnutls_init(&c, GNUTLS_CLIENT | GNUTLS_NO_TICKETS | GNUTLS_NONBLOCK);
    gnutls_init(&s, GNUTLS_SERVER | GNUTLS_NO_TICKETS | GNUTLS_NONBLOCK);
    gnutls_priority_set_direct(c, prio, nullptr);
    gnutls_priority_set_direct(s, prio, nullptr);
    gnutls_credentials_set(c, GNUTLS_CRD_CERTIFICATE, ccred);
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, scred);
    gnutls_server_name_set(c, GNUTLS_NAME_DNS, "localhost", 9);
    gnutls_session_set_verify_cert(c, "localhost", 0);
    // The handles exist only after gnutls_init, and pull needs them to report EAGAIN, so they are
    // stored before the handshake starts.
    ce.session = c;
    se.session = s;
    for (auto [sess, end] : {std::pair{c, &ce}, std::pair{s, &se}}) {
      gnutls_transport_set_ptr(sess, end);
      gnutls_transport_set_push_function(sess, push);
      gnutls_transport_set_pull_function(sess, pull);
    }
    int rc = GNUTLS_E_AGAIN, rs = GNUTLS_E_AGAIN;
    for (int i = 0; i < 20 && (rc != 0 || rs != 0); ++i) {
      // A side that has finished is not called again while the other catches up.
      if (rc != 0) rc = gnutls_handshake(c);
      if (rs != 0) rs = gnutls_handshake(s);
      // Non-fatal codes such as GNUTLS_E_AGAIN lead to another round, and only a fatal one stops
      // early.
      if ((rc < 0 && gnutls_error_is_fatal(rc)) || (rs < 0 && gnutls_error_is_fatal(rs))) break;
    }
    if (rc != 0 || rs != 0) st.SkipWithError("no handshake");
    gnutls_deinit(c);
    gnutls_deinit(s);
  }
  // The sessions refer to the credentials, so these are freed after the last session is gone.
  gnutls_certificate_free_credentials(scred);
  gnutls_certificate_free_credentials(ccred);
  st.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_QuicSessions)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainGnuTls)->Unit(benchmark::kMicrosecond);

}  // namespace
