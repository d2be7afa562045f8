// A throwaway self-signed P-256 certificate for "localhost", shared by the
// TLS session tests and the session fuzzer.
#pragma once

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>
#include <string>

namespace quic::test {

// A PEM certificate and its key, self-signed in the constructor. Basic constraints mark it as a CA
// with no path limit, so the same certificate can be a server's identity and a client's trust
// root.
struct TestIdentity {
  std::string cert_pem, key_pem;
  TestIdentity() {
    gnutls_x509_privkey_t key;
    gnutls_x509_crt_t crt;
    gnutls_x509_privkey_init(&key);
    gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    gnutls_x509_crt_init(&crt);
    gnutls_x509_crt_set_version(crt, 3);
    unsigned char serial[] = {1, 2, 3, 4};
    gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
    time_t now = time(nullptr);
    // Backdating by an hour absorbs small clock differences, and the certificate then runs for one
    // day.
    gnutls_x509_crt_set_activation_time(crt, now - 3600);
    gnutls_x509_crt_set_expiration_time(crt, now + 86400);
    gnutls_x509_crt_set_dn(crt, "CN=localhost", nullptr);
    gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, "localhost", 9, GNUTLS_FSAN_SET);
    gnutls_x509_crt_set_basic_constraints(crt, 1, -1);
    gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_CERT_SIGN);
    gnutls_x509_crt_set_key(crt, key);
    // Issuer and subject are the same object, which makes it self-signed. The signature covers the
    // fields set above, so it has to come after them.
    gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
    gnutls_datum_t out;
    gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &out);
    cert_pem.assign(reinterpret_cast<char *>(out.data), out.size);
    // GnuTLS allocated the buffer; it is freed once copied, since out is reused for the key.
    gnutls_free(out.data);
    gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &out);
    key_pem.assign(reinterpret_cast<char *>(out.data), out.size);
    gnutls_free(out.data);
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(key);
  }
  // Built on first use and then shared.
  static const TestIdentity &get() {
    static const TestIdentity id;
    return id;
  }
};

}  // namespace quic::test
