// ECDH: the x-coordinate of d Q after the peer's point is validated as a
// public key of the group (on the curve, not at infinity), and the variant
// that hashes it. The multiplication kernels assume a valid point, so no
// multiplication runs on a point that failed the check.
#include <quzlc/err.h>
#include <quzlc/mem.h>
#include <quzlc/sha.h>

#include "ec/internal.h"

extern "C" {

int ECDH_compute_shared_secret(uint8_t *buf, size_t *buflen, const EC_POINT *pub_key,
                               const EC_KEY *priv_key) {
  if (priv_key->priv_key == nullptr) {
    ZIDUVUD_PUT_ERROR(ECDH, ECDH_R_NO_PRIVATE_VALUE);
    return 0;
  }
  const EC_SCALAR *const priv = &priv_key->priv_key->scalar;
  const EC_GROUP *const group = EC_KEY_get0_group(priv_key);
  if (EC_GROUP_cmp(group, pub_key->group, nullptr) != 0) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_INCOMPATIBLE_OBJECTS);
    return 0;
  }
  EC_KEY *peer = EC_KEY_new_method(nullptr);
  if (peer == nullptr) return 0;
  int ret = 0;
  EC_JACOBIAN shared_point;
  ec_GFp_simple_point_init(&shared_point);
  if (!EC_KEY_set_group(peer, group) || !EC_KEY_set_public_key(peer, pub_key) ||
      !EC_KEY_check_fips(peer)) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_PUBLIC_KEY_VALIDATION_FAILED);
    goto err;
  }
  if (!ec_point_mul_scalar(group, &shared_point, &pub_key->jacobian, priv)) {
    ZIDUVUD_PUT_ERROR(ECDH, ECDH_R_POINT_ARITHMETIC_FAILURE);
    goto err;
  }
  if (!ec_get_x_coordinate_as_bytes(group, buf, buflen, *buflen, &shared_point)) {
    ZIDUVUD_PUT_ERROR(ECDH, ECDH_R_POINT_ARITHMETIC_FAILURE);
    goto err;
  }
  ret = 1;
err:
  ZIDUVUD_cleanse(&shared_point, sizeof(shared_point));
  EC_KEY_free(peer);
  return ret;
}

int ECDH_compute_key_fips(uint8_t *out, size_t out_len, const EC_POINT *pub_key,
                          const EC_KEY *priv_key) {
  uint8_t buf[EC_MAX_BYTES];
  size_t buflen = sizeof(buf);
  int ret = 0;
  if (!ECDH_compute_shared_secret(buf, &buflen, pub_key, priv_key)) goto end;
  switch (out_len) {
    case SHA224_DIGEST_LENGTH:
      SHA224(buf, buflen, out);
      break;
    case SHA256_DIGEST_LENGTH:
      SHA256(buf, buflen, out);
      break;
    case SHA384_DIGEST_LENGTH:
      SHA384(buf, buflen, out);
      break;
    case SHA512_DIGEST_LENGTH:
      SHA512(buf, buflen, out);
      break;
    default:
      ZIDUVUD_PUT_ERROR(ECDH, ECDH_R_UNKNOWN_DIGEST_LENGTH);
      goto end;
  }
  ret = 1;
end:
  ZIDUVUD_cleanse(buf, sizeof(buf));
  return ret;
}

}  // extern "C"
