// What the TLS session tests, the session fuzzer, the oracle helper and the
// handshake benchmark share: a throwaway self-signed P-256 certificate for
// "localhost", and a session context reduced to CRYPTO queues per level.
#pragma once

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quic/tls.h"

namespace quic::test {

struct TestIdentity {
  std::string cert_pem, key_pem;
  // P-256 unless another key type (and its size: bits, or a curve's
  // GNUTLS_CURVE_TO_BITS) is asked for.
  explicit TestIdentity(gnutls_pk_algorithm_t pk = GNUTLS_PK_ECDSA,
                        unsigned bits = GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1)) {
    gnutls_x509_privkey_t key;
    gnutls_x509_crt_t crt;
    gnutls_x509_privkey_init(&key);
    gnutls_x509_privkey_generate(key, pk, bits, 0);
    gnutls_x509_crt_init(&crt);
    gnutls_x509_crt_set_version(crt, 3);
    unsigned char serial[] = {1, 2, 3, 4};
    gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
    time_t now = time(nullptr);
    gnutls_x509_crt_set_activation_time(crt, now - 3600);
    gnutls_x509_crt_set_expiration_time(crt, now + 86400);
    gnutls_x509_crt_set_dn(crt, "CN=localhost", nullptr);
    gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, "localhost", 9, GNUTLS_FSAN_SET);
    gnutls_x509_crt_set_basic_constraints(crt, 1, -1);
    gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_CERT_SIGN);
    gnutls_x509_crt_set_key(crt, key);
    gnutls_x509_crt_sign2(crt, crt, key, pk == GNUTLS_PK_EDDSA_ED25519 ? GNUTLS_DIG_UNKNOWN : GNUTLS_DIG_SHA256, 0);
    gnutls_datum_t out;
    gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &out);
    cert_pem.assign(reinterpret_cast<char *>(out.data), out.size);
    gnutls_free(out.data);
    gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &out);
    key_pem.assign(reinterpret_cast<char *>(out.data), out.size);
    gnutls_free(out.data);
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(key);
  }
  static const TestIdentity &get() {
    static const TestIdentity id;
    return id;
  }
};

// One side's packet spaces, reduced to CRYPTO queues per level; it keeps
// the keys and what the session reported.
struct QueueContext : tls::SessionContext {
  std::map<tls::HandshakePhase, std::deque<std::vector<uint8_t>>> in;
  std::vector<std::pair<tls::HandshakePhase, std::vector<uint8_t>>> out;
  std::optional<crypto::PacketKeys> handshake;
  std::optional<crypto::HeaderProtectionKeys> handshake_hp;
  std::optional<crypto::OneRttKey> one_rtt;
  std::optional<crypto::HeaderProtectionKeys> one_rtt_hp;
  std::vector<uint8_t> peer_params;
  std::string alpn, server_name;
  bool complete = false, exporter_ready = false;
  std::optional<transport::Error> failed;
  size_t send_room = SIZE_MAX;  // chunks the CRYPTO streams still take

  std::optional<std::vector<uint8_t>> receive(tls::HandshakePhase l) override {
    auto &q = in[l];
    if (q.empty()) return std::nullopt;
    auto c = std::move(q.front());
    q.pop_front();
    return c;
  }
  bool can_send(tls::HandshakePhase) override { return send_room > 0; }
  void send(tls::HandshakePhase l, Bytes d) override {
    out.emplace_back(l, std::vector<uint8_t>(d.begin(), d.end()));
    if (send_room != SIZE_MAX) --send_room;
  }
  Result<Ok, transport::Error> on_handshake_keys(crypto::PacketKeys k, crypto::HeaderProtectionKeys hp) override {
    handshake = std::move(k);
    handshake_hp = std::move(hp);
    return ok;
  }
  Result<Ok, transport::Error> on_one_rtt_keys(crypto::OneRttKey k, crypto::HeaderProtectionKeys hp,
                                               Bytes params) override {
    one_rtt = std::move(k);
    one_rtt_hp = std::move(hp);
    peer_params.assign(params.begin(), params.end());
    return ok;
  }
  Result<Ok, transport::Error> on_handshake_complete() override {
    complete = true;
    return ok;
  }
  void on_application_protocol(Bytes p) override { alpn.assign(p.begin(), p.end()); }
  void on_server_name(std::string_view n) override { server_name = n; }
  void on_tls_exporter_ready(tls::Session &) override { exporter_ready = true; }
  void on_tls_handshake_failed(tls::Session &, const transport::Error &e) override { failed = e; }
};

// Hands what `from` sent to `to`, level by level.
inline void deliver(QueueContext &from, QueueContext &to) {
  for (auto &[level, data] : from.out) to.in[level].push_back(std::move(data));
  from.out.clear();
}

inline Bytes bytes_of(const std::string &s) { return {reinterpret_cast<const uint8_t *>(s.data()), s.size()}; }

}  // namespace quic::test
