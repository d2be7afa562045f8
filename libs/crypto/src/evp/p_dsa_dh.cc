// The DSA and DH members: their operation methods (key and parameter
// generation, DSA signatures, DH agreement, the controls) and their encoding
// methods (SubjectPublicKeyInfo for both, PKCS#8 for DSA; DH private keys
// have no DER form here). The decoders read peer bytes.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <quzlc/bn.h>
#include <quzlc/bytestring.h>
#include <quzlc/dh.h>
#include <quzlc/dsa.h>
#include <quzlc/err.h>
#include <quzlc/evp.h>
#include <quzlc/evp_md.h>
#include <quzlc/mem.h>
#include <quzlc/obj.h>

#include "dsa/internal.h"
#include "evp/internal.h"

namespace {

// Connects DSA and DH keys to the generic EVP layer through two operation tables and two encoding
// tables, followed by public setters. A setter or a text option becomes a numbered control sent
// through EVP_PKEY_CTX_ctrl, and the control handler stores it in a state block held in ctx->data.
// Init must allocate that block before controls, generation, signing or derivation use it, and
// cleanup frees it. Decoders parse parameters and key into a fresh DSA or DH object and attach it
// to the EVP_PKEY only once every check has passed; encoders read the attached object back into
// DER.
bool dsadh_bn_equal(const BIGNUM *a, const BIGNUM *b) {
  if (a == nullptr || b == nullptr) return a == b;
  return BN_cmp(a, b) == 0;
}

// A control value written in base 10: no digits, or a value outside 0 to
// 2^31 - 1, is refused; whatever follows the number is ignored.
bool dsadh_parse_int(const char *value, int *out) {
  // A null value fails quietly, while a malformed or out-of-range one also queues an error.
  if (value == nullptr) return false;
  char *end = nullptr;
  // strtol reports overflow through errno and leaves it alone on success, so a stale value from an
  // earlier call would look like a failure.
  errno = 0;
  const long v = strtol(value, &end, 10);
  // For "2048" end moves past four digits and v is 2048. For "abc" end stays at value, and "-1" is
  // stopped by the sign test. The INT_MAX test matters where long is wider than int, because the
  // cast below would otherwise change the value.
  if (end == value || errno != 0 || v < 0 || v > INT_MAX) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_OPERATION);
    return false;
  }
  *out = static_cast<int>(v);
  return true;
}

// --- DH operations. ------------------------------------------------------------

struct DhPkeyState {
  // Nonzero makes derivation return a secret as long as the prime; zero, the value after init,
  // allows a shorter one.
  int pad;
  // Prime length in bits. This and the generator are read by parameter generation alone; the
  // control handler keeps them at no less than 256 and 2.
  int prime_len;
  int generator;
};

// The block comes back zeroed, so padding starts off, and only the two nonzero defaults need
// setting.
int dh_pkey_init(EVP_PKEY_CTX *ctx) {
  auto *st = static_cast<DhPkeyState *>(ZIDUVUD_zalloc(sizeof(DhPkeyState)));
  if (st == nullptr) return 0;
  st->prime_len = 2048;
  st->generator = 2;
  ctx->data = st;
  return 1;
}

// The copy keeps the padding flag only; the generation settings start over.
int dh_pkey_copy(EVP_PKEY_CTX *dst, EVP_PKEY_CTX *src) {
  // Init gives dst a block of its own, so each context can free its state independently.
  if (!dh_pkey_init(dst)) return 0;
  const auto *sst = static_cast<const DhPkeyState *>(src->data);
  if (sst != nullptr) static_cast<DhPkeyState *>(dst->data)->pad = sst->pad;
  return 1;
}

// Clearing the pointer means a repeated cleanup passes null to the free call instead of a stale
// block.
void dh_pkey_cleanup(EVP_PKEY_CTX *ctx) {
  ZIDUVUD_free(ctx->data);
  ctx->data = nullptr;
}

// Generates a DH key pair inside pkey, taking p, g and any q from the context's key when there is
// one.
int dh_pkey_keygen(EVP_PKEY_CTX *ctx, EVP_PKEY *pkey) {
  DH *dh = DH_new();
  // Ownership passes to pkey when the assignment succeeds. Until then dh belongs to this function,
  // hence the free here and none on the later failure paths.
  if (dh == nullptr || !EVP_PKEY_assign_DH(pkey, dh)) {
    DH_free(dh);
    return 0;
  }
  // The parameters must be in place before key generation, which works in the group they define.
  if (ctx->pkey != nullptr && !EVP_PKEY_copy_parameters(pkey, ctx->pkey)) return 0;
  return DH_generate_key(dh);
}

// Computes the shared secret from the context's private key and the peer's public value. A null
// out only reports the size needed, so callers can ask first and allocate afterwards.
int dh_pkey_derive(EVP_PKEY_CTX *ctx, uint8_t *out, size_t *out_len) {
  if (ctx->pkey == nullptr || ctx->peerkey == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_KEYS_NOT_SET);
    return 0;
  }
  DH *own = EVP_PKEY_get0_DH(ctx->pkey);
  const DH *peer = EVP_PKEY_get0_DH(ctx->peerkey);
  // A peer holding only parameters has no public value, and is reported in the same way as a
  // missing key.
  if (own == nullptr || peer == nullptr || DH_get0_pub_key(peer) == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_KEYS_NOT_SET);
    return 0;
  }
  // The size follows our own prime: a 2048-bit p gives 256 bytes.
  const size_t size = static_cast<size_t>(DH_size(own));
  if (out == nullptr) {
    *out_len = size;
    return 1;
  }
  // The full size is demanded even without padding, since the length of the secret is not known
  // until it has been computed.
  if (*out_len < size) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_BUFFER_TOO_SMALL);
    return 0;
  }
  const auto *st = static_cast<const DhPkeyState *>(ctx->data);
  // With a 256-byte prime, a secret whose top byte is zero is still 256 bytes when padded, but can
  // be 255 when not. Both sides must use the same form if they hash the result.
  const int ret = st->pad ? DH_compute_key_padded(out, DH_get0_pub_key(peer), own)
                          : DH_compute_key(out, DH_get0_pub_key(peer), own);
  // A negative result means failure; otherwise ret is the number of bytes written and becomes the
  // reported length.
  if (ret < 0) return 0;
  *out_len = static_cast<size_t>(ret);
  return 1;
}

// Generates fresh parameters with the stored length and generator, and attaches them to pkey only
// after generation has succeeded, so a failure leaves pkey as it was.
int dh_pkey_paramgen(EVP_PKEY_CTX *ctx, EVP_PKEY *pkey) {
  const auto *st = static_cast<const DhPkeyState *>(ctx->data);
  BN_GENCB cb, *cbp = nullptr;
  // The progress callback is optional. When set, it is wrapped in a BN_GENCB on this stack frame,
  // which is valid only while the generation call below runs.
  if (ctx->pkey_gencb != nullptr) {
    evp_pkey_set_cb_translate(&cb, ctx);
    cbp = &cb;
  }
  DH *dh = DH_new();
  if (dh == nullptr) return 0;
  if (DH_generate_parameters_ex(dh, st->prime_len, st->generator, cbp) == 1 &&
      EVP_PKEY_assign_DH(pkey, dh)) {
    return 1;
  }
  // Reached when generation or assignment failed; in both cases pkey has not taken dh.
  DH_free(dh);
  return 0;
}

// Stores one setting per control. Values out of range return -2 and leave the old setting in
// place; unknown controls queue an error and return 0.
int dh_pkey_ctrl(EVP_PKEY_CTX *ctx, int type, int p1, void *) {
  auto *st = static_cast<DhPkeyState *>(ctx->data);
  switch (type) {
    case EVP_PKEY_CTRL_DH_PAD:
      st->pad = p1;
      return 1;
    // Accepted with nothing to store: derivation reads the peer from ctx->peerkey.
    case EVP_PKEY_CTRL_PEER_KEY:
      return 1;
    case EVP_PKEY_CTRL_DH_PARAMGEN_PRIME_LEN:
      if (p1 < 256) return -2;
      st->prime_len = p1;
      return 1;
    case EVP_PKEY_CTRL_DH_PARAMGEN_GENERATOR:
      if (p1 < 2) return -2;
      st->generator = p1;
      return 1;
    default:
      ZIDUVUD_PUT_ERROR(EVP, EVP_R_COMMAND_NOT_SUPPORTED);
      return 0;
  }
}

// Maps a text option to a control number and the operation it belongs to. An unknown name returns
// -2, an unparsable number returns 0, and otherwise the control's own result is passed through,
// including its -2.
int dh_pkey_ctrl_str(EVP_PKEY_CTX *ctx, const char *type, const char *value) {
  int cmd, optype;
  if (strcmp(type, "dh_paramgen_prime_len") == 0) {
    cmd = EVP_PKEY_CTRL_DH_PARAMGEN_PRIME_LEN;
    optype = EVP_PKEY_OP_PARAMGEN;
  } else if (strcmp(type, "dh_paramgen_generator") == 0) {
    cmd = EVP_PKEY_CTRL_DH_PARAMGEN_GENERATOR;
    optype = EVP_PKEY_OP_PARAMGEN;
  } else if (strcmp(type, "dh_pad") == 0) {
    cmd = EVP_PKEY_CTRL_DH_PAD;
    // Padding affects derivation, so it is sent for a derive context, unlike the two generation
    // options.
    optype = EVP_PKEY_OP_DERIVE;
  } else {
    return -2;
  }
  int v;
  if (!dsadh_parse_int(value, &v)) return 0;
  return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_DH, optype, cmd, v, nullptr);
}

// --- DSA operations. -----------------------------------------------------------

struct DsaPkeyState {
  // Length of p in bits, at least 512 when set through the control.
  int paramgen_bits;
  // Only selects a digest when paramgen_md is null; it is not passed to the generator itself.
  int paramgen_q_bits;
  // Digest for parameter generation. When set, it takes precedence over paramgen_q_bits.
  const EVP_MD *paramgen_md;
  // Digest whose output length sign and verify insist on; null turns that length check off.
  const EVP_MD *md;
};

// Zeroed memory leaves both digests null, so by default generation falls back on the 256-bit q
// setting and picks SHA-256.
int dsa_pkey_init(EVP_PKEY_CTX *ctx) {
  auto *st = static_cast<DsaPkeyState *>(ZIDUVUD_zalloc(sizeof(DsaPkeyState)));
  if (st == nullptr) return 0;
  st->paramgen_bits = 2048;
  st->paramgen_q_bits = 256;
  ctx->data = st;
  return 1;
}

// Unlike the DH copy, this carries over every setting. A plain struct copy is enough because the
// digest pointers are not owned: cleanup frees the block and nothing inside it.
int dsa_pkey_copy(EVP_PKEY_CTX *dst, EVP_PKEY_CTX *src) {
  const auto *sst = static_cast<const DsaPkeyState *>(src->data);
  if (sst == nullptr || !dsa_pkey_init(dst)) return 0;
  *static_cast<DsaPkeyState *>(dst->data) = *sst;
  return 1;
}

void dsa_pkey_cleanup(EVP_PKEY_CTX *ctx) {
  ZIDUVUD_free(ctx->data);
  ctx->data = nullptr;
}

// DSA keys cannot be generated without parameters, so the context must already hold a key that
// supplies p, q and g.
int dsa_pkey_keygen(EVP_PKEY_CTX *ctx, EVP_PKEY *pkey) {
  if (ctx->pkey == nullptr) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  DSA *dsa = DSA_new();
  if (dsa == nullptr || !EVP_PKEY_assign_DSA(pkey, dsa)) {
    DSA_free(dsa);
    return 0;
  }
  // pkey owns dsa by now, so a failure in either step frees nothing here. The copy has to come
  // first because the private and public values are computed from the parameters.
  return EVP_PKEY_copy_parameters(pkey, ctx->pkey) && DSA_generate_key(dsa);
}

// Signs a finished digest and writes the signature as DER. The signature is built in a temporary
// buffer and copied out at the end, so sig and *sig_len change only on success.
int dsa_pkey_sign(EVP_PKEY_CTX *ctx, uint8_t *sig, size_t *sig_len, const uint8_t *digest,
                  size_t digest_len) {
  const DSA *dsa = ctx->pkey != nullptr ? EVP_PKEY_get0_DSA(ctx->pkey) : nullptr;
  const auto *st = static_cast<const DsaPkeyState *>(ctx->data);
  if (dsa == nullptr || st == nullptr) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  // The largest possible encoding. With a 256-bit q, each integer takes up to 33 content bytes
  // plus a 2-byte header, and the sequence header adds 2: 2 + 2 * 35 = 72.
  const size_t max = static_cast<size_t>(DSA_size(dsa));
  if (sig == nullptr) {
    *sig_len = max;
    return 1;
  }
  // The actual encoding varies with the leading bits of r and s, so room for the maximum is
  // required up front.
  if (*sig_len < max) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_BUFFER_TOO_SMALL);
    return 0;
  }
  // With SHA-256 selected, for example, only a 32-byte digest is accepted.
  if (st->md != nullptr && digest_len != EVP_MD_size(st->md)) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_PARAMETERS);
    return 0;
  }
  DSA_SIG *s = DSA_do_sign(digest, digest_len, dsa);
  if (s == nullptr) return 0;
  CBB cbb;
  uint8_t *der = nullptr;
  size_t der_len = 0;
  // max is only the initial capacity. On success CBB_finish hands the buffer to der, which this
  // function must then free.
  int ok = CBB_init(&cbb, max) && DSA_SIG_marshal(&cbb, s) && CBB_finish(&cbb, &der, &der_len);
  // After a failure der is still null and any buffer belongs to the CBB, so it is released through
  // cleanup instead.
  if (!ok) CBB_cleanup(&cbb);
  DSA_SIG_free(s);
  if (ok && der_len <= *sig_len) {
    memcpy(sig, der, der_len);
    *sig_len = der_len;
  } else {
    ok = 0;
  }
  ZIDUVUD_free(der);
  return ok;
}

// Checks a DER signature over a finished digest, returning 1 only for a valid signature and 0 for
// everything else, malformed input included.
int dsa_pkey_verify(EVP_PKEY_CTX *ctx, const uint8_t *sig, size_t sig_len, const uint8_t *digest,
                    size_t digest_len) {
  const DSA *dsa = ctx->pkey != nullptr ? EVP_PKEY_get0_DSA(ctx->pkey) : nullptr;
  const auto *st = static_cast<const DsaPkeyState *>(ctx->data);
  if (dsa == nullptr || st == nullptr || digest == nullptr) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  if (st->md != nullptr && digest_len != EVP_MD_size(st->md)) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_PARAMETERS);
    return 0;
  }
  CBS cbs;
  CBS_init(&cbs, sig, sig_len);
  DSA_SIG *s = DSA_SIG_parse(&cbs);
  // Bytes left after the signature make it invalid, so one signature cannot be passed in several
  // padded forms. Comparing with 1 matters because DSA_do_verify can return -1 on error, which
  // would otherwise count as true.
  const int ok = s != nullptr && CBS_len(&cbs) == 0 && DSA_do_verify(digest, digest_len, s, dsa) == 1;
  DSA_SIG_free(s);
  return ok;
}

// Generates p, q and g and attaches them to pkey only when that worked.
int dsa_pkey_paramgen(EVP_PKEY_CTX *ctx, EVP_PKEY *pkey) {
  const auto *st = static_cast<const DsaPkeyState *>(ctx->data);
  if (st == nullptr) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  BN_GENCB cb, *cbp = nullptr;
  if (ctx->pkey_gencb != nullptr) {
    evp_pkey_set_cb_translate(&cb, ctx);
    cbp = &cb;
  }
  const EVP_MD *md = st->paramgen_md;
  // Without an explicit digest, the length of q picks one with the same output size: 256 gives
  // SHA-256, 224 gives SHA-224 and 160 gives SHA-1.
  if (md == nullptr) {
    switch (st->paramgen_q_bits) {
      case 256:
        md = EVP_sha256();
        break;
      case 224:
        md = EVP_sha224();
        break;
      case 160:
        md = EVP_sha1();
        break;
      default:
        ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_OPERATION);
        return 0;
    }
  }
  DSA *dsa = DSA_new();
  if (dsa == nullptr) return 0;
  // The length of q is not an argument, so the chosen digest is the only way that setting reaches
  // the generator.
  if (quzlc::dsa::internal_paramgen(dsa, static_cast<unsigned>(st->paramgen_bits), md, cbp) &&
      EVP_PKEY_assign_DSA(pkey, dsa)) {
    return 1;
  }
  DSA_free(dsa);
  return 0;
}

// Validates and stores settings. Refused numbers return -2, refused digests queue an error and
// return 0, and neither alters the stored state.
int dsa_pkey_ctrl(EVP_PKEY_CTX *ctx, int type, int p1, void *p2) {
  auto *st = static_cast<DsaPkeyState *>(ctx->data);
  switch (type) {
    case EVP_PKEY_CTRL_MD: {
      const EVP_MD *md = static_cast<const EVP_MD *>(p2);
      if (md == nullptr) return 0;
      const int nid = EVP_MD_type(md);
      // The range tests rely on the digest identifiers being numbered consecutively, with
      // NID_sha224 at the upper end of its group.
      if (nid == NID_sha1 || (nid >= NID_sha256 && nid <= NID_sha224) ||
          (nid >= NID_sha3_224 && nid <= NID_sha3_512)) {
        st->md = md;
        return 1;
      }
      ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_DIGEST_TYPE);
      return 0;
    }
    case EVP_PKEY_CTRL_GET_MD:
      if (p2 == nullptr) return 0;
      *static_cast<const EVP_MD **>(p2) = st->md;
      return 1;
    case EVP_PKEY_CTRL_PEER_KEY:
      // DSA has no key agreement, so a peer key is refused here where the DH handler accepts it.
      ZIDUVUD_PUT_ERROR(EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
      return -2;
    case EVP_PKEY_CTRL_DSA_PARAMGEN_BITS:
      if (p1 < 512) return -2;
      st->paramgen_bits = p1;
      return 1;
    case EVP_PKEY_CTRL_DSA_PARAMGEN_Q_BITS:
      if (p1 != 160 && p1 != 224 && p1 != 256) return -2;
      st->paramgen_q_bits = p1;
      return 1;
    case EVP_PKEY_CTRL_DSA_PARAMGEN_MD: {
      const EVP_MD *md = static_cast<const EVP_MD *>(p2);
      if (md == nullptr) return 0;
      const int nid = EVP_MD_type(md);
      // A narrower list than for signing, limited to the three digests that the q lengths can
      // select.
      if (nid == NID_sha1 || nid == NID_sha256 || nid == NID_sha224) {
        st->paramgen_md = md;
        return 1;
      }
      ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_DIGEST_TYPE);
      return 0;
    }
    default:
      ZIDUVUD_PUT_ERROR(EVP, EVP_R_COMMAND_NOT_SUPPORTED);
      return 0;
  }
}

// Digest names are looked up and sent straight to the setter, while the two lengths share the
// number path at the end. An unknown option name returns -2.
int dsa_pkey_ctrl_str(EVP_PKEY_CTX *ctx, const char *type, const char *value) {
  int cmd;
  if (strcmp(type, "dsa_paramgen_bits") == 0) {
    cmd = EVP_PKEY_CTRL_DSA_PARAMGEN_BITS;
  } else if (strcmp(type, "dsa_paramgen_q_bits") == 0) {
    cmd = EVP_PKEY_CTRL_DSA_PARAMGEN_Q_BITS;
  } else if (strcmp(type, "dsa_paramgen_md") == 0) {
    const EVP_MD *md = value != nullptr ? EVP_get_digestbyname(value) : nullptr;
    if (md == nullptr) {
      ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_DIGEST_TYPE);
      return 0;
    }
    return EVP_PKEY_CTX_set_dsa_paramgen_md(ctx, md);
  } else {
    return -2;
  }
  int v;
  if (!dsadh_parse_int(value, &v)) return 0;
  // Comparing with 1 folds the handler's -2 into 0, so a refused length such as 300 looks like any
  // other failure and differs from an unknown option.
  return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_DSA, EVP_PKEY_OP_PARAMGEN, cmd, v, nullptr) == 1;
}

// --- DSA encodings. ------------------------------------------------------------

const uint8_t kDsaAsn1Oid[] = {0x2a, 0x86, 0x48, 0xce, 0x38, 0x04, 0x01};
// The DH encoder writes these bytes; dh_asn1_meth repeats them with their length, so the two must
// be changed together.
const uint8_t kDhAsn1Oid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x03, 0x01};

void dsadh_dsa_free(EVP_PKEY *pkey) {
  DSA_free(static_cast<DSA *>(pkey->key));
  pkey->key = nullptr;
}

// Returns 1 when there is no key object or when p, q or g is absent.
int dsadh_dsa_param_missing(const EVP_PKEY *pkey) {
  const DSA *dsa = static_cast<const DSA *>(pkey->key);
  if (dsa == nullptr) return 1;
  const BIGNUM *p, *q, *g;
  DSA_get0_pqg(dsa, &p, &q, &g);
  return p == nullptr || q == nullptr || g == nullptr;
}

// Replaces to's parameters one by one; a failed copy leaves the earlier
// ones replaced.
int dsadh_dsa_param_copy(EVP_PKEY *to, const EVP_PKEY *from) {
  DSA *dst = static_cast<DSA *>(to->key);
  const DSA *src = static_cast<const DSA *>(from->key);
  if (dst == nullptr || src == nullptr) return 0;
  // Reaches into the structs directly, pairing each destination field with its source by index, so
  // both arrays must keep the same order.
  BIGNUM **fields[] = {&dst->p, &dst->q, &dst->g};
  const BIGNUM *values[] = {src->p, src->q, src->g};
  for (size_t i = 0; i < 3; i++) {
    // Duplicating before freeing keeps the old value when allocation fails, and also works when
    // both keys hold the same DSA.
    BIGNUM *copy = BN_dup(values[i]);
    if (copy == nullptr) return 0;
    BN_free(*fields[i]);
    *fields[i] = copy;
  }
  return 1;
}

// Returns 1 for equal, 0 for different and -2 when either side has no key object. A value missing
// on both sides counts as equal.
int dsadh_dsa_param_cmp(const EVP_PKEY *a, const EVP_PKEY *b) {
  const DSA *da = static_cast<const DSA *>(a->key), *db = static_cast<const DSA *>(b->key);
  if (da == nullptr || db == nullptr) return -2;
  return dsadh_bn_equal(da->p, db->p) && dsadh_bn_equal(da->q, db->q) &&
         dsadh_bn_equal(da->g, db->g);
}

// Looks at the public values alone and not at the parameters, unlike the DH counterpart.
int dsadh_dsa_pub_cmp(const EVP_PKEY *a, const EVP_PKEY *b) {
  const DSA *da = static_cast<const DSA *>(a->key), *db = static_cast<const DSA *>(b->key);
  if (da == nullptr || db == nullptr) return 0;
  return dsadh_bn_equal(da->pub_key, db->pub_key);
}

int dsadh_dsa_size(const EVP_PKEY *pkey) {
  return pkey->key != nullptr ? DSA_size(static_cast<const DSA *>(pkey->key)) : 0;
}

// The key size is the bit length of p, or 0 when it is not known.
int dsadh_dsa_bits(const EVP_PKEY *pkey) {
  const DSA *dsa = static_cast<const DSA *>(pkey->key);
  return dsa != nullptr && dsa->p != nullptr ? static_cast<int>(BN_num_bits(dsa->p)) : 0;
}

// Dss-Parms, checked, with nothing after them.
DSA *dsadh_dsa_parse_params(CBS *params) {
  DSA *dsa = DSA_parse_parameters(params);
  // Trailing bytes are refused even if the parameters themselves parsed, and the object built so
  // far is freed.
  if (dsa == nullptr || CBS_len(params) != 0) {
    DSA_free(dsa);
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
    return nullptr;
  }
  return dsa;
}

// Builds a public key from the parameter and key parts of a SubjectPublicKeyInfo. out stays
// untouched until the whole input has been accepted.
int dsadh_dsa_pub_decode(EVP_PKEY *out, CBS *, CBS *params, CBS *key) {
  DSA *dsa = dsadh_dsa_parse_params(params);
  if (dsa == nullptr) return 0;
  dsa->pub_key = BN_new();
  // The key part must be exactly one unsigned INTEGER. The public value already belongs to dsa, so
  // freeing dsa on failure releases it too.
  if (dsa->pub_key == nullptr || !BN_parse_asn1_unsigned(key, dsa->pub_key) ||
      CBS_len(key) != 0) {
    DSA_free(dsa);
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
    return 0;
  }
  evp_pkey_set0(out, &dsa_asn1_meth, dsa);
  return 1;
}

// Writes the algorithm identifier followed by the public value. Parameters are left out altogether
// unless p, q and g are all present.
int dsadh_dsa_pub_encode(CBB *out, const EVP_PKEY *pkey) {
  const DSA *dsa = static_cast<const DSA *>(pkey->key);
  const bool has_params =
      dsa != nullptr && dsa->p != nullptr && dsa->q != nullptr && dsa->g != nullptr;
  CBB spki, algorithm, oid, key_bitstring;
  // The order of the chain is the order of the output. The zero byte that opens the BIT STRING
  // says no bits are unused in its last byte, and the final flush fills in the lengths of the
  // nested elements.
  if (dsa == nullptr || dsa->pub_key == nullptr || !CBB_add_asn1(out, &spki, CBS_ASN1_SEQUENCE) ||
      !CBB_add_asn1(&spki, &algorithm, CBS_ASN1_SEQUENCE) ||
      !CBB_add_asn1(&algorithm, &oid, CBS_ASN1_OBJECT) ||
      !CBB_add_bytes(&oid, kDsaAsn1Oid, sizeof(kDsaAsn1Oid)) ||
      (has_params && !DSA_marshal_parameters(&algorithm, dsa)) ||
      !CBB_add_asn1(&spki, &key_bitstring, CBS_ASN1_BITSTRING) ||
      !CBB_add_u8(&key_bitstring, 0) || !BN_marshal_asn1(&key_bitstring, dsa->pub_key) ||
      !CBB_flush(out)) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_ENCODE_ERROR);
    return 0;
  }
  return 1;
}

// Reads x from the PKCS#8 private key and recomputes the public value, since this form does not
// carry it. A separately supplied public key is refused.
int dsadh_dsa_priv_decode(EVP_PKEY *out, CBS *, CBS *params, CBS *key, CBS *pubkey) {
  if (pubkey != nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
    return 0;
  }
  DSA *dsa = dsadh_dsa_parse_params(params);
  if (dsa == nullptr) return 0;
  dsa->priv_key = BN_new();
  // The key check runs before the exponentiation, so the parameters are vetted before they are
  // used in arithmetic.
  if (dsa->priv_key == nullptr || !BN_parse_asn1_unsigned(key, dsa->priv_key) ||
      CBS_len(key) != 0 || !quzlc::dsa::check_key(dsa)) {
    DSA_free(dsa);
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
    return 0;
  }
  // The public value, y = g^x mod p, computed in constant time (x is secret).
  BN_CTX *ctx = BN_CTX_new();
  dsa->pub_key = BN_new();
  if (ctx == nullptr || dsa->pub_key == nullptr ||
      !BN_mod_exp_mont_consttime(dsa->pub_key, dsa->g, dsa->priv_key, dsa->p, ctx, nullptr)) {
    BN_CTX_free(ctx);
    DSA_free(dsa);
    return 0;
  }
  BN_CTX_free(ctx);
  evp_pkey_set0(out, &dsa_asn1_meth, dsa);
  return 1;
}

// Writes version 0, the algorithm with its parameters, then x as an INTEGER inside an OCTET
// STRING. The public value is not written, which is why the decoder derives it.
int dsadh_dsa_priv_encode(CBB *out, const EVP_PKEY *pkey) {
  const DSA *dsa = static_cast<const DSA *>(pkey->key);
  if (dsa == nullptr || dsa->priv_key == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_MISSING_PARAMETERS);
    return 0;
  }
  CBB pkcs8, algorithm, oid, private_key;
  if (!CBB_add_asn1(out, &pkcs8, CBS_ASN1_SEQUENCE) || !CBB_add_asn1_uint64(&pkcs8, 0) ||
      !CBB_add_asn1(&pkcs8, &algorithm, CBS_ASN1_SEQUENCE) ||
      !CBB_add_asn1(&algorithm, &oid, CBS_ASN1_OBJECT) ||
      !CBB_add_bytes(&oid, kDsaAsn1Oid, sizeof(kDsaAsn1Oid)) ||
      !DSA_marshal_parameters(&algorithm, dsa) ||
      !CBB_add_asn1(&pkcs8, &private_key, CBS_ASN1_OCTETSTRING) ||
      !BN_marshal_asn1(&private_key, dsa->priv_key) || !CBB_flush(out)) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_ENCODE_ERROR);
    return 0;
  }
  return 1;
}

// --- DH encodings. -------------------------------------------------------------

void dsadh_dh_free(EVP_PKEY *pkey) {
  DH_free(static_cast<DH *>(pkey->key));
  pkey->key = nullptr;
}

// q is optional for DH, so only p and g count.
int dsadh_dh_param_missing(const EVP_PKEY *pkey) {
  const DH *dh = static_cast<const DH *>(pkey->key);
  return dh == nullptr || dh->p == nullptr || dh->g == nullptr;
}

// p and g decide; q is not compared.
int dsadh_dh_param_cmp(const EVP_PKEY *a, const EVP_PKEY *b) {
  const DH *da = static_cast<const DH *>(a->key), *db = static_cast<const DH *>(b->key);
  if (da == nullptr || db == nullptr || da->p == nullptr || da->g == nullptr ||
      db->p == nullptr || db->g == nullptr) {
    return -2;
  }
  return BN_cmp(da->p, db->p) == 0 && BN_cmp(da->g, db->g) == 0;
}

// Copies p, g and an optional q, creating the DH object in the target if it has none.
int dsadh_dh_param_copy(EVP_PKEY *to, const EVP_PKEY *from) {
  const DH *src = static_cast<const DH *>(from->key);
  if (src == nullptr || src->p == nullptr || src->g == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_MISSING_PARAMETERS);
    return 0;
  }
  DH *dst = static_cast<DH *>(to->key);
  if (dst == nullptr) {
    dst = DH_new();
    if (dst == nullptr) return 0;
    evp_pkey_set0(to, &dh_asn1_meth, dst);
  }
  BIGNUM *p = BN_dup(src->p), *g = BN_dup(src->g);
  BIGNUM *q = src->q != nullptr ? BN_dup(src->q) : nullptr;
  // A null q is an error only if the source had one. DH_set0_pqg takes ownership on success, so
  // the copies are freed only on the failure path.
  if (p == nullptr || g == nullptr || (src->q != nullptr && q == nullptr) ||
      !DH_set0_pqg(dst, p, q, g)) {
    BN_free(p);
    BN_free(q);
    BN_free(g);
    return 0;
  }
  return 1;
}

int dsadh_dh_pub_cmp(const EVP_PKEY *a, const EVP_PKEY *b) {
  // Equal public values mean the same key only in the same group. The test also covers -2, which
  // guarantees that both key objects exist below.
  if (dsadh_dh_param_cmp(a, b) <= 0) return 0;
  const DH *da = static_cast<const DH *>(a->key), *db = static_cast<const DH *>(b->key);
  return dsadh_bn_equal(da->pub_key, db->pub_key);
}

int dsadh_dh_size(const EVP_PKEY *pkey) {
  return pkey->key != nullptr ? DH_size(static_cast<const DH *>(pkey->key)) : 0;
}

int dsadh_dh_bits(const EVP_PKEY *pkey) {
  return pkey->key != nullptr ? static_cast<int>(DH_bits(static_cast<const DH *>(pkey->key)))
                              : 0;
}

// Parses in one short-circuit chain, so dh and pub start null and can be freed whichever step
// fails.
int dsadh_dh_pub_decode(EVP_PKEY *out, CBS *, CBS *params, CBS *key) {
  DH *dh = nullptr;
  BIGNUM *pub = nullptr;
  int flags = 0;
  // Both parts must be nonempty and fully consumed. DH_check_pub_key can succeed as a call and
  // still report a bad value through flags, so both results are tested.
  bool ok = CBS_len(params) != 0 && CBS_len(key) != 0 &&
            (dh = DH_parse_parameters(params)) != nullptr && CBS_len(params) == 0 &&
            (pub = BN_new()) != nullptr && BN_parse_asn1_unsigned(key, pub) &&
            CBS_len(key) == 0 && DH_check_pub_key(dh, pub, &flags) && flags == 0;
  if (ok) {
    dh->pub_key = pub;
    evp_pkey_set0(out, &dh_asn1_meth, dh);
    return 1;
  }
  BN_free(pub);
  DH_free(dh);
  ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
  return 0;
}

// Has the same layout as the DSA public encoding, but parameters are mandatory here.
int dsadh_dh_pub_encode(CBB *out, const EVP_PKEY *pkey) {
  const DH *dh = static_cast<const DH *>(pkey->key);
  CBB spki, algorithm, oid, key_bitstring;
  if (dh == nullptr || dh->pub_key == nullptr || !CBB_add_asn1(out, &spki, CBS_ASN1_SEQUENCE) ||
      !CBB_add_asn1(&spki, &algorithm, CBS_ASN1_SEQUENCE) ||
      !CBB_add_asn1(&algorithm, &oid, CBS_ASN1_OBJECT) ||
      !CBB_add_bytes(&oid, kDhAsn1Oid, sizeof(kDhAsn1Oid)) ||
      !DH_marshal_parameters(&algorithm, dh) ||
      !CBB_add_asn1(&spki, &key_bitstring, CBS_ASN1_BITSTRING) ||
      !CBB_add_u8(&key_bitstring, 0) || !BN_marshal_asn1(&key_bitstring, dh->pub_key) ||
      !CBB_flush(out)) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_ENCODE_ERROR);
    return 0;
  }
  return 1;
}

}  // namespace

// Slots are matched by position, so entries must follow the struct's field order. DH fills in
// derivation and leaves signing null.
const EVP_PKEY_METHOD dh_pkey_meth = {
    EVP_PKEY_DH,    dh_pkey_init,   dh_pkey_copy, dh_pkey_cleanup,
    dh_pkey_keygen, nullptr,        nullptr,      nullptr,
    nullptr,        nullptr,        nullptr,      nullptr,
    nullptr,        nullptr,        dh_pkey_derive, dh_pkey_paramgen,
    dh_pkey_ctrl,   dh_pkey_ctrl_str,
    nullptr, nullptr, nullptr, nullptr,
};

// DSA fills in signing and verification and leaves derivation null.
const EVP_PKEY_METHOD dsa_pkey_meth = {
    EVP_PKEY_DSA,    dsa_pkey_init,   dsa_pkey_copy, dsa_pkey_cleanup,
    dsa_pkey_keygen, nullptr,         dsa_pkey_sign, nullptr,
    nullptr,         dsa_pkey_verify, nullptr,       nullptr,
    nullptr,         nullptr,         nullptr,       dsa_pkey_paramgen,
    dsa_pkey_ctrl,   dsa_pkey_ctrl_str,
    nullptr, nullptr, nullptr, nullptr,
};

// The object identifier bytes must match those the DSA encoders write, and the number after them
// is their count.
const EVP_PKEY_ASN1_METHOD dsa_asn1_meth = {
    EVP_PKEY_DSA, dsadh_dsa_free, dsadh_dsa_pub_cmp, dsadh_dsa_param_missing,
    dsadh_dsa_param_copy, dsadh_dsa_param_cmp, nullptr, dsadh_dsa_size, dsadh_dsa_bits,
    nullptr, nullptr, nullptr, nullptr,
    {0x2a, 0x86, 0x48, 0xce, 0x38, 0x04, 0x01}, 7,
    dsadh_dsa_pub_decode, dsadh_dsa_pub_encode, dsadh_dsa_priv_decode, dsadh_dsa_priv_encode,
    nullptr, nullptr,
};

// The two private key slots are null because DH has no private encoding here.
const EVP_PKEY_ASN1_METHOD dh_asn1_meth = {
    EVP_PKEY_DH, dsadh_dh_free, dsadh_dh_pub_cmp, dsadh_dh_param_missing,
    dsadh_dh_param_copy, dsadh_dh_param_cmp, nullptr, dsadh_dh_size, dsadh_dh_bits,
    nullptr, nullptr, nullptr, nullptr,
    {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x03, 0x01}, 9,
    dsadh_dh_pub_decode, dsadh_dh_pub_encode, nullptr, nullptr, nullptr, nullptr,
};

// Returns the control's result unchanged, as the other DH setters do, so -2 can reach the caller.
int EVP_PKEY_CTX_set_dh_pad(EVP_PKEY_CTX *ctx, int pad) {
  return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_DH, EVP_PKEY_OP_DERIVE, EVP_PKEY_CTRL_DH_PAD, pad,
                           nullptr);
}

int EVP_PKEY_CTX_set_dh_paramgen_prime_len(EVP_PKEY_CTX *ctx, int bits) {
  return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_DH, EVP_PKEY_OP_PARAMGEN,
                           EVP_PKEY_CTRL_DH_PARAMGEN_PRIME_LEN, bits, nullptr);
}

int EVP_PKEY_CTX_set_dh_paramgen_generator(EVP_PKEY_CTX *ctx, int generator) {
  return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_DH, EVP_PKEY_OP_PARAMGEN,
                           EVP_PKEY_CTRL_DH_PARAMGEN_GENERATOR, generator, nullptr);
}

// Yields 1 or 0: a refused length, -2 from the handler, becomes 0. The other DSA setters do the
// same.
int EVP_PKEY_CTX_set_dsa_paramgen_bits(EVP_PKEY_CTX *ctx, int nbits) {
  return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_DSA, EVP_PKEY_OP_PARAMGEN,
                           EVP_PKEY_CTRL_DSA_PARAMGEN_BITS, nbits, nullptr) == 1;
}

int EVP_PKEY_CTX_set_dsa_paramgen_q_bits(EVP_PKEY_CTX *ctx, int qbits) {
  return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_DSA, EVP_PKEY_OP_PARAMGEN,
                           EVP_PKEY_CTRL_DSA_PARAMGEN_Q_BITS, qbits, nullptr) == 1;
}

// The const is cast away only to fit the generic pointer argument; the handler reads it back as
// const.
int EVP_PKEY_CTX_set_dsa_paramgen_md(EVP_PKEY_CTX *ctx, const EVP_MD *md) {
  return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_DSA, EVP_PKEY_OP_PARAMGEN, EVP_PKEY_CTRL_DSA_PARAMGEN_MD,
                           0, const_cast<EVP_MD *>(md)) == 1;
}
