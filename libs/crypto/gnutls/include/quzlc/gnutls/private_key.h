// GnuTLS private keys whose operations run in this library.
//
// GnuTLS signs with its own key types through nettle and GMP; a key imported
// here is a GnuTLS "external" key instead: GnuTLS keeps the handshake, and
// every signature is made by QUZ-LC on the key it parsed (RSA PKCS#1 v1.5
// and PSS, ECDSA on P-256, P-384 and P-521 with DER signatures, Ed25519).
// The key material lives in the library's own objects, which wipe it when
// the GnuTLS key is deinitialised. Other key types (RSA keys restricted to
// PSS by their algorithm identifier, Ed448, DSA, GOST ...) go through
// GnuTLS's own PKCS#8 import.
#pragma once

#include <gnutls/abstract.h>

#include <cstdint>
#include <span>
#include <vector>

namespace quzlc::gnutls {

enum class KeyProvider : std::uint8_t {
  kOurs,    // an external key signing through this library
  kGnuTls,  // GnuTLS's own import (a key type this library does not take)
};

struct ImportedKey {
  // 0, or GnuTLS's error code (the key is then left empty).
  int error = 0;
  KeyProvider provider = KeyProvider::kGnuTls;
  // kOurs: the key's SubjectPublicKeyInfo DER, as a certificate holds it
  // (GnuTLS cannot export the public key of an external key).
  std::vector<std::uint8_t> public_key_der;
};

// Imports an unencrypted PKCS#8 PrivateKeyInfo (DER) into `key`, which is
// initialised and empty. The caller keeps (and wipes) `pkcs8_der`.
ImportedKey import_pkcs8(gnutls_privkey_t key, std::span<const std::uint8_t> pkcs8_der);

// The SubjectPublicKeyInfo DER of a GnuTLS public key (a certificate's),
// for comparing with ImportedKey::public_key_der; empty when it cannot be
// exported.
std::vector<std::uint8_t> public_key_der(gnutls_pubkey_t pub);

// The signature algorithms an external key of ours answers for, by the key
// type GnuTLS knows it as (for the documentation and the tests).
bool supports(gnutls_pk_algorithm_t pk, gnutls_sign_algorithm_t sign);

}  // namespace quzlc::gnutls
