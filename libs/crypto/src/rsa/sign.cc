// RSA signatures of digests: PKCS#1 v1.5 with DigestInfo and RSASSA-PSS.
#include <limits.h>
#include <string.h>

#include <quzlc/err.h>
#include <quzlc/mem.h>
#include <quzlc/rsa.h>

#include "rsa/internal.h"

using namespace quzlc;

namespace quzlc::rsa {

// Opens the signature with no unpadding and hands the k-byte block to the PSS check. min_salt_len
// goes through unchanged beside salt_len; RSA_verify_pss_mgf1 passes -1 for it.
int rsa_verify_pss_mgf1(RSA *rsa, const uint8_t *digest, size_t digest_len, const EVP_MD *md,
                        const EVP_MD *mgf1_md, int salt_len, int min_salt_len,
                        const uint8_t *sig, size_t sig_len) {
  // The PSS check receives only the digest pointer and md, not a length, so a digest of the wrong
  // size has to be stopped here.
  if (digest_len != EVP_MD_size(md)) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_INVALID_MESSAGE_LENGTH);
    return 0;
  }
  const size_t k = RSA_size(rsa);
  uint8_t *em = static_cast<uint8_t *>(ZIDUVUD_malloc(k == 0 ? 1 : k));
  if (em == nullptr) return 0;
  int ok = 0;
  size_t em_len;
  if (rsa_verify_raw_no_self_test(rsa, &em_len, em, k, sig, sig_len, RSA_PADDING_NONE)) {
    // The built-in path yields k bytes on success, but a pub_dec slot reports a length of its own,
    // and em is checked as a full block.
    if (em_len != k) {
      ZIDUVUD_PUT_ERROR(RSA, ERR_R_INTERNAL_ERROR);
    } else {
      ok = rsa_verify_PKCS1_PSS_mgf1(rsa, digest, md, mgf1_md, em, salt_len, min_salt_len);
    }
  }
  ZIDUVUD_free(em);
  return ok;
}

// Hashes msg and signs the digest. EVP_MD_type turns md into the id by which rsa_sign_no_self_test
// picks the DigestInfo prefix, so md must be a digest that has such a prefix.
int rsa_digestsign_no_self_test(const EVP_MD *md, const uint8_t *msg, size_t msg_len,
                                uint8_t *out, unsigned *out_len, RSA *rsa) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned digest_len;
  if (!EVP_Digest(msg, msg_len, digest, &digest_len, md, nullptr)) return 0;
  return rsa_sign_no_self_test(EVP_MD_type(md), digest, digest_len, out, out_len, rsa);
}

int rsa_digestverify_no_self_test(const EVP_MD *md, const uint8_t *msg, size_t msg_len,
                                  const uint8_t *sig, size_t sig_len, RSA *rsa) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned digest_len;
  if (!EVP_Digest(msg, msg_len, digest, &digest_len, md, nullptr)) return 0;
  return rsa_verify_no_self_test(EVP_MD_type(md), digest, digest_len, sig, sig_len, rsa);
}

}  // namespace quzlc::rsa

using namespace quzlc::rsa;

extern "C" {

// Puts the DigestInfo prefix in front of the digest and lets RSA_sign_raw pad and transform the
// result. out comes without a length: RSA_size(rsa) is passed on as its room, so the caller must
// provide that much.
int rsa_sign_no_self_test(int hash_nid, const uint8_t *digest, size_t digest_len, uint8_t *out,
                          unsigned *out_len, RSA *rsa) {
  if (rsa->meth->sign != nullptr) {
    // The slot takes the digest length as unsigned, so the length is matched to hash_nid and
    // bounded before it is narrowed.
    if (!rsa_check_digest_size(hash_nid, digest_len)) return 0;
    QUZLC_CHECK(digest_len <= EVP_MAX_MD_SIZE);
    return rsa->meth->sign(hash_nid, digest, (unsigned)digest_len, out, out_len, rsa);
  }
  const size_t k = RSA_size(rsa);
  uint8_t *msg = nullptr;
  size_t msg_len = 0, sig_len = 0;
  int is_alloced = 0, ok = 0;
  if (RSA_add_pkcs1_prefix(&msg, &msg_len, &is_alloced, hash_nid, digest, digest_len) &&
      RSA_sign_raw(rsa, &sig_len, out, k, msg, msg_len, RSA_PADDING_PKCS1)) {
    if (sig_len > UINT_MAX) {
      ZIDUVUD_PUT_ERROR(RSA, ERR_R_OVERFLOW);
    } else {
      *out_len = (unsigned)sig_len;
      ok = 1;
    }
  }
  // msg belongs to this function only when is_alloced is set. The flag starts at 0, so a prefix
  // call that fails early leads to no free.
  if (is_alloced) ZIDUVUD_free(msg);
  return ok;
}

// Builds the content that a correct signature must hold and compares it as a whole, and does not
// parse the recovered bytes. A DigestInfo with extra bytes or another encoding therefore fails.
// For SHA-256 the 19-byte prefix and the 32-byte digest make 51 bytes, and all 51 must match.
int rsa_verify_no_self_test(int hash_nid, const uint8_t *digest, size_t digest_len,
                            const uint8_t *sig, size_t sig_len, RSA *rsa) {
  if (rsa->n == nullptr || rsa->e == nullptr) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_VALUE_MISSING);
    return 0;
  }
  // This id is accepted with a 36-byte digest only, and a mismatch is refused before anything is
  // allocated.
  if (hash_nid == 114 && digest_len != 36) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_INVALID_MESSAGE_LENGTH);
    return 0;
  }
  const size_t k = RSA_size(rsa);
  uint8_t *buf = static_cast<uint8_t *>(ZIDUVUD_malloc(k == 0 ? 1 : k));
  if (buf == nullptr) return 0;
  uint8_t *expected = nullptr;
  size_t len = 0, expected_len = 0;
  int is_alloced = 0, ok = 0;
  if (rsa_verify_raw_no_self_test(rsa, &len, buf, k, sig, sig_len, RSA_PADDING_PKCS1) &&
      RSA_add_pkcs1_prefix(&expected, &expected_len, &is_alloced, hash_nid, digest,
                           digest_len)) {
    if (len != expected_len) {
      ZIDUVUD_PUT_ERROR(RSA, RSA_R_BAD_SIGNATURE);
    } else {
      uint8_t diff = 0;
      // Differences are collected over the full length and judged once after the loop, so one
      // differing bit anywhere leaves diff nonzero.
      for (size_t i = 0; i < len; i++) diff |= buf[i] ^ expected[i];
      if (diff != 0) {
        ZIDUVUD_PUT_ERROR(RSA, RSA_R_MISMATCHED_SIGNATURE);
      } else {
        ok = 1;
      }
    }
  }
  if (is_alloced) ZIDUVUD_free(expected);
  ZIDUVUD_free(buf);
  return ok;
}

// This build runs no self test: the public entries are their twins.
int RSA_sign(int hash_nid, const uint8_t *digest, size_t digest_len, uint8_t *out,
             unsigned *out_len, RSA *rsa) {
  return rsa_sign_no_self_test(hash_nid, digest, digest_len, out, out_len, rsa);
}

int RSA_verify(int hash_nid, const uint8_t *digest, size_t digest_len, const uint8_t *sig,
               size_t sig_len, RSA *rsa) {
  return rsa_verify_no_self_test(hash_nid, digest, digest_len, sig, sig_len, rsa);
}

// The PSS encoding already fills the whole k-byte block, which is why the raw signing uses
// RSA_PADDING_NONE. The room in out is not tested here; max_out goes on to RSA_sign_raw.
int RSA_sign_pss_mgf1(RSA *rsa, size_t *out_len, uint8_t *out, size_t max_out,
                      const uint8_t *digest, size_t digest_len, const EVP_MD *md,
                      const EVP_MD *mgf1_md, int salt_len) {
  if (digest_len != EVP_MD_size(md)) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_INVALID_MESSAGE_LENGTH);
    return 0;
  }
  const size_t k = RSA_size(rsa);
  uint8_t *em = static_cast<uint8_t *>(ZIDUVUD_malloc(k == 0 ? 1 : k));
  if (em == nullptr) return 0;
  const int ok = RSA_padding_add_PKCS1_PSS_mgf1(rsa, em, digest, md, mgf1_md, salt_len) &&
                 RSA_sign_raw(rsa, out_len, out, max_out, em, k, RSA_PADDING_NONE);
  ZIDUVUD_free(em);
  return ok;
}

int RSA_verify_pss_mgf1(RSA *rsa, const uint8_t *digest, size_t digest_len, const EVP_MD *md,
                        const EVP_MD *mgf1_md, int salt_len, const uint8_t *sig,
                        size_t sig_len) {
  return rsa_verify_pss_mgf1(rsa, digest, digest_len, md, mgf1_md, salt_len, -1, sig, sig_len);
}

}  // extern "C"
