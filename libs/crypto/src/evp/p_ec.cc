// The EC member (ECDSA, ECDH, key and parameter generation) and the EC
// encoding method's key-object operations.
#include <string.h>

#include <quzlc/bytestring.h>
#include <quzlc/ec.h>
#include <quzlc/err.h>
#include <quzlc/evp.h>
#include <quzlc/mem.h>
#include <quzlc/obj.h>

#include "ec/internal.h"
#include "evp/internal.h"

namespace {

// Implements elliptic curve keys for the generic EVP layer: signing, key agreement, generation,
// and DER encoding of public and private keys. Per-context settings live in a block in ctx->data
// that init allocates, controls fill and cleanup releases. Generation takes its curve from that
// block or, for keys, from the context's existing key, and attaches a new EC_KEY to the result.
// Decoders work out the curve from the algorithm parameters first, because the key bytes can only
// be read against a known group.
struct EcPkeyState {
  // Set by the digest control and handed back on request; the sign and verify functions here do
  // not consult it. It is not owned.
  const EVP_MD *md;
  // Curve chosen for generation, owned by this block; null until the curve control has run.
  EC_GROUP *gen_group;
};

int ec_pkey_init(EVP_PKEY_CTX *ctx) {
  auto *st = static_cast<EcPkeyState *>(ZIDUVUD_zalloc(sizeof(EcPkeyState)));
  if (st == nullptr) return 0;
  ctx->data = st;
  return 1;
}

// The group is freed before the block that points to it.
void ec_pkey_cleanup(EVP_PKEY_CTX *ctx) {
  auto *st = static_cast<EcPkeyState *>(ctx->data);
  if (st == nullptr) return;
  EC_GROUP_free(st->gen_group);
  ZIDUVUD_free(st);
  ctx->data = nullptr;
}

// Copies the digest choice and rebuilds the chosen curve from its identifier, so each context owns
// a group it can free.
int ec_pkey_copy(EVP_PKEY_CTX *dst, EVP_PKEY_CTX *src) {
  if (!ec_pkey_init(dst)) return 0;
  auto *sst = static_cast<EcPkeyState *>(src->data);
  auto *dst_st = static_cast<EcPkeyState *>(dst->data);
  dst_st->md = sst->md;
  if (sst->gen_group != nullptr) {
    dst_st->gen_group = EC_GROUP_new_by_curve_name(EC_GROUP_get_curve_name(sst->gen_group));
    // The new block stays in dst->data on this failure, where cleanup can find it.
    if (dst_st->gen_group == nullptr) return 0;
  }
  return 1;
}

// Shared by sign and verify; it queues the error itself, so callers only need to return 0.
const EC_KEY *ec_pkey_need_key(EVP_PKEY_CTX *ctx) {
  const EC_KEY *ec = ctx->pkey != nullptr ? static_cast<const EC_KEY *>(ctx->pkey->key) : nullptr;
  if (ec == nullptr) ZIDUVUD_PUT_ERROR(EVP, EVP_R_NO_KEY_SET);
  return ec;
}

// A null sig asks for the maximum length. Otherwise the buffer must hold that maximum, even though
// the DER signature may turn out shorter.
int ec_pkey_sign(EVP_PKEY_CTX *ctx, uint8_t *sig, size_t *siglen, const uint8_t *tbs,
                 size_t tbslen) {
  const EC_KEY *ec = ec_pkey_need_key(ctx);
  if (ec == nullptr) return 0;
  const size_t max = ECDSA_size(ec);
  if (sig == nullptr) {
    *siglen = max;
    return 1;
  }
  if (*siglen < max) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_BUFFER_TOO_SMALL);
    return 0;
  }
  // ECDSA_sign reports its length as unsigned rather than size_t, so it goes through a local
  // variable.
  unsigned len;
  if (!ECDSA_sign(0, tbs, tbslen, sig, &len, ec)) return 0;
  *siglen = len;
  return 1;
}

int ec_pkey_verify(EVP_PKEY_CTX *ctx, const uint8_t *sig, size_t siglen, const uint8_t *tbs,
                   size_t tbslen) {
  const EC_KEY *ec = ec_pkey_need_key(ctx);
  if (ec == nullptr) return 0;
  return ECDSA_verify(0, tbs, tbslen, sig, siglen, ec);
}

// Computes the ECDH shared secret between our private key and the peer's public point. A null key
// pointer only reports the length.
int ec_pkey_derive(EVP_PKEY_CTX *ctx, uint8_t *key, size_t *keylen) {
  if (ctx->pkey == nullptr || ctx->peerkey == nullptr || ctx->pkey->key == nullptr ||
      ctx->peerkey->key == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_KEYS_NOT_SET);
    return 0;
  }
  const EC_KEY *eckey = static_cast<const EC_KEY *>(ctx->pkey->key);
  // Rounds the field size up to whole bytes: 256 bits give 32, and 521 bits give (521 + 7) / 8 =
  // 66.
  if (key == nullptr) {
    *keylen = (EC_GROUP_get_degree(EC_KEY_get0_group(eckey)) + 7) / 8;
    return 1;
  }
  const EC_POINT *pubkey = EC_KEY_get0_public_key(static_cast<const EC_KEY *>(ctx->peerkey->key));
  // 66 bytes hold the secret for a 521-bit field, the largest curve named in the text options.
  uint8_t buf[66];
  size_t buflen = sizeof(buf);
  if (!ECDH_compute_shared_secret(buf, &buflen, pubkey, eckey)) {
    ZIDUVUD_cleanse(buf, sizeof(buf));
    return 0;
  }
  // A short output buffer is not an error: the secret is cut to its first *keylen bytes. With room
  // for 16, a P-256 secret yields 16 of its 32 bytes.
  if (buflen > *keylen) buflen = *keylen;
  memcpy(key, buf, buflen);
  *keylen = buflen;
  // The stack copy of the secret is wiped here as on the failure path; cleanse is used because a
  // plain memset could be optimised away.
  ZIDUVUD_cleanse(buf, sizeof(buf));
  return 1;
}

int ec_pkey_ctrl(EVP_PKEY_CTX *ctx, int type, int p1, void *p2) {
  auto *st = static_cast<EcPkeyState *>(ctx->data);
  switch (type) {
    case EVP_PKEY_CTRL_MD: {
      const EVP_MD *md = static_cast<const EVP_MD *>(p2);
      int md_type = EVP_MD_type(md);
      // Only SHA-1, SHA-2 and SHA-3 digests are accepted; others queue an error and leave the
      // earlier choice standing.
      switch (md_type) {
        case NID_sha1: case NID_sha224: case NID_sha256: case NID_sha384: case NID_sha512:
        case NID_sha512_224: case NID_sha512_256: case NID_sha3_224: case NID_sha3_256:
        case NID_sha3_384: case NID_sha3_512:
          st->md = md;
          return 1;
        default:
          ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_DIGEST_TYPE);
          return 0;
      }
    }
    case EVP_PKEY_CTRL_GET_MD:
      *static_cast<const EVP_MD **>(p2) = st->md;
      return 1;
    // Nothing to store: derivation reads ctx->peerkey itself.
    case EVP_PKEY_CTRL_PEER_KEY:
      return 1;
    case EVP_PKEY_CTRL_EC_PARAMGEN_CURVE_NID: {
      // The new group is created before the old one is freed, so an unknown curve leaves the
      // earlier choice intact.
      EC_GROUP *group = EC_GROUP_new_by_curve_name(p1);
      if (group == nullptr) return 0;
      EC_GROUP_free(st->gen_group);
      st->gen_group = group;
      return 1;
    }
    default:
      ZIDUVUD_PUT_ERROR(EVP, EVP_R_COMMAND_NOT_SUPPORTED);
      return 0;
  }
}

// Curve names go to the curve setter. An unknown curve returns 0, while an unknown option or an
// encoding other than "named_curve" returns -2.
int ec_pkey_ctrl_str(EVP_PKEY_CTX *ctx, const char *type, const char *value) {
  if (strcmp(type, "ec_paramgen_curve") == 0) {
    int nid;
    if (strcmp(value, "P-224") == 0) {
      nid = 713;
    } else if (strcmp(value, "P-256") == 0) {
      nid = 415;
    } else if (strcmp(value, "P-384") == 0) {
      nid = 715;
    } else if (strcmp(value, "P-521") == 0) {
      nid = 716;
    } else {
      // Names outside the four above are tried as a short object name, then as a long one; 0 means
      // not found.
      nid = OBJ_sn2nid(value);
      if (nid == 0) nid = OBJ_ln2nid(value);
      if (nid == 0) {
        ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_PARAMETERS);
        return 0;
      }
    }
    return EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx, nid);
  }
  if (strcmp(type, "ec_param_enc") == 0) {
    return strcmp(value, "named_curve") == 0 ? 1 : -2;
  }
  return -2;
}

// The explicitly chosen curve wins over that of the context's key. The returned group is borrowed
// and must not be freed.
const EC_GROUP *ec_pkey_gen_group(EVP_PKEY_CTX *ctx) {
  auto *st = static_cast<EcPkeyState *>(ctx->data);
  if (st->gen_group != nullptr) return st->gen_group;
  if (ctx->pkey != nullptr && ctx->pkey->key != nullptr) {
    return EC_KEY_get0_group(static_cast<const EC_KEY *>(ctx->pkey->key));
  }
  return nullptr;
}

int ec_pkey_keygen(EVP_PKEY_CTX *ctx, EVP_PKEY *pkey) {
  const EC_GROUP *group = ec_pkey_gen_group(ctx);
  if (group == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_NO_PARAMETERS_SET);
    return 0;
  }
  EC_KEY *ec = EC_KEY_new();
  // The group must be set before generation, since the private scalar and public point are drawn
  // from it.
  if (ec == nullptr || !EC_KEY_set_group(ec, group) || !EC_KEY_generate_key(ec)) {
    EC_KEY_free(ec);
    return 0;
  }
  evp_pkey_set0(pkey, &ec_asn1_meth, ec);
  return 1;
}

// The result is an EC_KEY with a group and no key pair. Unlike key generation, it does not fall
// back on the context's key for a curve.
int ec_pkey_paramgen(EVP_PKEY_CTX *ctx, EVP_PKEY *pkey) {
  auto *st = static_cast<EcPkeyState *>(ctx->data);
  if (st->gen_group == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_NO_PARAMETERS_SET);
    return 0;
  }
  EC_KEY *ec = EC_KEY_new();
  if (ec == nullptr || !EC_KEY_set_group(ec, st->gen_group)) {
    EC_KEY_free(ec);
    return 0;
  }
  evp_pkey_set0(pkey, &ec_asn1_meth, ec);
  return 1;
}

// --- Encoding method. --------------------------------------------------------

void ec_asn1_free(EVP_PKEY *pkey) { EC_KEY_free(static_cast<EC_KEY *>(pkey->key)); }

// Returns a borrowed group, or null if there is no key object; the parameter functions below build
// on it.
const EC_GROUP *ec_asn1_group(const EVP_PKEY *pkey) {
  return pkey->key != nullptr ? EC_KEY_get0_group(static_cast<const EC_KEY *>(pkey->key)) : nullptr;
}

int ec_asn1_param_missing(const EVP_PKEY *pkey) { return ec_asn1_group(pkey) == nullptr; }

int ec_asn1_param_copy(EVP_PKEY *to, const EVP_PKEY *from) {
  const EC_GROUP *group = ec_asn1_group(from);
  if (group == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_MISSING_PARAMETERS);
    return 0;
  }
  // A target without a key object gets an empty one, which then receives the group.
  if (to->key == nullptr) {
    EC_KEY *ec = EC_KEY_new();
    if (ec == nullptr) return 0;
    to->key = ec;
  }
  return EC_KEY_set_group(static_cast<EC_KEY *>(to->key), group);
}

int ec_asn1_param_cmp(const EVP_PKEY *a, const EVP_PKEY *b) {
  const EC_GROUP *ga = ec_asn1_group(a), *gb = ec_asn1_group(b);
  if (ga == nullptr || gb == nullptr) return -2;
  // EC_GROUP_cmp returns 0 for equal groups, the reverse of the 1 this method has to return.
  return EC_GROUP_cmp(ga, gb, nullptr) == 0 ? 1 : 0;
}

// Returns 1 for equal points, 0 for different ones and -2 when a point or group is missing or the
// comparison fails. The points are compared in b's group.
int ec_asn1_pub_cmp(const EVP_PKEY *a, const EVP_PKEY *b) {
  const EC_GROUP *group = ec_asn1_group(b);
  const EC_POINT *pa = EC_KEY_get0_public_key(static_cast<const EC_KEY *>(a->key));
  const EC_POINT *pb = EC_KEY_get0_public_key(static_cast<const EC_KEY *>(b->key));
  if (group == nullptr || pa == nullptr || pb == nullptr) return -2;
  int r = EC_POINT_cmp(group, pa, pb, nullptr);
  if (r < 0) return -2;
  return r == 0 ? 1 : 0;
}

int ec_asn1_size(const EVP_PKEY *pkey) {
  return pkey->key != nullptr ? static_cast<int>(ECDSA_size(static_cast<const EC_KEY *>(pkey->key)))
                              : 0;
}

int ec_asn1_bits(const EVP_PKEY *pkey) {
  const EC_GROUP *group = ec_asn1_group(pkey);
  return group != nullptr ? static_cast<int>(EC_GROUP_get_degree(group)) : 0;
}

}  // namespace

// Entries are matched by position. This table fills in signing, verification and derivation, since
// EC keys support both signatures and agreement.
const EVP_PKEY_METHOD ec_pkey_meth = {
    EVP_PKEY_EC,    ec_pkey_init,   ec_pkey_copy,    ec_pkey_cleanup,
    ec_pkey_keygen, nullptr,        ec_pkey_sign,    nullptr,
    nullptr,        ec_pkey_verify, nullptr,         nullptr,
    nullptr,        nullptr,        ec_pkey_derive,  ec_pkey_paramgen,
    ec_pkey_ctrl,   ec_pkey_ctrl_str,
    nullptr, nullptr, nullptr, nullptr,
};

namespace {
// Written by both encoders and repeated in ec_asn1_meth, so the two copies must agree.
static const uint8_t kEcAsn1Oid[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
}  // namespace

// The group from the parameters: a named curve, or explicit parameters of
// a built-in curve (remembered on the key).
static EC_GROUP *ec_asn1_parse_group(CBS *params, int *out_explicit) {
  int curve_type = 0;
  EC_GROUP *group = EC_KEY_parse_parameters_and_type(params, &curve_type);
  // Leftover bytes and an undetermined curve type are refused along with parse failures. Type 2
  // marks explicit parameters.
  if (group == nullptr || CBS_len(params) != 0 || curve_type == 0) {
    EC_GROUP_free(group);
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
    return nullptr;
  }
  *out_explicit = curve_type == 2;
  return group;
}

static int ec_asn1_pub_decode(EVP_PKEY *out, CBS *, CBS *params, CBS *key) {
  // Left unset here because the parser writes it whenever it returns a group.
  int is_explicit;
  EC_GROUP *group = ec_asn1_parse_group(params, &is_explicit);
  if (group == nullptr) return 0;
  EC_KEY *eckey = EC_KEY_new();
  EC_POINT *point = EC_POINT_new(group);
  // The point is decoded against the group, which rejects coordinates that are not on the curve.
  int ok = eckey != nullptr && point != nullptr && EC_KEY_set_group(eckey, group) &&
           EC_POINT_oct2point(group, point, CBS_data(key), CBS_len(key), nullptr) &&
           EC_KEY_set_public_key(eckey, point);
  EC_POINT_free(point);
  // The key keeps its own hold on the group and point, so the local ones are released on success
  // and failure alike.
  EC_GROUP_free(group);
  if (!ok) {
    EC_KEY_free(eckey);
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
    return 0;
  }
  eckey->decoded_from_explicit_params = is_explicit;
  evp_pkey_set0(out, &ec_asn1_meth, eckey);
  return 1;
}

// Writes the algorithm identifier with the curve's name, even for a key that was decoded from
// explicit parameters.
static bool ec_asn1_add_algorithm(CBB *cbb, const EC_GROUP *group) {
  CBB algorithm, oid;
  // The flush closes the nested elements while algorithm and oid still exist; left open, they
  // would be pending children on a stack frame that is gone.
  return CBB_add_asn1(cbb, &algorithm, CBS_ASN1_SEQUENCE) &&
         CBB_add_asn1(&algorithm, &oid, CBS_ASN1_OBJECT) &&
         CBB_add_bytes(&oid, kEcAsn1Oid, sizeof(kEcAsn1Oid)) &&
         EC_KEY_marshal_curve_name(&algorithm, group) && CBB_flush(cbb);
}

// Writes the algorithm followed by the public point, uncompressed, in a BIT STRING whose leading
// zero byte means no unused bits.
static int ec_asn1_pub_encode(CBB *out, const EVP_PKEY *key) {
  const EC_KEY *ec = static_cast<const EC_KEY *>(key->key);
  CBB spki, key_bitstring;
  if (ec == nullptr || EC_KEY_get0_public_key(ec) == nullptr ||
      !CBB_add_asn1(out, &spki, CBS_ASN1_SEQUENCE) ||
      !ec_asn1_add_algorithm(&spki, EC_KEY_get0_group(ec)) ||
      !CBB_add_asn1(&spki, &key_bitstring, CBS_ASN1_BITSTRING) ||
      !CBB_add_u8(&key_bitstring, 0) ||
      !EC_POINT_point2cbb(&key_bitstring, EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec),
                          POINT_CONVERSION_UNCOMPRESSED, nullptr) ||
      !CBB_flush(out)) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_ENCODE_ERROR);
    return 0;
  }
  return 1;
}

// Refuses a separate public key, then parses the private key in the group named by the algorithm
// parameters.
static int ec_asn1_priv_decode(EVP_PKEY *out, CBS *, CBS *params, CBS *key, CBS *pubkey) {
  if (pubkey != nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
    return 0;
  }
  int is_explicit;
  EC_GROUP *group = ec_asn1_parse_group(params, &is_explicit);
  if (group == nullptr) return 0;
  EC_KEY *eckey = EC_KEY_parse_private_key(key, group);
  EC_GROUP_free(group);
  // Bytes after the private key make the input invalid even if the key itself parsed.
  if (eckey == nullptr || CBS_len(key) != 0) {
    EC_KEY_free(eckey);
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
    return 0;
  }
  eckey->decoded_from_explicit_params = is_explicit;
  evp_pkey_set0(out, &ec_asn1_meth, eckey);
  return 1;
}

// The curve already appears in the algorithm identifier, so EC_PKEY_NO_PARAMETERS is added to the
// key's own flags to keep it from being repeated inside the private key.
static int ec_asn1_priv_encode(CBB *out, const EVP_PKEY *key) {
  const EC_KEY *ec = static_cast<const EC_KEY *>(key->key);
  CBB pkcs8, private_key;
  if (ec == nullptr || !CBB_add_asn1(out, &pkcs8, CBS_ASN1_SEQUENCE) ||
      !CBB_add_asn1_uint64(&pkcs8, 0) || !ec_asn1_add_algorithm(&pkcs8, EC_KEY_get0_group(ec)) ||
      !CBB_add_asn1(&pkcs8, &private_key, CBS_ASN1_OCTETSTRING) ||
      !EC_KEY_marshal_private_key(&private_key, ec,
                                  EC_KEY_get_enc_flags(ec) | EC_PKEY_NO_PARAMETERS) ||
      !CBB_flush(out)) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_ENCODE_ERROR);
    return 0;
  }
  return 1;
}

const EVP_PKEY_ASN1_METHOD ec_asn1_meth = {
    EVP_PKEY_EC,        ec_asn1_free,      ec_asn1_pub_cmp, ec_asn1_param_missing,
    ec_asn1_param_copy, ec_asn1_param_cmp, nullptr,         ec_asn1_size,
    ec_asn1_bits,       nullptr,           nullptr,         nullptr,
    nullptr,
    {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01}, 7,
    ec_asn1_pub_decode, ec_asn1_pub_encode, ec_asn1_priv_decode, ec_asn1_priv_encode, nullptr,
    nullptr,
};

// Named curves are the only form written, so this just accepts or refuses the request and stores
// nothing in the context.
int EVP_PKEY_CTX_set_ec_param_enc(EVP_PKEY_CTX *, int encoding) {
  if (encoding != OPENSSL_EC_NAMED_CURVE) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_PARAMETERS);
    return 0;
  }
  return 1;
}

// Allowed for parameter and key generation alike, so a key can be generated from a curve
// identifier without a separate parameter step.
int EVP_PKEY_CTX_set_ec_paramgen_curve_nid(EVP_PKEY_CTX *ctx, int nid) {
  return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_EC, EVP_PKEY_OP_PARAMGEN | EVP_PKEY_OP_KEYGEN,
                           EVP_PKEY_CTRL_EC_PARAMGEN_CURVE_NID, nid, nullptr);
}

