// One GnuTLS session over a byte stream, driven by polls: GnuTLS reads
// through a pull function that polls the stream with the caller's context
// (EAGAIN when pending), and writes into an output buffer that each poll
// flushes before doing anything else.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "wuk/tls/client.h"
#include "wuk/tls/stream.h"

namespace wuk::tls {
class TlsServerConfig;
class ClientCertificateVerifier;
}  // namespace wuk::tls

namespace wuk::tls::detail {

struct ClientConfigImpl {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t priority = nullptr;
  std::vector<gnutls_datum_t> alpn;  // points into TlsClientConfig::alpn_
  ~ClientConfigImpl();
};

// The failure of a handshake: an I/O error, or a TLS error.
struct HandshakeFailure {
  bool is_tls = false;
  IoError io;
  TlsError tls;
};

struct Session {
  gnutls_session_t s = nullptr;
  std::unique_ptr<ByteStream> io;
  bool client = true;
  rt::Context *cx = nullptr;  // set for the duration of one poll
  std::vector<std::uint8_t> out;
  std::size_t out_off = 0;
  // Bytes read from the stream ahead of the library's requests: [in_off, in_end)
  // of a buffer of kReadAhead bytes, taken at the first read (the one its
  // thread kept from an ended session, or a new one) and never zeroed (only
  // what a read filled is looked at).
  std::unique_ptr<std::uint8_t[]> in;
  std::size_t in_off = 0;
  std::size_t in_end = 0;
  // During the handshake: where the bytes handed to the library stand in the
  // record framing (header bytes seen, body bytes still to come), so that a
  // wake-up can tell whether a record the library can act on has arrived.
  struct RecordFraming {
    std::uint8_t header[5] = {};
    std::size_t header_seen = 0;
    std::size_t body_left = 0;
  } framing;
  bool read_wait = false;  // the handshake last stopped on a pending read
  bool change_cipher_spec_held = false;  // queued in `out` until the next record
  // Set while one poll_write encrypts several records: each is queued in
  // `out`, and they go to the stream together once the last is made.
  bool gather = false;
  std::optional<std::error_code> io_error;
  bool eof = false;
  // Some byte has come from the peer (a server's listener cuts a silent
  // client's handshake short).
  bool peer_sent = false;
  bool pull_blocked = false;  // the latest pull found the stream pending (a waker is set)
  bool handshake_done = false;
  bool closed_write = false;
  bool shutdown_pending = false;  // finish the stream's sending once the buffer is out
  std::optional<TlsError> verify_error;  // set by our certificate callbacks
  std::optional<TlsError> last_error;
  bool key_log = false;
  bool signature_logged = false;  // the DEBUG line of the peer's handshake signature
  // Client.
  std::shared_ptr<const TlsClientConfig> client_config;
  std::optional<ServerName> server_name;
  // Server.
  std::shared_ptr<const TlsServerConfig> server_config;
  std::shared_ptr<const CertifiedKey> served_key;    // held for the handshake
  std::shared_ptr<const void> client_verifier_inner;  // snapshot held for the handshake

  Session() = default;
  Session(const Session &) = delete;
  ~Session();

  // Sets up the GnuTLS session's transport and key-log hooks.
  void attach(std::unique_ptr<ByteStream> stream);
  // Writes out the buffered records; ready(error) on a stream error.
  rt::Poll<std::optional<std::error_code>> flush();
  rt::Poll<Result<Ok, HandshakeFailure>> poll_handshake(rt::Context &cx);
  // After a handshake read came back pending: reads until a whole record
  // other than a change_cipher_spec is buffered (or the stream ended,
  // failed, or framing stopped making sense): pending until then.
  rt::Poll<Ok> await_record();
  HandshakeFailure failure(int gnutls_error);
  // Checks after the handshake that the suite is one we configured.
  std::optional<TlsError> check_negotiated(const std::vector<CipherSuite> &configured) const;
};

TlsError tls_error_from(gnutls_session_t s, int gnutls_error);
// The signature scheme's name in the usual TLS spelling (ECDSA_NISTP256_SHA256).
std::string scheme_name(int gnutls_sign);
// The priority string for a version and suite list.
std::string priority_string(const std::vector<TlsVersion> &versions, const std::vector<CipherSuite> &ciphers);
// Peer certificates as DER views (valid while the session lives).
std::vector<std::span<const std::uint8_t>> peer_ders(gnutls_session_t s);

}  // namespace wuk::tls::detail
