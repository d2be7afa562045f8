// The RSA and RSA-PSS members: PKCS#1 v1.5 and PSS signatures, raw RSA,
// recovery, PKCS#1 v1.5 and OAEP encryption, key generation and the RSA
// controls; and the RSA encoding method's key-object operations.
#include <limits.h>
#include <string.h>

#include <quzlc/bn.h>
#include <quzlc/bytestring.h>
#include <quzlc/err.h>
#include <quzlc/evp.h>
#include <quzlc/mem.h>
#include <quzlc/rsa.h>

#include "evp/internal.h"
#include "rsa/internal.h"

namespace {

// Per-context settings, held in ctx->data from rsa_pkey_init to rsa_pkey_cleanup. The controls
// write them and the sign, verify, encrypt, decrypt and keygen functions read them, so a control
// has to run before the operation it is meant to affect.
struct RsaPkeyState {
  int nbits;
  // Owned. Null until a control hands one over or the first key generation fills in RSA_F4.
  BIGNUM *pub_exp;
  int pad_mode;
  // Borrowed: copied as a bare pointer and not released in cleanup. One field serves as the
  // signature digest and the OAEP digest. When null, signing, verifying and recovery take their
  // raw paths.
  const EVP_MD *md;
  // Borrowed. Null stands for "same as md", which is what the get control reports.
  const EVP_MD *mgf1md;
  // A byte count when zero or more, otherwise one of the negative RSA_PSS_SALTLEN_ values.
  int saltlen;
  // The least salt a restricted RSA-PSS key accepts. -1 means no restriction, and the digest
  // controls also use it to tell whether the digests are fixed.
  int min_saltlen;
  // Owned scratch space of EVP_PKEY_size bytes, allocated on first need by rsa_pkey_tbuf and then
  // reused by later operations on the context.
  uint8_t *tbuf;
  // Owned, with its length beside it. Null with length 0 until a label is set.
  uint8_t *oaep_label;
  size_t oaep_labellen;
};

RSA *rsa_pkey_key(EVP_PKEY_CTX *ctx) {
  return ctx->pkey != nullptr ? static_cast<RSA *>(ctx->pkey->key) : nullptr;
}

bool rsa_pkey_is_pss(const EVP_PKEY_CTX *ctx) { return ctx->pmeth->pkey_id == EVP_PKEY_RSA_PSS; }

// The zeroed allocation matters: null pointers are what let cleanup run at any point and what
// rsa_pkey_tbuf takes as "not allocated yet". min_saltlen needs an explicit -1 because 0 would
// count as a restriction.
int rsa_pkey_init(EVP_PKEY_CTX *ctx) {
  auto *st = static_cast<RsaPkeyState *>(ZIDUVUD_zalloc(sizeof(RsaPkeyState)));
  if (st == nullptr) return 0;
  st->nbits = 2048;
  st->pad_mode = rsa_pkey_is_pss(ctx) ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING;
  st->saltlen = RSA_PSS_SALTLEN_AUTO;
  st->min_saltlen = -1;
  ctx->data = st;
  return 1;
}

// Clearing ctx->data at the end makes a second call return at the null test instead of freeing
// twice.
void rsa_pkey_cleanup(EVP_PKEY_CTX *ctx) {
  auto *st = static_cast<RsaPkeyState *>(ctx->data);
  if (st == nullptr) return;
  BN_free(st->pub_exp);
  ZIDUVUD_free(st->tbuf);
  ZIDUVUD_free(st->oaep_label);
  ZIDUVUD_free(st);
  ctx->data = nullptr;
}

// Duplicates what the state owns (exponent and label) and shares the digest pointers. The scratch
// buffer is left out, as its content belongs to one operation and the copy allocates its own when
// needed.
int rsa_pkey_copy(EVP_PKEY_CTX *dst, EVP_PKEY_CTX *src) {
  if (!rsa_pkey_init(dst)) return 0;
  auto *sst = static_cast<RsaPkeyState *>(src->data);
  auto *dst_st = static_cast<RsaPkeyState *>(dst->data);
  dst_st->nbits = sst->nbits;
  if (sst->pub_exp != nullptr) {
    dst_st->pub_exp = BN_dup(sst->pub_exp);
    // A failed copy leaves the partly filled state in dst->data. Each owned field is then either
    // null or a separate allocation, so rsa_pkey_cleanup can release it.
    if (dst_st->pub_exp == nullptr) return 0;
  }
  dst_st->pad_mode = sst->pad_mode;
  dst_st->md = sst->md;
  dst_st->mgf1md = sst->mgf1md;
  dst_st->saltlen = sst->saltlen;
  dst_st->min_saltlen = sst->min_saltlen;
  if (sst->oaep_label != nullptr) {
    ZIDUVUD_free(dst_st->oaep_label);
    dst_st->oaep_label = static_cast<uint8_t *>(ZIDUVUD_memdup(sst->oaep_label, sst->oaep_labellen));
    if (dst_st->oaep_label == nullptr) return 0;
    // The length is set after the duplicate succeeds, so a null label is not left with a nonzero
    // length.
    dst_st->oaep_labellen = sst->oaep_labellen;
  }
  return 1;
}

// The size is taken from the key at the first call and not checked again, so the buffer relies on
// the context keeping a key of that size. Callers must have checked for a key first.
bool rsa_pkey_tbuf(EVP_PKEY_CTX *ctx, RsaPkeyState *st) {
  if (st->tbuf != nullptr) return true;
  st->tbuf = static_cast<uint8_t *>(ZIDUVUD_malloc(EVP_PKEY_size(ctx->pkey)));
  return st->tbuf != nullptr;
}

// Operations that read the key refuse a context made without one.
RSA *rsa_pkey_need_key(EVP_PKEY_CTX *ctx) {
  RSA *rsa = rsa_pkey_key(ctx);
  if (rsa == nullptr) ZIDUVUD_PUT_ERROR(EVP, EVP_R_NO_KEY_SET);
  return rsa;
}

// With a digest set, tbs is the already computed hash and the padding mode selects the scheme.
// Without one, tbs goes to RSA_sign_raw as it stands. A null sig is a size query: a 2048-bit key
// answers 256.
int rsa_pkey_sign(EVP_PKEY_CTX *ctx, uint8_t *sig, size_t *siglen, const uint8_t *tbs,
                  size_t tbslen) {
  RSA *rsa = rsa_pkey_need_key(ctx);
  if (rsa == nullptr) return 0;
  auto *st = static_cast<RsaPkeyState *>(ctx->data);
  const size_t key_len = EVP_PKEY_size(ctx->pkey);
  if (sig == nullptr) {
    *siglen = key_len;
    return 1;
  }
  // The buffer must hold a signature of full key length before any signing starts.
  if (*siglen < key_len) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_BUFFER_TOO_SMALL);
    return 0;
  }
  if (st->md != nullptr) {
    // rsa_sign_no_self_test reports its length as unsigned, not size_t, so the result goes through
    // a local and *siglen is written after success.
    unsigned out_len;
    switch (st->pad_mode) {
      case RSA_PKCS1_PADDING:
        if (!rsa_sign_no_self_test(EVP_MD_type(st->md), tbs, tbslen, sig, &out_len, rsa)) return 0;
        *siglen = out_len;
        return 1;
      case RSA_PKCS1_PSS_PADDING:
        return RSA_sign_pss_mgf1(rsa, siglen, sig, *siglen, tbs, tbslen, st->md, st->mgf1md,
                                 st->saltlen);
      // A digest combined with any other padding, such as OAEP, has no signature scheme, so the
      // call fails.
      default:
        return 0;
    }
  }
  return RSA_sign_raw(rsa, siglen, sig, *siglen, tbs, tbslen, st->pad_mode);
}

// With a digest set, the matching scheme does the whole check. Otherwise the signature is opened
// into the scratch buffer and the result compared with tbs.
int rsa_pkey_verify(EVP_PKEY_CTX *ctx, const uint8_t *sig, size_t siglen, const uint8_t *tbs,
                    size_t tbslen) {
  RSA *rsa = rsa_pkey_need_key(ctx);
  if (rsa == nullptr) return 0;
  auto *st = static_cast<RsaPkeyState *>(ctx->data);
  if (st->md != nullptr) {
    switch (st->pad_mode) {
      case RSA_PKCS1_PADDING:
        return rsa_verify_no_self_test(EVP_MD_type(st->md), tbs, tbslen, sig, siglen, rsa);
      case RSA_PKCS1_PSS_PADDING:
        // min_saltlen travels along with saltlen, so that a restricted key's least salt reaches
        // the check even when saltlen is RSA_PSS_SALTLEN_AUTO.
        return quzlc::rsa::rsa_verify_pss_mgf1(rsa, tbs, tbslen, st->md, st->mgf1md, st->saltlen,
                                   st->min_saltlen, sig, siglen);
      default:
        return 0;
    }
  }
  const size_t key_len = EVP_PKEY_size(ctx->pkey);
  if (!rsa_pkey_tbuf(ctx, st)) return 0;
  size_t rslen;
  if (!RSA_verify_raw(rsa, &rslen, st->tbuf, key_len, sig, siglen, st->pad_mode)) return 0;
  // The length test must come first: it stops the comparison from reading past the end of tbs when
  // the recovered data is longer.
  if (rslen != tbslen || CRYPTO_memcmp(tbs, st->tbuf, rslen) != 0) return 0;
  return 1;
}

// Returns the data inside a signature. Without a digest that is whatever the padding encloses;
// with one it is the bare hash, after the DigestInfo around it has been checked.
int rsa_pkey_verify_recover(EVP_PKEY_CTX *ctx, uint8_t *out, size_t *out_len, const uint8_t *sig,
                            size_t sig_len) {
  RSA *rsa = rsa_pkey_need_key(ctx);
  if (rsa == nullptr) return 0;
  auto *st = static_cast<RsaPkeyState *>(ctx->data);
  const size_t key_len = EVP_PKEY_size(ctx->pkey);
  if (out == nullptr) {
    *out_len = key_len;
    return 1;
  }
  // The full key length is demanded even when a digest is set and the result is shorter: a
  // 2048-bit key needs 256 bytes of room though SHA-256 yields 32.
  if (*out_len < key_len) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_BUFFER_TOO_SMALL);
    return 0;
  }
  if (st->md == nullptr) {
    return RSA_verify_raw(rsa, out_len, out, *out_len, sig, sig_len, st->pad_mode);
  }
  // The DigestInfo wrapping exists in PKCS#1 v1.5 signatures, so a digest with another padding
  // cannot be recovered.
  if (st->pad_mode != RSA_PKCS1_PADDING) return 0;
  // Build the DigestInfo prefix over a dummy hash, then compare everything
  // but the hash with the recovered bytes.
  static const uint8_t kDummyHash[EVP_MAX_MD_SIZE] = {0};
  const size_t hash_len = EVP_MD_size(st->md);
  uint8_t *asn1_prefix;
  size_t asn1_prefix_len;
  int asn1_prefix_allocated;
  if (!rsa_pkey_tbuf(ctx, st) ||
      !RSA_add_pkcs1_prefix(&asn1_prefix, &asn1_prefix_len, &asn1_prefix_allocated,
                            EVP_MD_type(st->md), kDummyHash, hash_len)) {
    return 0;
  }
  size_t rslen;
  int ok = 1;
  // With SHA-256 the DigestInfo is 51 bytes, a 19-byte prefix and the 32-byte hash. The recovered
  // length must be 51 and the first 19 bytes must match; the last 32 are left out of the
  // comparison because they are the answer.
  if (!RSA_verify_raw(rsa, &rslen, st->tbuf, key_len, sig, sig_len, RSA_PKCS1_PADDING) ||
      rslen != asn1_prefix_len ||
      CRYPTO_memcmp(st->tbuf, asn1_prefix, asn1_prefix_len - hash_len) != 0) {
    ok = 0;
  }
  // The prefix buffer is this function's to free just when the flag says so. Doing it before the
  // ok test covers success and failure alike.
  if (asn1_prefix_allocated) ZIDUVUD_free(asn1_prefix);
  if (!ok) return 0;
  if (hash_len > *out_len) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_BUFFER_TOO_SMALL);
    return 0;
  }
  // The hash is the tail of the recovered bytes: for SHA-256, offset 51 - 32 = 19.
  memcpy(out, st->tbuf + rslen - hash_len, hash_len);
  *out_len = hash_len;
  return 1;
}

// A null out asks for the size, which is the key length whatever the input length.
int rsa_pkey_encrypt(EVP_PKEY_CTX *ctx, uint8_t *out, size_t *outlen, const uint8_t *in,
                     size_t inlen) {
  RSA *rsa = rsa_pkey_need_key(ctx);
  if (rsa == nullptr) return 0;
  auto *st = static_cast<RsaPkeyState *>(ctx->data);
  const size_t key_len = EVP_PKEY_size(ctx->pkey);
  if (out == nullptr) {
    *outlen = key_len;
    return 1;
  }
  if (*outlen < key_len) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_BUFFER_TOO_SMALL);
    return 0;
  }
  // OAEP is done in two steps, padding into the scratch buffer and then encrypting that full block
  // with RSA_NO_PADDING, because RSA_encrypt takes no label or digest arguments and the context's
  // settings have to be applied here.
  if (st->pad_mode == RSA_PKCS1_OAEP_PADDING) {
    if (!rsa_pkey_tbuf(ctx, st) ||
        !RSA_padding_add_PKCS1_OAEP_mgf1(st->tbuf, key_len, in, inlen, st->oaep_label,
                                         st->oaep_labellen, st->md, st->mgf1md) ||
        !RSA_encrypt(rsa, outlen, out, *outlen, st->tbuf, key_len, RSA_NO_PADDING)) {
      return 0;
    }
    return 1;
  }
  return RSA_encrypt(rsa, outlen, out, *outlen, in, inlen, st->pad_mode);
}

// Mirrors rsa_pkey_encrypt. The size query and the buffer check use the key length, an upper
// bound, as the plaintext length is not known until the padding has been removed; *outlen then
// receives the real length.
int rsa_pkey_decrypt(EVP_PKEY_CTX *ctx, uint8_t *out, size_t *outlen, const uint8_t *in,
                     size_t inlen) {
  RSA *rsa = rsa_pkey_need_key(ctx);
  if (rsa == nullptr) return 0;
  auto *st = static_cast<RsaPkeyState *>(ctx->data);
  const size_t key_len = EVP_PKEY_size(ctx->pkey);
  if (out == nullptr) {
    *outlen = key_len;
    return 1;
  }
  if (*outlen < key_len) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_BUFFER_TOO_SMALL);
    return 0;
  }
  if (st->pad_mode == RSA_PKCS1_OAEP_PADDING) {
    size_t padded_len;
    // The raw decryption goes to the scratch buffer and not to out, so the still padded block is
    // not handed to the caller. The padding check then writes the message to out.
    if (!rsa_pkey_tbuf(ctx, st) ||
        !RSA_decrypt(rsa, &padded_len, st->tbuf, key_len, in, inlen, RSA_NO_PADDING) ||
        !RSA_padding_check_PKCS1_OAEP_mgf1(out, outlen, key_len, st->tbuf, padded_len,
                                           st->oaep_label, st->oaep_labellen, st->md,
                                           st->mgf1md)) {
      return 0;
    }
    return 1;
  }
  // key_len is passed as the limit instead of *outlen; the check above has shown that out holds at
  // least that much.
  return RSA_decrypt(rsa, outlen, out, key_len, in, inlen, st->pad_mode);
}

// Raw RSA has no place to record a digest, so the two exclude each other. Both the padding control
// and the digest control call this, which keeps the rule whichever is set first. A null digest
// goes with any padding.
bool rsa_pkey_check_padding_md(const EVP_MD *md, int padding) {
  if (md == nullptr) return true;
  if (padding == RSA_NO_PADDING) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_PADDING_MODE);
    return false;
  }
  return true;
}

bool rsa_pkey_is_known_padding(int padding_mode) {
  switch (padding_mode) {
    case RSA_PKCS1_PADDING:
    case RSA_NO_PADDING:
    case RSA_PKCS1_OAEP_PADDING:
    case RSA_PKCS1_PSS_PADDING:
      return true;
    default:
      return false;
  }
}

// Applies one control to the state. p1 carries integers and p2 carries pointers, whose real type
// depends on the command; the get commands write through p2. Several commands depend on the
// current padding mode, so the padding has to be set before the salt length, MGF1 digest, OAEP
// digest or label.
int rsa_pkey_ctrl(EVP_PKEY_CTX *ctx, int type, int p1, void *p2) {
  auto *st = static_cast<RsaPkeyState *>(ctx->data);
  switch (type) {
    case EVP_PKEY_CTRL_RSA_PADDING:
      // Beyond the known modes and the digest rule, PSS needs a signature operation other than
      // verify-recover, OAEP needs an encryption operation, and an RSA-PSS context accepts no mode
      // but PSS. ctx->operation must therefore be set before this control.
      if (!rsa_pkey_is_known_padding(p1) || !rsa_pkey_check_padding_md(st->md, p1) ||
          (p1 == RSA_PKCS1_PSS_PADDING && !(ctx->operation & EVP_PKEY_OP_TYPE_SIG &
                                            ~EVP_PKEY_OP_VERIFYRECOVER)) ||
          (p1 == RSA_PKCS1_OAEP_PADDING && !(ctx->operation & EVP_PKEY_OP_TYPE_CRYPT)) ||
          (rsa_pkey_is_pss(ctx) && p1 != RSA_PKCS1_PSS_PADDING)) {
        ZIDUVUD_PUT_ERROR(EVP, EVP_R_ILLEGAL_OR_UNSUPPORTED_PADDING_MODE);
        return 0;
      }
      // OAEP and PSS need a digest: SHA-1 until the caller names another.
      if ((p1 == RSA_PKCS1_OAEP_PADDING || p1 == RSA_PKCS1_PSS_PADDING) && st->md == nullptr)
        st->md = EVP_sha1();
      st->pad_mode = p1;
      return 1;
    case EVP_PKEY_CTRL_GET_RSA_PADDING:
      *static_cast<int *>(p2) = st->pad_mode;
      return 1;
    case EVP_PKEY_CTRL_RSA_PSS_SALTLEN:
    case EVP_PKEY_CTRL_GET_RSA_PSS_SALTLEN:
      if (st->pad_mode != RSA_PKCS1_PSS_PADDING) {
        ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_PSS_SALTLEN);
        return 0;
      }
      // Reports the setting as stored, so the caller may get a negative RSA_PSS_SALTLEN_ value and
      // not a byte count.
      if (type == EVP_PKEY_CTRL_GET_RSA_PSS_SALTLEN) {
        *static_cast<int *>(p2) = st->saltlen;
        return 1;
      }
      // RSA_PSS_SALTLEN_AUTO is the lowest value with a meaning. It also passes the minimum test
      // below, which looks at RSA_PSS_SALTLEN_DIGEST and at explicit lengths.
      if (p1 < RSA_PSS_SALTLEN_AUTO) return 0;
      // A restricted key may only lower its salt to the stated minimum.
      if ((st->min_saltlen != -1 &&
           ((p1 == RSA_PSS_SALTLEN_DIGEST && st->md != nullptr &&
             static_cast<int>(EVP_MD_size(st->md)) < st->min_saltlen) ||
            (p1 >= 0 && p1 < st->min_saltlen)))) {
        // With min_saltlen 48 and SHA-256, RSA_PSS_SALTLEN_DIGEST means 32 and is refused, as is
        // an explicit 40; 48 and 60 pass.
        ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_PSS_SALTLEN);
        return 0;
      }
      st->saltlen = p1;
      return 1;
    case EVP_PKEY_CTRL_RSA_KEYGEN_BITS:
      if (p1 < 256) {
        ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_KEYBITS);
        return 0;
      }
      st->nbits = p1;
      return 1;
    case EVP_PKEY_CTRL_RSA_KEYGEN_PUBEXP:
      if (p2 == nullptr) return 0;
      // The state takes over the caller's BIGNUM and drops the one it held. On failure the caller
      // still owns it, which rsa_pkey_ctrl_str relies on.
      BN_free(st->pub_exp);
      st->pub_exp = static_cast<BIGNUM *>(p2);
      return 1;
    case EVP_PKEY_CTRL_RSA_OAEP_MD:
    case EVP_PKEY_CTRL_GET_RSA_OAEP_MD:
      if (st->pad_mode != RSA_PKCS1_OAEP_PADDING) {
        ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_PADDING_MODE);
        return 0;
      }
      if (type == EVP_PKEY_CTRL_GET_RSA_OAEP_MD) {
        *static_cast<const EVP_MD **>(p2) = st->md;
      } else {
        // Shares the field with EVP_PKEY_CTRL_MD, so the later of the two calls wins.
        st->md = static_cast<const EVP_MD *>(p2);
      }
      return 1;
    case EVP_PKEY_CTRL_MD: {
      const EVP_MD *md = static_cast<const EVP_MD *>(p2);
      if (!rsa_pkey_check_padding_md(md, st->pad_mode)) return 0;
      // For a restricted key, naming the digest it already has is accepted and changes nothing in
      // effect: a SHA-256 key takes SHA-256 but refuses SHA-512 and null.
      if (rsa_pkey_is_pss(ctx) && st->min_saltlen != -1 &&
          (md == nullptr || st->md == nullptr || EVP_MD_type(st->md) != EVP_MD_type(md))) {
        // The key's restriction fixes the digest.
        ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_PSS_MD);
        return 0;
      }
      // Null is allowed for an unrestricted context and puts signing and verifying back on the raw
      // path.
      st->md = md;
      return 1;
    }
    case EVP_PKEY_CTRL_GET_MD:
      *static_cast<const EVP_MD **>(p2) = st->md;
      return 1;
    case EVP_PKEY_CTRL_RSA_MGF1_MD:
    case EVP_PKEY_CTRL_GET_RSA_MGF1_MD:
      if (st->pad_mode != RSA_PKCS1_PSS_PADDING && st->pad_mode != RSA_PKCS1_OAEP_PADDING) {
        ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_MGF1_MD);
        return 0;
      }
      if (type == EVP_PKEY_CTRL_GET_RSA_MGF1_MD) {
        *static_cast<const EVP_MD **>(p2) = st->mgf1md != nullptr ? st->mgf1md : st->md;
        return 1;
      }
      // Same rule as for the main digest: a restricted key accepts just the MGF1 digest it was
      // loaded with. Elsewhere null is accepted and makes MGF1 follow md again.
      if (rsa_pkey_is_pss(ctx) && st->min_saltlen != -1 &&
          (p2 == nullptr || st->mgf1md == nullptr ||
           EVP_MD_type(st->mgf1md) != EVP_MD_type(static_cast<const EVP_MD *>(p2)))) {
        ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_MGF1_MD);
        return 0;
      }
      st->mgf1md = static_cast<const EVP_MD *>(p2);
      return 1;
    case EVP_PKEY_CTRL_RSA_OAEP_LABEL: {
      if (st->pad_mode != RSA_PKCS1_OAEP_PADDING) {
        ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_PADDING_MODE);
        return 0;
      }
      auto *label = static_cast<EvpRsaOaepLabel *>(p2);
      ZIDUVUD_free(st->oaep_label);
      // Ownership of the label bytes moves to the state; the EvpRsaOaepLabel itself is read here
      // and not kept.
      st->oaep_label = label->data;
      st->oaep_labellen = label->len;
      return 1;
    }
    case EVP_PKEY_CTRL_GET_RSA_OAEP_LABEL:
      if (st->pad_mode != RSA_PKCS1_OAEP_PADDING) {
        ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_PADDING_MODE);
        return 0;
      }
      // Hands out a view of the state's own buffer. It ends when the label is replaced or the
      // context is cleaned up.
      CBS_init(static_cast<CBS *>(p2), st->oaep_label, st->oaep_labellen);
      return 1;
    default:
      ZIDUVUD_PUT_ERROR(EVP, EVP_R_COMMAND_NOT_SUPPORTED);
      return 0;
  }
}

// Generates a key of nbits with the context's exponent. The new RSA object belongs to this
// function until evp_pkey_set0 passes it to pkey, so each failure in between frees it.
int rsa_pkey_keygen(EVP_PKEY_CTX *ctx, EVP_PKEY *pkey) {
  auto *st = static_cast<RsaPkeyState *>(ctx->data);
  if (st->pub_exp == nullptr) {
    // The default exponent is stored in the state, so later generations on this context reuse it
    // and cleanup frees it.
    st->pub_exp = BN_new();
    if (st->pub_exp == nullptr || !BN_set_word(st->pub_exp, RSA_F4)) return 0;
  }
  RSA *rsa = RSA_new();
  if (rsa == nullptr) return 0;
  // The callback adapter lives on the stack, which is enough because it is used during
  // RSA_generate_key_ex. A null cbp means no progress reports.
  BN_GENCB cb, *cbp = nullptr;
  if (ctx->pkey_gencb != nullptr) {
    evp_pkey_set_cb_translate(&cb, ctx);
    cbp = &cb;
  }
  if (!RSA_generate_key_ex(rsa, st->nbits, st->pub_exp, cbp)) {
    RSA_free(rsa);
    return 0;
  }
  if (rsa_pkey_is_pss(ctx)) {
    // The context's digests and salt length become the key's restriction
    // (none when nothing was chosen).
    if (!RSASSA_PSS_PARAMS_create(st->md, st->mgf1md, st->saltlen, &rsa->pss_params)) {
      RSA_free(rsa);
      return 0;
    }
  }
  // The method table must match the context's type, so that an RSA-PSS key keeps its own identity
  // and decoders.
  evp_pkey_set0(pkey, rsa_pkey_is_pss(ctx) ? &rsa_pss_asn1_meth : &rsa_asn1_meth, rsa);
  return 1;
}

// An RSA-PSS key with restrictions fixes the digests and the least salt.
int rsa_pkey_pss_init(EVP_PKEY_CTX *ctx) {
  RSA *rsa = rsa_pkey_key(ctx);
  if (!rsa_pkey_is_pss(ctx) || rsa == nullptr) return 0;
  const RSASSA_PSS_PARAMS *params = RSA_get0_ssa_pss_params(rsa);
  // No parameters means an unrestricted key: the defaults from rsa_pkey_init stay, including
  // min_saltlen -1.
  if (params == nullptr) return 1;
  const EVP_MD *md = nullptr, *mgf1md = nullptr;
  int min_saltlen = -1;
  if (!RSASSA_PSS_PARAMS_get(params, &md, &mgf1md, &min_saltlen)) return 0;
  // PSS fits the salt, the hash and two more bytes into the encoded message. A 1024-bit key with
  // SHA-512 leaves 128 - 64 - 2 = 62 bytes, so a stated minimum of 64 could never be met and the
  // init fails here instead of at each signature.
  const int max_saltlen = quzlc::rsa::rsa_pss_max_saltlen(rsa, EVP_MD_size(md));
  if (max_saltlen < 0 || max_saltlen < min_saltlen) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_PSS_SALT_LEN);
    return 0;
  }
  auto *st = static_cast<RsaPkeyState *>(ctx->data);
  st->md = md;
  st->mgf1md = mgf1md;
  st->min_saltlen = min_saltlen;
  // Signing starts from the least permitted salt; a later control may raise it. Since this
  // overwrites saltlen and the digests, controls belong after the init.
  st->saltlen = min_saltlen;
  return 1;
}

// A decimal number with at least one digit, from lo up; what follows the
// digits is ignored.
bool rsa_pkey_parse_int(const char *value, long lo, int *out) {
  char *end;
  const long v = strtol(value, &end, 10);
  // end == value catches text without digits. With lo 1, "2048" gives 2048, "0" is refused by the
  // range and "x" by the digit test.
  if (end == value || v < lo || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

// Text form of the controls: each name and value is translated and passed to the typed setter, so
// the range and state checks stay in rsa_pkey_ctrl. An unknown name, or a value that cannot be
// translated in most branches, gives -2, apart from the 0 or negative results of the setters.
int rsa_pkey_ctrl_str(EVP_PKEY_CTX *ctx, const char *type, const char *value) {
  if (value == nullptr) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_VALUE_MISSING);
    return 0;
  }
  if (strcmp(type, "rsa_padding_mode") == 0) {
    int pm;
    if (strcmp(value, "pkcs1") == 0) {
      pm = RSA_PKCS1_PADDING;
    } else if (strcmp(value, "none") == 0) {
      pm = RSA_NO_PADDING;
    } else if (strcmp(value, "oeap") == 0 || strcmp(value, "oaep") == 0) {
      pm = RSA_PKCS1_OAEP_PADDING;
    } else if (strcmp(value, "pss") == 0) {
      pm = RSA_PKCS1_PSS_PADDING;
    } else {
      ZIDUVUD_PUT_ERROR(RSA, RSA_R_UNKNOWN_PADDING_TYPE);
      return -2;
    }
    return EVP_PKEY_CTX_set_rsa_padding(ctx, pm);
  }
  if (strcmp(type, "rsa_pss_saltlen") == 0) {
    int saltlen;
    // "-1" is matched as text because the number parser below starts at 0 and would refuse it.
    // Other negative numbers are errors.
    if (strcmp(value, "digest") == 0 || strcmp(value, "-1") == 0) {
      saltlen = -1;
    } else if (!rsa_pkey_parse_int(value, 0, &saltlen)) {
      ZIDUVUD_PUT_ERROR(RSA, RSA_R_INTERNAL_ERROR);
      return -2;
    }
    return EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, saltlen);
  }
  if (strcmp(type, "rsa_keygen_bits") == 0) {
    int nbits;
    // This checks just that the number is positive; the lower limit of 256 is applied by the
    // control.
    if (!rsa_pkey_parse_int(value, 1, &nbits)) {
      ZIDUVUD_PUT_ERROR(RSA, RSA_R_INTERNAL_ERROR);
      return -2;
    }
    return EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, nbits);
  }
  if (strcmp(type, "rsa_keygen_pubexp") == 0) {
    BIGNUM *e = nullptr;
    if (!BN_asc2bn(&e, value)) return -2;
    const int ret = EVP_PKEY_CTX_set_rsa_keygen_pubexp(ctx, e);
    // The context owns e after success, so it is freed here just when the setter refused it. The
    // label branch below follows the same pattern.
    if (ret <= 0) BN_free(e);
    return ret;
  }
  if (strcmp(type, "rsa_mgf1_md") == 0) {
    return EVP_PKEY_CTX_md(ctx, EVP_PKEY_OP_TYPE_SIG | EVP_PKEY_OP_TYPE_CRYPT,
                           EVP_PKEY_CTRL_RSA_MGF1_MD, value);
  }
  if (strcmp(type, "rsa_oaep_md") == 0) {
    return EVP_PKEY_CTX_md(ctx, EVP_PKEY_OP_TYPE_CRYPT, EVP_PKEY_CTRL_RSA_OAEP_MD, value);
  }
  if (strcmp(type, "rsa_oaep_label") == 0) {
    size_t len = 0;
    uint8_t *label = ZIDUVUD_hexstr2buf(value, &len);
    if (label == nullptr) return 0;
    const int ret = EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, label, len);
    if (ret <= 0) ZIDUVUD_free(label);
    return ret;
  }
  return -2;
}

}  // namespace

// Entries are matched by position, so their order must follow the declaration of EVP_PKEY_METHOD;
// a null marks an operation this key type does not offer.
const EVP_PKEY_METHOD rsa_pkey_meth = {
    EVP_PKEY_RSA,    rsa_pkey_init,   rsa_pkey_copy,   rsa_pkey_cleanup,
    rsa_pkey_keygen, nullptr,         rsa_pkey_sign,   nullptr,
    nullptr,         rsa_pkey_verify, nullptr,         rsa_pkey_verify_recover,
    rsa_pkey_encrypt, rsa_pkey_decrypt, nullptr,       nullptr,
    rsa_pkey_ctrl,   rsa_pkey_ctrl_str,
    nullptr, nullptr, nullptr, nullptr,
};

// Shares the RSA functions but leaves recovery, encryption and decryption null. rsa_pkey_pss_init
// stands in the slots before sign and verify, so the key's restriction is loaded before either
// runs.
const EVP_PKEY_METHOD rsa_pss_pkey_meth = {
    EVP_PKEY_RSA_PSS, rsa_pkey_init,     rsa_pkey_copy,   rsa_pkey_cleanup,
    rsa_pkey_keygen,  rsa_pkey_pss_init, rsa_pkey_sign,   nullptr,
    rsa_pkey_pss_init, rsa_pkey_verify,  nullptr,         nullptr,
    nullptr,          nullptr,           nullptr,         nullptr,
    rsa_pkey_ctrl,    rsa_pkey_ctrl_str,
    nullptr, nullptr, nullptr, nullptr,
};

// Admits both RSA key types and then passes -1 as the key type, since a single type there would
// exclude the other. A null context is not judged here but passed on to EVP_PKEY_CTX_ctrl.
int EVP_RSA_PKEY_CTX_ctrl(EVP_PKEY_CTX *ctx, int optype, int cmd, int p1, void *p2) {
  if (ctx != nullptr && ctx->pmeth != nullptr && ctx->pmeth->pkey_id != EVP_PKEY_RSA &&
      ctx->pmeth->pkey_id != EVP_PKEY_RSA_PSS) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
    return 0;
  }
  return EVP_PKEY_CTX_ctrl(ctx, -1, optype, cmd, p1, p2);
}

// The RSA library's control route: quiet about contexts that are not its
// own (0 without a context, -1 for another key type), otherwise the
// envelope's checks of the operation and the command.
int RSA_pkey_ctx_ctrl(EVP_PKEY_CTX *ctx, int optype, int cmd, int p1, void *p2) {
  if (ctx == nullptr || ctx->pmeth == nullptr) return 0;
  if (ctx->pmeth->pkey_id != EVP_PKEY_RSA && ctx->pmeth->pkey_id != EVP_PKEY_RSA_PSS) return -1;
  return EVP_PKEY_CTX_ctrl(ctx, -1, optype, cmd, p1, p2);
}

// The operation type is -1, no limit, because which operations suit a padding depends on the mode;
// the control itself decides that.
int EVP_PKEY_CTX_set_rsa_padding(EVP_PKEY_CTX *ctx, int padding) {
  return EVP_RSA_PKEY_CTX_ctrl(ctx, -1, EVP_PKEY_CTRL_RSA_PADDING, padding, nullptr);
}

int EVP_PKEY_CTX_get_rsa_padding(EVP_PKEY_CTX *ctx, int *out_padding) {
  return EVP_RSA_PKEY_CTX_ctrl(ctx, -1, EVP_PKEY_CTRL_GET_RSA_PADDING, 0, out_padding);
}

int EVP_PKEY_CTX_set_rsa_pss_saltlen(EVP_PKEY_CTX *ctx, int salt_len) {
  return EVP_RSA_PKEY_CTX_ctrl(ctx, EVP_PKEY_OP_SIGN | EVP_PKEY_OP_VERIFY,
                               EVP_PKEY_CTRL_RSA_PSS_SALTLEN, salt_len, nullptr);
}

int EVP_PKEY_CTX_get_rsa_pss_saltlen(EVP_PKEY_CTX *ctx, int *out_salt_len) {
  return EVP_RSA_PKEY_CTX_ctrl(ctx, EVP_PKEY_OP_SIGN | EVP_PKEY_OP_VERIFY,
                               EVP_PKEY_CTRL_GET_RSA_PSS_SALTLEN, 0, out_salt_len);
}

int EVP_PKEY_CTX_set_rsa_keygen_bits(EVP_PKEY_CTX *ctx, int bits) {
  return EVP_RSA_PKEY_CTX_ctrl(ctx, EVP_PKEY_OP_KEYGEN, EVP_PKEY_CTRL_RSA_KEYGEN_BITS, bits,
                               nullptr);
}

// On success the context owns e; on failure it stays with the caller.
int EVP_PKEY_CTX_set_rsa_keygen_pubexp(EVP_PKEY_CTX *ctx, BIGNUM *e) {
  return EVP_RSA_PKEY_CTX_ctrl(ctx, EVP_PKEY_OP_KEYGEN, EVP_PKEY_CTRL_RSA_KEYGEN_PUBEXP, 0, e);
}

// Restricted RSA-PSS keys are not generated through these: each refuses.
int EVP_PKEY_CTX_set_rsa_pss_keygen_md(EVP_PKEY_CTX *, const EVP_MD *) { return 0; }
int EVP_PKEY_CTX_set_rsa_pss_keygen_saltlen(EVP_PKEY_CTX *, int) { return 0; }
int EVP_PKEY_CTX_set_rsa_pss_keygen_mgf1_md(EVP_PKEY_CTX *, const EVP_MD *) { return 0; }

const EVP_PKEY_METHOD *EVP_PKEY_rsa_pkey_meth(void) { return &rsa_pkey_meth; }
const EVP_PKEY_METHOD *EVP_PKEY_rsa_pss_pkey_meth(void) { return &rsa_pss_pkey_meth; }

int EVP_PKEY_CTX_set_rsa_mgf1_md(EVP_PKEY_CTX *ctx, const EVP_MD *md) {
  // The cast fits the void pointer of the control interface; the control stores the digest as
  // const again.
  return EVP_RSA_PKEY_CTX_ctrl(ctx, EVP_PKEY_OP_TYPE_SIG | EVP_PKEY_OP_TYPE_CRYPT,
                               EVP_PKEY_CTRL_RSA_MGF1_MD, 0, const_cast<EVP_MD *>(md));
}

int EVP_PKEY_CTX_get_rsa_mgf1_md(EVP_PKEY_CTX *ctx, const EVP_MD **out_md) {
  return EVP_RSA_PKEY_CTX_ctrl(ctx, EVP_PKEY_OP_TYPE_SIG | EVP_PKEY_OP_TYPE_CRYPT,
                               EVP_PKEY_CTRL_GET_RSA_MGF1_MD, 0, out_md);
}

// On success the context owns label and frees it later, so it must come from the library's
// allocator. The OAEP functions name EVP_PKEY_RSA directly rather than using
// EVP_RSA_PKEY_CTX_ctrl, which would also admit RSA-PSS contexts.
int EVP_PKEY_CTX_set0_rsa_oaep_label(EVP_PKEY_CTX *ctx, uint8_t *label, size_t len) {
  EvpRsaOaepLabel pair = {label, len};
  return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_RSA, EVP_PKEY_OP_TYPE_CRYPT, EVP_PKEY_CTRL_RSA_OAEP_LABEL,
                           0, &pair);
}

// Returns the label's length, or -1 on failure. The pointer stays the context's property and must
// not be freed; with no label set, the result is 0 and a null pointer.
int EVP_PKEY_CTX_get0_rsa_oaep_label(EVP_PKEY_CTX *ctx, const uint8_t **out_label) {
  CBS cbs;
  if (!EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_RSA, EVP_PKEY_OP_TYPE_CRYPT,
                         EVP_PKEY_CTRL_GET_RSA_OAEP_LABEL, 0, &cbs)) {
    return -1;
  }
  // The length is returned as an int, so a larger one is reported as an error instead of being cut
  // off.
  if (CBS_len(&cbs) > INT_MAX) {
    ZIDUVUD_PUT_ERROR(EVP, ERR_R_OVERFLOW);
    return -1;
  }
  *out_label = CBS_data(&cbs);
  return static_cast<int>(CBS_len(&cbs));
}

int EVP_PKEY_CTX_set_rsa_oaep_md(EVP_PKEY_CTX *ctx, const EVP_MD *md) {
  return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_RSA, EVP_PKEY_OP_TYPE_CRYPT, EVP_PKEY_CTRL_RSA_OAEP_MD,
                           0, const_cast<EVP_MD *>(md));
}

int EVP_PKEY_CTX_get_rsa_oaep_md(EVP_PKEY_CTX *ctx, const EVP_MD **out_md) {
  return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_RSA, EVP_PKEY_OP_TYPE_CRYPT,
                           EVP_PKEY_CTRL_GET_RSA_OAEP_MD, 0, out_md);
}

// --- Encoding method: the key object's operations. -------------------------

static void rsa_asn1_free(EVP_PKEY *pkey) { RSA_free(static_cast<RSA *>(pkey->key)); }

// Returns 1 for equal and 0 otherwise, unlike BN_cmp. Modulus and exponent decide; private parts
// are not looked at, so a private key matches its public half. A missing key equals nothing, not
// even another missing key.
static int rsa_asn1_pub_cmp(const EVP_PKEY *a, const EVP_PKEY *b) {
  const RSA *ra = static_cast<const RSA *>(a->key), *rb = static_cast<const RSA *>(b->key);
  if (ra == nullptr || rb == nullptr) return 0;
  return BN_cmp(RSA_get0_n(ra), RSA_get0_n(rb)) == 0 &&
         BN_cmp(RSA_get0_e(ra), RSA_get0_e(rb)) == 0;
}

static int rsa_asn1_opaque(const EVP_PKEY *pkey) {
  return RSA_is_opaque(static_cast<const RSA *>(pkey->key));
}

// A key object with no RSA key inside reports size 0, and likewise 0 bits below.
static int rsa_asn1_size(const EVP_PKEY *pkey) {
  return pkey->key != nullptr ? static_cast<int>(RSA_size(static_cast<const RSA *>(pkey->key))) : 0;
}

static int rsa_asn1_bits(const EVP_PKEY *pkey) {
  return pkey->key != nullptr ? static_cast<int>(RSA_bits(static_cast<const RSA *>(pkey->key))) : 0;
}

static int rsa_asn1_pub_decode(EVP_PKEY *out, CBS *, CBS *, CBS *key) {
  // The parameters are not examined: absent, NULL and anything else load.
  RSA *rsa = RSA_parse_public_key(key);
  // Bytes left over after the key make the input invalid, even if the key itself parsed, so the
  // parsed object has to be freed as well.
  if (rsa == nullptr || CBS_len(key) != 0) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
    RSA_free(rsa);
    return 0;
  }
  evp_pkey_set0(out, &rsa_asn1_meth, rsa);
  return 1;
}

namespace {
// The content bytes alone, as CBB_add_asn1 writes the tag and length. They must stay equal to the
// identifier in rsa_asn1_meth.
static const uint8_t kRsaAsn1Oid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
}  // namespace

// Writes the algorithm identifier used by both encoders, with an explicit NULL as parameters. The
// content is 2 + 9 bytes for the identifier and 2 for the NULL, 13 in all. The flush closes the
// nested elements before the caller adds the next one.
static bool rsa_asn1_add_algorithm(CBB *cbb) {
  CBB algorithm, oid, null;
  return CBB_add_asn1(cbb, &algorithm, CBS_ASN1_SEQUENCE) &&
         CBB_add_asn1(&algorithm, &oid, CBS_ASN1_OBJECT) &&
         CBB_add_bytes(&oid, kRsaAsn1Oid, sizeof(kRsaAsn1Oid)) &&
         CBB_add_asn1(&algorithm, &null, CBS_ASN1_NULL) && CBB_flush(cbb);
}

static int rsa_asn1_pub_encode(CBB *out, const EVP_PKEY *key) {
  CBB spki, key_bitstring;
  // The zero byte at the start of the BIT STRING is its count of unused bits; the DER key after it
  // fills whole bytes.
  if (!CBB_add_asn1(out, &spki, CBS_ASN1_SEQUENCE) || !rsa_asn1_add_algorithm(&spki) ||
      !CBB_add_asn1(&spki, &key_bitstring, CBS_ASN1_BITSTRING) ||
      !CBB_add_u8(&key_bitstring, 0) ||
      !RSA_marshal_public_key(&key_bitstring, static_cast<const RSA *>(key->key)) ||
      !CBB_flush(out)) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_ENCODE_ERROR);
    return 0;
  }
  return 1;
}

// Stricter than the public decoder: the parameters must be exactly one empty NULL, and a
// separately supplied public key is refused.
static int rsa_asn1_priv_decode(EVP_PKEY *out, CBS *, CBS *params, CBS *key, CBS *pubkey) {
  CBS null;
  if (pubkey != nullptr || !CBS_get_asn1(params, &null, CBS_ASN1_NULL) || CBS_len(&null) != 0 ||
      CBS_len(params) != 0) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
    return 0;
  }
  RSA *rsa = RSA_parse_private_key(key);
  if (rsa == nullptr || CBS_len(key) != 0) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
    RSA_free(rsa);
    return 0;
  }
  evp_pkey_set0(out, &rsa_asn1_meth, rsa);
  return 1;
}

static int rsa_asn1_priv_encode(CBB *out, const EVP_PKEY *key) {
  CBB pkcs8, private_key;
  // The leading integer 0 is the PKCS#8 version. The key itself is wrapped in an OCTET STRING.
  if (!CBB_add_asn1(out, &pkcs8, CBS_ASN1_SEQUENCE) || !CBB_add_asn1_uint64(&pkcs8, 0) ||
      !rsa_asn1_add_algorithm(&pkcs8) ||
      !CBB_add_asn1(&pkcs8, &private_key, CBS_ASN1_OCTETSTRING) ||
      !RSA_marshal_private_key(&private_key, static_cast<const RSA *>(key->key)) ||
      !CBB_flush(out)) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_ENCODE_ERROR);
    return 0;
  }
  return 1;
}

// RSA-PSS keys carry their restriction in the parameters; absent
// parameters leave the key unrestricted.
static int rsa_pss_asn1_attach(EVP_PKEY *out, CBS *params, RSA *rsa) {
  RSASSA_PSS_PARAMS *pss = nullptr;
  // Takes ownership of rsa in every case, freeing it on failure. A null rsa is how the two
  // decoders below report a bad key, so the error is raised in one place.
  if (rsa == nullptr || !RSASSA_PSS_parse_params(params, &pss)) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
    RSA_free(rsa);
    return 0;
  }
  rsa->pss_params = pss;
  evp_pkey_set0(out, &rsa_pss_asn1_meth, rsa);
  return 1;
}

static int rsa_pss_asn1_pub_decode(EVP_PKEY *out, CBS *, CBS *params, CBS *key) {
  RSA *rsa = RSA_parse_public_key(key);
  // Trailing bytes spoil the key; setting rsa to null after the free keeps rsa_pss_asn1_attach
  // from using or freeing it again.
  if (rsa != nullptr && CBS_len(key) != 0) {
    RSA_free(rsa);
    rsa = nullptr;
  }
  return rsa_pss_asn1_attach(out, params, rsa);
}

static int rsa_pss_asn1_priv_decode(EVP_PKEY *out, CBS *, CBS *params, CBS *key, CBS *pubkey) {
  // A separately supplied public key is refused by skipping the parse, which ends in the same
  // decode error.
  RSA *rsa = pubkey == nullptr ? RSA_parse_private_key(key) : nullptr;
  if (rsa != nullptr && CBS_len(key) != 0) {
    RSA_free(rsa);
    rsa = nullptr;
  }
  return rsa_pss_asn1_attach(out, params, rsa);
}

// Positional like the method tables above. The number after the identifier bytes is their count
// and must change with them.
const EVP_PKEY_ASN1_METHOD rsa_asn1_meth = {
    EVP_PKEY_RSA, rsa_asn1_free, rsa_asn1_pub_cmp, nullptr, nullptr, nullptr,
    rsa_asn1_opaque, rsa_asn1_size, rsa_asn1_bits, nullptr, nullptr, nullptr, nullptr,
    {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01}, 9,
    rsa_asn1_pub_decode, rsa_asn1_pub_encode, rsa_asn1_priv_decode, rsa_asn1_priv_encode,
    nullptr, nullptr,
};

// Shares the key operations with rsa_asn1_meth but has its own identifier and decoders. Both
// encoder slots are null, so this table offers no way to write an RSA-PSS key.
const EVP_PKEY_ASN1_METHOD rsa_pss_asn1_meth = {
    EVP_PKEY_RSA_PSS, rsa_asn1_free, rsa_asn1_pub_cmp, nullptr, nullptr, nullptr,
    rsa_asn1_opaque, rsa_asn1_size, rsa_asn1_bits, nullptr, nullptr, nullptr, nullptr,
    {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0a}, 9,
    rsa_pss_asn1_pub_decode, nullptr, rsa_pss_asn1_priv_decode, nullptr, nullptr, nullptr,
};

