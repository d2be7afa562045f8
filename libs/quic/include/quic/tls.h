// The TLS 1.3 handshake of a QUIC connection (RFC 9001) on the TLS library's
// QUIC mode: handshake bytes travel as CRYPTO data per level, and the library
// hands out traffic secrets, from which the packet keys are derived here.
//
// A `Session` is driven by `poll` with a `SessionContext` (the connection's
// packet spaces): it feeds received CRYPTO data, sends what the library
// writes, and installs the keys of each level once both directions' secrets
// are in. Certificates are checked through a `CertificateVerifier` the
// embedding transport provides. Nothing here writes a key log by itself.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quic/codec.h"
#include "quic/crypto.h"
#include "quic/error.h"

namespace quic::tls {

enum class HandshakePhase : uint8_t { Initial, Handshake, Application };
const char *phase_name(HandshakePhase p);

// A build or set-up error of the TLS endpoints, with its text.
struct Error {
  std::string text;
  std::string display() const { return text; }
};

// Decides whether a peer's certificate chain (DER, end entity first) is
// acceptable for the server name.
struct CertificateVerifier {
  virtual ~CertificateVerifier() = default;
  virtual bool verify(const std::vector<std::vector<uint8_t>> &chain, std::string_view server_name) = 0;
};

// Receives each TLS secret (the NSS key-log label, the client random, the
// secret) when key logging was asked for.
using KeyLogSink = std::function<void(std::string_view label, Bytes client_random, Bytes secret)>;
// One line of the NSS key-log format.
std::string key_log_line(std::string_view label, Bytes client_random, Bytes secret);

// Certificates and private keys from PEM or DER, from memory or files.
namespace certificate {
struct Certificate {
  std::vector<std::vector<uint8_t>> chain;  // DER, in the order given (end entity first)
};
enum class KeyEncoding : uint8_t { Pkcs8, Pkcs1, Sec1 };
struct PrivateKey {
  KeyEncoding encoding = KeyEncoding::Pkcs8;
  std::vector<uint8_t> der;
  PrivateKey() = default;
  PrivateKey(KeyEncoding e, std::vector<uint8_t> d) : encoding(e), der(std::move(d)) {}
  PrivateKey(PrivateKey &&) = default;
  PrivateKey &operator=(PrivateKey &&) = default;
  ~PrivateKey();
};
namespace pem {
// Every CERTIFICATE section in order; other sections are skipped. A
// malformed section fails the whole text.
Result<Certificate, Error> into_certificate(std::string_view text);
// Exactly one key of one kind, tried as PKCS#8, then PKCS#1 (RSA), then SEC1
// (EC); more than one of a kind fails at once.
Result<PrivateKey, Error> into_private_key(std::string_view text);
}  // namespace pem
namespace der {
Certificate into_certificate(std::vector<uint8_t> der);
}  // namespace der
// A file named with the extension "der" holds one DER certificate (or one
// PKCS#8 DER key); any other file is PEM text.
Result<Certificate, Error> certificate_from_file(const std::string &path);
Result<PrivateKey, Error> private_key_from_file(const std::string &path);
}  // namespace certificate

struct ClientConfig;
struct ServerConfig;

// A certificate chain with the signing key made from its private key, ready
// to be presented in handshakes. Shared: copies present the same pair.
class CertifiedKey {
 public:
  // Fails with "invalid private key" when the key cannot sign (or does not
  // match), and as the builders do for an empty or undecodable chain.
  static Result<std::shared_ptr<const CertifiedKey>, Error> create(const certificate::Certificate &chain,
                                                                    const certificate::PrivateKey &key);
  const certificate::Certificate &chain() const;
  std::string debug() const { return "CertifiedKey { .. }"; }
  struct Impl;
  const Impl &impl() const { return *impl_; }

 private:
  CertifiedKey() = default;  // only `create` makes one, never an empty one
  std::shared_ptr<const Impl> impl_;
};

// What a certificate resolver sees of a client's hello.
struct ClientHello {
  std::optional<std::string> server_name;  // the DNS name the client asked for
};

// Picks the chain and key a server presents, once per handshake, after the
// client's hello arrived. None refuses the handshake.
struct CertificateResolver {
  virtual ~CertificateResolver() = default;
  virtual std::shared_ptr<const CertifiedKey> resolve(const ClientHello &hello) = 0;
  virtual bool only_raw_public_keys() const { return false; }
};

// The fixed resolver: one certified key for every handshake, whatever the
// server name.
class AlwaysResolvesChain final : public CertificateResolver {
 public:
  static Result<std::shared_ptr<AlwaysResolvesChain>, Error> create(const certificate::Certificate &chain,
                                                                   const certificate::PrivateKey &key);
  explicit AlwaysResolvesChain(std::shared_ptr<const CertifiedKey> key) : key_(std::move(key)) {}
  std::shared_ptr<const CertifiedKey> resolve(const ClientHello &) override { return key_; }
  std::string debug() const { return "AlwaysResolvesChain(" + key_->debug() + ")"; }

 private:
  std::shared_ptr<const CertifiedKey> key_;
};

// A shared, read-only client configuration.
class Client {
 public:
  // Fails: a client has no trusted roots of its own.
  static Result<Client, Error> default_client();
  std::shared_ptr<const ClientConfig> config() const { return cfg_; }

 private:
  friend class ClientBuilder;
  std::shared_ptr<const ClientConfig> cfg_;
};

class ClientBuilder {
 public:
  ClientBuilder();
  // A PEM chain (only its first certificate is trusted) or one DER certificate.
  Result<ClientBuilder, Error> with_certificate(Bytes certificate) &&;
  ClientBuilder with_verifier(std::shared_ptr<CertificateVerifier> v) &&;
  // The client's own certificate chain and key, presented when a server
  // asks for one.
  Result<ClientBuilder, Error> with_identity(const certificate::Certificate &chain,
                                             const certificate::PrivateKey &key) &&;
  // The suites offered, in order of preference (all three by default); an
  // empty list, or one of nothing but Unknown, is refused.
  Result<ClientBuilder, Error> with_cipher_suites(const std::vector<crypto::CipherSuite> &suites) &&;
  ClientBuilder with_application_protocols(std::vector<std::string> alpn) &&;
  ClientBuilder with_key_logging(KeyLogSink sink) &&;
  Result<Client, Error> build() &&;

 private:
  std::shared_ptr<ClientConfig> cfg_;
};

class Server {
 public:
  // Fails: a server has no certificate of its own.
  static Result<Server, Error> default_server();
  std::shared_ptr<const ServerConfig> config() const { return cfg_; }
  // Replaces the certificate and key of every copy of this server: only
  // handshakes that start afterwards present the new one. On an error the
  // served certificate stays.
  Result<Ok, Error> reload_certificate(const certificate::Certificate &chain,
                                       const certificate::PrivateKey &key) const;
  // The chain served to new handshakes (DER, end entity first).
  certificate::Certificate certificate_chain() const;

 private:
  friend class ServerBuilder;
  std::shared_ptr<const ServerConfig> cfg_;
};

class ServerBuilder {
 public:
  ServerBuilder();
  // A PEM chain and key, or one DER certificate and a PKCS#8 DER key.
  Result<ServerBuilder, Error> with_certificate(Bytes chain, Bytes private_key) &&;
  Result<ServerBuilder, Error> with_certificate(const certificate::Certificate &chain,
                                                const certificate::PrivateKey &key) &&;
  // Sets the resolver that picks each handshake's certificate (by the
  // client's server name, say), replacing any certificate or resolver given
  // before; a certificate given afterwards replaces it in turn.
  ServerBuilder with_cert_resolver(std::shared_ptr<CertificateResolver> resolver) &&;
  ServerBuilder with_application_protocols(std::vector<std::string> alpn) &&;
  ServerBuilder with_key_logging(KeyLogSink sink) &&;
  // The suites accepted, the server's order of preference; as the client's.
  Result<ServerBuilder, Error> with_cipher_suites(const std::vector<crypto::CipherSuite> &suites) &&;
  Result<ServerBuilder, Error> with_client_verifier(std::shared_ptr<CertificateVerifier> v) &&;
  Result<Server, Error> build() &&;

 private:
  std::shared_ptr<ServerConfig> cfg_;
};

class Session;

// What a session asks of its connection.
struct SessionContext {
  virtual ~SessionContext() = default;
  // The next received CRYPTO chunk of a level, if any.
  virtual std::optional<std::vector<uint8_t>> receive(HandshakePhase level) = 0;
  // Whether the level's space exists and its CRYPTO send buffer has room.
  virtual bool can_send(HandshakePhase level) = 0;
  virtual void send(HandshakePhase level, Bytes data) = 0;
  virtual Result<Ok, transport::Error> on_handshake_keys(crypto::PacketKeys key, crypto::HeaderProtectionKeys hp) = 0;
  virtual Result<Ok, transport::Error> on_one_rtt_keys(crypto::OneRttKey key, crypto::HeaderProtectionKeys hp,
                                                       Bytes peer_transport_parameters) = 0;
  virtual Result<Ok, transport::Error> on_handshake_complete() = 0;
  virtual void on_application_protocol(Bytes) {}
  virtual void on_server_name(std::string_view) {}
  virtual void on_tls_exporter_ready(Session &) {}
  virtual void on_tls_handshake_failed(Session &, const transport::Error &) {}
};

enum class Poll : uint8_t { Pending, Ready };

struct NamedGroup {
  const char *name = "";
  bool contains_kem = false;
  friend bool operator==(const NamedGroup &a, const NamedGroup &b);
};
// The group of a TLS code point (RFC 8446's NamedGroup registry: the NIST
// curves, X25519/X448, the FFDHE groups, ML-KEM and its two hybrids), with
// the flag set for the ones holding a key-encapsulation mechanism; none for
// any other code.
std::optional<NamedGroup> named_group(uint16_t code);

class Session {
 public:
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  static Result<std::unique_ptr<Session>, Error> new_client_session(const Client &client, Bytes transport_parameters,
                                                                     std::string_view server_name);
  static Result<std::unique_ptr<Session>, Error> new_server_session(const Server &server, Bytes transport_parameters);

  // Drives the handshake as far as the received data allows.
  Result<Poll, transport::Error> poll(SessionContext &cx);
  // Feeds received handshake bytes of a level.
  Result<Ok, transport::Error> receive(HandshakePhase level, Bytes data);

  // The peer's transport parameters as received.
  Result<Bytes, transport::Error> application_parameters() const;
  std::optional<std::string> server_name() const;
  // Early data is never offered: there are no 0-RTT keys to hand out.
  std::optional<std::pair<crypto::ZeroRttKey, crypto::ZeroRttHeaderKey>> zero_rtt_keys() { return std::nullopt; }
  std::optional<NamedGroup> key_exchange_group() const;
  std::optional<std::string> application_protocol() const;
  crypto::CipherSuite cipher_suite() const;
  // Keying-material export (RFC 8446 section 7.5); false on any refusal.
  bool tls_exporter(Bytes label, Bytes context, std::span<uint8_t> out) const;
  // The peer's chain, DER, end entity first; none before it sent one.
  std::optional<std::vector<std::vector<uint8_t>>> peer_cert_chain_der() const;
  bool is_client() const { return client_; }
  HandshakePhase rx_phase() const { return rx_; }
  HandshakePhase tx_phase() const { return tx_; }
  bool handshake_complete() const { return complete_; }
  std::string debug() const;

  struct Impl;

 private:
  Session() = default;
  Result<Poll, transport::Error> fail(SessionContext &cx, transport::Error e);
  void emit_events(SessionContext &cx);

  std::unique_ptr<Impl> impl_;
  bool client_ = false;
  std::optional<std::string> configured_name_;
  HandshakePhase rx_ = HandshakePhase::Initial;
  HandshakePhase tx_ = HandshakePhase::Initial;
  bool complete_ = false;
  bool server_name_reported_ = false;
  bool alpn_reported_ = false;
  bool group_reported_ = false;
};

// The view of a connection's session that events carry; valid only during
// the callback that receives it.
class TlsSession {
 public:
  explicit TlsSession(Session &s) : s_(&s) {}
  bool tls_exporter(Bytes label, Bytes context, std::span<uint8_t> out) const {
    return s_->tls_exporter(label, context, out);
  }
  crypto::CipherSuite cipher_suite() const { return s_->cipher_suite(); }
  // This provider reports no signature scheme and no chain of its own.
  std::optional<uint16_t> signature_scheme() const { return std::nullopt; }
  std::optional<std::vector<std::vector<uint8_t>>> selected_cert_der() const { return std::nullopt; }
  std::optional<std::vector<std::vector<uint8_t>>> peer_cert_chain_der() const { return s_->peer_cert_chain_der(); }
  // The client's chain, as a server saw it.
  std::optional<std::vector<std::vector<uint8_t>>> client_cert_chain_der() const {
    return s_->is_client() ? std::nullopt : s_->peer_cert_chain_der();
  }
  std::string debug() const { return "TlsSession { .. }"; }

 private:
  Session *s_;
};

// A session's answers stored when it was made, for use after the session.
struct TlsObject {
  using Chain = std::optional<std::vector<std::vector<uint8_t>>>;
  Chain selected_cert;
  Chain peer_cert_chain;
  Chain client_cert_chain;
  std::optional<std::string> signature_public_key_types[2];
  static TlsObject from(const TlsSession &s) {
    return {s.selected_cert_der(), s.peer_cert_chain_der(), s.client_cert_chain_der(), {}};
  }
  Chain selected_cert_der() const { return selected_cert; }
  Chain peer_cert_chain_der() const { return peer_cert_chain; }
  Chain client_cert_chain_der() const { return client_cert_chain; }
  std::optional<std::string> signature_public_key_type(bool second) const {
    return signature_public_key_types[second ? 1 : 0];
  }
};

// The messages of the TLS offload mode, and its byte-queue step: the front
// chunk of `queue`, at most `max` bytes of it (the rest stays in front).
namespace offload {
enum class Response : uint8_t { ResponseInitial, ResponseHandshake, ResponseApplication, SendStatusChanged };
const char *response_name(Response r);
std::optional<std::vector<uint8_t>> gimme_bytes(std::optional<size_t> max, std::deque<std::vector<uint8_t>> &queue);
}  // namespace offload

}  // namespace quic::tls
