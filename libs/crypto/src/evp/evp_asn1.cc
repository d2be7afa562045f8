// SubjectPublicKeyInfo and PKCS#8 (versions 1 and 2) around the per-type
// key encodings, and the legacy buffer entry points. Everything here reads
// peer bytes: every length comes from the cursor, never from the input.
#include <string.h>

#include <initializer_list>

#include <quzlc/bytestring.h>
#include <quzlc/dh.h>
#include <quzlc/dsa.h>
#include <quzlc/ec.h>
#include <quzlc/err.h>
#include <quzlc/evp.h>
#include <quzlc/kem.h>
#include <quzlc/pqdsa.h>
#include <quzlc/mem.h>
#include <quzlc/obj.h>
#include <quzlc/rsa.h>

#include "evp/internal.h"

// Finds the method for the identifier at the front of algorithm; leaves the
// parameters in algorithm and the identifier's contents in oid.
static const EVP_PKEY_ASN1_METHOD *evpasn1_parse_key_type(CBS *algorithm, CBS *oid) {
  // A missing or mistyped identifier yields nullptr just as an unknown one does, so both callers
  // report it as an unsupported algorithm and not as a decode error.
  if (!CBS_get_asn1(algorithm, oid, CBS_ASN1_OBJECT)) return nullptr;
  // Every key type's method, those without an identifier too: an empty one
  // finds a method without decoders, which the callers refuse.
  for (int i = 0; i < EVP_PKEY_asn1_get_count(); i++) {
    const EVP_PKEY_ASN1_METHOD *m = EVP_PKEY_asn1_get0(i);
    if (CBS_len(oid) == m->oid_len && CRYPTO_memcmp(CBS_data(oid), m->oid, m->oid_len) == 0) {
      return m;
    }
  }
  // The X.500 rsa identifier and RSAES-OAEP keys load as plain RSA keys.
  int nid = OBJ_cbs2nid(oid);
  if (nid == 19 || nid == 919) return &rsa_asn1_meth;
  // The ML-KEM parameter sets' identifiers extend the arc in the table.
  const EVP_PKEY_ASN1_METHOD *pq = PQDSA_find_asn1_by_nid(nid);
  return pq != nullptr ? pq : KEM_find_asn1_by_nid(nid);
}

// Peels the outer sequence off cbs, picks a method by the identifier inside and lets that method
// decode the key bits. Bytes after the sequence stay in cbs, which is how the d2i functions work
// out the new input position. The caller owns the returned key.
EVP_PKEY *EVP_parse_public_key(CBS *cbs) {
  CBS spki, algorithm, key;
  uint8_t padding;
  if (!CBS_get_asn1(cbs, &spki, CBS_ASN1_SEQUENCE) ||
      !CBS_get_asn1(&spki, &algorithm, CBS_ASN1_SEQUENCE) ||
      !CBS_get_asn1(&spki, &key, CBS_ASN1_BITSTRING) || CBS_len(&spki) != 0) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
    return nullptr;
  }
  CBS oid;
  const EVP_PKEY_ASN1_METHOD *method = evpasn1_parse_key_type(&algorithm, &oid);
  if (method == nullptr || method->pub_decode == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_UNSUPPORTED_ALGORITHM);
    return nullptr;
  }
  // Every key type uses whole bytes.
  if (!CBS_get_u8(&key, &padding) || padding != 0) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
    return nullptr;
  }
  EVP_PKEY *ret = EVP_PKEY_new();
  if (ret == nullptr) return nullptr;
  // The method is attached before decoding, with no key yet, so that pub_decode has a typed object
  // to fill. The identifier goes along because one method can answer for several of them, as
  // rsa_asn1_meth does.
  evp_pkey_set0(ret, method, nullptr);
  if (!method->pub_decode(ret, &oid, &algorithm, &key)) {
    EVP_PKEY_free(ret);
    return nullptr;
  }
  return ret;
}

int EVP_marshal_public_key(CBB *cbb, const EVP_PKEY *key) {
  if (cbb == nullptr || key == nullptr) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  if (key->asn1_method == nullptr || key->asn1_method->pub_encode == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_UNSUPPORTED_ALGORITHM);
    return 0;
  }
  return key->asn1_method->pub_encode(cbb, key);
}

// Works like EVP_parse_public_key, with the version deciding which trailing fields may appear.
// Version 0 with a public key field is refused, version 1 may carry one or leave it out, and
// version 2 or higher fails at once.
EVP_PKEY *EVP_parse_private_key(CBS *cbs) {
  CBS pkcs8, algorithm, key, public_key;
  uint64_t version;
  if (!CBS_get_asn1(cbs, &pkcs8, CBS_ASN1_SEQUENCE) || !CBS_get_asn1_uint64(&pkcs8, &version) ||
      version > 1 || !CBS_get_asn1(&pkcs8, &algorithm, CBS_ASN1_SEQUENCE) ||
      !CBS_get_asn1(&pkcs8, &key, CBS_ASN1_OCTETSTRING)) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
    return nullptr;
  }
  CBS oid;
  const EVP_PKEY_ASN1_METHOD *method = evpasn1_parse_key_type(&algorithm, &oid);
  if (method == nullptr || method->priv_decode == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_UNSUPPORTED_ALGORITHM);
    return nullptr;
  }
  // Attributes are skipped whole.
  static const unsigned kAttributesTag = CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 0;
  // Without the constructed bit, since the field is an implicitly tagged bit string. Its contents,
  // with the leading count of unused bits still in front, go to priv_decode unread.
  static const unsigned kPublicKeyTag = CBS_ASN1_CONTEXT_SPECIFIC | 1;
  // A null output makes CBS_get_asn1 step over the element. An absent field is no error, but one
  // that starts with this tag and cannot be read is.
  if (CBS_peek_asn1_tag(&pkcs8, kAttributesTag) && !CBS_get_asn1(&pkcs8, nullptr, kAttributesTag)) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
    return nullptr;
  }
  bool has_pub = false;
  if (CBS_peek_asn1_tag(&pkcs8, kPublicKeyTag)) {
    if (version != 1 || !CBS_get_asn1(&pkcs8, &public_key, kPublicKeyTag)) {
      ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
      return nullptr;
    }
    has_pub = true;
  }
  // Fields are accepted in this order only. A public key placed before the attributes leaves the
  // attributes unread, and they are refused here.
  if (CBS_len(&pkcs8) != 0) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
    return nullptr;
  }
  EVP_PKEY *ret = EVP_PKEY_new();
  if (ret == nullptr) return nullptr;
  evp_pkey_set0(ret, method, nullptr);
  // The decoder must accept a null public key, which stands for an input without that field.
  if (!method->priv_decode(ret, &oid, &algorithm, &key, has_pub ? &public_key : nullptr)) {
    EVP_PKEY_free(ret);
    return nullptr;
  }
  return ret;
}

int EVP_marshal_private_key(CBB *cbb, const EVP_PKEY *key) {
  if (key->asn1_method == nullptr || key->asn1_method->priv_encode == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_UNSUPPORTED_ALGORITHM);
    return 0;
  }
  return key->asn1_method->priv_encode(cbb, key);
}

int EVP_marshal_private_key_v2(CBB *cbb, const EVP_PKEY *key) {
  if (key->asn1_method == nullptr || key->asn1_method->priv_encode_v2 == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_UNSUPPORTED_ALGORITHM);
    return 0;
  }
  return key->asn1_method->priv_encode_v2(cbb, key);
}

// --- Legacy buffer forms. -----------------------------------------------------

static EVP_PKEY *evpasn1_legacy_private(int type, CBS *cbs) {
  // Reads the type's own private key structure, with no PKCS#8 wrapper, from the front of cbs. On
  // failure the cursor may have moved, so a caller that wants another try has to reset it.
  EVP_PKEY *ret = EVP_PKEY_new();
  if (ret == nullptr) return nullptr;
  int ok = 0;
  switch (type) {
    case EVP_PKEY_RSA: {
      RSA *rsa = RSA_parse_private_key(cbs);
      ok = rsa != nullptr && EVP_PKEY_assign_RSA(ret, rsa);
      // Assigning hands the RSA object to ret. When parsing or assigning fails, ret does not own
      // it and it is freed separately; freeing null does nothing. The other cases follow the same
      // pattern.
      if (!ok) RSA_free(rsa);
      break;
    }
    case EVP_PKEY_DSA: {
      DSA *dsa = DSA_parse_private_key(cbs);
      ok = dsa != nullptr && EVP_PKEY_assign_DSA(ret, dsa);
      if (!ok) DSA_free(dsa);
      break;
    }
    case EVP_PKEY_EC: {
      EC_KEY *ec = EC_KEY_parse_private_key(cbs, nullptr);
      ok = ec != nullptr && EVP_PKEY_assign_EC_KEY(ret, ec);
      if (!ok) EC_KEY_free(ec);
      break;
    }
    default:
      ZIDUVUD_PUT_ERROR(EVP, EVP_R_UNKNOWN_PUBLIC_KEY_TYPE);
      break;
  }
  if (!ok) {
    EVP_PKEY_free(ret);
    return nullptr;
  }
  return ret;
}

// *out must hold null or a key that the caller owns, since the old key is freed. It receives the
// same pointer that the d2i functions return, with no extra reference: the caller frees one of the
// two, not both.
static void evpasn1_store(EVP_PKEY **out, EVP_PKEY *key) {
  if (out != nullptr) {
    EVP_PKEY_free(*out);
    *out = key;
  }
}

// Tries the bare structure for type first and PKCS#8 second. *inp and *out change only on success,
// and *inp then points just behind the key that was read.
EVP_PKEY *d2i_PrivateKey(int type, EVP_PKEY **out, const uint8_t **inp, long len) {
  if (len < 0) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
    return nullptr;
  }
  CBS cbs;
  CBS_init(&cbs, *inp, static_cast<size_t>(len));
  EVP_PKEY *ret = evpasn1_legacy_private(type, &cbs);
  if (ret == nullptr) {
    // The first attempt's errors say nothing useful if the input turns out to be PKCS#8. Clearing
    // empties the thread's whole queue, including entries from before this call.
    ERR_clear_error();
    CBS_init(&cbs, *inp, static_cast<size_t>(len));
    ret = EVP_parse_private_key(&cbs);
    if (ret == nullptr) return nullptr;
    // PKCS#8 names its own key type, which may differ from the one asked for.
    if (ret->type != type) {
      ZIDUVUD_PUT_ERROR(EVP, EVP_R_DIFFERENT_KEY_TYPES);
      EVP_PKEY_free(ret);
      return nullptr;
    }
  }
  evpasn1_store(out, ret);
  *inp = CBS_data(&cbs);
  return ret;
}

// The element count of a legacy private key picks its type.
static int evpasn1_guess_type(const uint8_t *in, size_t len) {
  // RSA is the answer for counts other than 4 and 6, and for input that is not a readable
  // sequence; the parsing that follows then reports the failure. For example, a DSA key holds
  // version, p, q, g, public and private value, which makes 6, while a two-prime RSA key holds 9.
  CBS cbs, sequence;
  CBS_init(&cbs, in, len);
  if (!CBS_get_asn1(&cbs, &sequence, CBS_ASN1_SEQUENCE)) return EVP_PKEY_RSA;
  int count = 0;
  while (CBS_len(&sequence) > 0) {
    if (!CBS_get_any_asn1_element(&sequence, nullptr, nullptr, nullptr)) return EVP_PKEY_RSA;
    count++;
  }
  if (count == 4) return EVP_PKEY_EC;
  if (count == 6) return EVP_PKEY_DSA;
  return EVP_PKEY_RSA;
}

// PKCS#8 goes first because it states its key type, so no guess is needed. Only when that fails
// does the element count choose a type for d2i_PrivateKey.
EVP_PKEY *d2i_AutoPrivateKey(EVP_PKEY **out, const uint8_t **inp, long len) {
  if (len < 0) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
    return nullptr;
  }
  CBS cbs;
  CBS_init(&cbs, *inp, static_cast<size_t>(len));
  EVP_PKEY *ret = EVP_parse_private_key(&cbs);
  if (ret != nullptr) {
    evpasn1_store(out, ret);
    *inp = CBS_data(&cbs);
    return ret;
  }
  ERR_clear_error();
  return d2i_PrivateKey(evpasn1_guess_type(*inp, static_cast<size_t>(len)), out, inp, len);
}

EVP_PKEY *d2i_PUBKEY(EVP_PKEY **out, const uint8_t **inp, long len) {
  if (len < 0) return nullptr;
  CBS cbs;
  CBS_init(&cbs, *inp, static_cast<size_t>(len));
  EVP_PKEY *ret = EVP_parse_public_key(&cbs);
  if (ret == nullptr) return nullptr;
  evpasn1_store(out, ret);
  *inp = CBS_data(&cbs);
  return ret;
}

// Returns 0 for a null key, -1 on failure and otherwise the encoded length.
int i2d_PUBKEY(const EVP_PKEY *pkey, uint8_t **outp) {
  if (pkey == nullptr) return 0;
  CBB cbb;
  if (!CBB_init(&cbb, 128) || !EVP_marshal_public_key(&cbb, pkey)) {
    CBB_cleanup(&cbb);
    return -1;
  }
  return CBB_finish_i2d(&cbb, outp);
}

// Only RSA is read as a bare key structure; for other types the input has to be a
// SubjectPublicKeyInfo whose key type equals type. A zero or negative length is read as empty
// input, which then fails to parse.
EVP_PKEY *d2i_PublicKey(int type, EVP_PKEY **out, const uint8_t **inp, long len) {
  CBS cbs;
  CBS_init(&cbs, *inp, len > 0 ? static_cast<size_t>(len) : 0);
  EVP_PKEY *ret;
  if (type == EVP_PKEY_RSA) {
    ret = EVP_PKEY_new();
    if (ret == nullptr) return nullptr;
    RSA *rsa = RSA_parse_public_key(&cbs);
    if (rsa == nullptr || !EVP_PKEY_assign_RSA(ret, rsa)) {
      RSA_free(rsa);
      EVP_PKEY_free(ret);
      return nullptr;
    }
  } else {
    ret = EVP_parse_public_key(&cbs);
    if (ret == nullptr) {
      ERR_clear_error();
      ZIDUVUD_PUT_ERROR(EVP, EVP_R_UNSUPPORTED_PUBLIC_KEY_TYPE);
      return nullptr;
    }
    if (ret->type != type) {
      ZIDUVUD_PUT_ERROR(EVP, EVP_R_DIFFERENT_KEY_TYPES);
      EVP_PKEY_free(ret);
      return nullptr;
    }
  }
  evpasn1_store(out, ret);
  *inp = CBS_data(&cbs);
  return ret;
}

// A null key gives -1 here, whereas i2d_PUBKEY gives 0. Types other than the three listed fall
// back to the SubjectPublicKeyInfo encoding.
int i2d_PublicKey(const EVP_PKEY *key, uint8_t **outp) {
  if (key == nullptr) return -1;
  switch (key->type) {
    case EVP_PKEY_RSA:
      return i2d_RSAPublicKey(EVP_PKEY_get0_RSA(key), outp);
    case EVP_PKEY_DSA:
      return i2d_DSAPublicKey(EVP_PKEY_get0_DSA(key), outp);
    case EVP_PKEY_EC:
      return i2o_ECPublicKey(EVP_PKEY_get0_EC_KEY(key), outp);
    default: {
      const int ret = i2d_PUBKEY(key, outp);
      if (ret < 0) ZIDUVUD_PUT_ERROR(EVP, EVP_R_UNSUPPORTED_PUBLIC_KEY_TYPE);
      return ret;
    }
  }
}

// The bare-key forms of SubjectPublicKeyInfo: the envelope is only a carrier.
// A failed read leaves *inp and *out as they were.
template <typename Key, Key *(*Get1)(const EVP_PKEY *), void (*Free)(Key *)>
static Key *evpasn1_d2i_bare_pubkey(Key **out, const uint8_t **inp, long len) {
  const uint8_t *p = *inp;
  EVP_PKEY *pkey = d2i_PUBKEY(nullptr, &p, len);
  if (pkey == nullptr) return nullptr;
  // Get1 returns a reference of its own, so the bare key outlives the envelope freed on the next
  // line. An envelope with another key type gives null.
  Key *key = Get1(pkey);
  EVP_PKEY_free(pkey);
  if (key == nullptr) return nullptr;
  if (out != nullptr) {
    Free(*out);
    *out = key;
  }
  *inp = p;
  return key;
}

template <typename Key, int (*Set1)(EVP_PKEY *, Key *)>
static int evpasn1_i2d_bare_pubkey(const Key *key, uint8_t **outp) {
  if (key == nullptr) return 0;
  EVP_PKEY *pkey = EVP_PKEY_new();
  // Set1 adds a reference that freeing the envelope drops again, so the caller still owns its key
  // as before. The cast is there because Set1 takes a non-const pointer.
  if (pkey == nullptr || !Set1(pkey, const_cast<Key *>(key))) {
    EVP_PKEY_free(pkey);
    return -1;
  }
  const int ret = i2d_PUBKEY(pkey, outp);
  EVP_PKEY_free(pkey);
  return ret;
}

RSA *d2i_RSA_PUBKEY(RSA **out, const uint8_t **inp, long len) {
  return evpasn1_d2i_bare_pubkey<RSA, EVP_PKEY_get1_RSA, RSA_free>(out, inp, len);
}
int i2d_RSA_PUBKEY(const RSA *rsa, uint8_t **outp) {
  return evpasn1_i2d_bare_pubkey<RSA, EVP_PKEY_set1_RSA>(rsa, outp);
}
DSA *d2i_DSA_PUBKEY(DSA **out, const uint8_t **inp, long len) {
  return evpasn1_d2i_bare_pubkey<DSA, EVP_PKEY_get1_DSA, DSA_free>(out, inp, len);
}
int i2d_DSA_PUBKEY(const DSA *dsa, uint8_t **outp) {
  return evpasn1_i2d_bare_pubkey<DSA, EVP_PKEY_set1_DSA>(dsa, outp);
}
EC_KEY *d2i_EC_PUBKEY(EC_KEY **out, const uint8_t **inp, long len) {
  return evpasn1_d2i_bare_pubkey<EC_KEY, EVP_PKEY_get1_EC_KEY, EC_KEY_free>(out, inp, len);
}
int i2d_EC_PUBKEY(const EC_KEY *ec_key, uint8_t **outp) {
  return evpasn1_i2d_bare_pubkey<EC_KEY, EVP_PKEY_set1_EC_KEY>(ec_key, outp);
}


// --- Key checks on a context. ---------------------------------------------------

namespace {

// The returned key is borrowed from ctx. A holder with a type but no key data counts as having no
// key set, so the checks below can cast pkey->key without testing it.
const EVP_PKEY *evpasn1_check_key(EVP_PKEY_CTX *ctx) {
  if (ctx == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, ERR_R_PASSED_NULL_PARAMETER);
    return nullptr;
  }
  if (ctx->pkey == nullptr || ctx->pkey->key == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_NO_KEY_SET);
    return nullptr;
  }
  return ctx->pkey;
}

}  // namespace

// EC_KEY_check_key and KEM_check_key also serve EVP_PKEY_public_check, so the private half is
// asked for first; a public-only EC or KEM key then fails with a missing-key error.
int EVP_PKEY_check(EVP_PKEY_CTX *ctx) {
  const EVP_PKEY *pkey = evpasn1_check_key(ctx);
  if (pkey == nullptr) return 0;
  switch (pkey->type) {
    case EVP_PKEY_RSA:
      return RSA_check_key(static_cast<const RSA *>(pkey->key));
    case EVP_PKEY_EC: {
      const EC_KEY *ec = static_cast<const EC_KEY *>(pkey->key);
      if (EC_KEY_get0_private_key(ec) == nullptr) {
        ZIDUVUD_PUT_ERROR(EVP, EVP_R_MISSING_PRIVATE_KEY);
        return 0;
      }
      return EC_KEY_check_key(ec);
    }
    case EVP_PKEY_KEM: {
      const KEM_KEY *key = static_cast<const KEM_KEY *>(pkey->key);
      if (KEM_KEY_get0_secret_key(key) == nullptr) {
        ZIDUVUD_PUT_ERROR(EVP, EVP_R_MISSING_PRIVATE_KEY);
        return 0;
      }
      return KEM_check_key(key);
    }
    default:
      ZIDUVUD_PUT_ERROR(EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
      return 0;
  }
}

int EVP_PKEY_public_check(EVP_PKEY_CTX *ctx) {
  const EVP_PKEY *pkey = evpasn1_check_key(ctx);
  if (pkey == nullptr) return 0;
  switch (pkey->type) {
    case EVP_PKEY_RSA:
      return RSA_check_key(static_cast<const RSA *>(pkey->key));
    case EVP_PKEY_EC:
      return EC_KEY_check_key(static_cast<const EC_KEY *>(pkey->key));
    case EVP_PKEY_KEM:
      return KEM_check_key(static_cast<const KEM_KEY *>(pkey->key));
    default:
      ZIDUVUD_PUT_ERROR(EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
      return 0;
  }
}

int EVP_PKEY_param_check(EVP_PKEY_CTX *ctx) {
  const EVP_PKEY *pkey = evpasn1_check_key(ctx);
  if (pkey == nullptr) return 0;
  if (pkey->type != EVP_PKEY_DH) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
    return 0;
  }
  // A reported flag fails the check without an error of its own.
  int flags = 0;
  // The return value of DH_check tells whether the check could run, and flags tells what it found,
  // so both are needed for a pass.
  return DH_check(static_cast<const DH *>(pkey->key), &flags) && flags == 0;
}
