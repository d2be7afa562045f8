// OpenSSL 3 as the oracle of the key operations. Its headers clash with
// ours, so it is reached only through these plain functions
// (openssl_oracle.cc). RSA keys travel as RSAPrivateKey DER, EC keys as
// ECPrivateKey DER naming their curve, Ed25519 and X25519 keys as raw
// 32-byte private keys.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace evp_oracle {

using Bytes = std::vector<uint8_t>;

enum class Kind { kRsa, kEc, kEd25519, kX25519 };

struct SignOptions {
  std::string md = "SHA256";  // empty: none (Ed25519)
  bool pss = false;
  int salt_len = -1;          // PSS: -1 digest length, -2 maximum (sign) / any (verify)
};

bool sign(Kind kind, const Bytes &key, const SignOptions &o, const Bytes &msg, Bytes *sig);
bool verify(Kind kind, const Bytes &key, const SignOptions &o, const Bytes &msg,
            const Bytes &sig);
// The shared secret of key and the public half of peer_key.
bool derive(Kind kind, const Bytes &key, const Bytes &peer_key, Bytes *secret);
// RSA: PKCS#1 v1.5 (oaep false) or OAEP with SHA-256 for both digests.
bool rsa_encrypt(const Bytes &key, bool oaep, const Bytes &msg, Bytes *ct);
bool rsa_decrypt(const Bytes &key, bool oaep, const Bytes &ct, Bytes *msg);

// Key files. kind: "RSA", "RSA-PSS:<digest>:<salt>" (restricted to that
// digest for hash and mask and to that least salt), "EC:<curve>", "EC-explicit:<curve>" (explicit
// parameters), "ED25519", "X25519". Writes the SubjectPublicKeyInfo and
// the PKCS#8 PrivateKeyInfo of a fresh key.
bool generate(const std::string &kind, Bytes *spki, Bytes *pkcs8);
// Reads a SubjectPublicKeyInfo (is_private false) or a private key in any
// form OpenSSL knows, and writes its SubjectPublicKeyInfo (named curves).
bool public_of(const Bytes &der, bool is_private, Bytes *spki);
// Keys in DER for the types without raw forms (DSA, DH): a fresh key on the
// given parameters (DSA Dss-Parms or DH DHParameter DER), its
// SubjectPublicKeyInfo and PKCS#8 (OpenSSL writes DH private keys in
// PKCS#8, which we do not read).
bool generate_on_params(bool dsa, const Bytes &params, Bytes *spki, Bytes *pkcs8);
// Signs with a PKCS#8 key / verifies with a SubjectPublicKeyInfo, over md.
bool der_sign(const Bytes &pkcs8, const std::string &md, const Bytes &msg, Bytes *sig);
bool der_verify(const Bytes &spki, const std::string &md, const Bytes &msg, const Bytes &sig);
// The shared secret of a PKCS#8 key and a peer's SubjectPublicKeyInfo
// (DH: pad selects the zero-padded form).
bool der_derive(const Bytes &pkcs8, const Bytes &peer_spki, bool pad, Bytes *secret);

// The digest of that name: its short name and the NID of RSA signing with
// it (EVP_MD_get0_name, EVP_MD_get_pkey_type); false when unknown.
bool md_names(const std::string &name, std::string *short_name, int *pkey_type);

// The DER bytes inside a PEM file (first block).
bool pem_file_der(const std::string &path, Bytes *der);

}  // namespace evp_oracle
