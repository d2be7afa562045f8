// HKDF (RFC 5869) and the TLS 1.3 HKDF-Expand-Label (RFC 8446, section 7.1).
#include <quzlc/bytestring.h>
#include <quzlc/err.h>
#include <quzlc/hmac.h>
#include <quzlc/kdf.h>
#include <quzlc/mem.h>
#include <string.h>

#include "core/internal.h"

// The reason under which HKDF reports a failure of HMAC: the HMAC library's
// number, whose text is the library's name.
static constexpr int kHkdfReasonHmacLib = ERR_LIB_HMAC;

// The block arithmetic needs a fixed digest length, so the functions taking salt, prk or secret
// with a digest test this before hashing.
static bool hkdf_is_xof(const EVP_MD *md) { return (EVP_MD_flags(md) & EVP_MD_FLAG_XOF) != 0; }

int HKDF(uint8_t *out_key, size_t out_len, const EVP_MD *digest, const uint8_t *secret, size_t secret_len,
         const uint8_t *salt, size_t salt_len, const uint8_t *info, size_t info_len) {
  if (hkdf_is_xof(digest)) {
    ZIDUVUD_PUT_ERROR(HKDF, HKDF_R_XOF_NOT_SUPPORTED);
    return 0;
  }
  // Holds the extracted key between the two steps; it is one digest long and wiped whether or not
  // the expansion worked.
  uint8_t prk[EVP_MAX_MD_SIZE];
  size_t prk_len = 0;
  int ok = HKDF_extract(prk, &prk_len, digest, secret, secret_len, salt, salt_len);
  if (!ok) {
    ZIDUVUD_PUT_ERROR(HKDF, kHkdfReasonHmacLib);
  } else {
    ok = HKDF_expand(out_key, out_len, digest, prk, prk_len, info, info_len);
  }
  ZIDUVUD_cleanse(prk, sizeof(prk));
  return ok;
}

int HKDF_extract(uint8_t *out_key, size_t *out_len, const EVP_MD *digest, const uint8_t *secret,
                 size_t secret_len, const uint8_t *salt, size_t salt_len) {
  if (hkdf_is_xof(digest)) {
    ZIDUVUD_PUT_ERROR(HKDF, HKDF_R_XOF_NOT_SUPPORTED);
    return 0;
  }
  unsigned len = 0;
  // The salt is the HMAC key and the secret is the message, not the other way round. A null salt
  // of length 0 is accepted.
  if (HMAC(digest, salt, salt_len, secret, secret_len, out_key, &len) == nullptr) {
    ZIDUVUD_PUT_ERROR(HKDF, kHkdfReasonHmacLib);
    return 0;
  }
  QUZLC_CHECK(len == EVP_MD_size(digest));
  *out_len = len;
  return 1;
}

int HKDF_expand(uint8_t *out_key, size_t out_len, const EVP_MD *digest, const uint8_t *prk, size_t prk_len,
                const uint8_t *info, size_t info_len) {
  if (hkdf_is_xof(digest)) {
    ZIDUVUD_PUT_ERROR(HKDF, HKDF_R_XOF_NOT_SUPPORTED);
    return 0;
  }
  const size_t digest_len = EVP_MD_size(digest);
  // Catches wrap-around before the rounding up below, which would otherwise turn a huge out_len
  // into a small n.
  if (out_len + digest_len < out_len) {
    ZIDUVUD_PUT_ERROR(HKDF, HKDF_R_OUTPUT_TOO_LARGE);
    return 0;
  }
  const size_t n = (out_len + digest_len - 1) / digest_len;
  // The block counter is a single byte. With a 32-byte digest the limit is 8160 bytes; 8161 gives
  // n = 256 and is refused. An out_len of 0 gives n = 0 and succeeds without output.
  if (n > 255) {
    ZIDUVUD_PUT_ERROR(HKDF, HKDF_R_OUTPUT_TOO_LARGE);
    return 0;
  }
  HMAC_CTX hmac;
  HMAC_CTX_init(&hmac);
  uint8_t previous[EVP_MAX_MD_SIZE];
  size_t done = 0;
  bool ok = HMAC_Init_ex(&hmac, prk, prk_len, digest, nullptr) != 0;
  for (size_t i = 0; ok && i < n; i++) {
    const uint8_t ctr = static_cast<uint8_t>(i + 1);
    unsigned len = 0;
    // Block i is HMAC(prk, previous block || info || i), counting from 1. The first round has no
    // previous block and uses the context as just keyed; later rounds rewind it, so prk is
    // processed once.
    ok = (i == 0 || (HMAC_Init_ex(&hmac, nullptr, 0, nullptr, nullptr) &&
                     HMAC_Update(&hmac, previous, digest_len))) &&
         HMAC_Update(&hmac, info, info_len) && HMAC_Update(&hmac, &ctr, 1) && HMAC_Final(&hmac, previous, &len);
    if (ok) {
      QUZLC_CHECK(len == digest_len);
      // The last block is cut: 42 bytes from a 32-byte digest are copied as 32 and 10.
      const size_t todo = out_len - done < digest_len ? out_len - done : digest_len;
      memcpy(out_key + done, previous, todo);
      done += todo;
    }
  }
  ZIDUVUD_cleanse(previous, sizeof(previous));
  HMAC_CTX_cleanup(&hmac);
  if (!ok) {
    ZIDUVUD_PUT_ERROR(HKDF, kHkdfReasonHmacLib);
    // Blocks from earlier rounds may already be in place, so the whole output is wiped.
    if (out_len != 0) ZIDUVUD_cleanse(out_key, out_len);
    return 0;
  }
  return 1;
}

int CRYPTO_tls13_hkdf_expand_label(uint8_t *out, size_t out_len, const EVP_MD *digest, const uint8_t *secret,
                                   size_t secret_len, const uint8_t *label, size_t label_len, const uint8_t *hash,
                                   size_t hash_len) {
  static const uint8_t kPrefix[6] = {'t', 'l', 's', '1', '3', ' '};
  // The label shares a one-byte length with the 6-byte prefix, and 249 + 6 = 255.
  if (label_len > 249 || out_len > 0xffff || hash_len > 255) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_OVERFLOW);
    return 0;
  }
  // The HkdfLabel is at most 2 + 1 + 255 + 1 + 255 bytes: build it on the
  // stack (a fixed builder), which keeps the key schedule free of allocation.
  uint8_t buf[2 + 1 + 255 + 1 + 255];
  CBB cbb, child;
  uint8_t *hkdf_label = nullptr;
  size_t hkdf_label_len = 0;
  // Writes the output length, the prefixed label and the hash. For label "key", an empty hash and
  // 16 bytes of output that is 00 10, 09, "tls13 key", 00: 13 bytes in all.
  if (!CBB_init_fixed(&cbb, buf, sizeof(buf)) || !CBB_add_u16(&cbb, static_cast<uint16_t>(out_len)) ||
      !CBB_add_u8_length_prefixed(&cbb, &child) || !CBB_add_bytes(&child, kPrefix, sizeof(kPrefix)) ||
      !CBB_add_bytes(&child, label, label_len) || !CBB_add_u8_length_prefixed(&cbb, &child) ||
      !CBB_add_bytes(&child, hash, hash_len) || !CBB_finish(&cbb, &hkdf_label, &hkdf_label_len)) {
    CBB_cleanup(&cbb);
    return 0;
  }
  return HKDF_expand(out, out_len, digest, secret, secret_len, hkdf_label, hkdf_label_len);
}
