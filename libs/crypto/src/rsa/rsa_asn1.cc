// PKCS#1 DER forms of RSA keys (RSAPublicKey, two-prime RSAPrivateKey) and
// the RSASSA-PSS parameters of RFC 4055.
#include <string.h>

#include <initializer_list>

#include <quzlc/bytestring.h>
#include <quzlc/err.h>
#include <quzlc/mem.h>
#include <quzlc/obj.h>
#include <quzlc/rsa.h>

#include "rsa/internal.h"

using namespace quzlc;

namespace {

// *out must be null on entry, or the old number would leak. On a parse failure the new number
// stays in *out, where the RSA_free of the calling parser releases it.
int parse_integer(CBS *cbs, BIGNUM **out) {
  QUZLC_CHECK(*out == nullptr);
  *out = BN_new();
  return *out != nullptr && BN_parse_asn1_unsigned(cbs, *out);
}

// A missing number is an error, not an omitted field, so a key can be encoded only if it has every
// number its format lists.
int marshal_integer(CBB *cbb, const BIGNUM *bn) {
  if (bn == nullptr) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_VALUE_MISSING);
    return 0;
  }
  return BN_marshal_asn1(cbb, bn);
}

// Handles a private key whose encoding fills e, the factors and the CRT values with zeros. Turning
// the zeros into absent members and setting RSA_FLAG_NO_E makes it a valid n and d key; left
// alone, the zero e would fail RSA_check_key. All eight numbers must already be parsed.
void detect_stripped_jca_private_key(RSA *rsa) {
  if (!BN_is_zero(rsa->d) && !BN_is_zero(rsa->n) && BN_is_zero(rsa->e) && BN_is_zero(rsa->p) &&
      BN_is_zero(rsa->q) && BN_is_zero(rsa->dmp1) && BN_is_zero(rsa->dmq1) &&
      BN_is_zero(rsa->iqmp)) {
    for (BIGNUM **f : {&rsa->e, &rsa->p, &rsa->q, &rsa->dmp1, &rsa->dmq1, &rsa->iqmp}) {
      BN_free(*f);
      *f = nullptr;
    }
    rsa->flags |= RSA_FLAG_NO_E;
  }
}

// Runs marshal into a growing buffer and hands that buffer to the caller, who must release it.
// CBB_zero comes first so that the cleanup is valid on whichever step fails.
template <typename Marshal>
int to_bytes(uint8_t **out, size_t *out_len, const RSA *rsa, Marshal marshal) {
  CBB cbb;
  CBB_zero(&cbb);
  if (!CBB_init(&cbb, 0) || !marshal(&cbb, rsa) || !CBB_finish(&cbb, out, out_len)) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_ENCODE_ERROR);
    CBB_cleanup(&cbb);
    return 0;
  }
  return 1;
}

// Requires the key to fill the whole input. parse may stop early and leave bytes in cbs, which is
// treated as an error here, unlike in the d2i functions.
template <typename Parse>
RSA *from_bytes(const uint8_t *in, size_t in_len, Parse parse) {
  CBS cbs;
  CBS_init(&cbs, in, in_len);
  RSA *rsa = parse(&cbs);
  if (rsa == nullptr) return nullptr;
  if (CBS_len(&cbs) != 0) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_BAD_ENCODING);
    RSA_free(rsa);
    return nullptr;
  }
  return rsa;
}

// PSS parameters.
struct OidEntry {
  // bytes holds the content of an object identifier without its tag and length. len gives how many
  // bytes count, since shorter entries are padded with zeros.
  int nid;
  uint8_t len;
  uint8_t bytes[9];
};
// Serves in both directions: parse_oid maps bytes to a nid, and pss_parse_nid uses the nids as the
// list of accepted digests.
const OidEntry rsa_pss_hash_functions[] = {
    {NID_sha1, 5, {0x2b, 0x0e, 0x03, 0x02, 0x1a}},
    {NID_sha224, 9, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04}},
    {NID_sha256, 9, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}},
    {NID_sha384, 9, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02}},
    {NID_sha512, 9, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03}},
};
const OidEntry rsa_pss_mg_functions[] = {
    {NID_mgf1, 9, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x08}},
};

// Reads one object identifier and looks it up in table. *out_nid is written only on a match; an
// unknown identifier gets an unsupported-algorithm error, while a malformed element just returns
// 0.
template <size_t N>
int parse_oid(CBS *cbs, const OidEntry (&table)[N], int *out_nid) {
  CBS oid;
  if (!CBS_get_asn1(cbs, &oid, CBS_ASN1_OBJECT)) return 0;
  for (const OidEntry &e : table) {
    // The length test comes first so that memcmp never reads past the end of the input or of the
    // entry.
    if (CBS_len(&oid) == e.len && memcmp(CBS_data(&oid), e.bytes, e.len) == 0) {
      *out_nid = e.nid;
      return 1;
    }
  }
  ZIDUVUD_PUT_ERROR(EVP, EVP_R_UNSUPPORTED_ALGORITHM);
  return 0;
}

// Nothing left, or exactly one empty NULL.
bool is_absent_or_null(CBS *cbs) {
  if (CBS_len(cbs) == 0) return true;
  CBS null;
  return CBS_get_asn1(cbs, &null, CBS_ASN1_NULL) && CBS_len(&null) == 0 && CBS_len(cbs) == 0;
}

// SEQUENCE { hash OID, NULL OPTIONAL } as the whole of cbs.
int parse_hash_algorithm(CBS *cbs, int *out_nid) {
  CBS seq;
  // The first length test rejects data after the SEQUENCE and is_absent_or_null rejects data
  // inside it, so nothing extra slips through at either level.
  if (!CBS_get_asn1(cbs, &seq, CBS_ASN1_SEQUENCE) || CBS_len(cbs) != 0 ||
      !parse_oid(&seq, rsa_pss_hash_functions, out_nid) || !is_absent_or_null(&seq)) {
    return 0;
  }
  return 1;
}

RSA_ALGOR_IDENTIFIER *new_algor(int nid) {
  RSA_ALGOR_IDENTIFIER *a = RSA_ALGOR_IDENTIFIER_new();
  if (a != nullptr) a->nid = nid;
  return a;
}

RSA_INTEGER *new_integer(int64_t v) {
  RSA_INTEGER *i = RSA_INTEGER_new();
  if (i != nullptr) i->value = v;
  return i;
}

// Leaves *out null for a null digest or SHA-1, because SHA-1 is the default and is represented by
// an absent field. Another digest must appear in the table and gets a new object owned by the
// caller.
int pss_parse_nid(const EVP_MD *md, RSA_ALGOR_IDENTIFIER **out) {
  if (md == nullptr || EVP_MD_type(md) == NID_sha1) return 1;
  const int nid = EVP_MD_type(md);
  for (const OidEntry &e : rsa_pss_hash_functions) {
    if (e.nid == nid) {
      *out = new_algor(nid);
      if (*out != nullptr) return 1;
      break;
    }
  }
  ZIDUVUD_PUT_ERROR(EVP, EVP_R_UNSUPPORTED_ALGORITHM);
  return 0;
}

// Inverse of pss_parse_nid: null means SHA-1. An explicit SHA-1 is also accepted, since a parsed
// encoding may spell the default out.
int hash_algor_to_EVP_MD(const RSA_ALGOR_IDENTIFIER *alg, const EVP_MD **out) {
  if (alg == nullptr) {
    *out = EVP_sha1();
    return 1;
  }
  switch (alg->nid) {
    case NID_sha1: *out = EVP_sha1(); return 1;
    case NID_sha224: *out = EVP_sha224(); return 1;
    case NID_sha256: *out = EVP_sha256(); return 1;
    case NID_sha384: *out = EVP_sha384(); return 1;
    case NID_sha512: *out = EVP_sha512(); return 1;
    default:
      ZIDUVUD_PUT_ERROR(EVP, EVP_R_UNSUPPORTED_ALGORITHM);
      return 0;
  }
}

}  // namespace

extern "C" {

// Consumes one SEQUENCE from cbs and leaves any bytes after it for the caller. The new key has no
// RSA_FLAG_LARGE_E, so an e of more than 33 bits is refused by RSA_check_key.
RSA *RSA_parse_public_key(CBS *cbs) {
  RSA *rsa = RSA_new();
  if (rsa == nullptr) return nullptr;
  CBS child;
  if (!CBS_get_asn1(cbs, &child, CBS_ASN1_SEQUENCE) || !parse_integer(&child, &rsa->n) ||
      !parse_integer(&child, &rsa->e) || CBS_len(&child) != 0) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_BAD_ENCODING);
    RSA_free(rsa);
    return nullptr;
  }
  if (!RSA_check_key(rsa)) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_BAD_RSA_PARAMETERS);
    RSA_free(rsa);
    return nullptr;
  }
  return rsa;
}

RSA *RSA_public_key_from_bytes(const uint8_t *in, size_t in_len) {
  return from_bytes(in, in_len, RSA_parse_public_key);
}

// Appends to a builder owned by the caller. CBB_flush closes the child, whose length is known only
// once both numbers are written.
int RSA_marshal_public_key(CBB *cbb, const RSA *rsa) {
  CBB child;
  if (!CBB_add_asn1(cbb, &child, CBS_ASN1_SEQUENCE) || !marshal_integer(&child, rsa->n) ||
      !marshal_integer(&child, rsa->e) || !CBB_flush(cbb)) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_ENCODE_ERROR);
    return 0;
  }
  return 1;
}

int RSA_public_key_to_bytes(uint8_t **out_bytes, size_t *out_len, const RSA *rsa) {
  return to_bytes(out_bytes, out_len, rsa, RSA_marshal_public_key);
}

// Reads a version and then the eight numbers in the fixed order n, e, d, p, q, dmp1, dmq1, iqmp.
// Like the public parser, it leaves trailing bytes in cbs.
RSA *RSA_parse_private_key(CBS *cbs) {
  RSA *rsa = RSA_new();
  if (rsa == nullptr) return nullptr;
  CBS child;
  uint64_t version;
  if (!CBS_get_asn1(cbs, &child, CBS_ASN1_SEQUENCE) || !CBS_get_asn1_uint64(&child, &version)) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_BAD_ENCODING);
    goto err;
  }
  // Only version 0, the two-prime form, is read; a well-formed key with another version gets its
  // own error code.
  if (version != 0) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_BAD_VERSION);
    goto err;
  }
  if (!parse_integer(&child, &rsa->n) || !parse_integer(&child, &rsa->e) ||
      !parse_integer(&child, &rsa->d) || !parse_integer(&child, &rsa->p) ||
      !parse_integer(&child, &rsa->q) || !parse_integer(&child, &rsa->dmp1) ||
      !parse_integer(&child, &rsa->dmq1) || !parse_integer(&child, &rsa->iqmp))
    goto err;
  if (CBS_len(&child) != 0) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_BAD_ENCODING);
    goto err;
  }
  // Must run before RSA_check_key, which would reject the zero placeholders.
  detect_stripped_jca_private_key(rsa);
  if (!RSA_check_key(rsa)) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_BAD_RSA_PARAMETERS);
    goto err;
  }
  return rsa;
err:
  RSA_free(rsa);
  return nullptr;
}

RSA *RSA_private_key_from_bytes(const uint8_t *in, size_t in_len) {
  return from_bytes(in, in_len, RSA_parse_private_key);
}

// Needs all eight numbers. A key holding only n and d, including one converted by
// detect_stripped_jca_private_key, fails with RSA_R_VALUE_MISSING followed by RSA_R_ENCODE_ERROR.
int RSA_marshal_private_key(CBB *cbb, const RSA *rsa) {
  CBB child;
  if (!CBB_add_asn1(cbb, &child, CBS_ASN1_SEQUENCE) || !CBB_add_asn1_uint64(&child, 0) ||
      !marshal_integer(&child, rsa->n) || !marshal_integer(&child, rsa->e) ||
      !marshal_integer(&child, rsa->d) || !marshal_integer(&child, rsa->p) ||
      !marshal_integer(&child, rsa->q) || !marshal_integer(&child, rsa->dmp1) ||
      !marshal_integer(&child, rsa->dmq1) || !marshal_integer(&child, rsa->iqmp) ||
      !CBB_flush(cbb)) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_ENCODE_ERROR);
    return 0;
  }
  return 1;
}

int RSA_private_key_to_bytes(uint8_t **out_bytes, size_t *out_len, const RSA *rsa) {
  return to_bytes(out_bytes, out_len, rsa, RSA_marshal_private_key);
}

// On success *inp moves past the key just read, so several structures can be read in a row; on
// failure *inp and *out are untouched. len must not be negative.
RSA *d2i_RSAPublicKey(RSA **out, const uint8_t **inp, long len) {
  if (len < 0) return nullptr;
  CBS cbs;
  CBS_init(&cbs, *inp, (size_t)len);
  RSA *rsa = RSA_parse_public_key(&cbs);
  if (rsa == nullptr) return nullptr;
  if (out != nullptr) {
    // The old key in *out is released only after parsing has succeeded. *out and the return value
    // are then the same key with one reference, so the caller frees it once.
    RSA_free(*out);
    *out = rsa;
  }
  *inp = CBS_data(&cbs);
  return rsa;
}

// Returns -1 on an encoding failure; otherwise the length and the handling of outp come from
// CBB_finish_i2d.
int i2d_RSAPublicKey(const RSA *in, uint8_t **outp) {
  CBB cbb;
  if (!CBB_init(&cbb, 0) || !RSA_marshal_public_key(&cbb, in)) {
    CBB_cleanup(&cbb);
    return -1;
  }
  return CBB_finish_i2d(&cbb, outp);
}

// Same contract as d2i_RSAPublicKey for *out, *inp and the single reference.
RSA *d2i_RSAPrivateKey(RSA **out, const uint8_t **inp, long len) {
  if (len < 0) return nullptr;
  CBS cbs;
  CBS_init(&cbs, *inp, (size_t)len);
  RSA *rsa = RSA_parse_private_key(&cbs);
  if (rsa == nullptr) return nullptr;
  if (out != nullptr) {
    RSA_free(*out);
    *out = rsa;
  }
  *inp = CBS_data(&cbs);
  return rsa;
}

int i2d_RSAPrivateKey(const RSA *in, uint8_t **outp) {
  CBB cbb;
  if (!CBB_init(&cbb, 0) || !RSA_marshal_private_key(&cbb, in)) {
    CBB_cleanup(&cbb);
    return -1;
  }
  return CBB_finish_i2d(&cbb, outp);
}

// Copies by encoding and parsing again, so only n and e carry over. Flags, method table,
// application data and PSS parameters do not, and the copy passes through RSA_check_key.
RSA *RSAPublicKey_dup(const RSA *rsa) {
  uint8_t *der;
  size_t der_len;
  if (!RSA_public_key_to_bytes(&der, &der_len, rsa)) return nullptr;
  RSA *ret = RSA_public_key_from_bytes(der, der_len);
  ZIDUVUD_free(der);
  return ret;
}

// Works only for keys with all eight numbers, because the encoder refuses any that are missing. As
// with the public form, nothing but the numbers is copied.
RSA *RSAPrivateKey_dup(const RSA *rsa) {
  uint8_t *der;
  size_t der_len;
  if (!RSA_private_key_to_bytes(&der, &der_len, rsa)) return nullptr;
  RSA *ret = RSA_private_key_from_bytes(der, der_len);
  ZIDUVUD_free(der);
  return ret;
}

// Reads four optional fields in tag order 0 to 3. Pieces stay in local pointers until the whole
// input has been accepted, so a failure frees them and leaves *pss_params unwritten.
int RSASSA_PSS_parse_params(CBS *params, RSASSA_PSS_PARAMS **pss_params) {
  // Empty input means no parameters: the call succeeds without writing *pss_params, so the caller
  // must set it beforehand.
  if (CBS_len(params) == 0) return 1;
  CBS seq;
  if (!CBS_get_asn1(params, &seq, CBS_ASN1_SEQUENCE) || CBS_len(params) != 0) return 0;
  RSA_ALGOR_IDENTIFIER *hash = nullptr;
  RSA_MGA_IDENTIFIER *mga = nullptr;
  RSA_INTEGER *salt = nullptr, *trailer = nullptr;
  RSASSA_PSS_PARAMS *out = nullptr;
  CBS field;
  int present;
  int nid;
  // [0] hashAlgorithm
  if (!CBS_get_optional_asn1(&seq, &field, &present,
                             CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 0)) {
    goto decode_err;
  }
  // An absent field keeps its pointer null, which RSASSA_PSS_PARAMS_get later reads as the default
  // value.
  if (present) {
    if (!parse_hash_algorithm(&field, &nid) || (hash = new_algor(nid)) == nullptr)
      goto decode_err;
  }
  // [1] maskGenAlgorithm
  if (!CBS_get_optional_asn1(&seq, &field, &present,
                             CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 1)) {
    goto decode_err;
  }
  if (present) {
    CBS mgf;
    int mgf_nid;
    // mga is assigned before its two members, so if either allocation fails the error path frees
    // the partly built object through it. parse_hash_algorithm also makes sure that nothing
    // follows the hash in mgf.
    if (!CBS_get_asn1(&field, &mgf, CBS_ASN1_SEQUENCE) || CBS_len(&field) != 0 ||
        !parse_oid(&mgf, rsa_pss_mg_functions, &mgf_nid) || !parse_hash_algorithm(&mgf, &nid) ||
        (mga = RSA_MGA_IDENTIFIER_new()) == nullptr ||
        (mga->mask_gen = new_algor(mgf_nid)) == nullptr ||
        (mga->one_way_hash = new_algor(nid)) == nullptr)
      goto decode_err;
  }
  // [2] saltLength
  if (!CBS_get_optional_asn1(&seq, &field, &present,
                             CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 2)) {
    goto decode_err;
  }
  if (present) {
    int64_t v;
    if (!CBS_get_asn1_int64(&field, &v) || CBS_len(&field) != 0) goto decode_err;
    // Zero is a valid salt length; only negative values are refused. The upper bound is left to
    // RSASSA_PSS_PARAMS_get, which has to fit the value into an int.
    if (v < 0) {
      ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_PSS_SALT_LEN);
      goto err;
    }
    if ((salt = new_integer(v)) == nullptr) goto err;
  }
  // [3] trailerField
  if (!CBS_get_optional_asn1(&seq, &field, &present,
                             CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 3)) {
    goto decode_err;
  }
  if (present) {
    int64_t v;
    if (!CBS_get_asn1_int64(&field, &v) || CBS_len(&field) != 0) goto decode_err;
    // 1 is the only trailer value accepted, so an explicit field adds no information beyond the
    // default.
    if (v != 1) {
      ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_PSS_TRAILER_FIELD);
      goto err;
    }
    if ((trailer = new_integer(v)) == nullptr) goto err;
  }
  if (CBS_len(&seq) != 0) goto err;
  if ((out = RSASSA_PSS_PARAMS_new()) == nullptr) goto err;
  // From here out owns the four pieces, and no failure can follow, so they are not freed twice.
  out->hash_algor = hash;
  out->mask_gen_algor = mga;
  out->salt_len = salt;
  out->trailer_field = trailer;
  *pss_params = out;
  return 1;

decode_err:
  ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
// Reached directly when a more specific error is already pushed, so that the general decode error
// is not added on top. The pointers start as null, and the free helpers accept null.
err:
  RSA_ALGOR_IDENTIFIER_free(hash);
  RSA_MGA_IDENTIFIER_free(mga);
  RSA_INTEGER_free(salt);
  RSA_INTEGER_free(trailer);
  return 0;
}

// Builds the form in which defaults are absent. SHA-256 for both digests with saltlen 32 sets
// hash_algor, mask_gen_algor and salt_len; SHA-1 for both with saltlen 20 gives an object with all
// fields null. trailer_field is never set here.
int RSASSA_PSS_PARAMS_create(const EVP_MD *sigmd, const EVP_MD *mgf1md, int saltlen,
                             RSASSA_PSS_PARAMS **out_params) {
  // Nothing was restricted, so the call succeeds without creating an object and *out_params stays
  // as the caller left it.
  if (sigmd == nullptr && mgf1md == nullptr && saltlen == RSA_PSS_SALTLEN_AUTO) return 1;
  RSASSA_PSS_PARAMS *params = RSASSA_PSS_PARAMS_new();
  if (params == nullptr) return 0;
  if (!pss_parse_nid(sigmd, &params->hash_algor)) goto err;
  // A null mgf1md stands for SHA-1 and does not follow sigmd, so a caller who wants the same
  // digest in both places must pass it twice.
  if (mgf1md != nullptr && EVP_MD_type(mgf1md) != NID_sha1) {
    if ((params->mask_gen_algor = RSA_MGA_IDENTIFIER_new()) == nullptr) {
      ZIDUVUD_PUT_ERROR(EVP, EVP_R_UNSUPPORTED_ALGORITHM);
      goto err;
    }
    if (!pss_parse_nid(mgf1md, &params->mask_gen_algor->one_way_hash)) goto err;
  }
  if (saltlen < 0) goto err;
  // 20 is the default and stays absent; RSASSA_PSS_PARAMS_get supplies it again for a null
  // salt_len.
  if (saltlen != 20 && (params->salt_len = new_integer(saltlen)) == nullptr) goto err;
  *out_params = params;
  return 1;
err:
  RSASSA_PSS_PARAMS_free(params);
  return 0;
}

// Fills in the default for each absent field. All pointers must be non-null. Outputs are written
// as they are resolved, so after a return of 0 some may already hold values and none should be
// used.
int RSASSA_PSS_PARAMS_get(const RSASSA_PSS_PARAMS *pss, const EVP_MD **md,
                          const EVP_MD **mgf1md, int *saltlen) {
  if (pss == nullptr || md == nullptr || mgf1md == nullptr || saltlen == nullptr) return 0;
  if (!hash_algor_to_EVP_MD(pss->hash_algor, md)) return 0;
  if (!hash_algor_to_EVP_MD(pss->mask_gen_algor == nullptr ? nullptr
                                                            : pss->mask_gen_algor->one_way_hash,
                            mgf1md))
    return 0;
  // The stored value has 64 bits, so the range is tested before the cast: 2147483647 still passes
  // and 2147483648 is refused.
  if (pss->salt_len == nullptr) {
    *saltlen = 20;
  } else if (pss->salt_len->value < 0 || pss->salt_len->value > INT32_MAX) {
    // A salt longer than any key could hold is refused like a negative one.
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_PSS_SALT_LEN);
    return 0;
  } else {
    *saltlen = (int)pss->salt_len->value;
  }
  if (pss->trailer_field != nullptr && pss->trailer_field->value != 1) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_PSS_TRAILER_FIELD);
    return 0;
  }
  return 1;
}

}  // extern "C"
