// OpenSSL oracle (see openssl_oracle.h). Failures return an empty vector.
#include "openssl_oracle.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace ossl {
namespace {

// Computes reference outputs with OpenSSL for the tests to compare against. The key derivation
// functions describe their inputs in an OSSL_PARAM array and hand it to derive(), which does the
// fetching, deriving and freeing for all of them; the HMAC and random-byte functions call OpenSSL
// directly. The mut helpers drop const because the parameter constructors take non-const pointers,
// and the one for byte vectors replaces an empty vector's pointer with a non-null one. An empty
// result can mean failure, so a caller expecting bytes sees a mismatch rather than an error code.
void *mut(const Bytes &b) { return const_cast<uint8_t *>(b.empty() ? reinterpret_cast<const uint8_t *>("") : b.data()); }
// The string parameters below pass a size of 0, which makes OpenSSL measure the text with strlen.
// That needs the terminator c_str() provides, and would cut a string at an embedded NUL.
char *mut(const std::string &s) { return const_cast<char *>(s.c_str()); }

// The params array must end with OSSL_PARAM_construct_end(), since OpenSSL walks it up to that
// entry.
Bytes derive(const char *kdf_name, OSSL_PARAM *params, size_t len) {
  EVP_KDF *kdf = EVP_KDF_fetch(nullptr, kdf_name, nullptr);
  if (kdf == nullptr) return {};
  EVP_KDF_CTX *ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so this one can go at once, even if
  // creating the context failed.
  EVP_KDF_free(kdf);
  Bytes out(len);
  // A null context stops the expression before the derive call and gives 0.
  const int ok = ctx != nullptr && EVP_KDF_derive(ctx, out.data(), len, params) == 1;
  // Reached on success and failure alike; freeing a null context does nothing.
  EVP_KDF_CTX_free(ctx);
  return ok ? out : Bytes{};
}

}  // namespace

Bytes hmac(const std::string &md, const Bytes &key, const Bytes &data) {
  const EVP_MD *m = EVP_get_digestbyname(md.c_str());
  // Sized for the largest digest, then cut to the length HMAC reports: for SHA256 from 64 bytes to
  // 32.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  // The digest lookup is tested first, so an unknown name returns before HMAC is called.
  if (m == nullptr || HMAC(m, mut(key), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len) ==
                          nullptr) {
    return {};
  }
  out.resize(len);
  return out;
}

Bytes hkdf(const std::string &md, const Bytes &secret, const Bytes &salt, const Bytes &info, size_t len) {
  // No mode is set, so OpenSSL runs its default of extract followed by expand, which matches the
  // library's one-call HKDF.
  OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, mut(md), 0),
                    OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mut(secret), secret.size()),
                    OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mut(salt), salt.size()),
                    OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mut(info), info.size()),
                    OSSL_PARAM_construct_end()};
  return derive("HKDF", p, len);
}

Bytes pbkdf2(const std::string &md, const Bytes &pass, const Bytes &salt, uint32_t iter, size_t len) {
  int no_checks = 0;  // allow the short salts and low counts of the RFC vectors
  // The integer parameters hold the addresses of iter and no_checks. Both are locals of this
  // function and live until derive returns.
  OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, mut(md), 0),
                    OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, mut(pass), pass.size()),
                    OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mut(salt), salt.size()),
                    OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_ITER, &iter),
                    OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &no_checks), OSSL_PARAM_construct_end()};
  return derive("PBKDF2", p, len);
}

Bytes kbkdf_ctr_hmac(const std::string &md, const Bytes &secret, const Bytes &info, size_t len) {
  // Serves both switches below. By default OpenSSL puts a zero byte after the label and appends
  // the output length; with both off, each block is the HMAC of a 32-bit counter followed by info.
  // 100 bytes with SHA256 take four blocks, counters 1 to 4, the last cut to 4 bytes.
  int zero = 0;
  OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, mut(std::string("COUNTER")), 0),
                    OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MAC, mut(std::string("HMAC")), 0),
                    OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, mut(md), 0),
                    OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mut(secret), secret.size()),
                    // The whole fixed input as "salt" (label), no separator, no length field.
                    OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mut(info), info.size()),
                    OSSL_PARAM_construct_int(OSSL_KDF_PARAM_KBKDF_USE_SEPARATOR, &zero),
                    OSSL_PARAM_construct_int(OSSL_KDF_PARAM_KBKDF_USE_L, &zero), OSSL_PARAM_construct_end()};
  return derive("KBKDF", p, len);
}

Bytes sskdf_digest(const std::string &md, const Bytes &secret, const Bytes &info, size_t len) {
  // With no MAC parameter OpenSSL uses the plain digest, hashing counter, secret and info for each
  // block.
  OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, mut(md), 0),
                    OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mut(secret), secret.size()),
                    OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mut(info), info.size()),
                    OSSL_PARAM_construct_end()};
  return derive("SSKDF", p, len);
}

Bytes sskdf_hmac(const std::string &md, const Bytes &secret, const Bytes &info, const Bytes &salt, size_t len) {
  // Naming a MAC switches SSKDF from the bare digest to HMAC, where the salt is the HMAC key and
  // the secret is part of the message.
  OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MAC, mut(std::string("HMAC")), 0),
                    OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, mut(md), 0),
                    OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mut(secret), secret.size()),
                    OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mut(info), info.size()),
                    OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mut(salt), salt.size()),
                    OSSL_PARAM_construct_end()};
  return derive("SSKDF", p, len);
}

Bytes sshkdf(const std::string &md, const Bytes &key, const Bytes &xcghash, const Bytes &session_id, char type,
             size_t len) {
  // OpenSSL takes the type as a string, so the letter becomes a string of one character. It is a
  // named local because the parameter stores only a pointer, which derive reads later.
  std::string t(1, type);
  OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, mut(md), 0),
                    OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mut(key), key.size()),
                    OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SSHKDF_XCGHASH, mut(xcghash), xcghash.size()),
                    OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SSHKDF_SESSION_ID, mut(session_id),
                                                      session_id.size()),
                    OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_SSHKDF_TYPE, mut(t), 0),
                    OSSL_PARAM_construct_end()};
  return derive("SSHKDF", p, len);
}

Bytes tls1_prf(const std::string &md, const Bytes &secret, const Bytes &seed, size_t len) {
  // There is no label parameter: the seed must already begin with the label. The digest name also
  // picks the construction, as "MD5-SHA1" selects the older PRF that combines both hashes.
  OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, mut(md), 0),
                    OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, mut(secret), secret.size()),
                    OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, mut(seed), seed.size()),
                    OSSL_PARAM_construct_end()};
  return derive("TLS1-PRF", p, len);
}

Bytes tls13_expand_label(const std::string &md, const Bytes &secret, const Bytes &label, const Bytes &context,
                         size_t len) {
  // Expand only: the secret is used directly as the pseudorandom key, with no extract step and no
  // salt.
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  // The array has seven bytes with its terminator, and the size of 6 given below leaves the NUL
  // out. The label "key" thus becomes the nine bytes "tls13 key".
  static const char kPrefix[] = "tls13 ";
  OSSL_PARAM p[] = {OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
                    OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, mut(md), 0),
                    OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mut(secret), secret.size()),
                    OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PREFIX, const_cast<char *>(kPrefix), 6),
                    OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_LABEL, mut(label), label.size()),
                    OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_DATA, mut(context), context.size()),
                    OSSL_PARAM_construct_end()};
  return derive("TLS13-KDF", p, len);
}

// Returns OpenSSL's status, 1 on success, and not a vector like the functions above; out must have
// room for len bytes.
int rand_bytes(uint8_t *out, int len) { return RAND_bytes(out, len); }

}  // namespace ossl
