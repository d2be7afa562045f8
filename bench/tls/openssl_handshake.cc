// OpenSSL's figure for the same handshake and keys (its own translation
// unit: OpenSSL's names clash with the framework's crypto library).
#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common.h"

namespace {

// Times a connect plus a verified handshake per iteration against one server thread that accepts
// connections one after another. Both contexts are built once, outside the timed loop.
void BM_OpenSSL_Handshake(benchmark::State &state) {
  const int kind = static_cast<int>(state.range(0));
  SSL_CTX *server_ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_chain_file(server_ctx, tls_bench::cert_file(kind).c_str());
  SSL_CTX_use_PrivateKey_file(server_ctx, tls_bench::key_file(kind).c_str(), SSL_FILETYPE_PEM);
  // A TLS 1.3 server would otherwise send session tickets after the handshake, adding work to each
  // connection.
  SSL_CTX_set_num_tickets(server_ctx, 0);
  SSL_CTX_set_session_cache_mode(server_ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX *client_ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(client_ctx, (tls_bench::pki_dir() + "/ca.pem").c_str(), nullptr);
  SSL_CTX_set_verify(client_ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(client_ctx, SSL_SESS_CACHE_OFF);
  std::uint16_t port = 0;
  int lfd = tls_bench::listen_loopback(&port);
  std::atomic<bool> stop{false};
  std::thread server([&] {
    while (!stop) {
      int fd = ::accept(lfd, nullptr, nullptr);
      if (fd < 0) break;
      SSL *ssl = SSL_new(server_ctx);
      // SSL_set_fd leaves ownership of the socket with the caller, so SSL_free does not close it.
      SSL_set_fd(ssl, fd);
      SSL_accept(ssl);
      SSL_free(ssl);
      ::close(fd);
    }
  });
  tls_bench::PerHandshake per;
  for (auto _ : state) {
    int fd = tls_bench::connect_loopback(port);
    SSL *ssl = SSL_new(client_ctx);
    SSL_set_fd(ssl, fd);
    // This sends the name to the server; the next call makes verification match the certificate
    // against it.
    SSL_set_tlsext_host_name(ssl, "localhost");
    SSL_set1_host(ssl, "localhost");
    if (SSL_connect(ssl) != 1) state.SkipWithError("handshake failed");
    SSL_free(ssl);
    ::close(fd);
  }
  per.report(state, state.iterations());
  // The flag is set before the shutdown, which on Linux wakes a blocked accept with an error and
  // ends the loop. The join precedes freeing the contexts because the thread still uses
  // server_ctx.
  stop = true;
  ::shutdown(lfd, SHUT_RDWR);
  ::close(lfd);
  server.join();
  SSL_CTX_free(server_ctx);
  SSL_CTX_free(client_ctx);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(tls_bench::kind_name(kind));
}
BENCHMARK(BM_OpenSSL_Handshake)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
